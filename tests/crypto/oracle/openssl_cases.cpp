// Random cases for the differential test, with the results OpenSSL's libcrypto gives for
// them. Randomness comes from a small seeded generator of our own (not the C++ library's
// distributions, whose results differ between library versions), so a seed names its
// cases exactly. Lengths lean towards the places where implementations go wrong: block
// and padding boundaries, empty input, lengths that are not multiples of a block, and
// messages fed in several calls (zero-length calls included).
//
// OpenSSL has no DES OFB with 1- or 8-bit feedback; those two are computed here from the
// FIPS 81 description on top of OpenSSL's single-block DES encryption.
#include "openssl_cases.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

namespace diff {
namespace {

// ---------------------------------------------------------------- randomness

class CaseRng {
public:
    explicit CaseRng(std::uint64_t seed) : m_state(seed) {}

    // splitmix64: tiny, and the same sequence on every platform and library.
    std::uint64_t Next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(Next() % n); }
    bool Percent(std::uint32_t p) { return Below(100) < p; }
    Bytes Take(std::size_t n)
    {
        Bytes out(n);
        for (auto& b : out)
            b = static_cast<std::uint8_t>(Next() >> 56);
        return out;
    }
    template <typename T, std::size_t N>
    const T& Pick(const T (&items)[N])
    {
        return items[Below(N)];
    }

private:
    std::uint64_t m_state;
};

// Each family draws from its own stream, so adding cases to one leaves the others as
// they were and a family can be replayed on its own.
std::uint64_t FamilySeed(std::uint64_t seed, const std::string& family)
{
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char ch : family)
        h = (h ^ ch) * 0x100000001B3ULL;
    return seed ^ h;
}

// Message lengths for hashes and stream ciphers: mostly short (the padding boundaries
// sit at 55/56 and 64 bytes), some long enough for many blocks, a few past 64 KiB.
std::uint32_t MessageLength(CaseRng& rng)
{
    static const std::uint32_t boundaries[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129};
    const std::uint32_t r = rng.Below(20);
    if (r < 3)
        return rng.Pick(boundaries);
    if (r < 10)
        return rng.Below(130);
    if (r < 15)
        return rng.Below(700);
    if (r < 19)
        return rng.Below(4200);
    return 65536 + rng.Below(6000);
}

// The lengths of successive calls over total bytes, each a multiple of unit: none (one
// call), one unit at a time, or random cut points (which may give zero-length calls).
std::vector<std::uint32_t> Splits(CaseRng& rng, std::uint32_t total, std::uint32_t unit)
{
    const std::uint32_t units = total / unit;
    const std::uint32_t kind = rng.Below(4);
    std::vector<std::uint32_t> pieces;
    if (kind == 0)
        return pieces;
    if (kind == 1 && units <= 200) {
        pieces.assign(units, unit);
        if (units == 0)
            pieces.push_back(0);
        return pieces;
    }
    std::vector<std::uint32_t> cuts;
    const std::uint32_t cutCount = 1 + rng.Below(7);
    for (std::uint32_t i = 0; i < cutCount; ++i)
        cuts.push_back(unit * rng.Below(units + 1));
    std::sort(cuts.begin(), cuts.end());
    std::uint32_t last = 0;
    for (std::uint32_t cut : cuts) {
        pieces.push_back(cut - last);
        last = cut;
    }
    pieces.push_back(total - last);
    return pieces;
}

// ---------------------------------------------------------------- OpenSSL access

[[noreturn]] void OpenSslFailure(const std::string& what)
{
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error("OpenSSL: " + what + ": " + reason);
}

// Single DES and RC4 live in OpenSSL 3's legacy provider; loading it explicitly means the
// default provider must be loaded explicitly too.
// They are unloaded at exit, before OpenSSL's own clean-up, so leak checkers stay quiet.
void LoadProviders()
{
    struct Providers {
        OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ~Providers()
        {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (standard)
                OSSL_PROVIDER_unload(standard);
        }
    };
    static const Providers providers;
    if (!providers.standard)
        OpenSslFailure("load the default provider");
    if (!providers.legacy)
        OpenSslFailure("load the legacy provider (single DES, RC4)");
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// One EVP cipher pass over in. With padding on, a failed final step (bad padding on
// decryption) gives no result.
std::optional<Bytes> EvpCrypt(const char* name, const Bytes& key, const Bytes* iv, bool encrypt, bool padding,
                              const Bytes& in)
{
    LoadProviders();
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    if (!cipher)
        OpenSslFailure(std::string("fetch ") + name);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) ||
        !EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv ? iv->data() : nullptr, -1, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0))
        OpenSslFailure(std::string("set up ") + name);
    Bytes out(in.size() + 32);
    int len = 0, finalLen = 0;
    if (!EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())))
        OpenSslFailure(std::string("run ") + name);
    if (!EVP_CipherFinal_ex(ctx.get(), out.data() + len, &finalLen)) {
        if (padding && !encrypt) {
            ERR_clear_error();
            return std::nullopt;
        }
        OpenSslFailure(std::string("finish ") + name);
    }
    out.resize(static_cast<std::size_t>(len + finalLen));
    return out;
}

Bytes EvpCryptRaw(const char* name, const Bytes& key, const Bytes* iv, bool encrypt, const Bytes& in)
{
    return *EvpCrypt(name, key, iv, encrypt, false, in);
}

Bytes Digest(const EVP_MD* md, const Bytes& in)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(in.data(), in.size(), out, &len, md, nullptr))
        OpenSslFailure("digest");
    return Bytes(out, out + len);
}

// k-bit output feedback for single DES (FIPS 81), k = 1 or 8, built on OpenSSL's DES
// block encryption: the register is enciphered, the first k bits of the result are the
// keystream and also shift into the register from the right.
Bytes DesOfbNarrow(const Bytes& key, const Bytes& iv, unsigned width, const Bytes& in)
{
    Bytes reg = iv;
    Bytes out = in;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (width == 8) {
            const Bytes o = EvpCryptRaw("DES-ECB", key, nullptr, true, reg);
            out[i] ^= o[0];
            reg.erase(reg.begin());
            reg.push_back(o[0]);
            continue;
        }
        for (int bit = 7; bit >= 0; --bit) {
            const Bytes o = EvpCryptRaw("DES-ECB", key, nullptr, true, reg);
            const unsigned ks = o[0] >> 7;
            out[i] ^= static_cast<std::uint8_t>(ks << bit);
            for (std::size_t b = 0; b < 8; ++b)
                reg[b] = static_cast<std::uint8_t>(reg[b] << 1 | (b + 1 < 8 ? reg[b + 1] >> 7 : ks));
        }
    }
    return out;
}

Bytes Pkcs5Pad(const Bytes& in)
{
    Bytes out = in;
    const std::uint8_t n = static_cast<std::uint8_t>(8 - in.size() % 8);
    out.insert(out.end(), n, n);
    return out;
}

// The PKCS#5 check for an 8-byte block: last byte 1 to 8, and that many bytes equal to it.
std::optional<Bytes> Pkcs5Unpad(const Bytes& in)
{
    if (in.empty())
        return std::nullopt;
    const std::uint8_t n = in.back();
    if (n == 0 || n > 8 || n > in.size())
        return std::nullopt;
    for (std::size_t i = in.size() - n; i < in.size(); ++i)
        if (in[i] != n)
            return std::nullopt;
    return Bytes(in.begin(), in.end() - n);
}

// ---------------------------------------------------------------- hashes

std::vector<DiffCase> HashCases(const std::string& family, const EVP_MD* md, CaseRng& rng)
{
    std::vector<DiffCase> cases;
    for (int n = 0; n < 250; ++n) {
        DiffCase c;
        c.family = family;
        const Bytes in = rng.Take(MessageLength(rng));
        c.splits = Splits(rng, static_cast<std::uint32_t>(in.size()), 1);
        c.bytes["out"] = Digest(md, in);
        c.bytes["in"] = in;
        cases.push_back(std::move(c));
    }
    return cases;
}

// ---------------------------------------------------------------- AES

std::vector<DiffCase> AesCases(CaseRng& rng)
{
    static const char* const names[3][2] = {{"AES-128-ECB", "AES-128-CBC"},
                                            {"AES-192-ECB", "AES-192-CBC"},
                                            {"AES-256-ECB", "AES-256-CBC"}};
    std::vector<DiffCase> cases;
    for (int n = 0; n < 300; ++n) {
        DiffCase c;
        c.family = "aes";
        const std::uint32_t size = rng.Below(3);
        const std::uint32_t mode = 1 + rng.Below(2);  // 1 ECB, 2 CBC
        const bool decrypt = rng.Percent(50);
        const Bytes key = rng.Take(16 + 8 * size);
        const Bytes iv = rng.Take(16);
        const std::uint32_t blocks = rng.Percent(5) ? rng.Below(300) : rng.Below(40);
        const Bytes in = rng.Take(16 * blocks);
        c.num = {{"mode", mode}, {"decrypt", decrypt ? 1u : 0u}};
        c.bytes["key"] = key;
        if (mode == 2)
            c.bytes["iv"] = iv;
        c.bytes["in"] = in;
        c.bytes["out"] = EvpCryptRaw(names[size][mode - 1], key, mode == 2 ? &iv : nullptr, !decrypt, in);
        c.splits = Splits(rng, static_cast<std::uint32_t>(in.size()), 16);
        cases.push_back(std::move(c));
    }
    return cases;
}

// ---------------------------------------------------------------- DES and triple DES

// cipher: 0 DES, 1 two-key triple DES, 2 three-key triple DES.
const char* DesBlockCipherName(std::uint32_t cipher, bool cbc)
{
    static const char* const names[3][2] = {
        {"DES-ECB", "DES-CBC"}, {"DES-EDE-ECB", "DES-EDE-CBC"}, {"DES-EDE3-ECB", "DES-EDE3-CBC"}};
    return names[cipher][cbc ? 1 : 0];
}

// The DES and triple-DES cipher contexts: ECB or CBC, one context fed in several calls.
std::vector<DiffCase> DesContextCases(CaseRng& rng)
{
    std::vector<DiffCase> cases;
    for (int n = 0; n < 250; ++n) {
        DiffCase c;
        c.family = "des-context";
        const std::uint32_t cipher = rng.Below(3);
        const std::uint32_t mode = 1 + rng.Below(2);  // 1 ECB, 2 CBC
        const bool decrypt = rng.Percent(50);
        const Bytes key = rng.Take(cipher == 0 ? 8 : cipher == 1 ? 16 : 24);
        const Bytes iv = rng.Take(8);
        const std::uint32_t blocks = rng.Percent(5) ? rng.Below(600) : rng.Below(40);
        const Bytes in = rng.Take(8 * blocks);
        c.num = {{"cipher", cipher}, {"mode", mode}, {"decrypt", decrypt ? 1u : 0u}};
        c.bytes["key"] = key;
        if (mode == 2)
            c.bytes["iv"] = iv;
        c.bytes["in"] = in;
        c.bytes["out"] = EvpCryptRaw(DesBlockCipherName(cipher, mode == 2), key, mode == 2 ? &iv : nullptr,
                                     !decrypt, in);
        c.splits = Splits(rng, static_cast<std::uint32_t>(in.size()), 8);
        cases.push_back(std::move(c));
    }
    return cases;
}

// A CryptoAPI mode and feedback width, and how OpenSSL computes it.
struct DesMode {
    std::uint32_t mode;  // 1 CBC, 2 ECB, 3 OFB, 4 CFB
    std::uint32_t bits;  // feedback width; 0 where the mode does not read it
    const char* evpName; // nullptr: the narrow-OFB reference above
};

const DesMode kSingleDesModes[] = {
    {1, 0, "DES-CBC"},  {2, 0, "DES-ECB"},  {3, 1, nullptr},      {3, 8, nullptr},
    {4, 1, "DES-CFB1"}, {4, 8, "DES-CFB8"}, {4, 64, "DES-CFB"},
};
const DesMode kTwoKeyModes[] = {
    {1, 0, "DES-EDE-CBC"}, {2, 0, "DES-EDE-ECB"}, {3, 64, "DES-EDE-OFB"}, {4, 64, "DES-EDE-CFB"}};
const DesMode kThreeKeyModes[] = {
    {1, 0, "DES-EDE3-CBC"}, {2, 0, "DES-EDE3-ECB"}, {3, 64, "DES-EDE3-OFB"}, {4, 64, "DES-EDE3-CFB"}};

Bytes DesModeCrypt(const DesMode& m, const Bytes& key, const Bytes& iv, bool encrypt, const Bytes& in)
{
    if (!m.evpName)
        return DesOfbNarrow(key, iv, m.bits, in);
    return EvpCryptRaw(m.evpName, key, m.mode == 2 ? nullptr : &iv, encrypt, in);
}

// A plaintext for a padded decryption: mostly well padded, otherwise with a last block
// that is nearly right (a wrong count, one stray byte, 0, or a value above 8).
Bytes PaddedPlaintext(CaseRng& rng)
{
    if (rng.Percent(60))
        return Pkcs5Pad(rng.Take(rng.Below(200)));
    Bytes p = rng.Take(8 * (1 + rng.Below(25)));
    const std::uint32_t r = rng.Below(4);
    std::uint8_t v = 0;
    if (r == 0)
        v = 0;
    else if (r == 1)
        v = static_cast<std::uint8_t>(9 + rng.Below(247));
    else
        v = static_cast<std::uint8_t>(1 + rng.Below(8));
    for (std::size_t i = 0; i < v && i < 8; ++i)
        p[p.size() - 1 - i] = v;
    if (r == 3 && v > 1)
        p[p.size() - 1 - (1 + rng.Below(v - 1))] ^= static_cast<std::uint8_t>(1 + rng.Below(255));
    return p;
}

// The data operations of the modes layer: every mode and width, with and without PKCS#5
// padding, both directions.
std::vector<DiffCase> DesDataCases(CaseRng& rng)
{
    std::vector<DiffCase> cases;
    for (int n = 0; n < 600; ++n) {
        DiffCase c;
        c.family = "des-data";
        const std::uint32_t cipher = rng.Below(3);
        const DesMode& m = cipher == 0 ? rng.Pick(kSingleDesModes)
                           : cipher == 1 ? rng.Pick(kTwoKeyModes)
                                         : rng.Pick(kThreeKeyModes);
        const bool decrypt = rng.Percent(50);
        const std::uint32_t pad = rng.Below(2);
        const Bytes key = rng.Take(cipher == 0 ? 8 : cipher == 1 ? 16 : 24);
        const Bytes iv = rng.Take(8);
        // CBC and ECB do not read the width: give them anything.
        static const std::uint32_t unreadWidths[] = {0, 1, 8, 64, 7, 0xFFFFFFFFu};
        const std::uint32_t bits = m.bits ? m.bits : rng.Pick(unreadWidths);
        c.num = {{"cipher", cipher}, {"mode", m.mode}, {"bits", bits}, {"pad", pad}, {"decrypt", decrypt ? 1u : 0u}};
        c.bytes["key"] = key;
        if (m.mode != 2 || rng.Percent(50))  // ECB does not read the IV: sometimes there is none
            c.bytes["iv"] = iv;
        const bool blockMode = m.mode <= 2;
        const std::uint32_t maxBlocks = rng.Percent(5) ? 520 : 26;
        if (!decrypt) {
            const Bytes plain = rng.Take(pad ? rng.Below(8 * maxBlocks) : 8 * rng.Below(maxBlocks));
            c.bytes["in"] = plain;
            if (pad && blockMode)  // OpenSSL's own padding for the modes that have it
                c.bytes["out"] = *EvpCrypt(m.evpName, key, m.mode == 1 ? &iv : nullptr, true, true, plain);
            else
                c.bytes["out"] = DesModeCrypt(m, key, iv, true, pad ? Pkcs5Pad(plain) : plain);
            c.num["status"] = 0;
        } else if (pad) {
            const Bytes plain = PaddedPlaintext(rng);
            const Bytes cipherText = DesModeCrypt(m, key, iv, true, plain);
            const std::optional<Bytes> expected =
                blockMode ? EvpCrypt(m.evpName, key, m.mode == 1 ? &iv : nullptr, false, true, cipherText)
                          : Pkcs5Unpad(DesModeCrypt(m, key, iv, false, cipherText));
            c.bytes["in"] = cipherText;
            if (expected)
                c.bytes["out"] = *expected;
            c.num["status"] = expected ? 0 : 11;
        } else {
            const Bytes cipherText = rng.Take(8 * rng.Below(maxBlocks));
            c.bytes["in"] = cipherText;
            c.bytes["out"] = DesModeCrypt(m, key, iv, false, cipherText);
            c.num["status"] = 0;
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// ---------------------------------------------------------------- RC4

std::vector<DiffCase> Rc4Cases(CaseRng& rng)
{
    std::vector<DiffCase> cases;
    for (int n = 0; n < 250; ++n) {
        DiffCase c;
        c.family = "rc4";
        const Bytes key = rng.Take(1 + rng.Below(16));
        const bool salted = rng.Percent(50);
        const Bytes salt = rng.Take(16);
        const Bytes in = rng.Take(MessageLength(rng));
        // CryptoAPI's salt: the key is extended to 16 bytes with the salt's first bytes,
        // which to OpenSSL is simply a 16-byte RC4 key.
        Bytes effectiveKey = key;
        if (salted)
            effectiveKey.insert(effectiveKey.end(), salt.begin(), salt.begin() + (16 - key.size()));
        c.num["salted"] = salted ? 1 : 0;
        c.bytes["key"] = key;
        if (salted)
            c.bytes["salt"] = salt;
        c.bytes["in"] = in;
        c.bytes["out"] = EvpCryptRaw("RC4", effectiveKey, nullptr, true, in);
        c.splits = Splits(rng, static_cast<std::uint32_t>(in.size()), 1);
        cases.push_back(std::move(c));
    }
    return cases;
}

// ---------------------------------------------------------------- RSA

Bytes BnBytes(const BIGNUM* v, std::size_t length)
{
    Bytes out(length);
    if (BN_bn2binpad(v, out.data(), static_cast<int>(length)) < 0)
        OpenSslFailure("number does not fit");
    return out;
}

Bn BnFrom(const Bytes& b)
{
    Bn v(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    if (!v)
        OpenSslFailure("BN_bin2bn");
    return v;
}

// A prime of exactly bits bits with p - 1 prime to e, found by stepping up from a seeded
// random odd start; OpenSSL decides primality. (Its own key generation would draw from
// its random pool and the seed would no longer name the key.)
Bn SeededPrime(CaseRng& rng, int bits, const BIGNUM* e, BN_CTX* ctx)
{
    Bytes start = rng.Take(static_cast<std::size_t>((bits + 7) / 8));
    const int topBits = bits % 8 == 0 ? 8 : bits % 8;
    start[0] &= static_cast<std::uint8_t>((1u << topBits) - 1);
    start[0] |= static_cast<std::uint8_t>(topBits >= 2 ? 3u << (topBits - 2) : 1u);  // top two bits set
    if (topBits == 1)
        start[1] |= 0x80;
    start.back() |= 1;
    Bn p = BnFrom(start);
    Bn pMinus1(BN_new()), g(BN_new());
    for (;;) {
        const int prime = BN_check_prime(p.get(), ctx, nullptr);
        if (prime < 0)
            OpenSslFailure("BN_check_prime");
        if (prime == 1) {
            if (!BN_copy(pMinus1.get(), p.get()) || !BN_sub_word(pMinus1.get(), 1) ||
                !BN_gcd(g.get(), pMinus1.get(), e, ctx))
                OpenSslFailure("BN_gcd");
            if (BN_is_one(g.get()))
                return p;
        }
        if (!BN_add_word(p.get(), 2))
            OpenSslFailure("BN_add_word");
    }
}

struct RsaKey {
    Bn n, e, d, p, q;
    int bits = 0;
    std::size_t k = 0;
};

RsaKey SeededKey(CaseRng& rng, int bits, const Bytes& e)
{
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    RsaKey key;
    key.e = BnFrom(e);
    key.p = SeededPrime(rng, (bits + 1) / 2, key.e.get(), ctx.get());
    key.q = SeededPrime(rng, bits / 2, key.e.get(), ctx.get());
    key.n.reset(BN_new());
    key.d.reset(BN_new());
    Bn p1(BN_dup(key.p.get())), q1(BN_dup(key.q.get())), phi(BN_new());
    if (!BN_mul(key.n.get(), key.p.get(), key.q.get(), ctx.get()) || !BN_sub_word(p1.get(), 1) ||
        !BN_sub_word(q1.get(), 1) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()))
        OpenSslFailure("RSA modulus");
    // e may share a factor with phi through p - 1 and q - 1 only, excluded above; a d is
    // needed only for the signature cases, which use e = 65537.
    if (!BN_mod_inverse(key.d.get(), key.e.get(), phi.get(), ctx.get()))
        ERR_clear_error();
    key.bits = BN_num_bits(key.n.get());
    key.k = static_cast<std::size_t>((key.bits + 7) / 8);
    return key;
}

DiffCase RsaRawCase(const RsaKey& key, const Bytes& in, BN_CTX* ctx)
{
    DiffCase c;
    c.family = "rsa-raw";
    c.num["bits"] = static_cast<std::uint32_t>(key.bits);
    c.bytes["modulus"] = BnBytes(key.n.get(), key.k);
    c.bytes["exponent"] = BnBytes(key.e.get(), static_cast<std::size_t>(BN_num_bytes(key.e.get())));
    c.bytes["in"] = in;
    Bn x = BnFrom(in);
    if (BN_cmp(x.get(), key.n.get()) >= 0) {
        c.num["status"] = 0x401;
        return c;
    }
    Bn y(BN_new());
    if (!BN_mod_exp(y.get(), x.get(), key.e.get(), key.n.get(), ctx))
        OpenSslFailure("BN_mod_exp");
    c.num["status"] = 0;
    c.bytes["out"] = BnBytes(y.get(), key.k);
    return c;
}

// Raw public operations: 1024- and 2048-bit keys with the usual exponents, a key of an
// odd size, a large random exponent and two moduli that are no keys; inputs at and around
// the edges of [0, n).
std::vector<DiffCase> RsaRawCases(CaseRng& rng)
{
    const Bytes f4 = {0x01, 0x00, 0x01}, three = {0x03};
    Bytes bigExponent = rng.Take(1 + rng.Below(255));
    bigExponent[0] |= 0x80;
    bigExponent.back() |= 1;
    struct KeyPlan {
        int bits;
        Bytes e;
    };
    const std::vector<KeyPlan> plans = {
        {1024, f4}, {2048, f4}, {1024, three}, {2048, three}, {static_cast<int>(512 + rng.Below(1537)), f4},
        {2048, bigExponent}};
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    std::vector<RsaKey> keys;
    for (const KeyPlan& plan : plans)
        keys.push_back(SeededKey(rng, plan.bits, plan.e));
    // The raw operation takes any modulus, so also two that are no RSA key: an even one
    // (no Montgomery form exists for it) and an odd random one.
    for (std::uint8_t lowBit : {0, 1}) {
        Bytes n = rng.Take(128);
        n[0] |= 0x80;
        n.back() = static_cast<std::uint8_t>((n.back() & 0xFE) | lowBit);
        RsaKey key;
        key.n = BnFrom(n);
        key.e = BnFrom(f4);
        key.bits = BN_num_bits(key.n.get());
        key.k = n.size();
        keys.push_back(std::move(key));
    }
    std::vector<DiffCase> cases;
    for (const RsaKey& key : keys) {
        const Bytes n = BnBytes(key.n.get(), key.k);
        Bn nMinus1(BN_dup(key.n.get()));
        BN_sub_word(nMinus1.get(), 1);
        std::vector<Bytes> inputs = {Bytes(key.k, 0), BnBytes(BN_value_one(), key.k), BnBytes(nMinus1.get(), key.k),
                                     n, Bytes(key.k, 0xFF)};
        Bytes small = Bytes(key.k, 0);
        const Bytes low = rng.Take(key.k / 2);
        std::copy(low.begin(), low.end(), small.end() - static_cast<std::ptrdiff_t>(low.size()));
        inputs.push_back(small);
        for (int i = 0; i < 6; ++i) {
            Bytes r = rng.Take(key.k);
            r[0] = static_cast<std::uint8_t>(rng.Below(n[0] + 1u));  // mostly below n, now and then above
            inputs.push_back(r);
        }
        for (const Bytes& in : inputs)
            cases.push_back(RsaRawCase(key, in, ctx.get()));
    }
    return cases;
}

// PKCS#1 v1.5 signatures (block type 1) made by OpenSSL's private-key operation on raw
// data, for the type-1 recovery to give the data back.
std::vector<DiffCase> RsaVerifyCases(CaseRng& rng)
{
    const Bytes f4 = {0x01, 0x00, 0x01};
    std::vector<DiffCase> cases;
    for (int bits : {1024, 2048}) {
        const RsaKey key = SeededKey(rng, bits, f4);
        std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
        Bn dp(BN_new()), dq(BN_new()), qinv(BN_new()), p1(BN_dup(key.p.get())), q1(BN_dup(key.q.get()));
        if (!BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
            !BN_mod(dp.get(), key.d.get(), p1.get(), ctx.get()) || !BN_mod(dq.get(), key.d.get(), q1.get(), ctx.get()) ||
            !BN_mod_inverse(qinv.get(), key.q.get(), key.p.get(), ctx.get()))
            OpenSslFailure("RSA private values");
        std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
        if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, key.n.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, key.e.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, key.d.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, key.p.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, key.q.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
            OpenSslFailure("RSA key parameters");
        std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                     OSSL_PARAM_free);
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> makeCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* raw = nullptr;
        if (!params || !makeCtx || EVP_PKEY_fromdata_init(makeCtx.get()) <= 0 ||
            EVP_PKEY_fromdata(makeCtx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0)
            OpenSslFailure("RSA key");
        std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> signCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
        if (!signCtx || EVP_PKEY_sign_init(signCtx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(signCtx.get(), RSA_PKCS1_PADDING) <= 0)
            OpenSslFailure("RSA signing context");
        for (int i = 0; i < 8; ++i) {
            const std::size_t dataLength = i == 0 ? key.k - 11 : i == 1 ? 0 : rng.Below(static_cast<std::uint32_t>(key.k - 10));
            const Bytes data = rng.Take(dataLength);
            Bytes sig(key.k);
            std::size_t sigLength = sig.size();
            if (EVP_PKEY_sign(signCtx.get(), sig.data(), &sigLength, data.data(), data.size()) <= 0)
                OpenSslFailure("RSA sign");
            sig.resize(sigLength);
            DiffCase c;
            c.family = "rsa-verify";
            c.num["bits"] = static_cast<std::uint32_t>(key.bits);
            c.bytes["modulus"] = BnBytes(key.n.get(), key.k);
            c.bytes["exponent"] = f4;
            c.bytes["in"] = sig;
            // A block whose separator is its last byte carries no data; our type-1
            // recovery refuses it (0x401) where OpenSSL returns empty data.
            c.num["status"] = data.empty() ? 0x401 : 0;
            if (!data.empty())
                c.bytes["out"] = data;
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

}  // namespace

std::vector<std::string> GeneratedFamilies()
{
    return {"sha1", "sha256", "md5", "aes", "des-context", "des-data", "rc4", "rsa-raw", "rsa-verify"};
}

std::vector<DiffCase> GenerateCases(const std::string& family, std::uint64_t seed)
{
    LoadProviders();
    CaseRng rng(FamilySeed(seed, family));
    if (family == "sha1")
        return HashCases(family, EVP_sha1(), rng);
    if (family == "sha256")
        return HashCases(family, EVP_sha256(), rng);
    if (family == "md5")
        return HashCases(family, EVP_md5(), rng);
    if (family == "aes")
        return AesCases(rng);
    if (family == "des-context")
        return DesContextCases(rng);
    if (family == "des-data")
        return DesDataCases(rng);
    if (family == "rc4")
        return Rc4Cases(rng);
    if (family == "rsa-raw")
        return RsaRawCases(rng);
    if (family == "rsa-verify")
        return RsaVerifyCases(rng);
    throw std::runtime_error("no generator for family " + family);
}

}  // namespace diff
