// AES (FIPS 197) with 128-, 192- and 256-bit keys over whole 16-byte blocks in ECB or
// CBC, for the provider's and the PKCS#11 module's software AES keys. No padding here:
// callers pad and unpad. The context lives in the caller's storage.
//
// Decryption uses the equivalent inverse cipher, so a decryption context holds its own
// schedule (the encryption round keys reversed, with InvMixColumns applied to all but the
// first and last) and cannot encrypt.
#pragma once
#include <stdint.h>

#include "crypto/cipher_status.h"

enum : uint8_t {
    WNR_AES_ENCRYPT = 0,
    WNR_AES_DECRYPT = 1,
    WNR_AES_MODE_ECB = 1,
    WNR_AES_MODE_CBC = 2,
};

// Status values of the AES context.
enum : WNR_CIPHER_STATUS {
    WNR_AES_OK = 0,
    WNR_AES_ERR_NO_KEY = 1,
    WNR_AES_ERR_LENGTH = 2,     // key length not 16, 24 or 32, or data not whole blocks
    WNR_AES_ERR_MODE = 3,       // mode other than ECB or CBC at set-up
    WNR_AES_ERR_STATE = 4,      // CBC set-up without an IV, or a call of the other direction
    WNR_AES_ERR_DIRECTION = 5,  // direction other than encrypt or decrypt at set-up
};

// Results of the key-schedule routines.
enum : int32_t {
    WNR_AES_KEY_OK = 0,
    WNR_AES_KEY_MISSING = -1,  // no key or no schedule
    WNR_AES_KEY_BITS = -2,     // not 128, 192 or 256 bits
};

// Callers zero the record before set-up.
typedef struct WNR_AES_CTX {
    uint32_t roundKeys[60];  // big-endian column words
    int32_t rounds;          // 10, 12 or 14
    uint8_t chain[16];       // the IV, then the last ciphertext block of each CBC call
    uint8_t mode;
    uint8_t direction;
} WNR_AES_CTX;

static_assert(sizeof(WNR_AES_CTX) == 264, "WNR_AES_CTX layout");

// Checks in this order: no key or context (1), direction (5, else stored), key length
// (2), the IV of CBC (4) or another mode (3); then the schedule of the direction is built.
WNR_CIPHER_STATUS wnrAesInit(WNR_AES_CTX* ctx, uint32_t direction, const uint8_t* key, uint32_t keyLen,
                             uint32_t mode, const uint8_t* iv);

// len bytes (a multiple of 16) from in to out. A context of the other direction (or none)
// gives 4 before the length is looked at; a bad length, or a null buffer with a non-zero
// length, gives 2. A context whose mode is neither ECB nor CBC processes nothing. In CBC the chaining value carries
// over, so a message may be processed in several calls. in and out may be the same
// buffer.
WNR_CIPHER_STATUS wnrAesEncrypt(WNR_AES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out);
WNR_CIPHER_STATUS wnrAesDecrypt(WNR_AES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out);

// Build the encryption or decryption schedule of a bits-long key into the round keys and
// rounds of schedule.
int32_t wnrAesExpandEncKey(const uint8_t* key, uint32_t bits, WNR_AES_CTX* schedule);
int32_t wnrAesExpandDecKey(const uint8_t* key, uint32_t bits, WNR_AES_CTX* schedule);

// One 16-byte block with a schedule of the matching direction; in and out may be equal.
void wnrAesEncryptBlock(const uint8_t in[16], uint8_t out[16], const WNR_AES_CTX* schedule);
void wnrAesDecryptBlock(const uint8_t in[16], uint8_t out[16], const WNR_AES_CTX* schedule);
