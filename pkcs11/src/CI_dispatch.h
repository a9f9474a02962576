// The module's software cryptography: digests, the DES, triple-DES and AES ciphers, RC4
// and the RSA public-key operations, each a thin call into crypto/. Contexts come from
// the tracked allocator, so freeing one wipes it.
#pragma once

#include "ci_pkcs11.h"
#include "wnr_rsa_key_records.h"

#include <cstdint>

// ---- Digests: CKM_MD5, CKM_SHA_1, CKM_SHA256 -------------------------------------------

// 16, 20 or 32; 0 for any other mechanism.
std::uint32_t CI_DigestLength(CK_MECHANISM_TYPE mechanism);
// Frees what holder points to, then allocates and starts a digest of the mechanism there.
CK_RV CI_DIG_Init(void** holder, CK_MECHANISM_TYPE mechanism);
CK_RV CI_DIG_Update(void* context, CK_MECHANISM_TYPE mechanism, const std::uint8_t* data, std::uint32_t length);
// Finishes into out (CI_DigestLength bytes), frees the context and clears holder.
CK_RV CI_DIG_Final(void** holder, CK_MECHANISM_TYPE mechanism, std::uint8_t* out, std::uint32_t& outLen);
void CI_FreeContext(void* context);

// ---- Block ciphers ---------------------------------------------------------------------

// 8 for the DES and triple-DES mechanisms, 16 for AES; 0 for any other.
std::uint32_t CI_SYM_BlockSize(CK_MECHANISM_TYPE mechanism);
bool CI_SYM_IsCbc(CK_MECHANISM_TYPE mechanism);
// Whether a key of the type suits the block mechanism: DES keys for DES, two- and
// three-key DES for triple DES, AES keys for AES.
bool CI_SYM_TakesKeyType(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType);
bool CI_SYM_IsPadded(CK_MECHANISM_TYPE mechanism);
// A context of the mechanism's cipher, keyed for CKF_ENCRYPT or decryption. The key must
// have its cipher's length (DES 8, triple DES 16 or 24, AES 16, 24 or 32), else
// CKR_KEY_SIZE_RANGE; the CBC mechanisms read a block of iv.
CK_RV CI_SYM_SetKey(void** context, CK_FLAGS operation, CK_MECHANISM_TYPE mechanism, const std::uint8_t* key,
                    std::uint32_t keyLen, const std::uint8_t* iv);
// Whole blocks; the cipher's own status, or CKR_MECHANISM_INVALID.
std::uint32_t CI_SYM_Enc(void* context, CK_MECHANISM_TYPE mechanism, const std::uint8_t* in, std::uint32_t length,
                         std::uint8_t* out);
std::uint32_t CI_SYM_Dec(void* context, CK_MECHANISM_TYPE mechanism, const std::uint8_t* in, std::uint32_t length,
                         std::uint8_t* out);
// The count of PKCS#7 padding at the end of a decrypted block of blockSize bytes, or 0
// when the padding is malformed. Reads every byte whatever it holds.
std::uint32_t CI_PaddingLength(const std::uint8_t* block, std::uint32_t blockSize);

// ---- RC4, for keys of 1 to 256 bytes -----------------------------------------------------

struct CI_RC4_STATE {
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t S[256];
};
CK_RV CI_RC4_GenKey(CI_RC4_STATE* state, const std::uint8_t* key, std::uint32_t keyLen);
CK_RV CI_RC4_Crypt(CI_RC4_STATE* state, const std::uint8_t* in, std::uint32_t length, std::uint8_t* out,
                   std::uint32_t& outLen);

// ---- RSA public key ---------------------------------------------------------------------

// PKCS#1 type 2 block of data, encrypted; out holds the modulus length.
std::uint32_t CI_RSA_PubKeyEnc(const std::uint8_t* data, std::uint32_t length, const WNR_RSA_PUBLIC_KEY* key,
                               std::uint8_t* out, std::uint32_t& outLen);
// The data of a type-1 block; out holds the modulus length.
std::uint32_t CI_RSA_PubKeyDec(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                               std::uint32_t& outLen, const WNR_RSA_PUBLIC_KEY* key);
// Equality of two buffers in a time that does not depend on where they differ.
bool CI_EqualConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t length);
