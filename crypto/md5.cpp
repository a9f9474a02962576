// MD5 (RFC 1321). The compression is written out step by step, with the four working
// variables renamed from step to step instead of moved, so the 64 steps carry no loop or
// index overhead; it wipes its local copy of the message words before it returns. Update
// hands every whole block to the compression through the context's block buffer; final
// pads with 0x80, zeros and the 64-bit little-endian bit count and leaves the context as it
// is.
#include "crypto/md5.h"

#include "crypto/byte_order.h"
#include "platform/secure_wipe.h"

#include <string.h>

namespace {

using byteorder::Load32LE;
using byteorder::Store32LE;

const uint8_t kPadding[64] = {0x80};

inline uint32_t Rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The four auxiliary functions, arranged so that little waits for b, the step's newest
// value: F in a form that needs one operation less, G as a sum (its two terms never share
// a bit) so that c & ~d joins a's other terms before b is known, H with b applied last.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define H(x, y, z) ((x) ^ ((y) ^ (z)))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// a = b + rol(a + f(b, c, d) + x[k] + T[i], s)
#define MD5_STEP(f, a, b, c, d, xk, s, t) \
    do { \
        a += f(b, c, d) + (xk) + (t); \
        a = Rol(a, s) + b; \
    } while (0)

void Compress(uint32_t state[4], const uint8_t* block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = Load32LE(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478u);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756u);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070dbu);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceeeu);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0fafu);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62au);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613u);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501u);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8u);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7afu);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1u);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7beu);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122u);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193u);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438eu);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821u);

    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562u);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340u);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51u);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aau);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105du);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453u);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681u);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8u);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6u);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6u);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87u);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14edu);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905u);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8u);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9u);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8au);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942u);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681u);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122u);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380cu);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44u);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9u);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60u);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70u);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6u);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fau);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085u);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05u);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039u);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5u);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8u);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665u);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244u);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97u);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7u);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039u);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3u);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92u);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47du);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1u);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4fu);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0u);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314u);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1u);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82u);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235u);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bbu);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391u);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    platform::SecureWipe(x, sizeof x);
}

#undef F
#undef G
#undef H
#undef I

}  // namespace

void wnrMd5Init(WNR_MD5_CTX* context)
{
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    context->countLow = 0;
    context->countHigh = 0;
    memset(context->buffer, 0, sizeof context->buffer);
}

void wnrMd5Update(WNR_MD5_CTX* context, const uint8_t* data, uint32_t length)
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
    for (; length - done >= 64; done += 64) {
        memcpy(context->buffer, data + done, 64);
        Compress(context->state, context->buffer);
    }
    if (length != done)
        memcpy(context->buffer, data + done, length - done);
}

void wnrMd5Final(uint8_t digest[16], WNR_MD5_CTX* context)
{
    uint8_t count[8];
    Store32LE(count, context->countLow);
    Store32LE(count + 4, context->countHigh);

    const uint32_t waiting = (context->countLow >> 3) & 63;
    wnrMd5Update(context, kPadding, waiting < 56 ? 56 - waiting : 120 - waiting);
    wnrMd5Update(context, count, 8);

    for (int i = 0; i < 4; ++i)
        Store32LE(digest + 4 * i, context->state[i]);
}

void wnrMd5Transform(WNR_MD5_CTX* context, const uint8_t block[64])
{
    Compress(context->state, block);
}

int32_t wnrMd5InitEx(WNR_MD5_CTX* context)
{
    wnrMd5Init(context);
    return 0;
}

int32_t wnrMd5UpdateEx(WNR_MD5_CTX* context, const uint8_t* data, uint32_t length)
{
    wnrMd5Update(context, data, length);
    return 0;
}

int32_t wnrMd5FinalEx(WNR_MD5_CTX* context, uint8_t digest[16])
{
    wnrMd5Final(digest, context);
    return 0;
}
