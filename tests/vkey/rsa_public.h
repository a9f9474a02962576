// The public half of an RSA key (modulus given, exponent 65537) applied by OpenSSL, for
// tests that check what the virtual key does with its private half: wrapping a session
// key for it, or undoing its signatures.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <vector>

namespace vkeytest {

// x^e mod n of the input after OpenSSL's padding (RSA_NO_PADDING, RSA_PKCS1_PADDING);
// empty when OpenSSL refuses.
inline std::vector<uint8_t> RsaPublicEncrypt(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& in,
                                             int padding)
{
    BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pub = nullptr;
    EVP_PKEY_CTX* enc = nullptr;
    std::vector<uint8_t> out(modulus.size());
    size_t outLen = out.size();
    const bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
                    (enc = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr)) != nullptr &&
                    EVP_PKEY_encrypt_init(enc) == 1 && EVP_PKEY_CTX_set_rsa_padding(enc, padding) == 1 &&
                    EVP_PKEY_encrypt(enc, out.data(), &outLen, in.data(), in.size()) == 1;
    out.resize(ok ? outLen : 0);
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_free(pub);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return out;
}

}  // namespace vkeytest
