// SHA-256 (FIPS 180-2) as a caller-owned context with init, update and final. The provider
// and the PKCS#11 module keep these contexts in their hash and session records, so the
// layout below is fixed. The operations return 1, the provider's convention for success.
// After final the context keeps its final state with an empty, zeroed block buffer; it must
// be initialised again before reuse.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef struct WNR_SHA256_CTX {
    uint32_t state[8];
    uint32_t countLow;      // message length in bits, low word
    uint32_t countHigh;
    uint8_t buffer[64];     // bytes of the unfinished block
    uint32_t waiting;       // number of those bytes (0 to 63)
    uint32_t digestLength;  // 32; set at init for the callers' records, not read here
} WNR_SHA256_CTX;

#ifdef __cplusplus
static_assert(sizeof(WNR_SHA256_CTX) == 112, "SHA-256 context is 112 bytes");
static_assert(offsetof(WNR_SHA256_CTX, countLow) == 32, "countLow at 32");
static_assert(offsetof(WNR_SHA256_CTX, countHigh) == 36, "countHigh at 36");
static_assert(offsetof(WNR_SHA256_CTX, buffer) == 40, "buffer at 40");
static_assert(offsetof(WNR_SHA256_CTX, waiting) == 104, "waiting at 104");
static_assert(offsetof(WNR_SHA256_CTX, digestLength) == 108, "digestLength at 108");
#endif

int32_t wnrSha256Init(WNR_SHA256_CTX* context);
// data may be null when length is 0; a length of 0 leaves the context untouched.
int32_t wnrSha256Update(WNR_SHA256_CTX* context, const uint8_t* data, uint32_t length);
// Writes the 32-byte digest.
int32_t wnrSha256Final(uint8_t digest[32], WNR_SHA256_CTX* context);
// Compresses blockCount consecutive 64-byte blocks of data into the state; neither the
// counts nor the buffer change.
void wnrSha256Transform(WNR_SHA256_CTX* context, const uint8_t* data, uint32_t blockCount);
