// The system's software random generator: an RC4-style keystream generator keyed afresh
// for every request with 256 bytes from the operating system's random source, with an
// optional process-wide seed pool of up to 32 bytes.
#pragma once
#include <stdint.h>

typedef struct WNR_RNG_STATE {
    uint8_t i;
    uint8_t j;
    uint8_t S[256];
} WNR_RNG_STATE;

void wnrRngReset(WNR_RNG_STATE* state);
void wnrRngMix(WNR_RNG_STATE* state, const uint8_t* key, uint32_t keyLen);
uint8_t wnrRngNextByte(WNR_RNG_STATE* state);
void wnrRngFill(WNR_RNG_STATE* state, uint8_t* out, uint32_t len);
// A new state keyed from the OS random source; nullptr when the source fails or no memory.
WNR_RNG_STATE* wnrRngCreate();
void wnrRngRekey(WNR_RNG_STATE* state, const uint8_t* seed, uint32_t seedLen);
// Wipes and frees; nullptr is accepted.
void wnrRngDestroy(WNR_RNG_STATE* state);

// Stores a seed of at most 32 bytes in the pool: 0, or -1 for a longer seed.
int32_t wnrRandSetSeed(const uint8_t* seed, uint32_t len);
// len random bytes: 0, or -1 when no state could be created (out untouched then).
int32_t wnrGenRandomBytes(uint8_t* out, uint32_t len);
// The provider's source: seeds the pool with the current time, then wnrGenRandomBytes.
int32_t wnrGenRandom(uint32_t len, uint8_t* out);
