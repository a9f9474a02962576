// DES and triple DES behind the cipher modes that CryptoAPI keys name (the KP_MODE
// values) with the feedback widths of KP_MODE_BITS: ECB and CBC on the cipher contexts,
// OFB and CFB on a feedback register enciphered with the forward cipher in both
// directions (NIST SP 800-38A, FIPS 81). Every call builds its cipher context on its own
// stack from the key and IV it is given and wipes it before returning, so a call never
// changes the caller's IV: a caller that splits a message keeps the chaining value itself.
#pragma once
#include <stdint.h>

#include "crypto/cipher_status.h"

// Modes in CryptoAPI's numbering (not the context modes of the DES module).
enum : uint32_t {
    WNR_MODE_CBC = 1,
    WNR_MODE_ECB = 2,
    WNR_MODE_OFB = 3,
    WNR_MODE_CFB = 4,
};

// Status values of the cipher modes and data operations.
enum : WNR_CIPHER_STATUS {
    WNR_MODE_OK = 0,
    // A key, data or output pointer missing where the call needs one. Not among the
    // values the provider expects from a well-formed call; it only guards the boundary.
    WNR_MODE_ERR_ARGUMENT = 1,
    WNR_MODE_ERR_MODE = 2,            // mode not offered
    WNR_MODE_ERR_PADDING_KIND = 3,    // padding kind neither 0 nor 1
    WNR_MODE_ERR_LENGTH = 4,          // length not a multiple of 8
    WNR_MODE_ERR_FEEDBACK_WIDTH = 5,  // width not offered for this cipher and mode
    WNR_MODE_ERR_KEY_LENGTH = 10,     // triple-DES key neither 16 nor 24 bytes
    WNR_MODE_ERR_PADDING = 11,        // PKCS#5 padding check failed
    WNR_MODE_ERR_NO_IV = 12,          // the mode needs an IV and none was given
};

// In-place mode dispatch over length bytes of data. The IV (8 bytes) is read for every mode
// but ECB and never written. bits is read only for OFB and CFB: DES offers OFB-1, OFB-8,
// CFB-1, CFB-8 and CFB-64; triple DES OFB-64 and CFB-64. Every mode, the 1- and 8-bit ones
// included, takes only lengths that are multiples of 8 and leaves the data untouched
// otherwise. A triple-DES key of 16 bytes is two-key (K1 K2 K1), 24 bytes three-key.
WNR_CIPHER_STATUS wnr3DesEncryptMode(uint8_t* data, uint32_t length, const uint8_t* key, uint32_t keyLen,
                                     const uint8_t* iv, uint32_t mode, uint32_t bits);
WNR_CIPHER_STATUS wnr3DesDecryptMode(uint8_t* data, uint32_t length, const uint8_t* key, uint32_t keyLen,
                                     const uint8_t* iv, uint32_t mode, uint32_t bits);
WNR_CIPHER_STATUS wnrDesEncryptMode(uint8_t* data, uint32_t length, const uint8_t* key, const uint8_t* iv,
                                    uint32_t mode, uint32_t bits);
WNR_CIPHER_STATUS wnrDesDecryptMode(uint8_t* data, uint32_t length, const uint8_t* key, const uint8_t* iv,
                                    uint32_t mode, uint32_t bits);

// Feedback registers are big-endian strings: these shift len bytes left by one byte or one
// bit, clear the vacated end and return the byte or bit (0 or 1) that left at the front.
uint8_t wnrShiftBlockByte(uint8_t* reg, uint32_t len);
uint8_t wnrShiftBlockBit(uint8_t* reg, uint32_t len);
