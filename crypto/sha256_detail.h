// What the two SHA-256 compressions (portable and SHA extensions) share.
#pragma once
#include <stdint.h>

namespace sha256detail {

// The 64 round constants K of FIPS 180-2.
extern const uint32_t kRoundConstants[64];

}  // namespace sha256detail
