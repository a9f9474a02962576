// Internals of the RSA operations that tests reach: type-2 encryption with the source of
// the padding bytes passed in, so a failing or degenerate generator can be simulated.
#pragma once
#include <stdint.h>

#include "wnr_rsa_key_records.h"

namespace rsa_detail {

// Same contract as wnrGenRandomBytes: fills out with len bytes, returns 0 or -1.
typedef int32_t (*RandomSource)(uint8_t* out, uint32_t len);

// RSA_PublicEncrypt with the padding bytes drawn from random.
uint32_t PublicEncryptWith(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                           const WNR_RSA_PUBLIC_KEY* key, RandomSource random);

}  // namespace rsa_detail
