// SHA-1 (FIPS 180-2). The compression is written out step by step, with the message
// schedule kept in a ring of 16 words and the five working variables renamed from step to
// step instead of moved, so the 80 steps carry no loop or index overhead. Update hands
// every whole block to the compression through the context's block buffer; final pads with
// 0x80, zeros and the 64-bit big-endian bit count, and then wipes the whole context.
// Where the processor has the SHA extensions, the compression is theirs
// (sha_extensions.cpp), and update hands them whole blocks straight from the caller.
#include "crypto/sha1.h"

#include "crypto/byte_order.h"
#include "crypto/cpu_features.h"
#include "crypto/sha_extensions.h"
#include "platform/secure_wipe.h"

#include <string.h>

namespace {

using byteorder::Load32BE;
using byteorder::Store32BE;

const uint8_t kPadding[64] = {0x80};

inline uint32_t Rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Step t of 80: e += rol(a, 5) + f(b, c, d) + K + W[t]; b = rol(b, 30). The caller
// rotates the names, so the new a is the old e. W[0..15] come from the block, later words
// from the ring: W[t] = rol(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1). W and K are added
// first and rol(a, 5) last, since a is what the previous step has only just produced. The
// majority is the sum of b & c and d & (b ^ c): the two never share a set bit, so the sum
// equals their OR, and each half can be added into e on its own. Both choices save the
// compiler register moves (about 2% fewer instructions per block).
#define SHA1_LOAD(t) (w[t] = Load32BE(block + 4 * (t)))
#define SHA1_NEXT(t) \
    (w[(t) & 15] = Rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
#define SHA1_STEP(f, k, a, b, c, d, e, wt) \
    do { \
        e += (wt) + (k); \
        e += f(b, c, d); \
        e += Rol(a, 5); \
        b = Rol(b, 30); \
    } while (0)
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
#define R0(a, b, c, d, e, t) SHA1_STEP(SHA1_CH, 0x5a827999u, a, b, c, d, e, SHA1_LOAD(t))
#define R1(a, b, c, d, e, t) SHA1_STEP(SHA1_CH, 0x5a827999u, a, b, c, d, e, SHA1_NEXT(t))
#define R2(a, b, c, d, e, t) SHA1_STEP(SHA1_PARITY, 0x6ed9eba1u, a, b, c, d, e, SHA1_NEXT(t))
#define R3(a, b, c, d, e, t) SHA1_STEP(SHA1_MAJ, 0x8f1bbcdcu, a, b, c, d, e, SHA1_NEXT(t))
#define R4(a, b, c, d, e, t) SHA1_STEP(SHA1_PARITY, 0xca62c1d6u, a, b, c, d, e, SHA1_NEXT(t))

void CompressPortable(uint32_t state[5], const uint8_t* block)
{
    uint32_t w[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    R0(a, b, c, d, e, 0); R0(e, a, b, c, d, 1); R0(d, e, a, b, c, 2); R0(c, d, e, a, b, 3); R0(b, c, d, e, a, 4);
    R0(a, b, c, d, e, 5); R0(e, a, b, c, d, 6); R0(d, e, a, b, c, 7); R0(c, d, e, a, b, 8); R0(b, c, d, e, a, 9);
    R0(a, b, c, d, e, 10); R0(e, a, b, c, d, 11); R0(d, e, a, b, c, 12); R0(c, d, e, a, b, 13); R0(b, c, d, e, a, 14);
    R0(a, b, c, d, e, 15); R1(e, a, b, c, d, 16); R1(d, e, a, b, c, 17); R1(c, d, e, a, b, 18); R1(b, c, d, e, a, 19);

    R2(a, b, c, d, e, 20); R2(e, a, b, c, d, 21); R2(d, e, a, b, c, 22); R2(c, d, e, a, b, 23); R2(b, c, d, e, a, 24);
    R2(a, b, c, d, e, 25); R2(e, a, b, c, d, 26); R2(d, e, a, b, c, 27); R2(c, d, e, a, b, 28); R2(b, c, d, e, a, 29);
    R2(a, b, c, d, e, 30); R2(e, a, b, c, d, 31); R2(d, e, a, b, c, 32); R2(c, d, e, a, b, 33); R2(b, c, d, e, a, 34);
    R2(a, b, c, d, e, 35); R2(e, a, b, c, d, 36); R2(d, e, a, b, c, 37); R2(c, d, e, a, b, 38); R2(b, c, d, e, a, 39);

    R3(a, b, c, d, e, 40); R3(e, a, b, c, d, 41); R3(d, e, a, b, c, 42); R3(c, d, e, a, b, 43); R3(b, c, d, e, a, 44);
    R3(a, b, c, d, e, 45); R3(e, a, b, c, d, 46); R3(d, e, a, b, c, 47); R3(c, d, e, a, b, 48); R3(b, c, d, e, a, 49);
    R3(a, b, c, d, e, 50); R3(e, a, b, c, d, 51); R3(d, e, a, b, c, 52); R3(c, d, e, a, b, 53); R3(b, c, d, e, a, 54);
    R3(a, b, c, d, e, 55); R3(e, a, b, c, d, 56); R3(d, e, a, b, c, 57); R3(c, d, e, a, b, 58); R3(b, c, d, e, a, 59);

    R4(a, b, c, d, e, 60); R4(e, a, b, c, d, 61); R4(d, e, a, b, c, 62); R4(c, d, e, a, b, 63); R4(b, c, d, e, a, 64);
    R4(a, b, c, d, e, 65); R4(e, a, b, c, d, 66); R4(d, e, a, b, c, 67); R4(c, d, e, a, b, 68); R4(b, c, d, e, a, 69);
    R4(a, b, c, d, e, 70); R4(e, a, b, c, d, 71); R4(d, e, a, b, c, 72); R4(c, d, e, a, b, 73); R4(b, c, d, e, a, 74);
    R4(a, b, c, d, e, 75); R4(e, a, b, c, d, 76); R4(d, e, a, b, c, 77); R4(c, d, e, a, b, 78); R4(b, c, d, e, a, 79);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef R0
#undef R1
#undef R2
#undef R3
#undef R4

void Compress(uint32_t state[5], const uint8_t* block)
{
    if (cpufeatures::UseShaExtensions())
        shaext::Sha1Compress(state, block, 1);
    else
        CompressPortable(state, block);
}

}  // namespace

void wnrSha1Init(WNR_SHA1_CTX* context)
{
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xc3d2e1f0u;
    context->countLow = 0;
    context->countHigh = 0;
    memset(context->buffer, 0, sizeof context->buffer);
}

void wnrSha1Update(WNR_SHA1_CTX* context, const uint8_t* data, uint32_t length)
{
    const uint32_t waiting = (context->countLow >> 3) & 63;
    const uint32_t bits = length << 3;
    context->countLow += bits;
    if (context->countLow < bits)
        ++context->countHigh;
    context->countHigh += length >> 29;

    if (length < 64 - waiting) {
        if (length != 0)
            memcpy(context->buffer + waiting, data, length);
        return;
    }
    uint32_t done = 64 - waiting;
    memcpy(context->buffer + waiting, data, done);
    Compress(context->state, context->buffer);
    const uint32_t whole = (length - done) / 64;
    if (whole != 0 && cpufeatures::UseShaExtensions()) {
        // The extensions read the caller's data as it is and keep the state in
        // registers from block to block.
        shaext::Sha1Compress(context->state, data + done, whole);
        done += 64 * whole;
    }
    for (; length - done >= 64; done += 64) {
        memcpy(context->buffer, data + done, 64);
        Compress(context->state, context->buffer);
    }
    if (length != done)
        memcpy(context->buffer, data + done, length - done);
}

void wnrSha1Final(uint8_t digest[20], WNR_SHA1_CTX* context)
{
    uint8_t count[8];
    Store32BE(count, context->countHigh);
    Store32BE(count + 4, context->countLow);

    // 0x80 and zeros up to 56 bytes into a block, in one update.
    const uint32_t waiting = (context->countLow >> 3) & 63;
    wnrSha1Update(context, kPadding, waiting < 56 ? 56 - waiting : 120 - waiting);
    wnrSha1Update(context, count, 8);

    for (int i = 0; i < 5; ++i)
        Store32BE(digest + 4 * i, context->state[i]);
    platform::SecureWipe(context, sizeof *context);
    platform::SecureWipe(count, sizeof count);
}

void wnrSha1Transform(WNR_SHA1_CTX* context, const uint8_t block[64])
{
    Compress(context->state, block);
}
