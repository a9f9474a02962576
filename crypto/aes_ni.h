// AES with the processor's AES-NI instructions, over the same context and round keys as
// the portable code of aes.cpp, with the same results. Called only when
// cpufeatures::UseAesNi() is true. Nothing here looks a table up by a secret: SubBytes is
// the instructions' own, and the round keys are read straight from the context on every
// use, so no copy of them is left behind.
#pragma once
#include <stdint.h>

#include "crypto/aes.h"

namespace aesni {

// The S-box applied to each byte of a word (the key expansion's SubWord).
uint32_t SubWord(uint32_t word);
// InvMixColumns applied to count round keys of big-endian column words, in place.
void InvMixColumns(uint32_t* roundKeys, int32_t count);

// len bytes (a multiple of 16) from in to out with the schedule of the direction. The CBC
// operations take the chaining value from chain and leave the last ciphertext block there;
// every block is read before its output is written, so in and out may be the same.
void EncryptEcb(const WNR_AES_CTX* schedule, const uint8_t* in, uint32_t len, uint8_t* out);
void DecryptEcb(const WNR_AES_CTX* schedule, const uint8_t* in, uint32_t len, uint8_t* out);
void EncryptCbc(const WNR_AES_CTX* schedule, uint8_t chain[16], const uint8_t* in, uint32_t len, uint8_t* out);
void DecryptCbc(const WNR_AES_CTX* schedule, uint8_t chain[16], const uint8_t* in, uint32_t len, uint8_t* out);

}  // namespace aesni
