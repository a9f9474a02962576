// The key's private keys are used only under the user's login, and only through the
// private-key objects listed from the key: an object the application made with a key
// pair's label and ID (created, copied or unwrapped) names nothing on the key, in a public
// session or a user one, while the key's PIN is still verified by an earlier login. What
// the key pair's calls answer when the key refuses the cached PIN, or when another program
// holds the device past the device wait.
#include "p11_fixture.h"
#include "role_process.h"

#include "common/device_wait_fixture.h"

#include <functional>

namespace p11test {
namespace {

const CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kSecretClass = CKO_SECRET_KEY;
const CK_KEY_TYPE kRsa = CKK_RSA;
const CK_KEY_TYPE kDes3 = CKK_DES3;
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;
const std::string kPairLabel = "pair";
const std::string kPairId = "pair";

// A session object of the private-key class with the label and ID of the pair's public
// key, readable without login.
CK_OBJECT_HANDLE MakeLookalikeKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session)
{
    CK_ATTRIBUTE search[] = {Attr(CKA_CLASS, kPublicClass), Attr(CKA_LABEL, kPairLabel)};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(session, search, 2));
    EXPECT_EQ(CKR_OK, p11->C_FindObjects(session, &found, 1, &count));
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    EXPECT_EQ(1u, count);
    std::uint8_t label[64] = {}, id[64] = {};
    CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
    EXPECT_EQ(CKR_OK, p11->C_GetAttributeValue(session, found, read, 2));
    CK_ATTRIBUTE lookalike[] = {Attr(CKA_CLASS, kPrivateClass), Attr(CKA_KEY_TYPE, kRsa), Attr(CKA_PRIVATE, kFalse),
                                Attr(CKA_TOKEN, kFalse), read[0], read[1]};
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(CKR_OK, p11->C_CreateObject(session, lookalike, 6, &made));
    return made;
}

class PrivateKeyUseTest : public CModuleTest {
protected:
    // A maker-family key with a 1024-bit pair made by a login that has ended again (the
    // key keeps its PIN verified), and a message enciphered with the pair's public key.
    void SetUp() override
    {
        CModuleTest::SetUp();
        m_serial = Insert(20);
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        m_slot = SlotOf(m_serial);
        const CK_SESSION_HANDLE user = Open(m_slot);
        ASSERT_EQ(CKR_OK, Login(user));
        CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        const CK_ULONG bits = 1024;
        CK_ATTRIBUTE publicTemplate[] = {Attr(CKA_MODULUS_BITS, bits), Attr(CKA_TOKEN, kTrue)};
        CK_ATTRIBUTE privateTemplate[] = {Attr(CKA_LABEL, kPairLabel), Attr(CKA_ID, kPairId), Attr(CKA_TOKEN, kTrue)};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        ASSERT_EQ(CKR_OK, m_p11->C_GenerateKeyPair(user, &generate, publicTemplate, 2, privateTemplate, 3, &publicKey,
                                                   &privateKey));
        m_cipher = Encipher(user, publicKey, m_secret);
        ASSERT_EQ(CKR_OK, m_p11->C_Logout(user));
        ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(user));
        Trace(m_serial);
    }

    Bytes Encipher(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, const Bytes& plain)
    {
        CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
        Bytes cipher(128);
        CK_ULONG length = cipher.size();
        EXPECT_EQ(CKR_OK, m_p11->C_EncryptInit(session, &rsa, publicKey));
        EXPECT_EQ(CKR_OK, m_p11->C_Encrypt(session, const_cast<CK_BYTE*>(plain.data()), plain.size(), cipher.data(),
                                           &length));
        cipher.resize(length);
        return cipher;
    }

    CK_OBJECT_HANDLE MakeLookalike(CK_SESSION_HANDLE session) { return MakeLookalikeKey(m_p11, session); }

    // What a decryption with the key object gives: the Init's refusal, or the outcome of
    // C_Decrypt with the plaintext in plain.
    CK_RV Decrypt(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Bytes& plain)
    {
        CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
        plain.assign(128, 0);
        CK_RV rv = m_p11->C_DecryptInit(session, &rsa, key);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG length = plain.size();
        rv = m_p11->C_Decrypt(session, m_cipher.data(), m_cipher.size(), plain.data(), &length);
        plain.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    // The private-key commands (00 4A) the key received since the last look.
    std::size_t PrivateKeyCommands()
    {
        std::size_t n = 0;
        for (const std::string& apdu : Trace(m_serial))
            n += apdu.compare(0, 4, "004a") == 0 ? 1 : 0;
        return n;
    }

    // The session's device error as the application reads it; cleared for the next call.
    CK_ULONG TakeDeviceError(CK_SESSION_HANDLE session)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_OK, m_p11->C_GetSessionInfo(session, &info));
        CI_SESSION* record = nullptr;
        if (CI_SearchSessionTable(session, record) == CKR_OK)
            record->deviceError = 0;
        return info.ulDeviceError;
    }

    CK_STATE State(CK_SESSION_HANDLE session)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_OK, m_p11->C_GetSessionInfo(session, &info));
        return info.state;
    }

    // The token key pair's objects of the class.
    CK_OBJECT_HANDLE Listed(CK_SESSION_HANDLE session, const CK_OBJECT_CLASS& objectClass)
    {
        const std::vector<CK_OBJECT_HANDLE> found =
            Find(session, {Attr(CKA_CLASS, objectClass), Attr(CKA_LABEL, kPairLabel), Attr(CKA_TOKEN, kTrue)});
        EXPECT_EQ(1u, found.size());
        return found.empty() ? 0 : found[0];
    }

    std::string m_serial;
    CK_SLOT_ID m_slot = 0;
    const Bytes m_secret = TextBytes("24 bytes of session key.");  // a DES3 key to unwrap
    Bytes m_cipher;
};

// The PIN the key refuses at the check before the private key's use (changed, blocked or
// still the factory's, through another program): decryption and RSA unwrapping answer as
// signing does, CKR_DEVICE_ERROR with the token's status as the session's device error,
// and the slot is logged out so that no later call spends a try with the stale PIN.
TEST_F(PrivateKeyUseTest, APinTheKeyRefusesEndsEveryPrivateKeyCallAlike)
{
    const CK_SESSION_HANDLE session = Open(m_slot);
    ASSERT_EQ(CKR_OK, Login(session));
    CK_OBJECT_HANDLE privateKey = Listed(session, kPrivateClass);  // listed anew at each login
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_ATTRIBUTE unwrapTemplate[] = {Attr(CKA_CLASS, kSecretClass), Attr(CKA_KEY_TYPE, kDes3),
                                     Attr(CKA_TOKEN, kFalse)};
    Bytes data = TextBytes("abc");
    Bytes out(256);
    CK_ULONG outLen = 0;
    const struct {
        const char* name;
        std::function<CK_RV()> start;  // before the call, in an export of its own
        std::function<CK_RV()> call;
    } calls[] = {
        {"C_Sign", [&] { return m_p11->C_SignInit(session, &rsa, privateKey); },
         [&] { return m_p11->C_Sign(session, data.data(), data.size(), out.data(), &(outLen = out.size())); }},
        {"C_Decrypt", [&] { return m_p11->C_DecryptInit(session, &rsa, privateKey); },
         [&] {
             return m_p11->C_Decrypt(session, m_cipher.data(), m_cipher.size(), out.data(), &(outLen = out.size()));
         }},
        {"C_UnwrapKey", [] { return CKR_OK; },
         [&] {
             CK_OBJECT_HANDLE unwrapped = 0;
             return m_p11->C_UnwrapKey(session, &rsa, privateKey, m_cipher.data(), m_cipher.size(), unwrapTemplate,
                                       3, &unwrapped);
         }},
    };
    const struct {
        std::uint16_t statusWord;
        CK_ULONG status;
    } refusals[] = {{0x63C4, 0x8010006B}, {0x6983, 0x8010006C}, {0x69FA, 0x69FA}};
    for (const auto& c : calls) {
        // Where in the call's sequence the key checks the PIN.
        ASSERT_EQ(CKR_OK, c.start());
        Trace(m_serial);
        ASSERT_EQ(CKR_OK, c.call()) << c.name;
        const std::vector<std::string> sent = Trace(m_serial);
        const auto verify = std::find_if(sent.begin(), sent.end(),
                                         [](const std::string& apdu) { return apdu.compare(0, 4, "0020") == 0; });
        ASSERT_NE(sent.end(), verify) << c.name;
        const auto commandNumber = static_cast<std::uint32_t>(verify - sent.begin() + 1);
        for (const auto& r : refusals) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(r.statusWord));
            ASSERT_EQ(CKR_OK, c.start());
            ASSERT_EQ(0u, m_control.Script(m_serial, vkey::protocol::ScriptKind::StatusWord, commandNumber,
                                           r.statusWord));
            EXPECT_EQ(CKR_DEVICE_ERROR, c.call());
            EXPECT_EQ(r.status, TakeDeviceError(session));
            EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(session)) << "the slot is logged out";
            ASSERT_EQ(CKR_OK, Login(session));
            privateKey = Listed(session, kPrivateClass);
        }
    }
}

// Another program holds the device past the device wait: every call of the key pair that
// needs the key answers CKR_DEVICE_ERROR with the busy status as the session's device
// error, whichever way it reaches the key, and leaves no operation behind; C_GetSlotInfo
// answers from what the module knows, without the key; a close that ends the login closes
// and says the key was not reached. Under Wine the wait is a setting of
// the prefix: only the run that ctest keeps apart sets ZEUK_DEVICE_WAIT_CASES.
TEST_F(PrivateKeyUseTest, ABusyDeviceFailsEveryCallThatNeedsTheKey)
{
#ifdef _WIN32
    if (std::getenv("ZEUK_DEVICE_WAIT_CASES") == nullptr)
        GTEST_SKIP() << "run by pkcs11_tests_device_wait";
#endif
    const CK_SESSION_HANDLE session = Open(m_slot);
    ASSERT_EQ(CKR_OK, Login(session));
    const CK_OBJECT_HANDLE privateKey = Listed(session, kPrivateClass);
    const CK_OBJECT_HANDLE publicKey = Listed(session, kPublicClass);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_ATTRIBUTE unwrapTemplate[] = {Attr(CKA_CLASS, kSecretClass), Attr(CKA_KEY_TYPE, kDes3),
                                     Attr(CKA_TOKEN, kFalse)};
    Bytes out(256);
    CK_ULONG outLen = 0;
    const struct {
        const char* name;
        std::function<CK_RV()> start;  // while the device is free
        std::function<CK_RV()> call;   // while another program holds it
    } calls[] = {
        {"C_GenerateRandom", [] { return CKR_OK; },
         [&] { return m_p11->C_GenerateRandom(session, out.data(), 16); }},
        {"C_Decrypt", [&] { return m_p11->C_DecryptInit(session, &rsa, privateKey); },
         [&] {
             return m_p11->C_Decrypt(session, m_cipher.data(), m_cipher.size(), out.data(), &(outLen = out.size()));
         }},
        {"C_DecryptFinal",
         [&] {
             const CK_RV rv = m_p11->C_DecryptInit(session, &rsa, privateKey);
             return rv != CKR_OK ? rv
                                 : m_p11->C_DecryptUpdate(session, m_cipher.data(), m_cipher.size(), out.data(),
                                                          &(outLen = out.size()));
         },
         [&] { return m_p11->C_DecryptFinal(session, out.data(), &(outLen = out.size())); }},
        {"C_UnwrapKey", [] { return CKR_OK; },
         [&] {
             CK_OBJECT_HANDLE unwrapped = 0;
             return m_p11->C_UnwrapKey(session, &rsa, privateKey, m_cipher.data(), m_cipher.size(), unwrapTemplate,
                                       3, &unwrapped);
         }},
        {"C_EncryptInit", [] { return CKR_OK; }, [&] { return m_p11->C_EncryptInit(session, &rsa, publicKey); }},
        {"C_VerifyInit", [] { return CKR_OK; }, [&] { return m_p11->C_VerifyInit(session, &rsa, publicKey); }},
        {"C_VerifyRecoverInit", [] { return CKR_OK; },
         [&] { return m_p11->C_VerifyRecoverInit(session, &rsa, publicKey); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(CKR_OK, c.start());
        TakeDeviceError(session);
        EXPECT_EQ(CKR_DEVICE_ERROR, devicewait::WhileBusy(c.call));
        EXPECT_EQ(0x8010000Au, TakeDeviceError(session));
    }
    // Nothing was left half done: each operation starts afresh and reaches the key.
    EXPECT_EQ(CKR_OK, m_p11->C_EncryptInit(session, &rsa, publicKey));
    EXPECT_EQ(CKR_OK, m_p11->C_VerifyRecoverInit(session, &rsa, publicKey));
    Bytes plain;
    EXPECT_EQ(CKR_OK, Decrypt(session, privateKey, plain));
    EXPECT_EQ(m_secret, plain);

    CModuleLog log;
    Trace(m_serial);
    {
        devicewait::CBusyDevice busy;
        ASSERT_TRUE(busy.Held());
        CK_SLOT_INFO info{};
        EXPECT_EQ(CKR_OK, m_p11->C_GetSlotInfo(m_slot, &info));
        EXPECT_NE(0u, info.flags & CKF_TOKEN_PRESENT);
    }
    EXPECT_EQ(std::string::npos, log.Text().find("device busy")) << "C_GetSlotInfo waited: " << log.Text();
    EXPECT_TRUE(Trace(m_serial).empty()) << "C_GetSlotInfo sent nothing to the key";

    // The slot's last session ends the login: it is closed all the same, and the call says
    // that the key could not be reached.
    EXPECT_EQ(CKR_DEVICE_ERROR, devicewait::WhileBusy([&] { return m_p11->C_CloseSession(session); }));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m_p11->C_GetSessionInfo(session, &info));
}

TEST_F(PrivateKeyUseTest, ALookalikeObjectDecryptsNothingAfterTheLoginEnded)
{
    const CK_SESSION_HANDLE session = Open(m_slot, false);
    const CK_OBJECT_HANDLE lookalike = MakeLookalike(session);
    Bytes plain;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Decrypt(session, lookalike, plain));
    EXPECT_EQ(0u, PrivateKeyCommands());

    // Logged in, the lookalike still stands for nothing on the key; the listed key decrypts.
    ASSERT_EQ(CKR_OK, Login(session));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, Decrypt(session, lookalike, plain));
    EXPECT_EQ(0u, PrivateKeyCommands());
    const std::vector<CK_OBJECT_HANDLE> listed = Find(session, {Attr(CKA_CLASS, kPrivateClass), Attr(CKA_TOKEN, kTrue)});
    ASSERT_EQ(1u, listed.size());
    ASSERT_EQ(CKR_OK, Decrypt(session, listed[0], plain));
    EXPECT_EQ(m_secret, plain);
    EXPECT_EQ(1u, PrivateKeyCommands());

    // An operation started under the login does not outlive it.
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, m_p11->C_DecryptInit(session, &rsa, listed[0]));
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(session));
    plain.assign(128, 0);
    CK_ULONG length = plain.size();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, m_p11->C_Decrypt(session, m_cipher.data(), m_cipher.size(), plain.data(), &length));
    EXPECT_EQ(0u, PrivateKeyCommands());
}

// Every private-key operation, with an object the application made (created, copied, or
// unwrapped as a private key) and the pair's label and ID: refused without login, and
// with it; the listed key works. Nothing reaches the key but the listed key's commands.
TEST_F(PrivateKeyUseTest, EveryPrivateKeyOperationNeedsTheLoginAndAListedKey)
{
    const CK_SESSION_HANDLE session = Open(m_slot);
    const CK_OBJECT_HANDLE created = MakeLookalike(session);
    // A DES3 key of the session and an 8-byte key wrapped under it, to unwrap later.
    const Bytes des3Value(24, 0x3D);
    CK_ATTRIBUTE des3[] = {Attr(CKA_CLASS, kSecretClass), Attr(CKA_KEY_TYPE, kDes3), Attr(CKA_TOKEN, kFalse),
                           Attr(CKA_VALUE, des3Value)};
    CK_OBJECT_HANDLE wrappingKey = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_CreateObject(session, des3, 4, &wrappingKey));
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    Bytes wrapped(8);
    CK_ULONG wrappedLen = wrapped.size();
    Bytes eight(8, 0x11);
    ASSERT_EQ(CKR_OK, m_p11->C_EncryptInit(session, &ecb, wrappingKey));
    ASSERT_EQ(CKR_OK, m_p11->C_Encrypt(session, eight.data(), eight.size(), wrapped.data(), &wrappedLen));

    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    Bytes out(256);
    CK_ULONG outLen = 0;
    Bytes data = TextBytes("abc");
    CK_ATTRIBUTE unwrapTemplate[] = {Attr(CKA_CLASS, kSecretClass), Attr(CKA_KEY_TYPE, kDes3),
                                     Attr(CKA_TOKEN, kFalse)};
    struct Operation {
        const char* name;
        std::function<CK_RV(CK_OBJECT_HANDLE)> run;
    };
    const Operation operations[] = {
        {"C_Sign",
         [&](CK_OBJECT_HANDLE key) {
             CK_RV rv = m_p11->C_SignInit(session, &rsa, key);
             outLen = out.size();
             return rv != CKR_OK ? rv : m_p11->C_Sign(session, data.data(), data.size(), out.data(), &outLen);
         }},
        {"C_SignRecover",
         [&](CK_OBJECT_HANDLE key) {
             CK_RV rv = m_p11->C_SignRecoverInit(session, &rsa, key);
             outLen = out.size();
             return rv != CKR_OK ? rv : m_p11->C_SignRecover(session, data.data(), data.size(), out.data(), &outLen);
         }},
        {"C_Decrypt",
         [&](CK_OBJECT_HANDLE key) {
             CK_RV rv = m_p11->C_DecryptInit(session, &rsa, key);
             outLen = out.size();
             return rv != CKR_OK ? rv : m_p11->C_Decrypt(session, m_cipher.data(), m_cipher.size(), out.data(), &outLen);
         }},
        {"C_UnwrapKey",
         [&](CK_OBJECT_HANDLE key) {
             CK_OBJECT_HANDLE unwrapped = 0;
             return m_p11->C_UnwrapKey(session, &rsa, key, m_cipher.data(), m_cipher.size(), unwrapTemplate, 3,
                                       &unwrapped);
         }},
    };
    for (const Operation& op : operations)
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, op.run(created)) << op.name << " without login";
    EXPECT_EQ(0u, PrivateKeyCommands());

    ASSERT_EQ(CKR_OK, Login(session));
    CK_OBJECT_HANDLE copied = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_CopyObject(session, created, nullptr, 0, &copied));
    const CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_ATTRIBUTE asPrivateKey[] = {Attr(CKA_CLASS, kPrivateClass), Attr(CKA_KEY_TYPE, generic), Attr(CKA_TOKEN, kFalse),
                                   Attr(CKA_LABEL, kPairLabel), Attr(CKA_ID, kPairId)};
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_UnwrapKey(session, &ecb, wrappingKey, wrapped.data(), wrappedLen, asPrivateKey, 5,
                                         &unwrapped));
    for (CK_OBJECT_HANDLE made : {created, copied, unwrapped})
        for (const Operation& op : operations)
            EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, op.run(made)) << op.name << " with object " << made;
    EXPECT_EQ(0u, PrivateKeyCommands());

    const std::vector<CK_OBJECT_HANDLE> listed = Find(session, {Attr(CKA_CLASS, kPrivateClass), Attr(CKA_TOKEN, kTrue)});
    ASSERT_EQ(1u, listed.size());
    for (const Operation& op : operations)
        EXPECT_EQ(CKR_OK, op.run(listed[0])) << op.name << " with the listed key";
    EXPECT_EQ(4u, PrivateKeyCommands());
}

#ifndef _WIN32
// The sequence while another program holds a login on the key, and after that program
// logged out and ended (the maker-family key keeps the PIN verified): in this program, and
// then in a fresh one too.
TEST_F(PrivateKeyUseTest, ALookalikeDecryptsNothingWhileAnotherProgramIsLoggedInNorAfter)
{
    int ready[2] = {-1, -1};
    int go[2] = {-1, -1};
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    const pid_t holder = StartRole("holder", {std::string(kReadyVariable) + "=" + std::to_string(ready[1]),
                                              std::string(kGoVariable) + "=" + std::to_string(go[0])});
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    const bool loggedIn = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    bool verified = false;
    for (const std::string& apdu : Trace(m_serial))
        verified = verified || apdu.compare(0, 8, "00200001") == 0;
    EXPECT_TRUE(loggedIn && verified) << "the other program logged in";

    const CK_SESSION_HANDLE session = Open(m_slot, false);
    const CK_OBJECT_HANDLE lookalike = MakeLookalike(session);
    Bytes plain;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Decrypt(session, lookalike, plain));

    EXPECT_EQ(1, write(go[1], &byte, 1));
    close(go[1]);
    EXPECT_EQ(0, ExitCode(holder)) << "the other program logged in and out";
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Decrypt(session, lookalike, plain));
    EXPECT_EQ(0, ExitCode(StartRole("intruder"))) << "a fresh program, after the other logged out";
    EXPECT_EQ(0u, PrivateKeyCommands());
}
#endif

}  // namespace

#ifndef _WIN32
void RunIntruderRole(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot)
{
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(session, &info));
    ASSERT_EQ(CKS_RO_PUBLIC_SESSION, info.state);
    const CK_OBJECT_HANDLE lookalike = MakeLookalikeKey(p11, session);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_DecryptInit(session, &rsa, lookalike));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_SignInit(session, &rsa, lookalike));
}
#endif

}  // namespace p11test
