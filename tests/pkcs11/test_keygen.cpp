// Key management through the module's exports on the virtual key: RSA pairs generated on
// the key with the template's checks, secret keys from the key's random bytes and on the
// key, wrapping and unwrapping round trips, a secret key on the token used by the token's
// own cipher, and derivation refused.
#include "p11_fixture.h"

#include <cstring>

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
    EXPECT_EQ(CKR_FUNCTION_FAILED, m_p11->C_DeriveKey(m_session, &derive, key, nullptr, 0, &derived));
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
    wrapped[23] ^= 0x55;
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

}  // namespace
}  // namespace p11test
