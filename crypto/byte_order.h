// Conversion between byte strings and 32-bit words. The big-endian routines serve the
// provider's import and export of hash values and small big-endian numbers (a 4-byte RSA
// public exponent); the little-endian ones match MD5's message words, bit count and
// digest. The inline loads and stores below are what the hash and cipher code uses in its
// inner loops; written with shifts, they are portable and the compiler turns them into a
// single load or store (with a byte swap where needed).
#pragma once
#include <stdint.h>

// Each routine converts length / 4 whole words; length is meant to be a multiple of 4 and
// any trailing 1 to 3 bytes are left alone (never read or written). Null buffers are
// harmless with a length below 4.
void wnrBytesToWordsLE(uint32_t* words, const uint8_t* bytes, uint32_t length);
void wnrWordsToBytesLE(uint8_t* bytes, const uint32_t* words, uint32_t length);
void wnrBytesToWordsBE(uint32_t* words, const uint8_t* bytes, uint32_t length);
void wnrWordsToBytesBE(uint8_t* bytes, const uint32_t* words, uint32_t length);

namespace byteorder {

inline uint32_t Load32BE(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline uint32_t Load32LE(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void Store32BE(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void Store32LE(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace byteorder
