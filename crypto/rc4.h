// RC4 stream cipher for the provider's software RC4 session keys, with CryptoAPI's salt:
// a key shorter than 16 bytes is extended with salt bytes to 16 before it is scheduled.
// The key record is filled by the provider's key objects; its permutation and indices
// advance with every call until the key is scheduled again.
#pragma once
#include <stdint.h>

typedef struct WNR_RC4_KEY {
    uint8_t key[16];
    uint8_t S[256];
    uint8_t i;
    uint8_t j;
    uint32_t keyLen;    // 1 to 16
    uint8_t salt[16];
    uint32_t saltSet;   // non-zero when salt holds a salt
} WNR_RC4_KEY;

static_assert(sizeof(WNR_RC4_KEY) == 300, "WNR_RC4_KEY layout is shared with the provider");

enum : uint32_t {
    WNR_RC4_OK = 0,
    // No record, no buffer for a non-empty length, or a key length outside 1..16 (the
    // record holds at most 16 key bytes, and a zero length has nothing to schedule).
    WNR_RC4_BAD_ARGUMENTS = 1,
};

// Schedules the record's permutation from its key (salt-extended when a salt is set) and
// resets i and j. A refused record is left as it was.
uint32_t wnrRc4SetKey(WNR_RC4_KEY* key);
// XORs the keystream over buffer in place, continuing from the record's i and j; the same
// call encrypts and decrypts. A record with an invalid key length is refused and the
// buffer left untouched.
uint32_t wnrRc4Crypt(uint8_t* buffer, uint32_t len, WNR_RC4_KEY* key);
