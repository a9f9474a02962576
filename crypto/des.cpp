// DES and triple DES over whole 8-byte blocks in ECB and CBC.
//
// The round function is the SP-table form: each of the eight tables maps the 6-bit input
// of one S-box straight to that S-box's four output bits after the P permutation, so a
// round is eight look-ups ORed together. Both halves are kept rotated left by one bit
// during the rounds; then the 6-bit groups of the expansion E are contiguous in the half
// (rotated right by 4 for S-boxes 1, 3, 5, 7; as it is for 2, 4, 6, 8) and E needs no
// work of its own. The initial and final permutations are done as a few masked swaps
// between the two words, plus that one-bit rotation.
//
// The tables are computed by the compiler from the S-boxes and permutations of FIPS 46-3,
// written below as the standard prints them.
#include "crypto/des.h"

#include "platform/secure_wipe.h"

namespace {

// ---- The FIPS 46-3 definitions (bit numbers count from 1 at the most significant) ----

constexpr uint8_t kSBoxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations of C and D before each round, cumulative.
constexpr uint8_t kTotalShift[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// A typing slip in a table above must fail the build, not a test run.
constexpr bool SBoxRowsArePermutations()
{
    for (const auto& box : kSBoxes) {
        for (const auto& row : box) {
            unsigned seen = 0;
            for (uint8_t v : row)
                seen |= 1u << v;
            if (seen != 0xffff)
                return false;
        }
    }
    return true;
}
template <int N>
constexpr bool IsSelection(const uint8_t (&table)[N], int low, int high)
{
    // Every entry in [low, high], none twice.
    for (int i = 0; i < N; ++i) {
        if (table[i] < low || table[i] > high)
            return false;
        for (int j = 0; j < i; ++j)
            if (table[i] == table[j])
                return false;
    }
    return true;
}
constexpr bool Pc1SkipsParityBits()
{
    for (uint8_t bit : kPC1)
        if (bit % 8 == 0)
            return false;
    return true;
}
constexpr bool Pc2HalvesAreSeparate()
{
    // The first 24 subkey bits come from C, the last 24 from D.
    for (int i = 0; i < 48; ++i)
        if ((kPC2[i] <= 28) != (i < 24))
            return false;
    return true;
}
static_assert(SBoxRowsArePermutations(), "S-box rows");
static_assert(IsSelection(kP, 1, 32), "P");
static_assert(IsSelection(kPC1, 1, 64) && Pc1SkipsParityBits(), "PC-1");
static_assert(IsSelection(kPC2, 1, 56) && Pc2HalvesAreSeparate(), "PC-2");

// ---- Derived tables -----------------------------------------------------------------

constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
constexpr uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

struct SpTables {
    uint32_t sp[8][64];
};

// sp[j][v]: S-box j+1 applied to the 6-bit group v (first bit of the group as the most
// significant), its output in place j of the 32-bit result, then P, then the one-bit
// rotation in which the halves are kept.
constexpr SpTables MakeSpTables()
{
    SpTables t{};
    for (int j = 0; j < 8; ++j) {
        for (int v = 0; v < 64; ++v) {
            const int row = ((v >> 4) & 2) | (v & 1);
            const int column = (v >> 1) & 15;
            const uint32_t f = static_cast<uint32_t>(kSBoxes[j][row][column]) << (28 - 4 * j);
            uint32_t p = 0;
            for (int i = 0; i < 32; ++i)
                if (f >> (32 - kP[i]) & 1)
                    p |= 1u << (31 - i);
            t.sp[j][v] = Rotl(p, 1);
        }
    }
    return t;
}

alignas(64) constexpr SpTables kSp = MakeSpTables();

// PC-2 by table: the 28-bit C (or D) half, taken seven bits at a time, to its 24 bits of
// the round key.
struct Pc2Tables {
    uint32_t fromC[4][128];
    uint32_t fromD[4][128];
};

constexpr Pc2Tables MakePc2Tables()
{
    Pc2Tables t{};
    for (int chunk = 0; chunk < 4; ++chunk) {
        for (int v = 0; v < 128; ++v) {
            // Bit b (from 1) of the chunk is bit 7 * chunk + b of its half.
            uint32_t c = 0, d = 0;
            for (int i = 0; i < 24; ++i) {
                const int fromC = kPC2[i] - 7 * chunk;          // position within the chunk
                const int fromD = kPC2[i + 24] - 28 - 7 * chunk;
                if (fromC >= 1 && fromC <= 7 && (v >> (7 - fromC) & 1))
                    c |= 1u << (23 - i);
                if (fromD >= 1 && fromD <= 7 && (v >> (7 - fromD) & 1))
                    d |= 1u << (23 - i);
            }
            t.fromC[chunk][v] = c;
            t.fromD[chunk][v] = d;
        }
    }
    return t;
}

constexpr Pc2Tables kPc2 = MakePc2Tables();

// ---- Rounds and permutations ----------------------------------------------------------

// Two rounds with the keys k[0..3]; the halves do not trade places, the roles alternate.
#define WNR_DES_F(r, k0, k1)                                                                          \
    (kSp.sp[0][(Rotr(r, 4) ^ (k0)) >> 24 & 0x3f] | kSp.sp[2][(Rotr(r, 4) ^ (k0)) >> 16 & 0x3f] |     \
     kSp.sp[4][(Rotr(r, 4) ^ (k0)) >> 8 & 0x3f] | kSp.sp[6][(Rotr(r, 4) ^ (k0)) & 0x3f] |            \
     kSp.sp[1][((r) ^ (k1)) >> 24 & 0x3f] | kSp.sp[3][((r) ^ (k1)) >> 16 & 0x3f] |                     \
     kSp.sp[5][((r) ^ (k1)) >> 8 & 0x3f] | kSp.sp[7][((r) ^ (k1)) & 0x3f])

inline void TwoRounds(uint32_t& l, uint32_t& r, const uint32_t* k)
{
    l ^= WNR_DES_F(r, k[0], k[1]);
    r ^= WNR_DES_F(l, k[2], k[3]);
}

#undef WNR_DES_F

// Sixteen rounds on halves already through the initial permutation; afterwards l holds
// L16 and r holds R16, so the pre-output block is (r, l).
inline void Rounds(uint32_t& l, uint32_t& r, const uint32_t* ks)
{
    TwoRounds(l, r, ks);
    TwoRounds(l, r, ks + 4);
    TwoRounds(l, r, ks + 8);
    TwoRounds(l, r, ks + 12);
    TwoRounds(l, r, ks + 16);
    TwoRounds(l, r, ks + 20);
    TwoRounds(l, r, ks + 24);
    TwoRounds(l, r, ks + 28);
}

// Exchanges the bits of a selected by mask << shift with the bits of b selected by mask.
inline void SwapBits(uint32_t& a, uint32_t& b, int shift, uint32_t mask)
{
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// IP as a transposition of the 8x8 bit matrix of the block, done in blocks of 4, 2 and
// 1 bits, ending with the halves rotated left by one.
inline void InitialPermutation(uint32_t& l, uint32_t& r)
{
    SwapBits(l, r, 4, 0x0f0f0f0f);
    SwapBits(l, r, 16, 0x0000ffff);
    SwapBits(r, l, 2, 0x33333333);
    SwapBits(r, l, 8, 0x00ff00ff);
    r = Rotl(r, 1);
    const uint32_t t = (l ^ r) & 0xaaaaaaaa;
    l ^= t;
    r ^= t;
    l = Rotl(l, 1);
}

// The exact reverse of InitialPermutation.
inline void FinalPermutation(uint32_t& l, uint32_t& r)
{
    l = Rotr(l, 1);
    const uint32_t t = (l ^ r) & 0xaaaaaaaa;
    l ^= t;
    r ^= t;
    r = Rotr(r, 1);
    SwapBits(r, l, 8, 0x00ff00ff);
    SwapBits(r, l, 2, 0x33333333);
    SwapBits(l, r, 16, 0x0000ffff);
    SwapBits(l, r, 4, 0x0f0f0f0f);
}

inline void Crypt1(uint32_t block[2], const uint32_t* ks)
{
    uint32_t l = block[0], r = block[1];
    InitialPermutation(l, r);
    Rounds(l, r, ks);
    FinalPermutation(r, l);
    block[0] = r;
    block[1] = l;
}

// The three passes of triple DES. Between passes the final permutation of one and the
// initial permutation of the next cancel out; only the halves trade places.
inline void Crypt3(uint32_t block[2], const uint32_t (*ks)[32])
{
    uint32_t l = block[0], r = block[1];
    InitialPermutation(l, r);
    Rounds(l, r, ks[0]);
    Rounds(r, l, ks[1]);
    Rounds(l, r, ks[2]);
    FinalPermutation(r, l);
    block[0] = r;
    block[1] = l;
}

inline uint32_t Load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void Store32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// ---- Contexts ---------------------------------------------------------------------------

// Steps 1 and 2 of every set-up: direction and mode are stored before anything is checked.
template <typename Ctx>
WNR_CIPHER_STATUS StartInit(Ctx* ctx, uint32_t direction, const uint8_t* key, uint32_t mode, const uint8_t* iv)
{
    if (ctx == nullptr)
        return WNR_DES_ERR_PARAM;
    ctx->direction = direction;
    ctx->mode = mode;
    if (mode == WNR_DES_MODE_CBC) {
        if (iv == nullptr)
            return WNR_DES_ERR_PARAM;
        ctx->chain[0] = Load32(iv);
        ctx->chain[1] = Load32(iv + 4);
    } else if (mode != WNR_DES_MODE_ECB) {
        return WNR_DES_ERR_MODE;
    }
    if (key == nullptr)
        return WNR_DES_ERR_PARAM;
    return WNR_DES_OK;
}

// Shared by all four block operations; cipher is Crypt1 or Crypt3 bound to the schedule.
template <typename Ctx, typename Cipher>
WNR_CIPHER_STATUS Process(Ctx* ctx, uint32_t direction, const uint8_t* in, uint32_t len, uint8_t* out,
                          Cipher cipher)
{
    if (ctx == nullptr || ctx->direction != direction || len % 8 != 0 ||
        (len != 0 && (in == nullptr || out == nullptr)))
        return WNR_DES_ERR_PARAM;
    if (ctx->mode == WNR_DES_MODE_ECB) {
        for (uint32_t off = 0; off < len; off += 8) {
            uint32_t b[2] = {Load32(in + off), Load32(in + off + 4)};
            cipher(b);
            Store32(out + off, b[0]);
            Store32(out + off + 4, b[1]);
        }
    } else if (ctx->mode == WNR_DES_MODE_CBC) {
        uint32_t c0 = ctx->chain[0], c1 = ctx->chain[1];
        if (direction == WNR_DES_ENCRYPT) {
            for (uint32_t off = 0; off < len; off += 8) {
                uint32_t b[2] = {Load32(in + off) ^ c0, Load32(in + off + 4) ^ c1};
                cipher(b);
                c0 = b[0];
                c1 = b[1];
                Store32(out + off, c0);
                Store32(out + off + 4, c1);
            }
        } else {
            for (uint32_t off = 0; off < len; off += 8) {
                const uint32_t k0 = Load32(in + off), k1 = Load32(in + off + 4);
                uint32_t b[2] = {k0, k1};
                cipher(b);
                Store32(out + off, b[0] ^ c0);
                Store32(out + off + 4, b[1] ^ c1);
                c0 = k0;
                c1 = k1;
            }
        }
        ctx->chain[0] = c0;
        ctx->chain[1] = c1;
    } else {
        return WNR_DES_ERR_MODE;
    }
    return WNR_DES_OK;
}

}  // namespace

void wnrDesLoadBlock(uint32_t block[2], const uint8_t bytes[8])
{
    block[0] = Load32(bytes);
    block[1] = Load32(bytes + 4);
}

void wnrDesStoreBlock(uint8_t bytes[8], const uint32_t block[2])
{
    Store32(bytes, block[0]);
    Store32(bytes + 4, block[1]);
}

void wnrDesPackSubkeys(uint32_t schedule[32], const uint64_t raw[16])
{
    for (int i = 0; i < 16; ++i) {
        const uint64_t k = raw[i];
        // Group g (from 1) of the 48-bit round key feeds S-box g.
        auto group = [k](int g) { return static_cast<uint32_t>(k >> (48 - 6 * g)) & 0x3f; };
        schedule[2 * i] = group(1) << 24 | group(3) << 16 | group(5) << 8 | group(7);
        schedule[2 * i + 1] = group(2) << 24 | group(4) << 16 | group(6) << 8 | group(8);
    }
}

void wnrDesExpandKey(uint32_t schedule[32], const uint8_t key[8], uint32_t direction)
{
    // PC-1 drops the parity bit (the last of each byte) and splits the rest into C and D.
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        const int bc = kPC1[i] - 1, bd = kPC1[i + 28] - 1;
        c |= static_cast<uint32_t>(key[bc / 8] >> (7 - bc % 8) & 1) << (27 - i);
        d |= static_cast<uint32_t>(key[bd / 8] >> (7 - bd % 8) & 1) << (27 - i);
    }
    uint64_t raw[16];
    for (int round = 0; round < 16; ++round) {
        const int s = kTotalShift[round];
        const uint32_t cs = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
        const uint32_t ds = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
        const uint32_t high = kPc2.fromC[0][cs >> 21] | kPc2.fromC[1][cs >> 14 & 0x7f] |
                              kPc2.fromC[2][cs >> 7 & 0x7f] | kPc2.fromC[3][cs & 0x7f];
        const uint32_t low = kPc2.fromD[0][ds >> 21] | kPc2.fromD[1][ds >> 14 & 0x7f] |
                             kPc2.fromD[2][ds >> 7 & 0x7f] | kPc2.fromD[3][ds & 0x7f];
        raw[direction == WNR_DES_DECRYPT ? 15 - round : round] = static_cast<uint64_t>(high) << 24 | low;
    }
    wnrDesPackSubkeys(schedule, raw);
    platform::SecureWipe(raw, sizeof raw);
    c = d = 0;
}

void wnrDesCryptBlock(uint32_t block[2], const uint32_t schedule[32])
{
    Crypt1(block, schedule);
}

WNR_CIPHER_STATUS wnrDesInit(WNR_DES_CTX* ctx, uint32_t direction, const uint8_t* key, uint32_t mode,
                             const uint8_t* iv)
{
    const WNR_CIPHER_STATUS status = StartInit(ctx, direction, key, mode, iv);
    if (status != WNR_DES_OK)
        return status;
    wnrDesExpandKey(ctx->schedule, key, direction);
    return WNR_DES_OK;
}

namespace {

// k1, k2, k3 are the keys of the encryption passes E(k3, D(k2, E(k1, x))).
WNR_CIPHER_STATUS Init3(WNR_3DES_CTX* ctx, uint32_t direction, const uint8_t* key, const uint8_t* k3,
                        uint32_t mode, const uint8_t* iv)
{
    const WNR_CIPHER_STATUS status = StartInit(ctx, direction, key, mode, iv);
    if (status != WNR_DES_OK)
        return status;
    const uint8_t* k1 = key;
    const uint8_t* k2 = key + 8;
    if (direction == WNR_DES_ENCRYPT) {
        wnrDesExpandKey(ctx->schedule[0], k1, WNR_DES_ENCRYPT);
        wnrDesExpandKey(ctx->schedule[1], k2, WNR_DES_DECRYPT);
        wnrDesExpandKey(ctx->schedule[2], k3, WNR_DES_ENCRYPT);
    } else {
        wnrDesExpandKey(ctx->schedule[0], k3, WNR_DES_DECRYPT);
        wnrDesExpandKey(ctx->schedule[1], k2, WNR_DES_ENCRYPT);
        wnrDesExpandKey(ctx->schedule[2], k1, WNR_DES_DECRYPT);
    }
    return WNR_DES_OK;
}

}  // namespace

WNR_CIPHER_STATUS wnr3DesInit(WNR_3DES_CTX* ctx, uint32_t direction, const uint8_t* key, uint32_t mode,
                              const uint8_t* iv)
{
    return Init3(ctx, direction, key, key == nullptr ? nullptr : key + 16, mode, iv);
}

WNR_CIPHER_STATUS wnr3DesInit2Key(WNR_3DES_CTX* ctx, uint32_t direction, const uint8_t* key, uint32_t mode,
                                  const uint8_t* iv)
{
    return Init3(ctx, direction, key, key, mode, iv);
}

WNR_CIPHER_STATUS wnrDesEncrypt(WNR_DES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out)
{
    const uint32_t* ks = ctx != nullptr ? ctx->schedule : nullptr;
    return Process(ctx, WNR_DES_ENCRYPT, in, len, out, [ks](uint32_t b[2]) { Crypt1(b, ks); });
}

WNR_CIPHER_STATUS wnrDesDecrypt(WNR_DES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out)
{
    const uint32_t* ks = ctx != nullptr ? ctx->schedule : nullptr;
    return Process(ctx, WNR_DES_DECRYPT, in, len, out, [ks](uint32_t b[2]) { Crypt1(b, ks); });
}

WNR_CIPHER_STATUS wnr3DesEncrypt(WNR_3DES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out)
{
    const uint32_t(*ks)[32] = ctx != nullptr ? ctx->schedule : nullptr;
    return Process(ctx, WNR_DES_ENCRYPT, in, len, out, [ks](uint32_t b[2]) { Crypt3(b, ks); });
}

WNR_CIPHER_STATUS wnr3DesDecrypt(WNR_3DES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out)
{
    const uint32_t(*ks)[32] = ctx != nullptr ? ctx->schedule : nullptr;
    return Process(ctx, WNR_DES_DECRYPT, in, len, out, [ks](uint32_t b[2]) { Crypt3(b, ks); });
}
