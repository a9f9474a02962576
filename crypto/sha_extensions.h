// SHA-1 and SHA-256 compression with the processor's SHA extensions. Called only when
// cpufeatures::UseShaExtensions() is true; each gives exactly the state the portable
// compression of sha1.cpp and sha256.cpp gives.
#pragma once
#include <stdint.h>

namespace shaext {

// Compresses blockCount consecutive 64-byte blocks of data into the state.
void Sha1Compress(uint32_t state[5], const uint8_t* data, uint32_t blockCount);
void Sha256Compress(uint32_t state[8], const uint8_t* data, uint32_t blockCount);

}  // namespace shaext
