// The data operations through which the provider encrypts and decrypts with its software
// DES and triple-DES session keys and enciphers its cached PIN: copy, pad, encipher in
// place (or copy, decipher, check the padding), one call per message.
#pragma once
#include <stdint.h>

#include "crypto/cipher_modes.h"
#include "crypto/cipher_padding.h"
#include "crypto/cipher_status.h"

// Copies inLen bytes of in to out, pads there with padKind (WNR_PAD_NONE or WNR_PAD_PKCS5;
// out must then hold inLen + 8), enciphers out in place with mode and bits, and writes the
// final length to outLen on success. out may be in. keyLen is 16 or 24.
WNR_CIPHER_STATUS wnr3DesEncryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint32_t keyLen,
                                     const uint8_t* iv, uint32_t padKind, uint32_t mode, uint32_t bits,
                                     uint8_t* out, uint32_t* outLen);
// Copies inLen bytes (a multiple of 8) to out, deciphers in place, then removes the
// padding by length and writes the plaintext length to outLen on success. On failure out
// holds whatever step was reached and must be treated as undefined.
WNR_CIPHER_STATUS wnr3DesDecryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint32_t keyLen,
                                     const uint8_t* iv, uint32_t padKind, uint32_t mode, uint32_t bits,
                                     uint8_t* out, uint32_t* outLen);
// The same for single DES with an 8-byte key.
WNR_CIPHER_STATUS wnrDesEncryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, const uint8_t* iv,
                                    uint32_t padKind, uint32_t mode, uint32_t bits, uint8_t* out,
                                    uint32_t* outLen);
WNR_CIPHER_STATUS wnrDesDecryptData(const uint8_t* in, uint32_t inLen, const uint8_t* key, const uint8_t* iv,
                                    uint32_t padKind, uint32_t mode, uint32_t bits, uint8_t* out,
                                    uint32_t* outLen);
