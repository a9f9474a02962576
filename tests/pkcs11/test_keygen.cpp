// Key management through the module's exports on the virtual key: RSA pairs generated on
// the key with the template's checks, secret keys from the key's random bytes and on the
// key, wrapping and unwrapping round trips, a secret key on the token used by the token's
// own cipher, and derivation refused.
#include "p11_fixture.h"
#include "token_cipher_rounds.h"

#include "CI_dispatch.h"
#include "wnr_attribute.h"

#include <cstring>
#include <functional>

namespace p11test {
namespace {

class KeyManagementTest : public CModuleTest {
protected:
    void SetUp() override
    {
        CModuleTest::SetUp();
        m_serial = Insert(20);
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        ASSERT_EQ(CKR_OK, m_p11->C_OpenSession(SlotOf(m_serial), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                               nullptr, &m_session));
        ASSERT_EQ(CKR_OK, m_p11->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(
                                                                   const_cast<char*>(kUserPin.c_str())), 8));
    }

    CK_RV GeneratePair(CK_ULONG bits, const Bytes& exponent, const std::string& label, CK_OBJECT_HANDLE& privateKey)
    {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> publicTemplate = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
        if (!exponent.empty())
            publicTemplate.push_back({CKA_PUBLIC_EXPONENT, const_cast<std::uint8_t*>(exponent.data()),
                                      static_cast<CK_ULONG>(exponent.size())});
        std::vector<CK_ATTRIBUTE> privateTemplate;
        if (!label.empty())
            privateTemplate.push_back({CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())});
        CK_OBJECT_HANDLE publicKey = 0;
        return m_p11->C_GenerateKeyPair(m_session, &mechanism, publicTemplate.data(),
                                        static_cast<CK_ULONG>(publicTemplate.size()), privateTemplate.data(),
                                        static_cast<CK_ULONG>(privateTemplate.size()), &publicKey, &privateKey);
    }

    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        EXPECT_EQ(CKR_OK, m_p11->C_GetAttributeValue(m_session, object, &attribute, 1));
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        EXPECT_EQ(CKR_OK, m_p11->C_GetAttributeValue(m_session, object, &attribute, 1));
        return value;
    }

    // A secret key from the key's random bytes (or on the key), extractable, able to wrap.
    CK_RV SecretKey(CK_MECHANISM_TYPE type, CK_ULONG valueLen, bool onToken, CK_OBJECT_HANDLE& key)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_BBOOL yes = CK_TRUE, token = onToken ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE templ[] = {
            {CKA_TOKEN, &token, sizeof token},
            {CKA_EXTRACTABLE, &yes, sizeof yes},
            {CKA_WRAP, &yes, sizeof yes},
            {CKA_VALUE_LEN, &valueLen, sizeof valueLen},
        };
        return m_p11->C_GenerateKey(m_session, &mechanism, templ, valueLen == 0 ? 3 : 4, &key);
    }

    CK_RV Generate(CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE> templ, CK_OBJECT_HANDLE& key)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return m_p11->C_GenerateKey(m_session, &mechanism, templ.data(), static_cast<CK_ULONG>(templ.size()), &key);
    }

    // The module as a fresh process sees the key: everything loaded again.
    void Reload()
    {
        m_p11->C_Finalize(nullptr);
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        m_session = Open(SlotOf(m_serial));
        ASSERT_EQ(CKR_OK, Login(m_session));
    }

    // The key's value is neither read nor wrapped, and no byte of the caller's buffers
    // changes.
    void ExpectValueStaysInside(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappingKey, const std::string& what)
    {
        const Bytes untouched(64, 0xEE);
        Bytes buffer = untouched;
        CK_ATTRIBUTE value{CKA_VALUE, buffer.data(), static_cast<CK_ULONG>(buffer.size())};
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, m_p11->C_GetAttributeValue(m_session, key, &value, 1)) << what;
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, value.ulValueLen) << what;
        Bytes iv(8, 0x42);
        CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv.data(), 8};
        CK_ULONG length = 0;
        EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, m_p11->C_WrapKey(m_session, &pad, wrappingKey, key, nullptr, &length)) << what;
        length = buffer.size();
        EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, m_p11->C_WrapKey(m_session, &pad, wrappingKey, key, buffer.data(), &length))
            << what;
        EXPECT_EQ(untouched, buffer) << what;
    }

    std::string m_serial;
    CK_SESSION_HANDLE m_session = 0;
};

TEST_F(KeyManagementTest, KeyPairTemplatesAreChecked)
{
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, GeneratePair(1536, {}, "a", key));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, GeneratePair(1024, {0x03}, "a", key));
    ASSERT_EQ(CKR_OK, GeneratePair(1024, {0x01, 0x00, 0x01}, "", key));
    // Without a label the pair is named by eight random bytes of the key.
    const Bytes label = Attribute(key, CKA_LABEL);
    ASSERT_EQ(19u, label.size());
    for (std::size_t i : {4, 9, 14})
        EXPECT_EQ('-', label[i]);
    EXPECT_EQ(label, Attribute(key, CKA_ID));
    EXPECT_EQ(128u, Attribute(key, CKA_MODULUS).size());
    EXPECT_EQ((Bytes{0x01, 0x00, 0x01}), Attribute(key, CKA_PUBLIC_EXPONENT));

    // It signs on the key.
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, m_p11->C_SignInit(m_session, &sha256, key));
    Bytes data = TextBytes("abc"), signature(128);
    CK_ULONG length = signature.size();
    EXPECT_EQ(CKR_OK, m_p11->C_Sign(m_session, data.data(), 3, signature.data(), &length));

    CK_MECHANISM derive{CKM_SHA1_KEY_DERIVATION, nullptr, 0};
    CK_OBJECT_HANDLE derived = 0;
    EXPECT_EQ(CKR_FUNCTION_FAILED, m_p11->C_DeriveKey(m_session, &derive, key, nullptr, 0, &derived))
        << "nothing is derived, whatever the key";
    EXPECT_EQ(CKR_FUNCTION_FAILED, m_p11->C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr)) << "nothing looked up";
}

TEST_F(KeyManagementTest, SecretKeysAndWrapping)
{
    CK_OBJECT_HANDLE des3 = 0, aes = 0, refused = 0;
    ASSERT_EQ(CKR_OK, SecretKey(CKM_DES3_KEY_GEN, 0, false, des3));
    EXPECT_EQ(24u, Attribute(des3, CKA_VALUE).size());
    EXPECT_EQ(Bytes{CK_TRUE}, Attribute(des3, CKA_LOCAL));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, SecretKey(CKM_AES_KEY_GEN, 20, false, refused));
    ASSERT_EQ(CKR_OK, SecretKey(CKM_AES_KEY_GEN, 16, false, aes));
    const Bytes aesValue = Attribute(aes, CKA_VALUE);
    ASSERT_EQ(16u, aesValue.size());

    // DES3-CBC-PAD over a 16-byte key: 24 bytes, eight of them padding; back to 16.
    Bytes iv(8, 0x42);
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv.data(), 8};
    Bytes wrapped(64);
    CK_ULONG wrappedLen = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_WrapKey(m_session, &pad, des3, aes, nullptr, &wrappedLen));
    EXPECT_EQ(24u, wrappedLen);
    ASSERT_EQ(CKR_OK, m_p11->C_WrapKey(m_session, &pad, des3, aes, wrapped.data(), &wrappedLen));
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aesType = CKK_AES;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aesType, sizeof aesType}};
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_UnwrapKey(m_session, &pad, des3, wrapped.data(), wrappedLen, templ, 2, &unwrapped));
    EXPECT_EQ(aesValue, Attribute(unwrapped, CKA_VALUE));
    // A short IV, a wrapped key over 512 bytes, and tampered padding are refused.
    CK_MECHANISM shortIv{CKM_DES3_CBC_PAD, iv.data(), 7};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, m_p11->C_WrapKey(m_session, &shortIv, des3, aes, wrapped.data(), &wrappedLen));
    Bytes huge(520);
    EXPECT_EQ(CKR_WRAPPED_KEY_LEN_RANGE,
              m_p11->C_UnwrapKey(m_session, &pad, des3, huge.data(), huge.size(), templ, 2, &unwrapped));
    // In CBC the last padding byte is the previous block's byte there XORed in: changed
    // through it, the padding reads 0x5D, never a valid one (a change of the last block
    // itself gave a random block, now and then with a valid padding).
    wrapped[15] ^= 0x55;
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
              m_p11->C_UnwrapKey(m_session, &pad, des3, wrapped.data(), 24, templ, 2, &unwrapped));

    // RSA wrapping: the public key in software, the private key on the key.
    CK_OBJECT_HANDLE rsa = 0;
    ASSERT_EQ(CKR_OK, GeneratePair(1024, {}, "wrap", rsa));
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_LABEL, const_cast<char*>("wrap"), 4}};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_ULONG found = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjectsInit(m_session, find, 2));
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjects(m_session, &publicKey, 1, &found));
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjectsFinal(m_session));
    ASSERT_EQ(1u, found);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE wrap{CKA_WRAP, &yes, sizeof yes};
    ASSERT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, publicKey, &wrap, 1));
    CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};
    wrappedLen = 128;
    wrapped.resize(128);
    ASSERT_EQ(CKR_OK, m_p11->C_WrapKey(m_session, &rsaPkcs, publicKey, aes, wrapped.data(), &wrappedLen));
    ASSERT_EQ(CKR_OK, m_p11->C_UnwrapKey(m_session, &rsaPkcs, rsa, wrapped.data(), wrappedLen, templ, 2, &unwrapped));
    EXPECT_EQ(aesValue, Attribute(unwrapped, CKA_VALUE));

    // A key that may not leave is not wrapped.
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE fixed{CKA_EXTRACTABLE, &no, sizeof no};
    ASSERT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, aes, &fixed, 1));
    EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, m_p11->C_WrapKey(m_session, &pad, des3, aes, wrapped.data(), &wrappedLen));
}

TEST_F(KeyManagementTest, TokenKeyEncryptsOnTheKey)
{
    CK_OBJECT_HANDLE onKey = 0;
    ASSERT_EQ(CKR_OK, SecretKey(CKM_AES_KEY_GEN, 16, true, onKey));
    const Bytes value = Attribute(onKey, CKA_VALUE);
    ASSERT_EQ(16u, value.size());
    Trace(m_serial);
    Bytes iv(16, 7), plain(32, 0x33), onToken(32), inSoftware(32);
    CK_MECHANISM cbc{CKM_AES_CBC, iv.data(), 16};
    ASSERT_EQ(CKR_OK, m_p11->C_EncryptInit(m_session, &cbc, onKey));
    CK_ULONG length = onToken.size();
    ASSERT_EQ(CKR_OK, m_p11->C_Encrypt(m_session, plain.data(), plain.size(), onToken.data(), &length));
    EXPECT_FALSE(Trace(m_serial).empty());

    // The same value as a session key gives the same ciphertext in software.
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aesType = CKK_AES;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_KEY_TYPE, &aesType, sizeof aesType},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_VALUE, const_cast<std::uint8_t*>(value.data()), 16}};
    CK_OBJECT_HANDLE sessionKey = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_CreateObject(m_session, templ, 4, &sessionKey));
    ASSERT_EQ(CKR_OK, m_p11->C_EncryptInit(m_session, &cbc, sessionKey));
    length = inSoftware.size();
    ASSERT_EQ(CKR_OK, m_p11->C_Encrypt(m_session, plain.data(), plain.size(), inSoftware.data(), &length));
    EXPECT_EQ(inSoftware, onToken);
    EXPECT_TRUE(Trace(m_serial).empty());
}

// Two sessions of one thread take turns at the key's one cipher between their calls: each
// operation still gets its own key's bytes, in its direction and mode, in parts as in one
// call.
TEST_F(KeyManagementTest, TokenKeysGiveTheirOwnBytesWhateverAnotherSessionRunsBetweenCalls)
{
    const CK_SESSION_HANDLE sessions[2] = {m_session, Open(SlotOf(m_serial))};
    CTokenKey des3, aes;
    ASSERT_EQ(CKR_OK, MakeTokenKey(m_p11, m_session, CKK_DES3, kDes3KeyLabel, des3));
    ASSERT_EQ(CKR_OK, MakeTokenKey(m_p11, m_session, CKK_AES, kAesKeyLabel, aes));
    EXPECT_EQ(std::vector<std::string>{}, RunCipherRounds(m_p11, sessions, des3, aes, 1));
}

// A step the key's cipher refuses fails the call with its code, and no byte of the blocks
// it did run is left in the caller's buffer; the operation ends.
TEST_F(KeyManagementTest, ARefusedCipherStepReturnsNoData)
{
    CTokenKey aes;
    ASSERT_EQ(CKR_OK, MakeTokenKey(m_p11, m_session, CKK_AES, kAesKeyLabel, aes));
    Bytes iv(16, 3), plain(256, 0x5A), out(256);
    CK_MECHANISM cbc{CKM_AES_CBC, iv.data(), 16};
    // Where the second cipher step of the call falls in the key's commands.
    ASSERT_EQ(CKR_OK, m_p11->C_EncryptInit(m_session, &cbc, aes.handle));
    Trace(m_serial);
    CK_ULONG length = out.size();
    ASSERT_EQ(CKR_OK, m_p11->C_Encrypt(m_session, plain.data(), plain.size(), out.data(), &length));
    const std::vector<std::string> commands = Trace(m_serial);
    std::uint32_t steps = 0, second = 0;
    for (std::uint32_t i = 0; i < commands.size() && second == 0; ++i)
        if (commands[i].compare(0, 4, "002b") == 0 && ++steps == 2)
            second = i + 1;
    ASSERT_NE(0u, second);

    ASSERT_EQ(CKR_OK, m_p11->C_EncryptInit(m_session, &cbc, aes.handle));
    ASSERT_EQ(0u, m_control.Script(m_serial, vkey::protocol::ScriptKind::StatusWord, second, 0x6F00));
    std::fill(out.begin(), out.end(), 0xEE);
    length = out.size();
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_Encrypt(m_session, plain.data(), plain.size(), out.data(), &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(Bytes(128, 0), Bytes(out.begin(), out.begin() + 128)) << "the first step's blocks are wiped";
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, m_p11->C_GetSessionInfo(m_session, &info));
    EXPECT_EQ(0x6F00u, info.ulDeviceError);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_p11->C_Encrypt(m_session, plain.data(), 16, out.data(), &length));
}

// A key generated on the key as unextractable, seen by a fresh process: neither a copy that
// asks to be extractable nor a change lets its value out, and a copy, on the token or in
// the session, is as unextractable as the original.
TEST_F(KeyManagementTest, AnUnextractableKeyStaysInsideThroughCopiesAndChanges)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_HANDLE kept = 0;
    ASSERT_EQ(CKR_OK, Generate(CKM_DES3_KEY_GEN, {Attr(CKA_TOKEN, yes), Attr(CKA_EXTRACTABLE, no),
                                                  Attr(CKA_LABEL, std::string("kept"))},
                               kept));
    Reload();
    const std::vector<CK_OBJECT_HANDLE> found = Find(m_session, {Attr(CKA_LABEL, std::string("kept"))});
    ASSERT_EQ(1u, found.size());
    kept = found[0];
    CK_OBJECT_HANDLE wrapping = 0;
    ASSERT_EQ(CKR_OK, SecretKey(CKM_DES3_KEY_GEN, 0, false, wrapping));
    ExpectValueStaysInside(kept, wrapping, "the original");

    std::vector<CK_ATTRIBUTE> loosened = {Attr(CKA_EXTRACTABLE, yes), Attr(CKA_TOKEN, no)};
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m_p11->C_CopyObject(m_session, kept, loosened.data(), 2, &copy));
    for (const CK_BBOOL token : {no, yes}) {
        CK_ATTRIBUTE where = Attr(CKA_TOKEN, token);
        ASSERT_EQ(CKR_OK, m_p11->C_CopyObject(m_session, kept, &where, 1, &copy));
        EXPECT_EQ(Bytes{CK_FALSE}, Attribute(copy, CKA_EXTRACTABLE));
        CK_ATTRIBUTE loosen = Attr(CKA_EXTRACTABLE, yes);
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m_p11->C_SetAttributeValue(m_session, copy, &loosen, 1));
        ExpectValueStaysInside(copy, wrapping, token ? "a token copy" : "a session copy");
    }
    CK_ATTRIBUTE loosen = Attr(CKA_EXTRACTABLE, yes);
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m_p11->C_SetAttributeValue(m_session, kept, &loosen, 1));
    ExpectValueStaysInside(kept, wrapping, "the original, after the refused change");

    // Nor does a new extractable key that names the kept key's place.
    const Bytes place = Attribute(kept, CKA_SEC_KEY_INDEX);
    ASSERT_EQ(4u, place.size());
    CK_OBJECT_HANDLE forged = 0;
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY,
              Generate(CKM_DES3_KEY_GEN, {Attr(CKA_EXTRACTABLE, yes), Attr(CKA_SEC_KEY_INDEX, place)}, forged));
}

// A session key generated sensitive stays sensitive, changed or copied; protection may
// only grow, and a value that is no CK_BBOOL changes nothing.
TEST_F(KeyManagementTest, ProtectionOfAKeyOnlyGrows)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_ULONG sixteen = 16;
    CK_OBJECT_HANDLE sensitive = 0, wrapping = 0;
    ASSERT_EQ(CKR_OK, Generate(CKM_AES_KEY_GEN, {Attr(CKA_SENSITIVE, yes), Attr(CKA_VALUE_LEN, sixteen)}, sensitive));
    ASSERT_EQ(CKR_OK, SecretKey(CKM_DES3_KEY_GEN, 0, false, wrapping));
    CK_ATTRIBUTE reveal = Attr(CKA_SENSITIVE, no);
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m_p11->C_SetAttributeValue(m_session, sensitive, &reveal, 1));
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m_p11->C_CopyObject(m_session, sensitive, &reveal, 1, &copy));
    ASSERT_EQ(CKR_OK, m_p11->C_CopyObject(m_session, sensitive, nullptr, 0, &copy));
    for (const CK_OBJECT_HANDLE key : {sensitive, copy}) {
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, m_p11->C_GetAttributeValue(m_session, key, &value, 1));
        EXPECT_EQ(Bytes{CK_TRUE}, Attribute(key, CKA_SENSITIVE));
    }

    // An open key may be closed step by step, and not opened again.
    CK_OBJECT_HANDLE open = 0;
    ASSERT_EQ(CKR_OK, SecretKey(CKM_AES_KEY_GEN, 16, false, open));
    EXPECT_EQ(16u, Attribute(open, CKA_VALUE).size());
    CK_ATTRIBUTE hide = Attr(CKA_SENSITIVE, yes);
    ASSERT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, open, &hide, 1));
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, m_p11->C_GetAttributeValue(m_session, open, &value, 1));
    CK_ATTRIBUTE keep = Attr(CKA_EXTRACTABLE, no);
    ASSERT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, open, &keep, 1));
    ExpectValueStaysInside(open, wrapping, "closed by changes");
    CK_ATTRIBUTE release = Attr(CKA_EXTRACTABLE, yes);
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m_p11->C_SetAttributeValue(m_session, open, &release, 1));

    CK_ATTRIBUTE empty{CKA_SENSITIVE, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, m_p11->C_SetAttributeValue(m_session, sensitive, &empty, 1));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, m_p11->C_CopyObject(m_session, sensitive, &empty, 1, &copy));
    EXPECT_EQ(Bytes{CK_TRUE}, Attribute(sensitive, CKA_SENSITIVE));
}

// A count no template has is refused before the module reads the template or computes a
// size from the count; the bound itself still takes a real template.
TEST_F(KeyManagementTest, TemplateCountsAboveTheBoundAreRefused)
{
    const CK_ULONG huge = static_cast<CK_ULONG>(0x0AAAAAAAAAAAAAABULL);
    const CK_BBOOL no = CK_FALSE;
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    std::vector<CK_ATTRIBUTE> few = {Attr(CKA_CLASS, secret), Attr(CKA_TOKEN, no), Attr(CKA_LABEL, std::string("few"))};
    CK_ATTRIBUTE* t = few.data();
    CK_OBJECT_HANDLE key = 0, other = 0;
    ASSERT_EQ(CKR_OK, SecretKey(CKM_DES3_KEY_GEN, 0, false, key));
    CK_MECHANISM desGen{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Bytes iv(8, 0x42), wrapped(24, 0x11);
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv.data(), 8};
    const std::pair<const char*, std::function<CK_RV()>> calls[] = {
        {"C_CreateObject", [&] { return m_p11->C_CreateObject(m_session, t, huge, &other); }},
        {"C_CopyObject", [&] { return m_p11->C_CopyObject(m_session, key, t, huge, &other); }},
        {"C_GetAttributeValue", [&] { return m_p11->C_GetAttributeValue(m_session, key, t, huge); }},
        {"C_SetAttributeValue", [&] { return m_p11->C_SetAttributeValue(m_session, key, t, huge); }},
        {"C_FindObjectsInit", [&] { return m_p11->C_FindObjectsInit(m_session, t, huge); }},
        {"C_GenerateKey", [&] { return m_p11->C_GenerateKey(m_session, &desGen, t, huge, &other); }},
        {"C_GenerateKeyPair public",
         [&] { return m_p11->C_GenerateKeyPair(m_session, &pairGen, t, huge, t, 1, &other, &other); }},
        {"C_GenerateKeyPair private",
         [&] { return m_p11->C_GenerateKeyPair(m_session, &pairGen, t, 1, t, huge, &other, &other); }},
        {"C_UnwrapKey", [&] { return m_p11->C_UnwrapKey(m_session, &pad, key, wrapped.data(), 24, t, huge, &other); }},
    };
    for (const auto& call : calls)
        EXPECT_EQ(CKR_ARGUMENTS_BAD, call.second()) << call.first;

    std::vector<CK_ATTRIBUTE> longest(CI_MAX_TEMPLATE_COUNT, Attr(CKA_CLASS, secret));
    EXPECT_EQ(CKR_OK, m_p11->C_FindObjectsInit(m_session, longest.data(), CI_MAX_TEMPLATE_COUNT));
    EXPECT_EQ(CKR_OK, m_p11->C_FindObjectsFinal(m_session));
    longest.push_back(Attr(CKA_CLASS, secret));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_FindObjectsInit(m_session, longest.data(), CI_MAX_TEMPLATE_COUNT + 1));
}

// The block mechanisms take keys of their own cipher only, and an unwrapped value must
// make a key of the type the template asks for; nothing is made otherwise.
TEST_F(KeyManagementTest, KeyTypesAndUnwrappedLengthsMustFitTheMechanism)
{
    CK_OBJECT_HANDLE des3 = 0, aes = 0;
    ASSERT_EQ(CKR_OK, SecretKey(CKM_DES3_KEY_GEN, 0, false, des3));
    ASSERT_EQ(CKR_OK, SecretKey(CKM_AES_KEY_GEN, 24, false, aes));
    Bytes iv(16, 0x42);
    const std::pair<CK_MECHANISM_TYPE, CK_OBJECT_HANDLE> misfits[] = {
        {CKM_DES_ECB, des3}, {CKM_DES_CBC, aes}, {CKM_DES3_ECB, aes}, {CKM_DES3_CBC_PAD, aes},
        {CKM_AES_ECB, des3}, {CKM_AES_CBC, des3},
    };
    for (const auto& misfit : misfits) {
        CK_MECHANISM mechanism{misfit.first, iv.data(), CI_SYM_BlockSize(misfit.first)};
        EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, m_p11->C_EncryptInit(m_session, &mechanism, misfit.second))
            << misfit.first;
        EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, m_p11->C_DecryptInit(m_session, &mechanism, misfit.second))
            << misfit.first;
    }
    CK_MECHANISM aesEcb{CKM_AES_ECB, nullptr, 0};
    CK_ULONG length = 64;
    Bytes wrapped(64);
    EXPECT_EQ(CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
              m_p11->C_WrapKey(m_session, &aesEcb, des3, aes, wrapped.data(), &length));

    // Values of 0 to 48 bytes, encrypted with padding under the triple-DES key, unwrapped
    // as keys of each type: only the lengths of the type make a key.
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, iv.data(), 8};
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    const std::size_t before = Find(m_session).size();
    for (const CK_KEY_TYPE type : {CKK_AES, CKK_DES, CKK_DES2, CKK_DES3, CKK_RC4}) {
        for (const std::size_t size : {0, 1, 8, 16, 24, 32, 48}) {
            const Bytes value(size, 0x5A);
            Bytes cipher(size + 8);
            CK_ULONG cipherLen = cipher.size();
            ASSERT_EQ(CKR_OK, m_p11->C_EncryptInit(m_session, &pad, des3));
            ASSERT_EQ(CKR_OK, m_p11->C_Encrypt(m_session, const_cast<std::uint8_t*>(value.data()), value.size(),
                                               cipher.data(), &cipherLen));
            std::vector<CK_ATTRIBUTE> templ = {Attr(CKA_CLASS, secret), Attr(CKA_KEY_TYPE, type)};
            const bool fits = type == CKK_AES   ? (size == 16 || size == 24 || size == 32)
                              : type == CKK_DES  ? size == 8
                              : type == CKK_DES2 ? size == 16
                              : type == CKK_DES3 ? size == 24
                                                 : size >= 1;
            CK_OBJECT_HANDLE made = 0;
            EXPECT_EQ(fits ? CKR_OK : CKR_WRAPPED_KEY_INVALID,
                      m_p11->C_UnwrapKey(m_session, &pad, des3, cipher.data(), cipherLen, templ.data(), 2, &made))
                << type << " " << size;
            if (fits) {
                EXPECT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, made));
            }
        }
    }
    EXPECT_EQ(before, Find(m_session).size()) << "no refused unwrap made a key";
    std::vector<CK_ATTRIBUTE> untyped = {Attr(CKA_CLASS, secret)};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_EncryptInit(m_session, &pad, des3));
    Bytes value(16, 1), cipher(24);
    length = cipher.size();
    ASSERT_EQ(CKR_OK, m_p11->C_Encrypt(m_session, value.data(), value.size(), cipher.data(), &length));
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE,
              m_p11->C_UnwrapKey(m_session, &pad, des3, cipher.data(), length, untyped.data(), 1, &made));
}

// Each of the nine key-use attributes, FALSE, refuses its use at the operation's Init (and
// at the wrap or unwrap); TRUE, or a key without it, goes on as before (here to the
// mechanism's check, or to the failure of every derivation).
TEST_F(KeyManagementTest, KeyUseAttributesAreEnforced)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_MECHANISM unknown{CKM_DSA, nullptr, 0};  // a mechanism the module has for no use
    CK_OBJECT_HANDLE extractable = 0;
    ASSERT_EQ(CKR_OK, SecretKey(CKM_DES3_KEY_GEN, 0, false, extractable));
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    const CK_KEY_TYPE des3 = CKK_DES3;
    std::vector<CK_ATTRIBUTE> unwrapped = {Attr(CKA_CLASS, secret), Attr(CKA_KEY_TYPE, des3)};
    Bytes wrapped(24, 0x11), out(64);
    CK_ULONG outLen = out.size();
    CK_OBJECT_HANDLE made = 0;
    struct Use {
        CK_ATTRIBUTE_TYPE attribute;
        CK_OBJECT_CLASS keyClass;  // a class whose template has the attribute
        std::function<CK_RV(CK_OBJECT_HANDLE)> call;
        CK_RV forbidden = CKR_KEY_FUNCTION_NOT_PERMITTED;  // the answer for the attribute FALSE
    };
    const Use uses[] = {
        {CKA_ENCRYPT, CKO_SECRET_KEY, [&](CK_OBJECT_HANDLE k) { return m_p11->C_EncryptInit(m_session, &unknown, k); }},
        {CKA_DECRYPT, CKO_SECRET_KEY, [&](CK_OBJECT_HANDLE k) { return m_p11->C_DecryptInit(m_session, &unknown, k); }},
        {CKA_SIGN, CKO_SECRET_KEY, [&](CK_OBJECT_HANDLE k) { return m_p11->C_SignInit(m_session, &unknown, k); }},
        {CKA_SIGN_RECOVER, CKO_PRIVATE_KEY,
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_SignRecoverInit(m_session, &unknown, k); }},
        {CKA_VERIFY, CKO_SECRET_KEY, [&](CK_OBJECT_HANDLE k) { return m_p11->C_VerifyInit(m_session, &unknown, k); }},
        {CKA_VERIFY_RECOVER, CKO_PUBLIC_KEY,
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_VerifyRecoverInit(m_session, &unknown, k); }},
        // The wrapping key's own code, as C_WrapKey has always checked CKA_WRAP.
        {CKA_WRAP, CKO_SECRET_KEY,
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_WrapKey(m_session, &unknown, k, extractable, out.data(), &outLen); },
         CKR_KEY_NOT_WRAPPABLE},
        {CKA_UNWRAP, CKO_SECRET_KEY,
         [&](CK_OBJECT_HANDLE k) {
             return m_p11->C_UnwrapKey(m_session, &unknown, k, wrapped.data(), wrapped.size(), unwrapped.data(),
                                       unwrapped.size(), &made);
         }},
        // Nothing is derived: C_DeriveKey fails before it looks at any key.
        {CKA_DERIVE, CKO_SECRET_KEY,
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_DeriveKey(m_session, &unknown, k, nullptr, 0, &made); },
         CKR_FUNCTION_FAILED},
    };
    const Bytes value(24, 0x5A);
    auto make = [&](CK_OBJECT_CLASS keyClass, std::vector<CK_ATTRIBUTE> templ) {
        templ.insert(templ.end(), {Attr(CKA_CLASS, keyClass), Attr(CKA_TOKEN, no)});
        if (keyClass == CKO_SECRET_KEY)
            templ.insert(templ.end(), {Attr(CKA_KEY_TYPE, des3), Attr(CKA_VALUE, value)});
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(CKR_OK, m_p11->C_CreateObject(m_session, templ.data(), templ.size(), &key));
        return key;
    };
    const CK_OBJECT_HANDLE plain = make(CKO_SECRET_KEY, {});
    for (const Use& use : uses) {
        const CK_OBJECT_HANDLE forbidden = make(use.keyClass, {Attr(use.attribute, no)});
        const CK_OBJECT_HANDLE allowed = make(use.keyClass, {Attr(use.attribute, yes)});
        EXPECT_EQ(use.forbidden, use.call(forbidden)) << use.attribute;
        const CK_RV before = use.attribute == CKA_DERIVE ? CKR_FUNCTION_FAILED : CKR_MECHANISM_INVALID;
        EXPECT_EQ(before, use.call(allowed)) << use.attribute;
        if (use.attribute == CKA_SIGN_RECOVER || use.attribute == CKA_VERIFY_RECOVER) {
            EXPECT_EQ(before, use.call(plain)) << use.attribute << ": a secret key has none";
        }
    }
}

// A sensitive key wrapped under a key that may only wrap does not come out in clear through
// that key: it neither decrypts nor unwraps.
TEST_F(KeyManagementTest, AKeyWrappedUnderAWrapOnlyKeyStaysWrapped)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_ULONG sixteen = 16;
    CK_OBJECT_HANDLE wrapOnly = 0, sensitive = 0;
    ASSERT_EQ(CKR_OK, Generate(CKM_DES3_KEY_GEN, {Attr(CKA_SENSITIVE, yes), Attr(CKA_WRAP, yes),
                                                  Attr(CKA_ENCRYPT, no), Attr(CKA_DECRYPT, no), Attr(CKA_UNWRAP, no)},
                               wrapOnly));
    ASSERT_EQ(CKR_OK, Generate(CKM_AES_KEY_GEN, {Attr(CKA_SENSITIVE, yes), Attr(CKA_EXTRACTABLE, yes),
                                                 Attr(CKA_VALUE_LEN, sixteen)},
                               sensitive));
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    Bytes wrapped(64);
    CK_ULONG length = wrapped.size();
    ASSERT_EQ(CKR_OK, m_p11->C_WrapKey(m_session, &ecb, wrapOnly, sensitive, wrapped.data(), &length));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, m_p11->C_DecryptInit(m_session, &ecb, wrapOnly));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, m_p11->C_EncryptInit(m_session, &ecb, wrapOnly));
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    const CK_KEY_TYPE aes = CKK_AES;
    std::vector<CK_ATTRIBUTE> open = {Attr(CKA_CLASS, secret), Attr(CKA_KEY_TYPE, aes), Attr(CKA_SENSITIVE, no)};
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, m_p11->C_UnwrapKey(m_session, &ecb, wrapOnly, wrapped.data(), length,
                                                                 open.data(), open.size(), &made));
    EXPECT_EQ(0u, made);
}

// An object kept from public sessions stays so, whatever its class: neither a change (of
// whatever width) nor a copy makes it public, and after logout a public session reaches
// none of it, nor does a later program.
TEST_F(KeyManagementTest, APrivateObjectStaysPrivate)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_HANDLE onKey = 0, sessionKey = 0, pair = 0;
    ASSERT_EQ(CKR_OK, Generate(CKM_DES3_KEY_GEN, {Attr(CKA_TOKEN, yes), Attr(CKA_EXTRACTABLE, no),
                                                  Attr(CKA_LABEL, std::string("private"))},
                               onKey));
    ASSERT_EQ(CKR_OK, SecretKey(CKM_DES3_KEY_GEN, 0, false, sessionKey));
    ASSERT_EQ(CKR_OK, GeneratePair(1024, {}, "private pair", pair));
    // Data objects: one on the key, one on the key without CKA_PRIVATE (stored private, so
    // private here too), one of the session.
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const std::string label = "kept data";
    const std::vector<std::vector<CK_ATTRIBUTE>> dataTemplates = {
        {Attr(CKA_CLASS, dataClass), Attr(CKA_TOKEN, yes), Attr(CKA_PRIVATE, yes), Attr(CKA_LABEL, label),
         Attr(CKA_VALUE, std::string("secret"))},
        {Attr(CKA_CLASS, dataClass), Attr(CKA_TOKEN, yes), Attr(CKA_LABEL, label), Attr(CKA_VALUE, std::string("unsaid"))},
        {Attr(CKA_CLASS, dataClass), Attr(CKA_PRIVATE, yes), Attr(CKA_LABEL, label)},
    };
    std::vector<CK_OBJECT_HANDLE> objects = {onKey, sessionKey, pair};
    for (std::vector<CK_ATTRIBUTE> templ : dataTemplates) {
        CK_OBJECT_HANDLE data = 0;
        ASSERT_EQ(CKR_OK, m_p11->C_CreateObject(m_session, templ.data(), templ.size(), &data));
        objects.push_back(data);
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        ASSERT_EQ(Bytes{CK_TRUE}, Attribute(object, CKA_PRIVATE)) << object;
        CK_ATTRIBUTE publish = Attr(CKA_PRIVATE, no);
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m_p11->C_SetAttributeValue(m_session, object, &publish, 1)) << object;
        for (const Bytes& width : {Bytes{}, Bytes(2, 0), Bytes(8, 0)}) {
            CK_ATTRIBUTE wide{CKA_PRIVATE, width.empty() ? nullptr : const_cast<std::uint8_t*>(width.data()),
                              static_cast<CK_ULONG>(width.size())};
            EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, m_p11->C_SetAttributeValue(m_session, object, &wide, 1))
                << object << " " << width.size();
        }
        for (const CK_BBOOL token : {yes, no}) {
            std::vector<CK_ATTRIBUTE> copyPublic = {Attr(CKA_TOKEN, token), Attr(CKA_PRIVATE, no)};
            CK_OBJECT_HANDLE copy = 0;
            EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, m_p11->C_CopyObject(m_session, object, copyPublic.data(), 2, &copy))
                << object;
            EXPECT_EQ(0u, copy);
        }
        CK_ATTRIBUTE stay = Attr(CKA_PRIVATE, yes);
        EXPECT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, object, &stay, 1)) << object;
        EXPECT_EQ(Bytes{CK_TRUE}, Attribute(object, CKA_PRIVATE)) << object;
    }
    // A public key may become private.
    CK_OBJECT_HANDLE open = 0;
    ASSERT_EQ(CKR_OK, Generate(CKM_DES3_KEY_GEN, {Attr(CKA_PRIVATE, no)}, open));
    CK_ATTRIBUTE hide = Attr(CKA_PRIVATE, yes);
    EXPECT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, open, &hide, 1));
    objects.push_back(open);

    ASSERT_EQ(CKR_OK, m_p11->C_Logout(m_session));
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    for (const CK_OBJECT_HANDLE object : objects) {
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_GetAttributeValue(m_session, object, &value, 1)) << object;
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_EncryptInit(m_session, &ecb, object)) << object;
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_DecryptInit(m_session, &ecb, object)) << object;
    }
    for (const CK_OBJECT_HANDLE object : Find(m_session))
        EXPECT_EQ(Bytes{CK_FALSE}, Attribute(object, CKA_PRIVATE)) << object;
    // A later program's public session lists none of the data either.
    m_p11->C_Finalize(nullptr);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    m_session = Open(SlotOf(m_serial));
    EXPECT_TRUE(Find(m_session, {Attr(CKA_LABEL, label)}).empty());
}

// In every template that makes an object, a boolean attribute is one byte: an empty or a
// wider value, which would be read as absent or by its first byte (a key made public
// where the caller's zeros meant nothing of the kind), is refused and nothing is made.
TEST_F(KeyManagementTest, ABooleanOfAnotherWidthMakesNothing)
{
    CK_OBJECT_HANDLE source = 0;
    ASSERT_EQ(CKR_OK, SecretKey(CKM_DES3_KEY_GEN, 0, false, source));
    const CK_OBJECT_HANDLE wrapping = WrappingKey(m_session);
    Bytes wrapped;
    ASSERT_EQ(CKR_OK, Wrap(m_session, wrapping, source, wrapped));
    const std::size_t before = Find(m_session).size();
    const CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    const CK_KEY_TYPE des3 = CKK_DES3;
    const CK_ULONG bits = 1024;
    const Bytes value(24, 0x5A);
    CK_MECHANISM des3Gen{CKM_DES3_KEY_GEN, nullptr, 0}, pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    for (const CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE, CKA_TOKEN, CKA_SENSITIVE}) {
        for (const Bytes& width : {Bytes{}, Bytes{0, 0}, Bytes(8, 0)}) {
            const CK_ATTRIBUTE odd{type, width.empty() ? nullptr : const_cast<std::uint8_t*>(width.data()),
                                   static_cast<CK_ULONG>(width.size())};
            std::vector<CK_ATTRIBUTE> key = {Attr(CKA_CLASS, secretClass), Attr(CKA_KEY_TYPE, des3), odd};
            std::vector<CK_ATTRIBUTE> created = key;
            created.push_back(Attr(CKA_VALUE, value));
            std::vector<CK_ATTRIBUTE> publicTemplate = {Attr(CKA_MODULUS_BITS, bits), odd};
            std::vector<CK_ATTRIBUTE> privateTemplate = {Attr(CKA_LABEL, std::string("odd")), odd};
            CK_OBJECT_HANDLE made = 0, other = 0;
            const std::vector<std::pair<std::string, std::function<CK_RV()>>> calls = {
                {"C_CreateObject", [&] { return m_p11->C_CreateObject(m_session, created.data(), created.size(), &made); }},
                {"C_GenerateKey", [&] { return m_p11->C_GenerateKey(m_session, &des3Gen, &key[2], 1, &made); }},
                {"C_GenerateKeyPair (public)", [&] {
                     return m_p11->C_GenerateKeyPair(m_session, &pairGen, publicTemplate.data(), 2, privateTemplate.data(), 1,
                                                     &other, &made);
                 }},
                {"C_GenerateKeyPair (private)", [&] {
                     return m_p11->C_GenerateKeyPair(m_session, &pairGen, publicTemplate.data(), 1, privateTemplate.data(), 2,
                                                     &other, &made);
                 }},
                {"C_UnwrapKey", [&] {
                     return m_p11->C_UnwrapKey(m_session, &ecb, wrapping, wrapped.data(), wrapped.size(), key.data(),
                                               key.size(), &made);
                 }},
                {"C_CopyObject", [&] { return m_p11->C_CopyObject(m_session, source, &key[2], 1, &made); }},
            };
            for (const auto& call : calls)
                EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, call.second()) << call.first << " " << type << " " << width.size();
        }
    }
    EXPECT_EQ(before, Find(m_session).size()) << "nothing made";
}

// Keys made public stay listed through a logout; the next login lists only what is not
// listed yet: each key stays one object, which destroys as one.
TEST_F(KeyManagementTest, ALoginListsEachKeyOnce)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_ULONG bits = 1024;
    CK_OBJECT_HANDLE secret = 0, publicKey = 0, privateKey = 0;
    ASSERT_EQ(CKR_OK, Generate(CKM_DES3_KEY_GEN, {Attr(CKA_TOKEN, yes), Attr(CKA_PRIVATE, no),
                                                  Attr(CKA_LABEL, std::string("open secret"))},
                               secret));
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    std::vector<CK_ATTRIBUTE> publicTemplate = {Attr(CKA_MODULUS_BITS, bits)};
    std::vector<CK_ATTRIBUTE> privateTemplate = {Attr(CKA_LABEL, std::string("open pair")), Attr(CKA_PRIVATE, no)};
    ASSERT_EQ(CKR_OK, m_p11->C_GenerateKeyPair(m_session, &generate, publicTemplate.data(), 1, privateTemplate.data(), 2,
                                               &publicKey, &privateKey));
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(m_session));
    ASSERT_EQ(CKR_OK, Login(m_session));
    const CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY, privateClass = CKO_PRIVATE_KEY;
    const std::vector<std::vector<CK_ATTRIBUTE>> searches = {
        {Attr(CKA_CLASS, secretClass), Attr(CKA_LABEL, std::string("open secret"))},
        {Attr(CKA_CLASS, privateClass), Attr(CKA_LABEL, std::string("open pair"))},
    };
    for (const std::vector<CK_ATTRIBUTE>& search : searches) {
        const std::vector<CK_OBJECT_HANDLE> found = Find(m_session, search);
        ASSERT_EQ(1u, found.size()) << "listed once";
        EXPECT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, found[0]));
        EXPECT_TRUE(Find(m_session, search).empty());
    }
    Reload();
    for (const std::vector<CK_ATTRIBUTE>& search : searches)
        EXPECT_TRUE(Find(m_session, search).empty()) << "gone from the key";
}

// Each Init takes its own first step before it looks at the key: a cipher, verification or
// sign-recover Init answers CKR_OPERATION_ACTIVE while its operation is active whatever the
// key, and C_SignInit ends the active signature even when the new key is refused.
TEST_F(KeyManagementTest, InitsTakeTheirFirstStepBeforeTheKeyChecks)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    const CK_KEY_TYPE des3 = CKK_DES3;
    const Bytes value(24, 0x5A);
    auto make = [&](CK_BBOOL allowed) {
        std::vector<CK_ATTRIBUTE> templ = {Attr(CKA_CLASS, secret), Attr(CKA_KEY_TYPE, des3), Attr(CKA_VALUE, value),
                                           Attr(CKA_ENCRYPT, allowed), Attr(CKA_DECRYPT, allowed),
                                           Attr(CKA_SIGN, allowed), Attr(CKA_VERIFY, allowed)};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(CKR_OK, m_p11->C_CreateObject(m_session, templ.data(), templ.size(), &key));
        return key;
    };
    // The keys are objects of m_session; each round works in a session of its own.
    const CK_OBJECT_HANDLE usable = make(yes), refused = make(no), nothing = usable + 0x100;
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0}, hmac{CKM_SHA_1_HMAC, nullptr, 0}, raw{CKM_RSA_PKCS, nullptr, 0};
    CK_SESSION_HANDLE work = 0;
    struct Init {
        const char* name;
        std::function<CK_RV(CK_OBJECT_HANDLE)> start;  // starts the operation with the key
        std::function<CK_RV(CK_OBJECT_HANDLE)> again;   // the Init asked while it is active
    };
    const Init inits[] = {
        {"encrypt", [&](CK_OBJECT_HANDLE k) { return m_p11->C_EncryptInit(work, &ecb, k); },
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_EncryptInit(work, &ecb, k); }},
        {"decrypt", [&](CK_OBJECT_HANDLE k) { return m_p11->C_DecryptInit(work, &ecb, k); },
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_DecryptInit(work, &ecb, k); }},
        {"verify", [&](CK_OBJECT_HANDLE k) { return m_p11->C_VerifyInit(work, &hmac, k); },
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_VerifyInit(work, &hmac, k); }},
        {"verify-recover", [&](CK_OBJECT_HANDLE k) { return m_p11->C_VerifyInit(work, &hmac, k); },
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_VerifyRecoverInit(work, &raw, k); }},
        {"sign-recover", [&](CK_OBJECT_HANDLE k) { return m_p11->C_SignInit(work, &hmac, k); },
         [&](CK_OBJECT_HANDLE k) { return m_p11->C_SignRecoverInit(work, &raw, k); }},
    };
    for (const Init& init : inits) {
        work = Open(SlotOf(m_serial));
        ASSERT_EQ(CKR_OK, init.start(usable)) << init.name;
        EXPECT_EQ(CKR_OPERATION_ACTIVE, init.again(refused)) << init.name << ": a key the use is not allowed";
        EXPECT_EQ(CKR_OPERATION_ACTIVE, init.again(nothing)) << init.name << ": a handle of no object";
        ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(work));
    }

    // The old signature goes before the new key is refused.
    const std::pair<CK_OBJECT_HANDLE, CK_RV> refusals[] = {{refused, CKR_KEY_FUNCTION_NOT_PERMITTED},
                                                           {nothing, CKR_OBJECT_HANDLE_INVALID}};
    Bytes data = TextBytes("abc"), signature(20);
    for (const auto& refusal : refusals) {
        ASSERT_EQ(CKR_OK, m_p11->C_SignInit(m_session, &hmac, usable));
        EXPECT_EQ(refusal.second, m_p11->C_SignInit(m_session, &hmac, refusal.first));
        CK_ULONG length = signature.size();
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  m_p11->C_Sign(m_session, data.data(), data.size(), signature.data(), &length));
    }
}

}  // namespace
}  // namespace p11test
