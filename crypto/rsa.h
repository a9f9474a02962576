// RSA public-key operations for the host side: the raw operation on a public key record,
// recovery of the data of a PKCS#1 v1.5 type-1 block (signature verification) and the
// building and encryption of a PKCS#1 v1.5 type-2 block (wrapping a session key). The
// keys perform every private-key operation themselves.
//
// k is the modulus length in bytes, (bits + 7) / 8, from the record's bits field; every
// block and every raw result is exactly k bytes. Moduli of up to 2048 bits, read
// right-aligned from the record's 256-byte fields. Outputs are written only on success.
#pragma once
#include <stdint.h>

#include "wnr_rsa_key_records.h"

// Statuses (32-bit); 0 is success.
// Data that does not fit: an input not below the modulus, or a result that is not a
// well-formed type-1 block.
#define WNR_RSA_ERR_DATA 0x401
// A length that does not fit: input of the wrong length, a message too long for the
// modulus, a raw result of the wrong length.
#define WNR_RSA_ERR_LEN 0x406
// Unusable arguments: a null pointer, a bits field of 0 or above 2048, or a modulus
// with non-zero bytes in front of its last k bytes.
#define WNR_RSA_ERR_ARGS 0x407
// The random generator failed while building a type-2 block.
#define WNR_RSA_ERR_RANDOM 0x408

// out (k bytes) = in^e mod n; *outLen = k. in may be shorter than k (a smaller number);
// longer returns WNR_RSA_ERR_LEN.
uint32_t RSA_PublicRaw(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                       const WNR_RSA_PUBLIC_KEY* key);

// Raw operation on a k-byte signature, then removal of the type-1 block
// 00 01 FF..FF (at least eight) 00 data. out must hold k - 11 bytes; *outLen = the data
// length, at least 1.
uint32_t RSA_PublicDecrypt(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                           const WNR_RSA_PUBLIC_KEY* key);

// Builds the type-2 block 00 02 PS 00 in, with PS at least eight random non-zero bytes,
// and encrypts it. inLen at most k - 11; out must hold k bytes; *outLen = k.
uint32_t RSA_PublicEncrypt(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen,
                           const WNR_RSA_PUBLIC_KEY* key);

// The same two operations in the CryptoAPI provider's argument order.
uint32_t RSA_PublicDecryptWrap(uint32_t inLen, const uint8_t* in, const WNR_RSA_PUBLIC_KEY* key,
                               uint32_t* outLen, uint8_t* out);
uint32_t RSA_PublicEncryptWrap(uint32_t inLen, const uint8_t* in, const WNR_RSA_PUBLIC_KEY* key,
                               uint32_t* outLen, uint8_t* out);
