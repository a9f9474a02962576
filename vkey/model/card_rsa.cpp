// The card's RSA pairs on OpenSSL 3: keys built through EVP_PKEY_fromdata from their parts,
// raw operations through the no-padding mode of encrypt and decrypt (OpenSSL refuses a
// block that is not below the modulus, as the card must).
#include "card_rsa.h"

#include "card_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace vkey::detail {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn ToBn(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr));
}

Bytes FromBn(const BIGNUM* b, size_t width)
{
    const size_t n = width != 0 ? width : size_t(BN_num_bytes(b));
    Bytes out(n);
    if (BN_bn2binpad(b, out.data(), int(n)) != int(n))
        out.clear();
    return out;
}

Bn Param(const EVP_PKEY* k, const char* name)
{
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &b) != 1)
        return nullptr;
    return Bn(b);
}

bool SizeOk(const EVP_PKEY* k)
{
    const int bits = EVP_PKEY_get_bits(k);
    return bits == 1024 || bits == 2048;
}

}  // namespace

RsaParts::~RsaParts()
{
    for (Bytes* b : {&p, &q, &dp, &dq, &qinv})
        Wipe(b->data(), b->size());
}

struct CCardRsa::Impl {
    EVP_PKEY* key = nullptr;
    bool hasPrivate = false;
    ~Impl() { EVP_PKEY_free(key); }
};

CCardRsa::CCardRsa() : m_impl(new Impl) {}
CCardRsa::~CCardRsa() = default;

std::unique_ptr<CCardRsa> CCardRsa::Generate(unsigned bits)
{
    if (bits != 1024 && bits != 2048)
        return nullptr;
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
    if (k == nullptr)
        return nullptr;
    std::unique_ptr<CCardRsa> key(new CCardRsa);
    key->m_impl->key = k;
    key->m_impl->hasPrivate = true;
    return key;
}

std::unique_ptr<CCardRsa> CCardRsa::FromParts(const RsaParts& parts)
{
    Bn n = ToBn(parts.n), e = ToBn(parts.e), p = ToBn(parts.p), q = ToBn(parts.q);
    Bn dp = ToBn(parts.dp), dq = ToBn(parts.dq), qinv = ToBn(parts.qinv);
    Bn d(BN_secure_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), g(BN_new()), lambda(BN_new());
    BN_CTX* ctx = BN_CTX_secure_new();
    // Without a modulus (the display applet's import sends none) it is p q.
    if (parts.n.empty() && n && p && q && ctx && !BN_mul(n.get(), p.get(), q.get(), ctx))
        n.reset();
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* pctx = nullptr;
    // d = e^-1 mod lcm(p - 1, q - 1): the import never sends it.
    bool ok = n && e && p && q && dp && dq && qinv && d && p1 && q1 && phi && g && lambda && ctx && bld &&
              !BN_is_zero(p.get()) && !BN_is_zero(q.get()) && BN_sub(p1.get(), p.get(), BN_value_one()) &&
              BN_sub(q1.get(), q.get(), BN_value_one()) && BN_mul(phi.get(), p1.get(), q1.get(), ctx) &&
              BN_gcd(g.get(), p1.get(), q1.get(), ctx) && !BN_is_zero(g.get()) &&
              BN_div(lambda.get(), nullptr, phi.get(), g.get(), ctx) && !BN_is_zero(lambda.get()) &&
              BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx) != nullptr &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) &&
              (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
              (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
              EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &k, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    pctx = nullptr;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_CTX_free(ctx);
    std::unique_ptr<CCardRsa> key(new CCardRsa);
    key->m_impl->key = k;
    key->m_impl->hasPrivate = true;
    // Parts that do not belong together (n other than p q, a CRT value that does not fit)
    // would make the card sign wrongly.
    ok = ok && k != nullptr && SizeOk(k) && (pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr)) != nullptr &&
         EVP_PKEY_pairwise_check(pctx) == 1;
    EVP_PKEY_CTX_free(pctx);
    return ok ? std::move(key) : nullptr;
}

std::unique_ptr<CCardRsa> CCardRsa::FromPublic(const Bytes& nBytes, const Bytes& eBytes)
{
    Bn n = ToBn(nBytes), e = ToBn(eBytes);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ok = n && e && bld && BN_is_odd(e.get()) && !BN_is_one(e.get()) &&
                    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
                    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
                    (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
                    (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
                    EVP_PKEY_fromdata_init(pctx) == 1 &&
                    EVP_PKEY_fromdata(pctx, &k, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    std::unique_ptr<CCardRsa> key(new CCardRsa);
    key->m_impl->key = k;
    return ok && k != nullptr && SizeOk(k) ? std::move(key) : nullptr;
}

size_t CCardRsa::Size() const
{
    return size_t(EVP_PKEY_get_size(m_impl->key));
}

bool CCardRsa::HasPrivate() const
{
    return m_impl->hasPrivate;
}

bool CCardRsa::Parts(RsaParts& out) const
{
    const EVP_PKEY* k = m_impl->key;
    const size_t size = Size();
    Bn n = Param(k, OSSL_PKEY_PARAM_RSA_N), e = Param(k, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e)
        return false;
    out.n = FromBn(n.get(), size);
    out.e = FromBn(e.get(), 0);
    if (!m_impl->hasPrivate)
        return !out.n.empty();
    const char* names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bytes* into[5] = {&out.p, &out.q, &out.dp, &out.dq, &out.qinv};
    for (int i = 0; i < 5; ++i) {
        Bn v = Param(k, names[i]);
        if (!v || BN_num_bytes(v.get()) > int(size / 2))
            return false;
        *into[i] = FromBn(v.get(), size / 2);
    }
    return !out.n.empty();
}

Bytes CCardRsa::ToDer() const
{
    unsigned char* buf = nullptr;
    const int n = m_impl->hasPrivate ? i2d_PrivateKey(m_impl->key, &buf) : 0;
    Bytes out;
    if (n > 0) {
        out.assign(buf, buf + n);
        OPENSSL_clear_free(buf, size_t(n));
    }
    return out;
}

namespace {

bool Raw(EVP_PKEY* key, bool privateOp, const uint8_t* in, size_t len, Bytes& out)
{
    out.clear();
    if (len != size_t(EVP_PKEY_get_size(key)))
        return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (ctx == nullptr)
        return false;
    Bytes buf(len);
    size_t outLen = buf.size();
    const bool ok = (privateOp ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    (privateOp ? EVP_PKEY_decrypt(ctx, buf.data(), &outLen, in, len)
                               : EVP_PKEY_encrypt(ctx, buf.data(), &outLen, in, len)) == 1 &&
                    outLen == len;
    EVP_PKEY_CTX_free(ctx);
    if (ok)
        out.swap(buf);
    Wipe(buf.data(), buf.size());
    return ok;
}

}  // namespace

bool CCardRsa::RawPrivate(const uint8_t* in, size_t len, Bytes& out) const
{
    return m_impl->hasPrivate && Raw(m_impl->key, true, in, len, out);
}

bool CCardRsa::RawPublic(const uint8_t* in, size_t len, Bytes& out) const
{
    return Raw(m_impl->key, false, in, len, out);
}

}  // namespace vkey::detail
