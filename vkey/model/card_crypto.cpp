// OpenSSL's libcrypto behind the few operations the key performs. Single DES is run as
// two-key triple DES with K1 = K2, which is the same cipher and keeps to OpenSSL's
// default provider (plain DES lives in the legacy one).
#include "card_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <limits>

namespace vkey::detail {

namespace {

bool EcbRun(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt, const uint8_t* in,
            size_t len, uint8_t* out)
{
    if (len % 8 != 0 || len > size_t(std::numeric_limits<int>::max()))
        return false;
    if (len == 0)
        return true;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return false;
    int outLen = 0;
    int finLen = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(len)) == 1 &&
              EVP_CipherFinal_ex(ctx, out + outLen, &finLen) == 1 &&
              size_t(outLen + finLen) == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

bool Tdes2Ecb(const uint8_t key[16], bool encrypt, const uint8_t* in, size_t len, uint8_t* out)
{
    return EcbRun(EVP_des_ede_ecb(), key, encrypt, in, len, out);
}

bool DesEcb(const uint8_t key[8], bool encrypt, const uint8_t* in, size_t len, uint8_t* out)
{
    uint8_t doubled[16];
    std::memcpy(doubled, key, 8);
    std::memcpy(doubled + 8, key, 8);
    const bool ok = EcbRun(EVP_des_ede_ecb(), doubled, encrypt, in, len, out);
    Wipe(doubled, sizeof doubled);
    return ok;
}

bool RandomBytes(uint8_t* out, size_t len)
{
    return len <= size_t(std::numeric_limits<int>::max()) &&
           RAND_bytes(out, static_cast<int>(len)) == 1;
}

void Wipe(void* p, size_t len)
{
    if (p != nullptr && len != 0)
        OPENSSL_cleanse(p, len);
}

void PadTo8(std::vector<uint8_t>& b)
{
    if (b.size() % 8 == 0)
        return;
    b.push_back(0x80);
    while (b.size() % 8 != 0)
        b.push_back(0x00);
}

bool PaddingMatches(const uint8_t* p, size_t len, size_t used)
{
    if (used > len)
        return false;
    if (used % 8 == 0)
        return len == used;
    if (len != (used + 8) / 8 * 8 || p[used] != 0x80)
        return false;
    for (size_t i = used + 1; i < len; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

struct CRsaPair::Impl {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

CRsaPair::CRsaPair() : m_impl(new Impl) {}
CRsaPair::~CRsaPair() = default;

std::unique_ptr<CRsaPair> CRsaPair::Generate()
{
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    if (k == nullptr)
        return nullptr;
    std::unique_ptr<CRsaPair> pair(new CRsaPair);
    pair->m_impl->key.reset(k);
    return pair;
}

std::unique_ptr<CRsaPair> CRsaPair::FromDer(const std::vector<uint8_t>& der)
{
    if (der.empty() || der.size() > 4096)
        return nullptr;
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (k == nullptr)
        return nullptr;
    std::unique_ptr<CRsaPair> pair(new CRsaPair);
    pair->m_impl->key.reset(k);
    BIGNUM* e = nullptr;
    const bool shapeOk = p == der.data() + der.size() && EVP_PKEY_get_bits(k) == 1024 &&
                         EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                         BN_is_word(e, 65537);
    BN_free(e);
    if (!shapeOk)
        return nullptr;
    // A private key whose parts do not belong together would sign and unwrap wrongly.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    const bool consistent = ctx != nullptr && EVP_PKEY_pairwise_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return consistent ? std::move(pair) : nullptr;
}

std::vector<uint8_t> CRsaPair::ToDer() const
{
    unsigned char* buf = nullptr;
    const int n = i2d_PrivateKey(m_impl->key.get(), &buf);
    std::vector<uint8_t> out;
    if (n > 0) {
        out.assign(buf, buf + n);
        OPENSSL_clear_free(buf, size_t(n));
    }
    return out;
}

bool CRsaPair::Modulus(std::array<uint8_t, 128>& out) const
{
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(m_impl->key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1)
        return false;
    const bool ok = BN_bn2binpad(n, out.data(), int(out.size())) == int(out.size());
    BN_free(n);
    return ok;
}

bool CRsaPair::DecryptPkcs1(const uint8_t* in, size_t len, std::vector<uint8_t>& out) const
{
    out.clear();
    if (len != 128)
        return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_impl->key.get(), nullptr);
    if (ctx == nullptr)
        return false;
    uint8_t buf[128];
    size_t outLen = sizeof buf;
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, buf, &outLen, in, len) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok)
        out.assign(buf, buf + outLen);
    Wipe(buf, sizeof buf);
    return ok;
}

}  // namespace vkey::detail
