// SHA-256 (FIPS 180-2). Update compresses every whole block of the caller's data in place,
// in one call that walks consecutive blocks; only a partial block is copied into the
// context. Rounds are unrolled sixteen at a time, with the eight working variables renamed
// rather than moved and the message schedule kept in a ring of 16 words. Final pads into
// the context's buffer, leaves the final state in the context and clears the buffer.
// Where the processor has the SHA extensions, the compression is theirs
// (sha_extensions.cpp); this one serves the others.
#include "crypto/sha256.h"

#include "crypto/byte_order.h"
#include "crypto/cpu_features.h"
#include "crypto/sha256_detail.h"
#include "crypto/sha_extensions.h"
#include "platform/secure_wipe.h"

#include <string.h>

namespace sha256detail {

const uint32_t kRoundConstants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u,
    0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u,
    0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu,
    0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u,
    0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u,
    0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u,
    0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u,
    0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

}  // namespace sha256detail

namespace {

using byteorder::Load32BE;
using byteorder::Store32BE;
using sha256detail::kRoundConstants;

inline uint32_t Ror(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

inline uint32_t BigSigma0(uint32_t x) { return Ror(x, 2) ^ Ror(x, 13) ^ Ror(x, 22); }
inline uint32_t BigSigma1(uint32_t x) { return Ror(x, 6) ^ Ror(x, 11) ^ Ror(x, 25); }
inline uint32_t SmallSigma0(uint32_t x) { return Ror(x, 7) ^ Ror(x, 18) ^ (x >> 3); }
inline uint32_t SmallSigma1(uint32_t x) { return Ror(x, 17) ^ Ror(x, 19) ^ (x >> 10); }
inline uint32_t Ch(uint32_t e, uint32_t f, uint32_t g) { return g ^ (e & (f ^ g)); }
// b ^ ((a ^ b) & (b ^ c)): one round's a ^ b is the next round's b ^ c, so once the rounds
// are unrolled the compiler computes it only once.
inline uint32_t Maj(uint32_t a, uint32_t b, uint32_t c) { return b ^ ((a ^ b) & (b ^ c)); }

// One round; the caller rotates the names, so the new a is the old h and the new e the
// old d. W[0..15] come from the block; later words from the ring:
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, wt) \
    do { \
        const uint32_t t1 = h + BigSigma1(e) + Ch(e, f, g) + (k) + (wt); \
        d += t1; \
        h = t1 + BigSigma0(a) + Maj(a, b, c); \
    } while (0)
#define FIRST(a, b, c, d, e, f, g, h, i) \
    SHA256_ROUND(a, b, c, d, e, f, g, h, kRoundConstants[i], w[i] = Load32BE(data + 4 * (i)))
#define LATER(a, b, c, d, e, f, g, h, i) \
    SHA256_ROUND(a, b, c, d, e, f, g, h, k[i], \
                 w[i] += SmallSigma1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + SmallSigma0(w[((i) + 1) & 15]))
#define SIXTEEN(R) \
    R(a, b, c, d, e, f, g, h, 0); R(h, a, b, c, d, e, f, g, 1); \
    R(g, h, a, b, c, d, e, f, 2); R(f, g, h, a, b, c, d, e, 3); \
    R(e, f, g, h, a, b, c, d, 4); R(d, e, f, g, h, a, b, c, 5); \
    R(c, d, e, f, g, h, a, b, 6); R(b, c, d, e, f, g, h, a, 7); \
    R(a, b, c, d, e, f, g, h, 8); R(h, a, b, c, d, e, f, g, 9); \
    R(g, h, a, b, c, d, e, f, 10); R(f, g, h, a, b, c, d, e, 11); \
    R(e, f, g, h, a, b, c, d, 12); R(d, e, f, g, h, a, b, c, 13); \
    R(c, d, e, f, g, h, a, b, 14); R(b, c, d, e, f, g, h, a, 15)

void CompressPortable(uint32_t state[8], const uint8_t* data, uint32_t blockCount)
{
    uint32_t w[16];
    for (; blockCount != 0; --blockCount, data += 64) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        SIXTEEN(FIRST);
        for (const uint32_t* k = kRoundConstants + 16; k != kRoundConstants + 64; k += 16) {
            SIXTEEN(LATER);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef FIRST
#undef LATER
#undef SIXTEEN

void Compress(uint32_t state[8], const uint8_t* data, uint32_t blockCount)
{
    if (cpufeatures::UseShaExtensions())
        shaext::Sha256Compress(state, data, blockCount);
    else
        CompressPortable(state, data, blockCount);
}

}  // namespace

int32_t wnrSha256Init(WNR_SHA256_CTX* context)
{
    context->state[0] = 0x6a09e667u;
    context->state[1] = 0xbb67ae85u;
    context->state[2] = 0x3c6ef372u;
    context->state[3] = 0xa54ff53au;
    context->state[4] = 0x510e527fu;
    context->state[5] = 0x9b05688cu;
    context->state[6] = 0x1f83d9abu;
    context->state[7] = 0x5be0cd19u;
    context->countLow = 0;
    context->countHigh = 0;
    memset(context->buffer, 0, sizeof context->buffer);
    context->waiting = 0;
    context->digestLength = 32;
    return 1;
}

int32_t wnrSha256Update(WNR_SHA256_CTX* context, const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return 1;
    const uint32_t bits = length << 3;
    context->countLow += bits;
    if (context->countLow < bits)
        ++context->countHigh;
    context->countHigh += length >> 29;

    if (context->waiting != 0) {
        const uint32_t room = 64 - context->waiting;
        if (length < room) {
            memcpy(context->buffer + context->waiting, data, length);
            context->waiting += length;
            return 1;
        }
        memcpy(context->buffer + context->waiting, data, room);
        Compress(context->state, context->buffer, 1);
        platform::SecureWipe(context->buffer, sizeof context->buffer);
        context->waiting = 0;
        data += room;
        length -= room;
    }
    const uint32_t blocks = length / 64;
    if (blocks != 0)
        Compress(context->state, data, blocks);
    const uint32_t rest = length % 64;
    if (rest != 0)
        memcpy(context->buffer, data + 64 * blocks, rest);
    context->waiting = rest;
    return 1;
}

int32_t wnrSha256Final(uint8_t digest[32], WNR_SHA256_CTX* context)
{
    uint32_t used = context->waiting;
    context->buffer[used++] = 0x80;
    if (used > 56) {
        memset(context->buffer + used, 0, 64 - used);
        Compress(context->state, context->buffer, 1);
        used = 0;
    }
    memset(context->buffer + used, 0, 56 - used);
    Store32BE(context->buffer + 56, context->countHigh);
    Store32BE(context->buffer + 60, context->countLow);
    Compress(context->state, context->buffer, 1);

    context->waiting = 0;
    platform::SecureWipe(context->buffer, sizeof context->buffer);
    for (int i = 0; i < 8; ++i)
        Store32BE(digest + 4 * i, context->state[i]);
    return 1;
}

void wnrSha256Transform(WNR_SHA256_CTX* context, const uint8_t* data, uint32_t blockCount)
{
    Compress(context->state, data, blockCount);
}
