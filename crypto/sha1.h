// SHA-1 (FIPS 180-2) as a caller-owned context with init, update and final. The provider
// and the PKCS#11 module keep these contexts in their hash and session records, so the
// layout below is fixed. The number of bytes waiting in the block buffer is not stored:
// it is (bit count low / 8) mod 64. A context is spent after final (it is all zeros) and
// must be initialised again before reuse.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef struct WNR_SHA1_CTX {
    uint32_t state[5];
    uint32_t countLow;   // message length in bits, low word
    uint32_t countHigh;
    uint8_t buffer[64];  // bytes of the unfinished block
} WNR_SHA1_CTX;

#ifdef __cplusplus
static_assert(sizeof(WNR_SHA1_CTX) == 92, "SHA-1 context is 92 bytes");
static_assert(offsetof(WNR_SHA1_CTX, countLow) == 20, "countLow at 20");
static_assert(offsetof(WNR_SHA1_CTX, countHigh) == 24, "countHigh at 24");
static_assert(offsetof(WNR_SHA1_CTX, buffer) == 28, "buffer at 28");
#endif

void wnrSha1Init(WNR_SHA1_CTX* context);
// data may be null when length is 0.
void wnrSha1Update(WNR_SHA1_CTX* context, const uint8_t* data, uint32_t length);
// Writes the 20-byte digest and wipes the whole context.
void wnrSha1Final(uint8_t digest[20], WNR_SHA1_CTX* context);
// Compresses one 64-byte block into the state; neither the counts nor the block change.
void wnrSha1Transform(WNR_SHA1_CTX* context, const uint8_t block[64]);
