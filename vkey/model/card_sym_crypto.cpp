// OpenSSL's libcrypto behind the card's secret-key ciphers and digests. Single DES runs as
// two-key triple DES with K1 = K2, which is the same cipher and keeps to OpenSSL's default
// provider (plain DES lives in the legacy one).
#include "card_sym_crypto.h"

#include "card_crypto.h"

#include <openssl/evp.h>

#include <cstring>

namespace vkey::detail {

namespace {

const EVP_CIPHER* CipherOf(SecretFamily family, size_t keyLen, bool cbc)
{
    if (family == SecretFamily::Des) {
        if (keyLen == 8 || keyLen == 16)
            return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
        if (keyLen == 24)
            return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
        return nullptr;
    }
    if (family == SecretFamily::Aes) {
        switch (keyLen) {
        case 16:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 32:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default:
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

size_t BlockSize(SecretFamily family)
{
    return family == SecretFamily::Aes ? 16 : 8;
}

bool SecretCipher(SecretFamily family, const uint8_t* key, size_t keyLen, bool cbc, bool encrypt,
                  uint8_t* chain, const uint8_t* in, size_t len, uint8_t* out)
{
    const EVP_CIPHER* cipher = CipherOf(family, keyLen, cbc);
    const size_t block = BlockSize(family);
    if (cipher == nullptr || len % block != 0 || len > 0x10000)
        return false;
    if (len == 0)
        return true;
    uint8_t fullKey[32];
    std::memcpy(fullKey, key, keyLen);
    if (family == SecretFamily::Des && keyLen == 8)
        std::memcpy(fullKey + 8, key, 8);   // K1 = K2: single DES
    // The block that the next call chains on: the last ciphertext block, which decryption
    // must take from its input before out may overwrite it.
    uint8_t next[16] = {};
    if (!encrypt)
        std::memcpy(next, in + len - block, block);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outLen = 0;
    int finLen = 0;
    const bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, fullKey, cbc ? chain : nullptr,
                                                        encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(len)) == 1 &&
                    EVP_CipherFinal_ex(ctx, out + outLen, &finLen) == 1 && size_t(outLen + finLen) == len;
    EVP_CIPHER_CTX_free(ctx);
    Wipe(fullKey, sizeof fullKey);
    if (!ok) {
        Wipe(out, len);
        return false;
    }
    if (cbc) {
        if (encrypt)
            std::memcpy(next, out + len - block, block);
        std::memcpy(chain, next, block);
    }
    return true;
}

bool CardDigest(uint8_t algorithm, const Bytes& data, Bytes& digest)
{
    const EVP_MD* md = algorithm == 0 ? EVP_sha1() : algorithm == 1 ? EVP_sha256() : algorithm == 2 ? EVP_md5() : nullptr;
    if (md == nullptr)
        return false;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    if (EVP_Digest(data.data(), data.size(), out, &outLen, md, nullptr) != 1)
        return false;
    digest.assign(out, out + outLen);
    return true;
}

}  // namespace vkey::detail
