// Signing, key pairs, certificates and the RSA operations of the shipped library (its
// exports only) against the virtual key, natively and under Wine: every signature the key
// makes checked against the modulus read back from it (with the software RSA, and
// natively with OpenSSL too), the exact signing commands of each device type and
// confirmation mode, the button pressed after some polls, cancelled and timed out, the
// display key's confirmation, the type-39 transaction text in chunks, encryption to the
// key's public key, imports and the certificate file's limits.
// Built into the HID program (types 20, 21) and, with ZEUK_CARD_KEYS_MASS_STORAGE, into
// the mass-storage program (types 35 to 39 and the display key 34).
#include "token_test_support.h"
#include "vkey_card_fixture.h"
#include "wnr_token.h"

#include "common/test_data.h"
#include "crypto/rsa.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#ifdef ZEUK_TEST_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace proto = vkey::protocol;
using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

const std::string kDefaultPin = "50936042";

const char* const kModulus =
    "a3c43627082bfcd5eb686592a8bec3d54d289aa60abdb35cbd47441fa08a36c5"
    "437c66c720c0181c2c380783e6f6c1b8e47a877c924229e421348ce9e7ca269c"
    "cb6a4ab44e86f60a366598e452a2c0b2c3c6d8380d0ac5bc174a9565789a30de"
    "fd5aa27549f20507cd6ef8be9c8fbd1677984779cef6ef9ab56ce7207f2b63f9";
const char* const kPrime1 =
    "d5b517af5d1428ee4f6b4fd723d31fccd7857937eac04a015ea83cbbda8cd68a"
    "bf4a0c16465865813d1574a77c9f1adeae7f5af8b2291007e758eee11fe13beb";
const char* const kPrime2 =
    "c42cff065d5a7b4f3582be0b34d21130687566759818cb7230b208d38f1a21ee"
    "aed750766c35d550937d7bfbb35f1c53affff93a6c02df96fbc6aef8e6c79aab";
const char* const kExponent1 =
    "c4e41f7a35ab493aa6791c09febb98e4c4fbf7fe888db8a12270a5e3fd2b1cce"
    "a006bcb4190380215e01d2842cd0f99487f855fc2348a9b85e711544dc764b19";
const char* const kExponent2 =
    "8ba630611a8177b83a327910c728271e5badff230503d987cf4c5d6624bf889a"
    "3d927eefde363044ecc96e420e3d4d8ff180f9acf208d59bc85d765f2f01b683";
const char* const kCoefficient =
    "7f28e9af1caa4d6304e17bbdde4df10cfbd0877f7ccf906723f5449504247049"
    "b43a343586d55438358238e947c96b13503323dc808ad9833d2c66719eef97c5";

const Bytes kSha256Prefix = FromHex("3031300d060960864801650304020105000420");
const Bytes kSha1Prefix = FromHex("3021300906052b0e03021a05000414");

Bytes Sha256Info(const std::string& text)
{
    WNR_SHA256_CTX ctx;
    std::uint8_t digest[32];
    wnrSha256Init(&ctx);
    wnrSha256Update(&ctx, reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()));
    wnrSha256Final(digest, &ctx);
    Bytes info = kSha256Prefix;
    info.insert(info.end(), digest, digest + 32);
    return info;
}

Bytes Sha1Info(const Bytes& text)
{
    WNR_SHA1_CTX ctx;
    std::uint8_t digest[20];
    wnrSha1Init(&ctx);
    wnrSha1Update(&ctx, text.data(), static_cast<std::uint32_t>(text.size()));
    wnrSha1Final(digest, &ctx);
    Bytes info = kSha1Prefix;
    info.insert(info.end(), digest, digest + 20);
    return info;
}

// A command as the key's trace shows it in clear: in the short form wherever its lengths
// fit (data up to 255 bytes, Le up to 256), else in the extended form.
std::string Cmd(const std::string& head, const Bytes& data, std::size_t le = 0)
{
    const bool extended = data.size() > 255 || le > 256;
    std::string out = head;
    if (!data.empty()) {
        const std::size_t n = data.size();
        out += extended ? ToHex(Bytes{0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)})
                        : ToHex(Bytes{static_cast<std::uint8_t>(n)});
        out += ToHex(data);
    }
    if (le != 0)
        out += extended ? ToHex(Bytes{0x00, static_cast<std::uint8_t>(le >> 8), static_cast<std::uint8_t>(le)})
                        : ToHex(Bytes{static_cast<std::uint8_t>(le)});
    return out;
}

// The type-1 block the library sends for data on a key of k bytes.
Bytes Block1(const Bytes& data, std::size_t k)
{
    Bytes b(k, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    b[k - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), b.end() - static_cast<long>(data.size()));
    return b;
}

// What the signature recovers to under the public key, or an empty vector.
#ifdef ZEUK_TEST_OPENSSL
// The native build checks with OpenSSL too; under Wine the software RSA is the check.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> OpenSslKey(const WNR_RSA_PUBLIC_KEY& key)
{
    const std::size_t k = key.bits / 8;
    BIGNUM* n = BN_bin2bn(key.modulus + 256 - k, static_cast<int>(k), nullptr);
    BIGNUM* e = BN_bin2bn(key.exponent, 256, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return std::unique_ptr<EVP_PKEY, PkeyFree>(pkey);
}

// OpenSSL's recovery of a PKCS#1 v1.5 signature, or of an encryption to the key.
Bytes OpenSslOp(const Bytes& in, const WNR_RSA_PUBLIC_KEY& key, bool encrypt)
{
    auto pkey = OpenSslKey(key);
    EVP_PKEY_CTX* ctx = pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr;
    Bytes out(256);
    std::size_t length = out.size();
    const bool ok = ctx != nullptr &&
                    (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_verify_recover_init(ctx)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &length, in.data(), in.size())
                             : EVP_PKEY_verify_recover(ctx, out.data(), &length, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return out;
}
#endif

// What the signature recovers to under the public key (the software RSA, and natively
// OpenSSL, which must agree), or an empty vector.
Bytes Recover(const Bytes& signature, const WNR_RSA_PUBLIC_KEY& key)
{
    Bytes out(256);
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    if (RSA_PublicDecrypt(signature.data(), static_cast<std::uint32_t>(signature.size()), out.data(), &length, &key) != 0)
        out.clear();
    else
        out.resize(length);
#ifdef ZEUK_TEST_OPENSSL
    EXPECT_EQ(ToHex(out), ToHex(OpenSslOp(signature, key, false))) << "OpenSSL recovers otherwise";
#endif
    return out;
}

using KeyType = tokentest::VkeyKeyType;

bool SignsAtOnce(std::uint8_t t) { return t == 20 || t == 36 || t == 38; }
bool HasButton(std::uint8_t t) { return t == 21 || t == 35 || t == 37; }
bool Display(std::uint8_t t) { return t == 34; }

class Signing : public tokentest::CVkeyCardTest {
protected:
    void SetUp() override
    {
        CVkeyCardTest::SetUp();
        if (HasFatalFailure())
            return;
        m_key = Key(!Display(Type()));
        ASSERT_EQ(Type(), m_key.type);
        if (Display(Type())) {
            // The display key takes no signing before its holder replaced the factory user PIN.
            const std::string pin = "24681357";
            std::uint8_t tries = 0;
            ASSERT_EQ(WNR_OK, wnrTokenModifyUserPin(&m_key, reinterpret_cast<const std::uint8_t*>(kDefaultPin.data()),
                                                    static_cast<std::uint32_t>(kDefaultPin.size()),
                                                    reinterpret_cast<const std::uint8_t*>(pin.data()),
                                                    static_cast<std::uint32_t>(pin.size()), &tries));
            ASSERT_EQ(WNR_OK, wnrTokenVerifyUserPin(&m_key, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                                    static_cast<std::uint32_t>(pin.size()), &tries));
        }
        std::memset(&m_container, 0, sizeof m_container);
        std::memcpy(m_container.name, "sign", 4);
        ASSERT_EQ(WNR_OK, wnrTokenNewContainer(&m_key, &m_container));
    }

    std::uint8_t Type() const { return GetParam().type; }

    // Generates pair (1 or 2) with the size code and reads its public key back.
    WNR_RSA_PUBLIC_KEY Generate(std::uint32_t pair, std::uint8_t code)
    {
        (pair == 1 ? m_container.keySize1 : m_container.keySize2) = code;
        EXPECT_EQ(WNR_OK, wnrTokenGenRsaKeyPair(&m_key, &m_container, pair));
        WNR_RSA_PUBLIC_KEY pub;
        EXPECT_EQ(WNR_OK, wnrTokenReadRsaPubKey(&m_key, &m_container, &pub, pair));
        Sent();
        return pub;
    }

    std::uint8_t Ref(std::uint32_t pair, std::uint8_t code) const
    {
        const std::uint8_t* fid = pair == 1 ? m_container.priFid1 : m_container.priFid2;
        return static_cast<std::uint8_t>((fid[1] & 0xF0) + (code == 2 ? 1 : 0));
    }

    WNR_STATUS Sign(const Bytes& data, Bytes& signature, std::uint32_t pair, std::uint8_t mode)
    {
        std::uint32_t length = static_cast<std::uint32_t>(signature.size());
        const WNR_STATUS status = wnrTokenRsaPriEncrypt(&m_key, &m_container, data.data(),
                                                        static_cast<std::uint32_t>(data.size()), signature.data(),
                                                        &length, pair, mode);
        if (status == WNR_OK)
            signature.resize(length);
        return status;
    }

    WNR_STATUS Final(Bytes& signature)
    {
        std::uint32_t length = static_cast<std::uint32_t>(signature.size());
        const WNR_STATUS status = wnrTokenRsaPriEncryptFinal(&m_key, signature.data(), &length, 0);
        if (status == WNR_OK)
            signature.resize(length);
        return status;
    }

    // The commands the key received since the last call, in clear (line and session
    // encryption removed), in the short form wherever their lengths fit.
    std::vector<Bytes> Sent()
    {
        std::vector<proto::TraceRecord> records;
        EXPECT_EQ(0u, m_control.Trace(m_serial, true, records));
        std::vector<Bytes> out;
        m_shown.clear();
        for (const auto& r : records) {
            if (r.kind == "apdu")
                out.push_back(r.clear);
            if (r.kind == "event" && r.clear.size() > 9 && std::string(r.clear.begin(), r.clear.begin() + 9) == "display: ")
                m_shown = std::string(r.clear.begin() + 9, r.clear.end());
        }
        return out;
    }

    WNR_DEVICE_INFO m_key{};
    WNR_CONTAINER_INFO m_container{};
    std::string m_shown;
};

// Every signature verifies against the modulus read back, for both pairs and each size
// the key holds; data of k - 11 bytes is signed, k - 10 gives 4 without a command.
TEST_P(Signing, SignaturesVerifyAgainstTheModulusReadBack)
{
    const std::vector<std::uint8_t> codes = Display(Type()) ? std::vector<std::uint8_t>{1}
                                                             : std::vector<std::uint8_t>{1, 2};
    for (std::uint8_t code : codes)
        for (std::uint32_t pair : {1u, 2u}) {
            SCOPED_TRACE("pair " + std::to_string(pair) + ", code " + std::to_string(code));
            const WNR_RSA_PUBLIC_KEY pub = Generate(pair, code);
            const std::size_t k = code == 2 ? 256 : 128;
            EXPECT_EQ(k * 8, tokentest::Field(pub.bits));
            EXPECT_EQ("010001", ToHex(Bytes(pub.exponent + 253, pub.exponent + 256)));
            const Bytes info = Sha256Info("pay 100 to Bob");
            Bytes signature(k);
            ASSERT_EQ(WNR_OK, Sign(info, signature, pair, 0));
            ASSERT_EQ(k, signature.size());
            EXPECT_EQ(ToHex(info), ToHex(Recover(signature, pub)));

            const Bytes longest(k - 11, 0x5A);
            Bytes more(k);
            ASSERT_EQ(WNR_OK, Sign(longest, more, pair, 0));
            EXPECT_EQ(ToHex(longest), ToHex(Recover(more, pub)));
            Sent();
            const Bytes tooLong(k - 10, 0x5A);
            EXPECT_EQ(4u, Sign(tooLong, more, pair, 0));
            EXPECT_TRUE(Sent().empty());
        }
}

// The signing command of each type in mode 0, byte for byte.
TEST_P(Signing, SigningCommandsOnTheWire)
{
    Generate(1, 1);
    const Bytes info = Sha256Info("abc");
    Bytes signature(128);
    ASSERT_EQ(WNR_OK, Sign(info, signature, 1, 0));
    const std::vector<Bytes> sent = Sent();
    const std::string ref = ToHex(Bytes{Ref(1, 1)});
    if (Display(Type())) {
        ASSERT_EQ(2u, sent.size());
        // The display key's session frames give every command with data an Le of 00.
        const std::string fid = ToHex(Bytes(m_container.priFid1, m_container.priFid1 + 2));
        EXPECT_EQ(Cmd("002241b6", FromHex("8001118102" + fid), 256), ToHex(sent[0]));
        EXPECT_EQ(Cmd("002a9e9a", info, 256), ToHex(sent[1]));
    } else {
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(Cmd("004a" + ref + "00", Block1(info, 128)), ToHex(sent[0]));
    }
    // Keys that sign at once have nothing to finish and nothing to cancel.
    if (SignsAtOnce(Type())) {
        Bytes out(128);
        EXPECT_EQ(WNR_OK, Final(out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(WNR_OK, wnrTokenRsaPriEncryptCancel(&m_key));
        EXPECT_TRUE(Sent().empty());
    }
}

// A caller's buffer smaller than the signature gets 234 and the length it needs.
TEST_P(Signing, ASmallBufferGetsTheNeededLength)
{
    Generate(2, 1);
    Bytes small(100);
    std::uint32_t length = 100;
    const Bytes info = Sha256Info("abc");
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenRsaPriEncrypt(&m_key, &m_container, info.data(),
                                                         static_cast<std::uint32_t>(info.size()), small.data(),
                                                         &length, 2, 0));
    EXPECT_EQ(128u, length);
}

// Keys with a button: the bare status word, 00 50 polled until the button is pressed,
// 00 52 cancels, and the key's own time-out.
TEST_P(Signing, TheButtonConfirms)
{
    if (!HasButton(Type()))
        GTEST_SKIP() << "no button";
    struct Case {
        std::uint8_t code;
        int polls;
    } cases[] = {{1, 0}, {1, 3}, {2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + ", polls " + std::to_string(c.polls));
        const WNR_RSA_PUBLIC_KEY pub = Generate(2, c.code);
        const std::size_t k = c.code == 2 ? 256 : 128;
        const std::string ref = ToHex(Bytes{Ref(2, c.code)});
        const Bytes info = Sha256Info("transfer");
        Bytes untouched(k, 0xEE);
        ASSERT_EQ(WNR_ERROR_NOT_READY, Sign(info, untouched, 2, 1));
        EXPECT_EQ(Bytes(k, 0xEE), untouched);
        std::vector<Bytes> sent = Sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(Cmd("004a" + ref + "01", Block1(info, k)), ToHex(sent[0]));

        ASSERT_EQ(0u, m_control.Script(m_serial, proto::ScriptKind::PressAfterPolls, static_cast<std::uint32_t>(c.polls), 0));
        Bytes signature(k);
        for (int i = 0; i < c.polls; ++i)
            ASSERT_EQ(WNR_ERROR_NOT_READY, Final(signature));
        ASSERT_EQ(WNR_OK, Final(signature));
        ASSERT_EQ(k, signature.size());
        EXPECT_EQ(ToHex(info), ToHex(Recover(signature, pub)));
        sent = Sent();
        ASSERT_EQ(static_cast<std::size_t>(c.polls) + 1, sent.size());
        EXPECT_EQ(Cmd("0050" + ref + "00", {}, k), ToHex(sent.back()));
    }

    // Cancelled: 00 52 00 00 00, and nothing waits any more.
    Bytes signature(256);
    ASSERT_EQ(WNR_ERROR_NOT_READY, Sign(Sha256Info("x"), signature, 2, 1));
    Sent();
    EXPECT_EQ(WNR_OK, wnrTokenRsaPriEncryptCancel(&m_key));
    EXPECT_EQ("0052000000", ToHex(Sent().at(0)));
    EXPECT_EQ(0x6985u, Final(signature));

    // The key's own time-out passes while it waits.
    ASSERT_EQ(WNR_ERROR_NOT_READY, Sign(Sha256Info("x"), signature, 2, 1));
    ASSERT_EQ(WNR_ERROR_NOT_READY, Final(signature));
    ASSERT_EQ(0u, m_control.Person(proto::Op::Timeout, m_serial));
    EXPECT_EQ(WNR_SCARD_E_TIMEOUT, Final(signature));
}

// The display key: D0 34 shows the data, the finishing call D0 51 brings the signature once
// the holder confirmed; cancel and time-out on the key.
TEST_P(Signing, TheDisplayConfirms)
{
    if (!Display(Type()))
        GTEST_SKIP() << "no display confirmation";
    const WNR_RSA_PUBLIC_KEY pub = Generate(1, 1);
    const Bytes info = Sha256Info("order 7");
    Bytes answer(128);
    std::uint32_t length = 128;
    ASSERT_EQ(WNR_ERROR_NOT_READY, wnrTokenRsaPriEncrypt(&m_key, &m_container, info.data(),
                                                         static_cast<std::uint32_t>(info.size()), answer.data(),
                                                         &length, 1, 0x11));
    EXPECT_EQ("9000", ToHex(Bytes(answer.begin(), answer.begin() + length)));
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(Cmd("d0340001", info, 256), ToHex(sent[1]));
    EXPECT_EQ("text: " + std::string(info.begin(), info.end()), m_shown);
    ASSERT_EQ(0u, m_control.Person(proto::Op::Confirm, m_serial));
    Bytes signature(128);
    ASSERT_EQ(WNR_OK, Final(signature));
    EXPECT_EQ(ToHex(info), ToHex(Recover(signature, pub)));
    EXPECT_EQ("d051010180", ToHex(Sent().at(0)));

    const struct {
        proto::Op op;
        WNR_STATUS status;
    } endings[] = {{proto::Op::Cancel, WNR_SCARD_W_CANCELLED_BY_USER}, {proto::Op::Timeout, WNR_SCARD_E_TIMEOUT}};
    for (const auto& e : endings) {
        length = 128;
        ASSERT_EQ(WNR_ERROR_NOT_READY, wnrTokenRsaPriEncrypt(&m_key, &m_container, info.data(),
                                                             static_cast<std::uint32_t>(info.size()), answer.data(),
                                                             &length, 1, 2));
        ASSERT_EQ(0u, m_control.Person(e.op, m_serial));
        EXPECT_EQ(e.status, Final(signature));
    }
    ASSERT_EQ(WNR_ERROR_NOT_READY, wnrTokenRsaPriEncrypt(&m_key, &m_container, info.data(),
                                                         static_cast<std::uint32_t>(info.size()), answer.data(),
                                                         &length, 1, 2));
    Sent();
    EXPECT_EQ(WNR_OK, wnrTokenRsaPriEncryptCancel(&m_key));
    EXPECT_EQ("d053000000", ToHex(Sent().at(0)));
}

// Type 39: the text goes in chunks of 256 bytes; the key shows it and, once the button
// was pressed, signs the SHA-1 DigestInfo of the whole text.
TEST_P(Signing, TheTransactionTextGoesInChunks)
{
    if (Type() != WNR_DEVICE_TYPE_MASS_372_DISPLAY)
        GTEST_SKIP() << "no transaction display";
    const WNR_RSA_PUBLIC_KEY pub = Generate(1, 1);
    const std::string ref = ToHex(Bytes{Ref(1, 1)});
    const std::string refXml = ToHex(Bytes{static_cast<std::uint8_t>(Ref(1, 1) | 0x02)});
    const std::string more = ToHex(Bytes{static_cast<std::uint8_t>(Ref(1, 1) | 0x04)});
    const std::string moreXml = ToHex(Bytes{static_cast<std::uint8_t>(Ref(1, 1) | 0x06)});
    struct Case {
        std::size_t textLength;
        std::uint8_t mode;
        std::vector<std::string> heads;   // each chunk's command head and the head of its text
        const char* shown;
    } cases[] = {
        {256, 1, {"004a" + more + "01" "6f0100", "004a" + ref + "01" "6f0000"}, "text: "},
        {300, 2, {"004a" + moreXml + "01" "6f0100", "004a" + refXml + "01" "6f002c"}, "lines: "},
        {10, 1, {"004a" + ref + "01" "6f000a"}, "text: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text of " + std::to_string(c.textLength));
        Bytes text(c.textLength);
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<std::uint8_t>('a' + i % 26);
        Bytes data = {0x6F, static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
        data.insert(data.end(), text.begin(), text.end());
        // The key waits for its button while it answers the last chunk: the press comes
        // as the wait begins.
        ASSERT_EQ(0u, m_control.Script(m_serial, proto::ScriptKind::PressAfterPolls, 0, 0));
        Bytes signature(128);
        ASSERT_EQ(WNR_OK, Sign(data, signature, 1, c.mode));
        EXPECT_EQ(ToHex(Sha1Info(text)), ToHex(Recover(signature, pub)));
        const std::vector<Bytes> sent = Sent();
        ASSERT_EQ(c.heads.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const std::size_t at = i * 256;
            const std::size_t n = std::min<std::size_t>(256, text.size() - at);
            Bytes body = FromHex(c.heads[i].substr(8));
            body.insert(body.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n));
            EXPECT_EQ(Cmd(c.heads[i].substr(0, 8), body), ToHex(sent[i]));
        }
        EXPECT_EQ(std::string(c.shown) + std::string(text.begin(), text.end()), m_shown);
    }

    // Cancelled or not confirmed: the key's status word comes back unchanged.
    const Bytes data = {0x6F, 0x00, 0x02, 'o', 'k'};
    Bytes signature(128);
    ASSERT_EQ(0u, m_control.Person(proto::Op::Cancel, m_serial));
    EXPECT_EQ(0x69F0u, Sign(data, signature, 1, 1));
    EXPECT_EQ(0x69F5u, Sign(data, signature, 1, 1));
    // Data shorter than the head is refused before any command.
    Sent();
    EXPECT_EQ(WNR_NTE_BAD_LEN, Sign(Bytes{0x6F, 0x00}, signature, 1, 1));
    // Nothing to finish; the cancel call sends 00 52.
    EXPECT_EQ(WNR_OK, Final(signature));
    EXPECT_TRUE(signature.empty());
    EXPECT_EQ(WNR_OK, wnrTokenRsaPriEncryptCancel(&m_key));
    const std::vector<Bytes> sent = Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("0052000000", ToHex(sent[0]));
}

// Encryption to the key's public key (by the software RSA, and by the library) is
// decrypted by the key; a signature is recovered by the key's public key.
TEST_P(Signing, EncryptionAndRecovery)
{
    WNR_RSA_PUBLIC_KEY pub = Generate(1, 1);
    const Bytes message = FromHex("00112233445566778899aabbccddeeff");
    Bytes cipher(128);
    std::uint32_t length = 128;
    ASSERT_EQ(0u, RSA_PublicEncrypt(message.data(), static_cast<std::uint32_t>(message.size()), cipher.data(), &length, &pub));
#ifdef ZEUK_TEST_OPENSSL
    cipher = OpenSslOp(message, pub, true);
    ASSERT_EQ(128u, cipher.size());
#endif
    Bytes plain(128);
    length = 128;
    ASSERT_EQ(WNR_OK, wnrTokenRsaPriDecrypt(&m_key, &m_container, cipher.data(), 128, plain.data(), &length, 1));
    EXPECT_EQ(ToHex(message), ToHex(Bytes(plain.begin(), plain.begin() + length)));

    const Bytes longest(117, 0x33);
    length = 128;
    ASSERT_EQ(WNR_OK, wnrTokenRsaPubEncrypt(&m_key, &m_container, longest.data(), 117, cipher.data(), &length, 1));
    EXPECT_EQ(128u, length);
    length = 128;
    ASSERT_EQ(WNR_OK, wnrTokenRsaPriDecrypt(&m_key, &m_container, cipher.data(), 128, plain.data(), &length, 1));
    EXPECT_EQ(ToHex(longest), ToHex(Bytes(plain.begin(), plain.begin() + length)));
    Sent();
    length = 128;
    EXPECT_EQ(4u, wnrTokenRsaPubEncrypt(&m_key, &m_container, longest.data(), 118, cipher.data(), &length, 1));
    EXPECT_TRUE(Sent().empty());

    const Bytes info = Sha256Info("recover me");
    Bytes signature(128);
    ASSERT_EQ(WNR_OK, Sign(info, signature, 1, 0));
    length = 128;
    ASSERT_EQ(WNR_OK, wnrTokenRsaPubDecrypt(&m_key, &m_container, signature.data(), 128, plain.data(), &length, 1));
    EXPECT_EQ(ToHex(info), ToHex(Bytes(plain.begin(), plain.begin() + length)));
}

// An imported pair signs as the pair it is; a pair whose exponent the maker's keys cannot
// take is refused before any command.
TEST_P(Signing, ImportedPairsSign)
{
    WNR_RSA_PUBLIC_KEY pub;
    WNR_RSA_PRIVATE_KEY pri;
    std::memset(&pub, 0, sizeof pub);
    std::memset(&pri, 0, sizeof pri);
    pub.bits = 1024;
    pri.bits = 1024;
    const bool left = Display(Type());   // the display family takes values at the start of their fields
    auto put = [left](std::uint8_t* field, std::size_t size, const char* hex) {
        const Bytes v = FromHex(hex);
        std::memcpy(field + (left ? 0 : size - v.size()), v.data(), v.size());
    };
    put(pub.modulus, 256, kModulus);
    put(pri.modulus, 256, kModulus);
    pub.exponent[255] = 0x01;
    pub.exponent[253] = 0x01;
    put(pri.prime1, 128, kPrime1);
    put(pri.prime2, 128, kPrime2);
    put(pri.exponent1, 128, kExponent1);
    put(pri.exponent2, 128, kExponent2);
    put(pri.coefficient, 128, kCoefficient);
    m_container.keySize2 = 1;
    Sent();
    ASSERT_EQ(WNR_OK, wnrTokenWriteRsaKeyPair(&m_key, &m_container, &pub, &pri, 2));
    const std::vector<Bytes> sent = Sent();
    if (!Display(Type())) {
        // Six parts and the completing command, then the container's flags and size code.
        ASSERT_LE(7u, sent.size());
        const std::string ref = ToHex(Bytes{Ref(2, 1)});
        EXPECT_EQ(Cmd("004c" + ref + "6e", FromHex(kModulus)), ToHex(sent[0]));
        EXPECT_EQ(Cmd("004c" + ref + "70", FromHex(kPrime1)), ToHex(sent[1]));
        EXPECT_EQ("004c" + ref + "00" "00", ToHex(sent[6]));
    }
    EXPECT_EQ(0x02, m_container.flags & 0x02);
    WNR_RSA_PUBLIC_KEY back;
    ASSERT_EQ(WNR_OK, wnrTokenReadRsaPubKey(&m_key, &m_container, &back, 2));
    EXPECT_EQ(std::string(kModulus), ToHex(Bytes(back.modulus + 128, back.modulus + 256)));
    const Bytes info = Sha256Info("imported");
    Bytes signature(128);
    ASSERT_EQ(WNR_OK, Sign(info, signature, 2, 0));
    EXPECT_EQ(ToHex(info), ToHex(Recover(signature, back)));

    if (!Display(Type())) {
        pub.exponent[253] = 0x00;
        pub.exponent[255] = 0x03;
        Sent();
        EXPECT_EQ(WNR_NTE_BAD_KEY, wnrTokenWriteRsaKeyPair(&m_key, &m_container, &pub, &pri, 1));
        EXPECT_TRUE(Sent().empty());
    }
}

// Certificates: the size query, a buffer one byte short, a round trip at the file's size,
// and a certificate longer than its file refused before the stored one is touched.
TEST_P(Signing, CertificateRoundTrip)
{
    // The maker's certificate files hold 2048 bytes; the display key's, made by the
    // library's template (85 02 07 00), 0x0700 = 1792.
    const std::size_t fileSize = Display(Type()) ? 1792 : 2048;
    auto der = [](std::size_t total) {
        Bytes c(total);
        for (std::size_t i = 0; i < total; ++i)
            c[i] = static_cast<std::uint8_t>(i * 7);
        c[0] = 0x30;
        c[1] = 0x82;
        c[2] = static_cast<std::uint8_t>((total - 4) >> 8);
        c[3] = static_cast<std::uint8_t>(total - 4);
        return c;
    };
    const Bytes small = der(257);
    Sent();
    ASSERT_EQ(WNR_OK, wnrTokenWriteCert(&m_key, &m_container, small.data(), 257, 1));
    std::size_t updates = 0;
    const std::vector<Bytes> sent = Sent();
    for (const Bytes& c : sent)
        updates += c.size() > 1 && c[1] == 0xD6;
    EXPECT_EQ(3u + 1u, updates);   // 128, 128, 1, and the container's flags
    if (Display(Type())) {
        // The file is created with its size in bytes in tag 85 (session frames carry an Le
        // of 00 with every command, as the trace shows).
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ("00e0000018" "6216" "82020101" "8302" + ToHex(Bytes(m_container.certFid1, m_container.certFid1 + 2)) +
                      "85020700" "860800000000ffffffff" "00",
                  ToHex(sent[0]));
    }
    const Bytes full = der(fileSize);
    const auto size = static_cast<std::uint32_t>(fileSize);
    ASSERT_EQ(WNR_OK, wnrTokenWriteCert(&m_key, &m_container, full.data(), size, 2));
    EXPECT_EQ(0x30, m_container.flags & 0x30);
    std::uint32_t length = 0;
    ASSERT_EQ(WNR_OK, wnrTokenReadCert(&m_key, &m_container, nullptr, &length, 2));
    EXPECT_EQ(size, length);
    Bytes back(fileSize - 1);
    length = size - 1;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenReadCert(&m_key, &m_container, back.data(), &length, 2));
    EXPECT_EQ(size, length);
    back.resize(fileSize);
    ASSERT_EQ(WNR_OK, wnrTokenReadCert(&m_key, &m_container, back.data(), &length, 2));
    EXPECT_EQ(full, back);

    // One byte over the file: refused, and the stored certificate stays whole. The display
    // key is asked nothing at all (its file's size is the library's own); the maker's key
    // is asked for the byte past its file's end and nothing is written.
    const Bytes over = der(fileSize + 1);
    Sent();
    EXPECT_EQ(WNR_NTE_BAD_LEN, wnrTokenWriteCert(&m_key, &m_container, over.data(), size + 1, 2));
    const std::vector<Bytes> refused = Sent();
    if (Display(Type())) {
        EXPECT_TRUE(refused.empty());
    } else {
        ASSERT_FALSE(refused.empty());
        EXPECT_EQ("00b0" + ToHex(Bytes{std::uint8_t(fileSize >> 8), std::uint8_t(fileSize)}) + "01",
                  ToHex(refused.back()));
        for (const Bytes& c : refused)
            EXPECT_NE(0xD6, c.size() > 1 ? c[1] : 0) << "nothing written";
    }
    ASSERT_EQ(WNR_OK, wnrTokenReadCert(&m_key, &m_container, back.data(), &length, 2));
    EXPECT_EQ(full, back);
    const Bytes tooLong = der(4097);
    EXPECT_EQ(WNR_CRYPT_E_ASN1_LARGE, wnrTokenWriteCert(&m_key, &m_container, tooLong.data(), 4097, 2));
}

#ifndef ZEUK_CARD_KEYS_MASS_STORAGE
INSTANTIATE_TEST_SUITE_P(Keys, Signing, ::testing::Values(KeyType{"hid", 20}, KeyType{"hid_button", 21}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Keys, Signing,
                         ::testing::Values(KeyType{"t35", 35}, KeyType{"t36", 36}, KeyType{"t37", 37},
                                           KeyType{"t38", 38}, KeyType{"t39", 39}, KeyType{"display", 34}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
