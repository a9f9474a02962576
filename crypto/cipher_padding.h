// PKCS#5 padding with a block of 8 bytes, as the provider's DES and triple-DES keys use
// it: 1 to 8 bytes each holding the pad length, a whole block when the data is aligned.
#pragma once
#include <stdint.h>

#include "crypto/cipher_modes.h"
#include "crypto/cipher_status.h"

// Padding kinds of the data operations.
enum : uint32_t {
    WNR_PAD_NONE = 0,
    WNR_PAD_PKCS5 = 1,
};

// Appends n = 8 - (len mod 8) bytes of value n after len bytes of buffer (which must hold
// len + 8) and writes len + n to outLen. Returns WNR_MODE_OK, WNR_MODE_ERR_ARGUMENT or,
// when len + n would not fit in 32 bits, WNR_MODE_ERR_LENGTH.
WNR_CIPHER_STATUS wnrPadPkcs5(uint8_t* buffer, uint32_t len, uint32_t* outLen);
// Checks the padding at the end of len bytes and writes the unpadded length to outLen.
// A last byte of 0, above 8 or above len, or padding bytes that are not all equal to it,
// give WNR_MODE_ERR_PADDING with outLen untouched; an empty buffer has no padding and
// fails the same way. The check takes the same time whatever the padding holds.
WNR_CIPHER_STATUS wnrUnpadPkcs5(const uint8_t* buffer, uint32_t len, uint32_t* outLen);
