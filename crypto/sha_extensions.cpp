// SHA-1 and SHA-256 compression with the SHA extensions (SHA1RNDS4, SHA1NEXTE, SHA1MSG1/2,
// SHA256RNDS2, SHA256MSG1/2). Only these functions are compiled for the extensions and the
// SSSE3/SSE4.1 shuffles they need; the callers reach them after checking CPUID.
//
// The instructions keep the working variables packed in vectors, highest lane first:
// SHA-1 as (A, B, C, D) plus E alone in the top lane of a second vector; SHA-256 as
// (A, B, E, F) and (C, D, G, H). The state is repacked on entry and unpacked on exit, so
// the context keeps its plain word order. Message words are big-endian in the block.
#include "crypto/sha_extensions.h"

#include "crypto/sha256_detail.h"

#include <immintrin.h>

#define WNR_SHA_TARGET __attribute__((target("sha,sse2,ssse3,sse4.1")))

namespace shaext {
namespace {

// SHA-1 wants the four words of a quarter block in the lanes 3..0 as W0..W3: the 16 bytes
// reversed as a whole. SHA-256 wants them in the lanes 0..3: each word's bytes reversed.
WNR_SHA_TARGET inline __m128i LoadSha1Words(const uint8_t* p)
{
    const __m128i reverseAll = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverseAll);
}

WNR_SHA_TARGET inline __m128i LoadSha256Words(const uint8_t* p)
{
    const __m128i reverseEachWord = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverseEachWord);
}

}  // namespace

// Quarter-block words i: Q(i) = msg2(msg1(Q(i-4), Q(i-3)) ^ Q(i-2), Q(i-1)), kept in a ring
// of four vectors. The E of four steps is rol(A, 30) of the A from before the previous
// four steps, which SHA1NEXTE adds to the message words.
WNR_SHA_TARGET void Sha1Compress(uint32_t state[5], const uint8_t* data, uint32_t blockCount)
{
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; blockCount != 0; --blockCount, data += 64) {
        const __m128i abcdStart = abcd, eStart = e;
        __m128i q0 = LoadSha1Words(data), q1 = LoadSha1Words(data + 16);
        __m128i q2 = LoadSha1Words(data + 32), q3 = LoadSha1Words(data + 48);
        __m128i previous = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, q0), 0);

#define SHA1_FOUR(f, w) \
    do { \
        const __m128i we = _mm_sha1nexte_epu32(previous, w); \
        previous = abcd; \
        abcd = _mm_sha1rnds4_epu32(abcd, we, f); \
    } while (0)
#define SHA1_NEXT_WORDS(oldest, q1, q2, q3) (oldest = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(oldest, q1), q2), q3))

        SHA1_FOUR(0, q1);
        SHA1_FOUR(0, q2);
        SHA1_FOUR(0, q3);
        SHA1_FOUR(0, SHA1_NEXT_WORDS(q0, q1, q2, q3));  // steps 16-19
        SHA1_FOUR(1, SHA1_NEXT_WORDS(q1, q2, q3, q0));
        SHA1_FOUR(1, SHA1_NEXT_WORDS(q2, q3, q0, q1));
        SHA1_FOUR(1, SHA1_NEXT_WORDS(q3, q0, q1, q2));
        SHA1_FOUR(1, SHA1_NEXT_WORDS(q0, q1, q2, q3));
        SHA1_FOUR(1, SHA1_NEXT_WORDS(q1, q2, q3, q0));  // steps 36-39
        SHA1_FOUR(2, SHA1_NEXT_WORDS(q2, q3, q0, q1));
        SHA1_FOUR(2, SHA1_NEXT_WORDS(q3, q0, q1, q2));
        SHA1_FOUR(2, SHA1_NEXT_WORDS(q0, q1, q2, q3));
        SHA1_FOUR(2, SHA1_NEXT_WORDS(q1, q2, q3, q0));
        SHA1_FOUR(2, SHA1_NEXT_WORDS(q2, q3, q0, q1));  // steps 56-59
        SHA1_FOUR(3, SHA1_NEXT_WORDS(q3, q0, q1, q2));
        SHA1_FOUR(3, SHA1_NEXT_WORDS(q0, q1, q2, q3));
        SHA1_FOUR(3, SHA1_NEXT_WORDS(q1, q2, q3, q0));
        SHA1_FOUR(3, SHA1_NEXT_WORDS(q2, q3, q0, q1));
        SHA1_FOUR(3, SHA1_NEXT_WORDS(q3, q0, q1, q2));  // steps 76-79

#undef SHA1_FOUR
#undef SHA1_NEXT_WORDS

        // The final E is rol(A, 30) of the A before the last four steps.
        e = _mm_sha1nexte_epu32(previous, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

// Each SHA256RNDS2 does two steps with the two low lanes of its message-plus-constant
// operand and returns the new (A, B, E, F); the old one becomes the new (C, D, G, H). From
// step 16 on: Q(i) = msg2(msg1(Q(i-4), Q(i-3)) + (W[t-7] .. W[t-4]), Q(i-1)).
WNR_SHA_TARGET void Sha256Compress(uint32_t state[8], const uint8_t* data, uint32_t blockCount)
{
    const __m128i* k = reinterpret_cast<const __m128i*>(sha256detail::kRoundConstants);
    // (a, b, c, d) and (e, f, g, h) in lanes 0..3 become (A, B, E, F) and (C, D, G, H).
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blockCount != 0; --blockCount, data += 64) {
        const __m128i abefStart = abef, cdghStart = cdgh;
        __m128i q0 = LoadSha256Words(data), q1 = LoadSha256Words(data + 16);
        __m128i q2 = LoadSha256Words(data + 32), q3 = LoadSha256Words(data + 48);

#define SHA256_FOUR(i, w) \
    do { \
        const __m128i wk = _mm_add_epi32(w, _mm_loadu_si128(k + (i))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk); \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E)); \
    } while (0)
#define SHA256_NEXT_WORDS(oldest, q1, q2, q3) \
    (oldest = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(oldest, q1), _mm_alignr_epi8(q3, q2, 4)), q3))

        SHA256_FOUR(0, q0);
        SHA256_FOUR(1, q1);
        SHA256_FOUR(2, q2);
        SHA256_FOUR(3, q3);
        SHA256_FOUR(4, SHA256_NEXT_WORDS(q0, q1, q2, q3));
        SHA256_FOUR(5, SHA256_NEXT_WORDS(q1, q2, q3, q0));
        SHA256_FOUR(6, SHA256_NEXT_WORDS(q2, q3, q0, q1));
        SHA256_FOUR(7, SHA256_NEXT_WORDS(q3, q0, q1, q2));
        SHA256_FOUR(8, SHA256_NEXT_WORDS(q0, q1, q2, q3));
        SHA256_FOUR(9, SHA256_NEXT_WORDS(q1, q2, q3, q0));
        SHA256_FOUR(10, SHA256_NEXT_WORDS(q2, q3, q0, q1));
        SHA256_FOUR(11, SHA256_NEXT_WORDS(q3, q0, q1, q2));
        SHA256_FOUR(12, SHA256_NEXT_WORDS(q0, q1, q2, q3));
        SHA256_FOUR(13, SHA256_NEXT_WORDS(q1, q2, q3, q0));
        SHA256_FOUR(14, SHA256_NEXT_WORDS(q2, q3, q0, q1));
        SHA256_FOUR(15, SHA256_NEXT_WORDS(q3, q0, q1, q2));

#undef SHA256_FOUR
#undef SHA256_NEXT_WORDS

        abef = _mm_add_epi32(abef, abefStart);
        cdgh = _mm_add_epi32(cdgh, cdghStart);
    }
    // Back to (a, b, c, d) and (e, f, g, h).
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace shaext
