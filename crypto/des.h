// DES and triple DES (encrypt-decrypt-encrypt with two or three keys) over whole 8-byte
// blocks in ECB or CBC. The contexts live in the caller's storage; nothing here
// allocates. The cipher-mode layer builds OFB, CFB and padding on these contexts and on
// the block routines below.
//
// The key schedule is kept packed for the SP-table round function: two words per round,
// each holding four 6-bit subkey groups in the low six bits of its bytes. The first word
// of a round carries the groups of S-boxes 1, 3, 5, 7 (most significant byte first) and
// is applied to the right half rotated right by 4 bits; the second carries S-boxes 2, 4,
// 6, 8 and is applied to the unrotated right half. A schedule built for decryption holds
// the rounds in reverse order.
#pragma once
#include <stdint.h>

#include "crypto/cipher_status.h"

// Directions and context modes (ECB/CBC numbering of the cipher contexts, not
// CryptoAPI's).
enum : uint32_t {
    WNR_DES_ENCRYPT = 0,
    WNR_DES_DECRYPT = 1,
    WNR_DES_MODE_ECB = 1,
    WNR_DES_MODE_CBC = 2,
};

// Status values of the DES and triple-DES contexts.
enum : WNR_CIPHER_STATUS {
    WNR_DES_OK = 0,
    // CBC set-up without an IV; or a block operation on a length that is not a multiple
    // of 8, or on a context of the other direction (nothing is written then).
    WNR_DES_ERR_PARAM = 1,
    WNR_DES_ERR_MODE = 2,  // context mode other than ECB or CBC
};

typedef struct WNR_DES_CTX {
    uint32_t schedule[32];
    uint32_t chain[2];  // CBC chaining value as two big-endian words
    uint32_t direction;
    uint32_t mode;
} WNR_DES_CTX;

typedef struct WNR_3DES_CTX {
    uint32_t schedule[3][32];  // applied in this order to every block
    uint32_t chain[2];
    uint32_t direction;
    uint32_t mode;
} WNR_3DES_CTX;

static_assert(sizeof(WNR_DES_CTX) == 144, "WNR_DES_CTX layout");
static_assert(sizeof(WNR_3DES_CTX) == 400, "WNR_3DES_CTX layout");

// Set-up. The direction and mode are stored first; mode CBC needs an 8-byte iv (else
// WNR_DES_ERR_PARAM), mode ECB never reads it; any other mode gives WNR_DES_ERR_MODE and
// builds no schedule. Then a missing key (or context) gives WNR_DES_ERR_PARAM. Parity
// bits of the key bytes are ignored.
WNR_CIPHER_STATUS wnrDesInit(WNR_DES_CTX* ctx, uint32_t direction, const uint8_t* key, uint32_t mode,
                             const uint8_t* iv);
// 24-byte key K1 K2 K3.
WNR_CIPHER_STATUS wnr3DesInit(WNR_3DES_CTX* ctx, uint32_t direction, const uint8_t* key, uint32_t mode,
                              const uint8_t* iv);
// 16-byte key K1 K2, with K3 = K1.
WNR_CIPHER_STATUS wnr3DesInit2Key(WNR_3DES_CTX* ctx, uint32_t direction, const uint8_t* key, uint32_t mode,
                                  const uint8_t* iv);

// len bytes (a multiple of 8) from in to out; in and out may be the same buffer. A
// context of the other direction (or none), a bad length, or a null buffer with a
// non-zero length gives WNR_DES_ERR_PARAM and writes nothing; then a context mode other
// than ECB or CBC gives WNR_DES_ERR_MODE. In CBC the chaining value carries over from
// call to call.
WNR_CIPHER_STATUS wnrDesEncrypt(WNR_DES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out);
WNR_CIPHER_STATUS wnrDesDecrypt(WNR_DES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out);
WNR_CIPHER_STATUS wnr3DesEncrypt(WNR_3DES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out);
WNR_CIPHER_STATUS wnr3DesDecrypt(WNR_3DES_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out);

// Building blocks, also used by the cipher-mode layer.
// One packed schedule from an 8-byte key; direction WNR_DES_DECRYPT reverses the rounds,
// any other value gives encryption order.
void wnrDesExpandKey(uint32_t schedule[32], const uint8_t key[8], uint32_t direction);
// Packs 16 raw 48-bit round keys (PC-2 output bit 1 as bit 47 of each value) in the
// order given.
void wnrDesPackSubkeys(uint32_t schedule[32], const uint64_t raw[16]);
// Initial permutation, 16 rounds, final permutation on one block held as two words.
void wnrDesCryptBlock(uint32_t block[2], const uint32_t schedule[32]);
// Bytes 0-3 to block[0] and 4-7 to block[1], each big-endian; Store is the reverse.
void wnrDesLoadBlock(uint32_t block[2], const uint8_t bytes[8]);
void wnrDesStoreBlock(uint8_t bytes[8], const uint32_t block[2]);
