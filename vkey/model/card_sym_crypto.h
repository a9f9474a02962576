// The secret-key ciphers and the digests the card computes, on OpenSSL's libcrypto: DES,
// two- and three-key triple DES and AES in ECB or CBC mode without padding, and SHA-1,
// SHA-256 and MD5. The card's commands decide which key, which mode and what chains on.
#pragma once

#include "byte_codec.h"

#include <cstddef>
#include <cstdint>

namespace vkey::detail {

enum class SecretFamily : uint8_t { None = 0, Des = 3, Aes = 4 };

// Block size of a family: 8 for DES and triple DES, 16 for AES.
size_t BlockSize(SecretFamily family);

// Runs len bytes (a multiple of the block size) through the family's cipher under a key of
// keyLen bytes (DES family 8, 16 or 24; AES 16, 24 or 32). With cbc, chain holds the
// initial value on entry and the value the next call chains on at return (the last
// ciphertext block). False for any key, length or library failure; out is then wiped.
bool SecretCipher(SecretFamily family, const uint8_t* key, size_t keyLen, bool cbc, bool encrypt,
                  uint8_t* chain, const uint8_t* in, size_t len, uint8_t* out);

// The digest of data: algorithm 0 SHA-1, 1 SHA-256, 2 MD5. False for another algorithm.
bool CardDigest(uint8_t algorithm, const Bytes& data, Bytes& digest);

}  // namespace vkey::detail
