// AES block cipher with ECB and CBC over whole blocks. Each round is done with four
// 256-entry word tables per direction that fold SubBytes (or InvSubBytes) together with
// the column mixing, so a round costs 16 table look-ups and no byte-wise MixColumns; the
// last round, which has no mixing, uses the S-box bytes. The tables are computed by the
// compiler from the field arithmetic of FIPS 197, so no table is typed in by hand.
//
// Where the processor has AES-NI, the key schedules and every block go through aes_ni.cpp
// instead, over the same round keys: its results are the same, and it looks no table up
// by key or data, which the tables here do.
#include "crypto/aes.h"

#include "crypto/aes_ni.h"
#include "crypto/cpu_features.h"

#include <string.h>

namespace {

// ---- Tables -----------------------------------------------------------------------

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t XTime(uint8_t a)
{
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b) {
        if (b & 1)
            product ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return product;
}

constexpr uint8_t Rotl8(uint8_t v, int n)
{
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

constexpr uint32_t Rotr32(uint32_t v, int n)
{
    return (v >> n) | (v << (32 - n));
}

struct Tables {
    uint32_t te[4][256];  // encryption rounds: (2s, s, s, 3s) and its byte rotations
    uint32_t td[4][256];  // decryption rounds: (14t, 9t, 13t, 11t), t = InvS[x], rotated
    uint8_t sbox[256];
    uint8_t invSbox[256];
};

constexpr Tables MakeTables()
{
    Tables t{};
    // 3 generates the multiplicative group, so the inverse of 3^i is 3^(255 - i).
    uint8_t power[255] = {};
    uint8_t logOf[256] = {};
    uint8_t p = 1;
    for (int i = 0; i < 255; ++i) {
        power[i] = p;
        logOf[p] = static_cast<uint8_t>(i);
        p = GfMul(p, 3);
    }
    for (int x = 0; x < 256; ++x) {
        const uint8_t inverse = x == 0 ? 0 : power[(255 - logOf[x]) % 255];
        const uint8_t s = static_cast<uint8_t>(inverse ^ Rotl8(inverse, 1) ^ Rotl8(inverse, 2) ^
                                               Rotl8(inverse, 3) ^ Rotl8(inverse, 4) ^ 0x63);
        t.sbox[x] = s;
        t.invSbox[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        const uint32_t e = static_cast<uint32_t>(GfMul(s, 2)) << 24 | static_cast<uint32_t>(s) << 16 |
                           static_cast<uint32_t>(s) << 8 | GfMul(s, 3);
        const uint8_t v = t.invSbox[x];
        const uint32_t d = static_cast<uint32_t>(GfMul(v, 14)) << 24 | static_cast<uint32_t>(GfMul(v, 9)) << 16 |
                           static_cast<uint32_t>(GfMul(v, 13)) << 8 | GfMul(v, 11);
        for (int k = 0; k < 4; ++k) {
            t.te[k][x] = k == 0 ? e : Rotr32(e, 8 * k);
            t.td[k][x] = k == 0 ? d : Rotr32(d, 8 * k);
        }
    }
    return t;
}

alignas(64) constexpr Tables kTables = MakeTables();

// Spot checks against the values printed in FIPS 197 (S-box figure and the key
// expansion example), so a slip in the generator fails the build.
static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xed && kTables.sbox[0xff] == 0x16,
              "S-box");
static_assert(kTables.invSbox[0x63] == 0x00 && kTables.invSbox[0x00] == 0x52, "inverse S-box");

constexpr const uint32_t (&Te0)[256] = kTables.te[0];
constexpr const uint32_t (&Te1)[256] = kTables.te[1];
constexpr const uint32_t (&Te2)[256] = kTables.te[2];
constexpr const uint32_t (&Te3)[256] = kTables.te[3];
constexpr const uint32_t (&Td0)[256] = kTables.td[0];
constexpr const uint32_t (&Td1)[256] = kTables.td[1];
constexpr const uint32_t (&Td2)[256] = kTables.td[2];
constexpr const uint32_t (&Td3)[256] = kTables.td[3];
constexpr const uint8_t (&Sbox)[256] = kTables.sbox;
constexpr const uint8_t (&InvSbox)[256] = kTables.invSbox;

// Round constants x^(i-1) for the key expansion: 0x01 up to 0x36.
constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};
static_assert(kRcon[8] == static_cast<uint32_t>(XTime(0x80)) << 24 &&
                  kRcon[9] == static_cast<uint32_t>(XTime(XTime(0x80))) << 24,
              "round constants");

// ---- Helpers ----------------------------------------------------------------------

// The block routines are large enough that the compiler would rather call them than
// inline them into the mode loops, which costs a trip through memory per block.
#if defined(__GNUC__)
#define WNR_AES_INLINE inline __attribute__((always_inline))
#else
#define WNR_AES_INLINE inline
#endif

inline uint32_t Load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Written byte by byte, GCC merges the stores of a whole block into one vector store
// built from single bytes with shifts, which costs more than the last round. One
// swapped word store per column avoids that.
inline void Store32(uint8_t* p, uint32_t v)
{
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
#else
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
#endif
}

inline uint32_t B0(uint32_t w) { return w >> 24; }
inline uint32_t B1(uint32_t w) { return (w >> 16) & 0xff; }
inline uint32_t B2(uint32_t w) { return (w >> 8) & 0xff; }
inline uint32_t B3(uint32_t w) { return w & 0xff; }

uint32_t SubWord(uint32_t w)
{
    return static_cast<uint32_t>(Sbox[B0(w)]) << 24 | static_cast<uint32_t>(Sbox[B1(w)]) << 16 |
           static_cast<uint32_t>(Sbox[B2(w)]) << 8 | Sbox[B3(w)];
}

// One full round: ShiftRows picks the byte of row r from column c + r (encryption) or
// c - r (decryption).
#define WNR_AES_EROUND(o, i, rk)                                                                      \
    do {                                                                                              \
        o##0 = Te0[B0(i##0)] ^ Te1[B1(i##1)] ^ Te2[B2(i##2)] ^ Te3[B3(i##3)] ^ (rk)[0];              \
        o##1 = Te0[B0(i##1)] ^ Te1[B1(i##2)] ^ Te2[B2(i##3)] ^ Te3[B3(i##0)] ^ (rk)[1];              \
        o##2 = Te0[B0(i##2)] ^ Te1[B1(i##3)] ^ Te2[B2(i##0)] ^ Te3[B3(i##1)] ^ (rk)[2];              \
        o##3 = Te0[B0(i##3)] ^ Te1[B1(i##0)] ^ Te2[B2(i##1)] ^ Te3[B3(i##2)] ^ (rk)[3];              \
    } while (0)

#define WNR_AES_DROUND(o, i, rk)                                                                      \
    do {                                                                                              \
        o##0 = Td0[B0(i##0)] ^ Td1[B1(i##3)] ^ Td2[B2(i##2)] ^ Td3[B3(i##1)] ^ (rk)[0];              \
        o##1 = Td0[B0(i##1)] ^ Td1[B1(i##0)] ^ Td2[B2(i##3)] ^ Td3[B3(i##2)] ^ (rk)[1];              \
        o##2 = Td0[B0(i##2)] ^ Td1[B1(i##1)] ^ Td2[B2(i##0)] ^ Td3[B3(i##3)] ^ (rk)[2];              \
        o##3 = Td0[B0(i##3)] ^ Td1[B1(i##2)] ^ Td2[B2(i##1)] ^ Td3[B3(i##0)] ^ (rk)[3];              \
    } while (0)

inline uint32_t LastEnc(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k)
{
    return (static_cast<uint32_t>(Sbox[B0(a)]) << 24 | static_cast<uint32_t>(Sbox[B1(b)]) << 16 |
            static_cast<uint32_t>(Sbox[B2(c)]) << 8 | Sbox[B3(d)]) ^
           k;
}

inline uint32_t LastDec(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k)
{
    return (static_cast<uint32_t>(InvSbox[B0(a)]) << 24 | static_cast<uint32_t>(InvSbox[B1(b)]) << 16 |
            static_cast<uint32_t>(InvSbox[B2(c)]) << 8 | InvSbox[B3(d)]) ^
           k;
}

// The cipher on a block held as four big-endian column words, in place.
WNR_AES_INLINE void EncryptWords(uint32_t& v0, uint32_t& v1, uint32_t& v2, uint32_t& v3, const uint32_t* rk,
                                 int32_t rounds)
{
    uint32_t s0 = v0 ^ rk[0], s1 = v1 ^ rk[1], s2 = v2 ^ rk[2], s3 = v3 ^ rk[3];
    uint32_t t0, t1, t2, t3;
    WNR_AES_EROUND(t, s, rk + 4);
    WNR_AES_EROUND(s, t, rk + 8);
    WNR_AES_EROUND(t, s, rk + 12);
    WNR_AES_EROUND(s, t, rk + 16);
    WNR_AES_EROUND(t, s, rk + 20);
    WNR_AES_EROUND(s, t, rk + 24);
    WNR_AES_EROUND(t, s, rk + 28);
    WNR_AES_EROUND(s, t, rk + 32);
    WNR_AES_EROUND(t, s, rk + 36);
    if (rounds > 10) {
        WNR_AES_EROUND(s, t, rk + 40);
        WNR_AES_EROUND(t, s, rk + 44);
        if (rounds > 12) {
            WNR_AES_EROUND(s, t, rk + 48);
            WNR_AES_EROUND(t, s, rk + 52);
        }
    }
    rk += 4 * rounds;
    v0 = LastEnc(t0, t1, t2, t3, rk[0]);
    v1 = LastEnc(t1, t2, t3, t0, rk[1]);
    v2 = LastEnc(t2, t3, t0, t1, rk[2]);
    v3 = LastEnc(t3, t0, t1, t2, rk[3]);
}

WNR_AES_INLINE void DecryptWords(uint32_t& v0, uint32_t& v1, uint32_t& v2, uint32_t& v3, const uint32_t* rk,
                                 int32_t rounds)
{
    uint32_t s0 = v0 ^ rk[0], s1 = v1 ^ rk[1], s2 = v2 ^ rk[2], s3 = v3 ^ rk[3];
    uint32_t t0, t1, t2, t3;
    WNR_AES_DROUND(t, s, rk + 4);
    WNR_AES_DROUND(s, t, rk + 8);
    WNR_AES_DROUND(t, s, rk + 12);
    WNR_AES_DROUND(s, t, rk + 16);
    WNR_AES_DROUND(t, s, rk + 20);
    WNR_AES_DROUND(s, t, rk + 24);
    WNR_AES_DROUND(t, s, rk + 28);
    WNR_AES_DROUND(s, t, rk + 32);
    WNR_AES_DROUND(t, s, rk + 36);
    if (rounds > 10) {
        WNR_AES_DROUND(s, t, rk + 40);
        WNR_AES_DROUND(t, s, rk + 44);
        if (rounds > 12) {
            WNR_AES_DROUND(s, t, rk + 48);
            WNR_AES_DROUND(t, s, rk + 52);
        }
    }
    rk += 4 * rounds;
    v0 = LastDec(t0, t3, t2, t1, rk[0]);
    v1 = LastDec(t1, t0, t3, t2, rk[1]);
    v2 = LastDec(t2, t1, t0, t3, rk[2]);
    v3 = LastDec(t3, t2, t1, t0, rk[3]);
}

#undef WNR_AES_EROUND
#undef WNR_AES_DROUND

// Checks shared by both directions, in the order the callers rely on: a call of the
// wrong direction is refused before its length is looked at.
WNR_CIPHER_STATUS CheckCall(const WNR_AES_CTX* ctx, uint8_t direction, const uint8_t* in, uint32_t len,
                            const uint8_t* out)
{
    if (ctx == nullptr || ctx->direction != direction)
        return WNR_AES_ERR_STATE;
    if (len % 16 != 0 || (len != 0 && (in == nullptr || out == nullptr)))
        return WNR_AES_ERR_LENGTH;
    return WNR_AES_OK;
}

}  // namespace

int32_t wnrAesExpandEncKey(const uint8_t* key, uint32_t bits, WNR_AES_CTX* schedule)
{
    if (key == nullptr || schedule == nullptr)
        return WNR_AES_KEY_MISSING;
    if (bits != 128 && bits != 192 && bits != 256)
        return WNR_AES_KEY_BITS;
    const uint32_t nk = bits / 32;
    const int32_t rounds = static_cast<int32_t>(nk) + 6;
    const uint32_t total = 4 * static_cast<uint32_t>(rounds + 1);
    uint32_t (*const subWord)(uint32_t) = cpufeatures::UseAesNi() ? aesni::SubWord : SubWord;
    uint32_t* w = schedule->roundKeys;
    for (uint32_t i = 0; i < nk; ++i)
        w[i] = Load32(key + 4 * i);
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0)
            temp = subWord((temp << 8) | (temp >> 24)) ^ kRcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            temp = subWord(temp);
        w[i] = w[i - nk] ^ temp;
    }
    schedule->rounds = rounds;
    return WNR_AES_KEY_OK;
}

int32_t wnrAesExpandDecKey(const uint8_t* key, uint32_t bits, WNR_AES_CTX* schedule)
{
    const int32_t result = wnrAesExpandEncKey(key, bits, schedule);
    if (result != WNR_AES_KEY_OK)
        return result;
    // Equivalent inverse cipher: round keys in reverse order...
    uint32_t* w = schedule->roundKeys;
    const int32_t rounds = schedule->rounds;
    for (int32_t i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t swap = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = swap;
        }
    }
    // ...and InvMixColumns on all but the first and last. Td[k][S[x]] is the column
    // that InvMixColumns makes of byte x in row k.
    if (cpufeatures::UseAesNi()) {
        aesni::InvMixColumns(w + 4, rounds - 1);
        return WNR_AES_KEY_OK;
    }
    for (int32_t i = 4; i < 4 * rounds; ++i) {
        const uint32_t v = w[i];
        w[i] = Td0[Sbox[B0(v)]] ^ Td1[Sbox[B1(v)]] ^ Td2[Sbox[B2(v)]] ^ Td3[Sbox[B3(v)]];
    }
    return WNR_AES_KEY_OK;
}

void wnrAesEncryptBlock(const uint8_t in[16], uint8_t out[16], const WNR_AES_CTX* schedule)
{
    if (cpufeatures::UseAesNi()) {
        aesni::EncryptEcb(schedule, in, 16, out);
        return;
    }
    uint32_t v0 = Load32(in), v1 = Load32(in + 4), v2 = Load32(in + 8), v3 = Load32(in + 12);
    EncryptWords(v0, v1, v2, v3, schedule->roundKeys, schedule->rounds);
    Store32(out, v0);
    Store32(out + 4, v1);
    Store32(out + 8, v2);
    Store32(out + 12, v3);
}

void wnrAesDecryptBlock(const uint8_t in[16], uint8_t out[16], const WNR_AES_CTX* schedule)
{
    if (cpufeatures::UseAesNi()) {
        aesni::DecryptEcb(schedule, in, 16, out);
        return;
    }
    uint32_t v0 = Load32(in), v1 = Load32(in + 4), v2 = Load32(in + 8), v3 = Load32(in + 12);
    DecryptWords(v0, v1, v2, v3, schedule->roundKeys, schedule->rounds);
    Store32(out, v0);
    Store32(out + 4, v1);
    Store32(out + 8, v2);
    Store32(out + 12, v3);
}

WNR_CIPHER_STATUS wnrAesInit(WNR_AES_CTX* ctx, uint32_t direction, const uint8_t* key, uint32_t keyLen,
                             uint32_t mode, const uint8_t* iv)
{
    if (ctx == nullptr || key == nullptr)
        return WNR_AES_ERR_NO_KEY;
    if (direction != WNR_AES_ENCRYPT && direction != WNR_AES_DECRYPT)
        return WNR_AES_ERR_DIRECTION;
    ctx->direction = static_cast<uint8_t>(direction);
    if (keyLen != 16 && keyLen != 24 && keyLen != 32)
        return WNR_AES_ERR_LENGTH;
    if (mode == WNR_AES_MODE_CBC) {
        if (iv == nullptr)
            return WNR_AES_ERR_STATE;
        for (int i = 0; i < 16; ++i)
            ctx->chain[i] = iv[i];
    } else if (mode != WNR_AES_MODE_ECB) {
        return WNR_AES_ERR_MODE;
    }
    ctx->mode = static_cast<uint8_t>(mode);
    const int32_t built = direction == WNR_AES_DECRYPT ? wnrAesExpandDecKey(key, keyLen * 8, ctx)
                                                       : wnrAesExpandEncKey(key, keyLen * 8, ctx);
    return static_cast<WNR_CIPHER_STATUS>(built);
}

WNR_CIPHER_STATUS wnrAesEncrypt(WNR_AES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out)
{
    const WNR_CIPHER_STATUS status = CheckCall(ctx, WNR_AES_ENCRYPT, in, len, out);
    if (status != WNR_AES_OK || len == 0)
        return status;
    if (cpufeatures::UseAesNi()) {
        if (ctx->mode == WNR_AES_MODE_ECB)
            aesni::EncryptEcb(ctx, in, len, out);
        else if (ctx->mode == WNR_AES_MODE_CBC)
            aesni::EncryptCbc(ctx, ctx->chain, in, len, out);
        return WNR_AES_OK;
    }
    const uint32_t* rk = ctx->roundKeys;
    const int32_t rounds = ctx->rounds;
    if (ctx->mode == WNR_AES_MODE_ECB) {
        for (uint32_t off = 0; off < len; off += 16)
            wnrAesEncryptBlock(in + off, out + off, ctx);
    } else if (ctx->mode == WNR_AES_MODE_CBC) {
        uint32_t v0 = Load32(ctx->chain), v1 = Load32(ctx->chain + 4);
        uint32_t v2 = Load32(ctx->chain + 8), v3 = Load32(ctx->chain + 12);
        for (uint32_t off = 0; off < len; off += 16) {
            v0 ^= Load32(in + off);
            v1 ^= Load32(in + off + 4);
            v2 ^= Load32(in + off + 8);
            v3 ^= Load32(in + off + 12);
            EncryptWords(v0, v1, v2, v3, rk, rounds);
            Store32(out + off, v0);
            Store32(out + off + 4, v1);
            Store32(out + off + 8, v2);
            Store32(out + off + 12, v3);
        }
        Store32(ctx->chain, v0);
        Store32(ctx->chain + 4, v1);
        Store32(ctx->chain + 8, v2);
        Store32(ctx->chain + 12, v3);
    }
    return WNR_AES_OK;
}

WNR_CIPHER_STATUS wnrAesDecrypt(WNR_AES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out)
{
    const WNR_CIPHER_STATUS status = CheckCall(ctx, WNR_AES_DECRYPT, in, len, out);
    if (status != WNR_AES_OK || len == 0)
        return status;
    if (cpufeatures::UseAesNi()) {
        if (ctx->mode == WNR_AES_MODE_ECB)
            aesni::DecryptEcb(ctx, in, len, out);
        else if (ctx->mode == WNR_AES_MODE_CBC)
            aesni::DecryptCbc(ctx, ctx->chain, in, len, out);
        return WNR_AES_OK;
    }
    const uint32_t* rk = ctx->roundKeys;
    const int32_t rounds = ctx->rounds;
    if (ctx->mode == WNR_AES_MODE_ECB) {
        for (uint32_t off = 0; off < len; off += 16)
            wnrAesDecryptBlock(in + off, out + off, ctx);
    } else if (ctx->mode == WNR_AES_MODE_CBC) {
        // Each ciphertext block is kept in words before its plaintext is written, so the
        // call also works in place.
        uint32_t p0 = Load32(ctx->chain), p1 = Load32(ctx->chain + 4);
        uint32_t p2 = Load32(ctx->chain + 8), p3 = Load32(ctx->chain + 12);
        for (uint32_t off = 0; off < len; off += 16) {
            const uint32_t c0 = Load32(in + off), c1 = Load32(in + off + 4);
            const uint32_t c2 = Load32(in + off + 8), c3 = Load32(in + off + 12);
            uint32_t v0 = c0, v1 = c1, v2 = c2, v3 = c3;
            DecryptWords(v0, v1, v2, v3, rk, rounds);
            Store32(out + off, v0 ^ p0);
            Store32(out + off + 4, v1 ^ p1);
            Store32(out + off + 8, v2 ^ p2);
            Store32(out + off + 12, v3 ^ p3);
            p0 = c0;
            p1 = c1;
            p2 = c2;
            p3 = c3;
        }
        Store32(ctx->chain, p0);
        Store32(ctx->chain + 4, p1);
        Store32(ctx->chain + 8, p2);
        Store32(ctx->chain + 12, p3);
    }
    return WNR_AES_OK;
}
