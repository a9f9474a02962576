// AES-NI: AESENC/AESENCLAST for the cipher, AESDEC/AESDECLAST with the context's
// equivalent-inverse schedule for the inverse cipher (the instructions expect exactly that
// schedule), AESIMC for that schedule's InvMixColumns, and AESENCLAST on a word repeated
// in every column for the key expansion's SubWord. Only these functions are compiled for
// AES-NI and SSSE3; the callers reach them after checking CPUID.
//
// The context keeps each round key as four big-endian column words; the instructions take
// the key's sixteen bytes in order, so each word's bytes are swapped on loading.
//
// CBC encryption chains every block on the one before and so runs one block at a time.
// ECB and CBC decryption take eight blocks at once, which keeps the AES unit busy while
// each block waits for its previous round.
#include "crypto/aes_ni.h"

#include <immintrin.h>

#define WNR_AES_TARGET __attribute__((target("aes,sse2,ssse3")))

namespace aesni {
namespace {

constexpr uint32_t kWide = 8;  // blocks in flight

WNR_AES_TARGET inline __m128i RoundKey(const WNR_AES_CTX* schedule, int32_t round)
{
    const __m128i swapWordBytes = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule->roundKeys + 4 * round));
    return _mm_shuffle_epi8(words, swapWordBytes);
}

WNR_AES_TARGET inline __m128i Load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

WNR_AES_TARGET inline void Store(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

struct Forward {
    WNR_AES_TARGET static __m128i Round(__m128i b, __m128i k) { return _mm_aesenc_si128(b, k); }
    WNR_AES_TARGET static __m128i Last(__m128i b, __m128i k) { return _mm_aesenclast_si128(b, k); }
};

struct Inverse {
    WNR_AES_TARGET static __m128i Round(__m128i b, __m128i k) { return _mm_aesdec_si128(b, k); }
    WNR_AES_TARGET static __m128i Last(__m128i b, __m128i k) { return _mm_aesdeclast_si128(b, k); }
};

template <typename Direction>
WNR_AES_TARGET inline __m128i OneBlock(__m128i b, const WNR_AES_CTX* schedule)
{
    const int32_t rounds = schedule->rounds;
    b = _mm_xor_si128(b, RoundKey(schedule, 0));
    for (int32_t r = 1; r < rounds; ++r)
        b = Direction::Round(b, RoundKey(schedule, r));
    return Direction::Last(b, RoundKey(schedule, rounds));
}

template <typename Direction>
WNR_AES_TARGET inline void WideBlocks(__m128i (&b)[kWide], const WNR_AES_CTX* schedule)
{
    const int32_t rounds = schedule->rounds;
    __m128i k = RoundKey(schedule, 0);
#pragma GCC unroll 8
    for (uint32_t j = 0; j < kWide; ++j)
        b[j] = _mm_xor_si128(b[j], k);
    for (int32_t r = 1; r < rounds; ++r) {
        k = RoundKey(schedule, r);
#pragma GCC unroll 8
        for (uint32_t j = 0; j < kWide; ++j)
            b[j] = Direction::Round(b[j], k);
    }
    k = RoundKey(schedule, rounds);
#pragma GCC unroll 8
    for (uint32_t j = 0; j < kWide; ++j)
        b[j] = Direction::Last(b[j], k);
}

template <typename Direction>
WNR_AES_TARGET inline void Ecb(const WNR_AES_CTX* schedule, const uint8_t* in, uint32_t len, uint8_t* out)
{
    uint32_t off = 0;
    for (; len - off >= 16 * kWide; off += 16 * kWide) {
        __m128i b[kWide];
#pragma GCC unroll 8
        for (uint32_t j = 0; j < kWide; ++j)
            b[j] = Load(in + off + 16 * j);
        WideBlocks<Direction>(b, schedule);
#pragma GCC unroll 8
        for (uint32_t j = 0; j < kWide; ++j)
            Store(out + off + 16 * j, b[j]);
    }
    for (; off < len; off += 16)
        Store(out + off, OneBlock<Direction>(Load(in + off), schedule));
}

}  // namespace

WNR_AES_TARGET uint32_t SubWord(uint32_t word)
{
    // With the word in every column, ShiftRows moves nothing that differs, and a zero
    // round key leaves SubBytes alone.
    const __m128i sub = _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(word)), _mm_setzero_si128());
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sub));
}

WNR_AES_TARGET void InvMixColumns(uint32_t* roundKeys, int32_t count)
{
    const __m128i swapWordBytes = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int32_t i = 0; i < count; ++i) {
        __m128i* key = reinterpret_cast<__m128i*>(roundKeys + 4 * i);
        const __m128i mixed = _mm_aesimc_si128(_mm_shuffle_epi8(_mm_loadu_si128(key), swapWordBytes));
        _mm_storeu_si128(key, _mm_shuffle_epi8(mixed, swapWordBytes));
    }
}

WNR_AES_TARGET void EncryptEcb(const WNR_AES_CTX* schedule, const uint8_t* in, uint32_t len, uint8_t* out)
{
    Ecb<Forward>(schedule, in, len, out);
}

WNR_AES_TARGET void DecryptEcb(const WNR_AES_CTX* schedule, const uint8_t* in, uint32_t len, uint8_t* out)
{
    Ecb<Inverse>(schedule, in, len, out);
}

WNR_AES_TARGET void EncryptCbc(const WNR_AES_CTX* schedule, uint8_t chain[16], const uint8_t* in, uint32_t len,
                               uint8_t* out)
{
    // The plaintext meets the first round key before the previous block is ready, so only
    // one XOR stands between one block's last round and the next block's first.
    const __m128i first = RoundKey(schedule, 0);
    __m128i v = Load(chain);
    const int32_t rounds = schedule->rounds;
    for (uint32_t off = 0; off < len; off += 16) {
        __m128i plain = _mm_xor_si128(Load(in + off), first);
        // Keeps the compiler from regrouping the two XORs onto the chain.
        __asm__("" : "+x"(plain));
        v = _mm_xor_si128(v, plain);
        for (int32_t r = 1; r < rounds; ++r)
            v = _mm_aesenc_si128(v, RoundKey(schedule, r));
        v = _mm_aesenclast_si128(v, RoundKey(schedule, rounds));
        Store(out + off, v);
    }
    Store(chain, v);
}

WNR_AES_TARGET void DecryptCbc(const WNR_AES_CTX* schedule, uint8_t chain[16], const uint8_t* in, uint32_t len,
                               uint8_t* out)
{
    __m128i previous = Load(chain);
    uint32_t off = 0;
    for (; len - off >= 16 * kWide; off += 16 * kWide) {
        __m128i c[kWide], b[kWide];
#pragma GCC unroll 8
        for (uint32_t j = 0; j < kWide; ++j)
            b[j] = c[j] = Load(in + off + 16 * j);
        WideBlocks<Inverse>(b, schedule);
        Store(out + off, _mm_xor_si128(b[0], previous));
#pragma GCC unroll 8
        for (uint32_t j = 1; j < kWide; ++j)
            Store(out + off + 16 * j, _mm_xor_si128(b[j], c[j - 1]));
        previous = c[kWide - 1];
    }
    for (; off < len; off += 16) {
        const __m128i c = Load(in + off);
        Store(out + off, _mm_xor_si128(OneBlock<Inverse>(c, schedule), previous));
        previous = c;
    }
    Store(chain, previous);
}

}  // namespace aesni
