// MD5 (RFC 1321) as a caller-owned context with init, update and final. The provider and
// the PKCS#11 module keep these contexts in their hash and session records, so the layout
// below is fixed. The number of bytes waiting in the block buffer is not stored: it is
// (bit count low / 8) mod 64. Final leaves the padded state in the context (it is not
// wiped); the context must be initialised again before reuse.
//
// The Ex operations are the provider's entry to MD5, shaped like its SHA operations:
// context first, and a status result (always 0).
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef struct WNR_MD5_CTX {
    uint32_t state[4];
    uint32_t countLow;   // message length in bits, low word
    uint32_t countHigh;
    uint8_t buffer[64];  // bytes of the unfinished block
} WNR_MD5_CTX;

#ifdef __cplusplus
static_assert(sizeof(WNR_MD5_CTX) == 88, "MD5 context is 88 bytes");
static_assert(offsetof(WNR_MD5_CTX, countLow) == 16, "countLow at 16");
static_assert(offsetof(WNR_MD5_CTX, countHigh) == 20, "countHigh at 20");
static_assert(offsetof(WNR_MD5_CTX, buffer) == 24, "buffer at 24");
#endif

void wnrMd5Init(WNR_MD5_CTX* context);
// data may be null when length is 0.
void wnrMd5Update(WNR_MD5_CTX* context, const uint8_t* data, uint32_t length);
// Writes the 16-byte digest.
void wnrMd5Final(uint8_t digest[16], WNR_MD5_CTX* context);
// Compresses one 64-byte block into the state; neither the counts nor the block change.
void wnrMd5Transform(WNR_MD5_CTX* context, const uint8_t block[64]);

int32_t wnrMd5InitEx(WNR_MD5_CTX* context);
int32_t wnrMd5UpdateEx(WNR_MD5_CTX* context, const uint8_t* data, uint32_t length);
int32_t wnrMd5FinalEx(WNR_MD5_CTX* context, uint8_t digest[16]);
