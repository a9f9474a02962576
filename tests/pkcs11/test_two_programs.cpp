// Two applications of the module on one key at once, each in its own process: one logs
// in and out with the correct PIN, the other lists the slots, reads the token, searches
// objects and draws random bytes. Neither may ever see the other's commands land inside
// its own sequence: a VERIFY answered in the wrong directory would report a correct PIN
// as wrong and spend its tries, and interleaved reports would garble both commands.
//
// The tests start this program again, each time running only the disabled role test
// below with the role in the environment.
#include "signing_fixture.h"
#include "token_cipher_rounds.h"

#include "CI_device_lock.h"
#include "common/interleaving_trace.h"

#ifndef _WIN32

#include "role_process.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace p11test {
namespace {

constexpr auto kRunTime = std::chrono::seconds(4);
// The roles that share one key's secret keys and key pair with the test run this long, at
// least one round: long enough to meet the test's calls, short for CI.
constexpr auto kSharedRunTime = std::chrono::seconds(1);
const std::string kSharedPair = "shared-pair";

std::string Fault(const std::string& what, CK_RV rv)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return what + " answered " + text;
}

CK_OBJECT_HANDLE FindKey(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, const std::string& label)
{
    CK_ATTRIBUTE search[] = {Attr(CKA_CLASS, cls), Attr(CKA_LABEL, label)};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    if (p11->C_FindObjectsInit(session, search, 2) == CKR_OK) {
        p11->C_FindObjects(session, &found, 1, &count);
        p11->C_FindObjectsFinal(session);
    }
    return count == 1 ? found : 0;
}

// One use of the shared key pair: a signature that verifies, and a message enciphered with
// the public key that the key deciphers. The faults, none when every answer is right.
std::vector<std::string> UsePair(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session)
{
    const CK_OBJECT_HANDLE privateKey = FindKey(p11, session, CKO_PRIVATE_KEY, kSharedPair);
    const CK_OBJECT_HANDLE publicKey = FindKey(p11, session, CKO_PUBLIC_KEY, kSharedPair);
    if (privateKey == 0 || publicKey == 0)
        return {"the shared pair is not found"};
    std::vector<std::string> faults;
    CK_BYTE message[] = "the same message";
    CK_BYTE out[128];
    CK_ULONG outLen = sizeof out;
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_RV rv = p11->C_SignInit(session, &sha1, privateKey);
    if (rv == CKR_OK)
        rv = p11->C_Sign(session, message, sizeof message, out, &outLen);
    if (rv != CKR_OK)
        faults.push_back(Fault("C_Sign", rv));
    else if ((rv = p11->C_VerifyInit(session, &sha1, publicKey)) != CKR_OK ||
             (rv = p11->C_Verify(session, message, sizeof message, out, outLen)) != CKR_OK)
        faults.push_back(Fault("C_Verify of the signature", rv));
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE cipher[128], plain[128];
    CK_ULONG cipherLen = sizeof cipher, plainLen = sizeof plain;
    if ((rv = p11->C_EncryptInit(session, &rsa, publicKey)) != CKR_OK ||
        (rv = p11->C_Encrypt(session, message, sizeof message, cipher, &cipherLen)) != CKR_OK) {
        faults.push_back(Fault("C_Encrypt", rv));
        return faults;
    }
    rv = p11->C_DecryptInit(session, &rsa, privateKey);
    if (rv == CKR_OK)
        rv = p11->C_Decrypt(session, cipher, cipherLen, plain, &plainLen);
    if (rv != CKR_OK)
        faults.push_back(Fault("C_Decrypt", rv));
    else if (Bytes(plain, plain + plainLen) != Bytes(message, message + sizeof message))
        faults.push_back("C_Decrypt gave another message");
    return faults;
}

// A 1024-bit key pair generated on the key in a container named label (its ID too).
CK_RV GeneratePair(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const std::string& label,
                   CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey)
{
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    const CK_ULONG bits = 1024;
    const CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {Attr(CKA_MODULUS_BITS, bits), Attr(CKA_TOKEN, yes)};
    CK_ATTRIBUTE privateTemplate[] = {Attr(CKA_LABEL, label), Attr(CKA_ID, label), Attr(CKA_TOKEN, yes)};
    return p11->C_GenerateKeyPair(session, &generate, publicTemplate, 2, privateTemplate, 3, &publicKey, &privateKey);
}

// A secret key and a key pair of its own made on the key and destroyed again.
std::vector<std::string> MakeAndDestroy(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session)
{
    std::vector<std::string> faults;
    CTokenKey made;
    CK_RV rv = MakeTokenKey(p11, session, CKK_DES3, "passing", made);
    if (rv != CKR_OK)
        faults.push_back(Fault("C_GenerateKey", rv));
    else if ((rv = p11->C_DestroyObject(session, made.handle)) != CKR_OK)
        faults.push_back(Fault("C_DestroyObject of a secret key", rv));
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    rv = GeneratePair(p11, session, "passing-pair", publicKey, privateKey);
    if (rv != CKR_OK)
        faults.push_back(Fault("C_GenerateKeyPair", rv));
    else if ((rv = p11->C_DestroyObject(session, privateKey)) != CKR_OK ||
             (rv = p11->C_DestroyObject(session, publicKey)) != CKR_OK)
        faults.push_back(Fault("C_DestroyObject of a key pair", rv));
    return faults;
}

// The shared key pair: 1024 bits in the container "shared-pair", the label its ID too.
CK_RV GenerateSharedPair(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session)
{
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    return GeneratePair(p11, session, kSharedPair, publicKey, privateKey);
}

// The values of the rounds' two keys, passed to the roles: the triple-DES key's, then the
// AES key's, in hex.
constexpr const char* kKeysVariable = "ZEUK_P11_ROUND_KEYS";

// Two sessions of the slot, logged in, and the handles of the two token keys of the cipher
// rounds, whose values the caller knows.
bool OpenForRounds(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, CK_SESSION_HANDLE (&sessions)[2], CTokenKey& des3,
                   CTokenKey& aes)
{
    for (CK_SESSION_HANDLE& session : sessions)
        if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return false;
    CK_UTF8CHAR pin[8];
    std::memcpy(pin, kUserPin.data(), sizeof pin);
    const CK_RV rv = p11->C_Login(sessions[0], CKU_USER, pin, sizeof pin);
    return (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) && FindTokenKey(p11, sessions[0], kDes3KeyLabel, des3) &&
           FindTokenKey(p11, sessions[0], kAesKeyLabel, aes);
}

// The PINs of the PIN-change roles, "first:second": the signer logs in with the first and,
// when told, with the second; the changer changes the first into the second.
constexpr const char* kPinsVariable = "ZEUK_P11_PINS";
const std::string kNoticePair = "notice-pair";

CK_RV Login(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const std::string& pin)
{
    return p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                        pin.size());
}

CK_RV SignWith(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey)
{
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_BYTE message[] = "a signature after the PIN changed";
    CK_BYTE out[128];
    CK_ULONG outLen = sizeof out;
    const CK_RV rv = p11->C_SignInit(session, &sha1, privateKey);
    return rv != CKR_OK ? rv : p11->C_Sign(session, message, sizeof message, out, &outLen);
}

// The two PINs of kPinsVariable.
void PinsOfRole(std::string& first, std::string& second)
{
    const char* pins = std::getenv(kPinsVariable);
    const std::string both = pins != nullptr ? pins : ":";
    first = both.substr(0, both.find(':'));
    second = both.substr(both.find(':') + 1);
}

class TwoPrograms : public CModuleTest {
protected:
    // A maker-family key with the two token keys of the cipher rounds (m_des3, m_aes) and,
    // when asked, the shared key pair; the module initialised with the locking of the
    // system.
    CK_SLOT_ID KeyWithSharedKeys(bool pair)
    {
        const std::string serial = Insert(20);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        EXPECT_EQ(CKR_OK, m_p11->C_Initialize(&args));
        const CK_SLOT_ID slot = SlotOf(serial);
        const CK_SESSION_HANDLE session = Open(slot);
        EXPECT_EQ(CKR_OK, Login(session));
        EXPECT_EQ(CKR_OK, MakeTokenKey(m_p11, session, CKK_DES3, kDes3KeyLabel, m_des3));
        EXPECT_EQ(CKR_OK, MakeTokenKey(m_p11, session, CKK_AES, kAesKeyLabel, m_aes));
        if (pair) {
            EXPECT_EQ(CKR_OK, GenerateSharedPair(m_p11, session));
        }
        return slot;
    }

    pid_t StartWithKeys(const std::string& role)
    {
        return StartRole(role, {std::string(kKeysVariable) + "=" + testdata::ToHex(m_des3.value) + ":" +
                                testdata::ToHex(m_aes.value)});
    }

    CTokenKey m_des3, m_aes;
};

// Another program's operations on the same two keys run between this program's calls:
// every operation of either still gets its own key's bytes.
TEST_F(TwoPrograms, TokenKeysGiveTheirOwnBytesWhateverAnotherProgramRunsBetweenCalls)
{
    const CK_SLOT_ID slot = KeyWithSharedKeys(false);
    CK_SESSION_HANDLE sessions[2];
    CTokenKey des3 = m_des3, aes = m_aes;
    ASSERT_TRUE(OpenForRounds(m_p11, slot, sessions, des3, aes));
    const pid_t other = StartWithKeys("rounds");
    int exitCode = -1;
    std::uint8_t seed = 0;
    do {
        for (const std::string& fault : RunCipherRounds(m_p11, sessions, des3, aes, seed += 16))
            ADD_FAILURE() << fault;
    } while (StillRunning(other, exitCode) && !HasFailure());
    if (HasFailure())
        ExitCode(other);
    EXPECT_EQ(0, exitCode) << "the other program's rounds failed";
}

// Another program destroys the key pair this one signs and deciphers with, between the
// operations' Init and their call: the calls answer that the key is gone.
TEST_F(TwoPrograms, APairAnotherProgramDestroyedAnswersThatTheKeyIsGone)
{
    const CK_SLOT_ID slot = KeyWithSharedKeys(true);
    const CK_SESSION_HANDLE signing = Open(slot), deciphering = Open(slot);
    const CK_OBJECT_HANDLE privateKey = FindKey(m_p11, signing, CKO_PRIVATE_KEY, kSharedPair);
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0}, rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, m_p11->C_SignInit(signing, &sha1, privateKey));
    ASSERT_EQ(CKR_OK, m_p11->C_DecryptInit(deciphering, &rsa, privateKey));
    ASSERT_EQ(0, ExitCode(StartRole("destroy-pair"))) << "the other program destroyed the pair";

    CK_BYTE data[128] = {1}, out[128];
    CK_ULONG outLen = sizeof out;
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_Sign(signing, data, 20, out, &outLen));
    outLen = sizeof out;
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_Decrypt(deciphering, data, sizeof data, out, &outLen));
}

// Another program destroys the key pair this one keeps handles of and makes a new one of
// the same size with the same label and ID: every use through the kept handles answers
// that their key is gone, none signs, deciphers or enciphers with the new pair, and none
// destroys it. A program that looks the pair up again uses the new one.
TEST_F(TwoPrograms, APairAnotherProgramMadeAgainIsNoLongerOurs)
{
    const CK_SLOT_ID slot = KeyWithSharedKeys(true);
    const CK_SESSION_HANDLE session = Open(slot);
    const CK_OBJECT_HANDLE privateKey = FindKey(m_p11, session, CKO_PRIVATE_KEY, kSharedPair);
    const CK_OBJECT_HANDLE publicKey = FindKey(m_p11, session, CKO_PUBLIC_KEY, kSharedPair);
    const Bytes oldModulus = Value(session, publicKey, CKA_MODULUS);
    ASSERT_EQ(0, ExitCode(StartRole("remake-pair"))) << "the other program made the pair again";

    // A message for the new pair, enciphered through an object of this program's own that
    // names the pair by its label and ID alone (it takes the key the token holds).
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE rsa = CKK_RSA;
    std::vector<CK_ATTRIBUTE> named = {Attr(CKA_CLASS, publicClass), Attr(CKA_KEY_TYPE, rsa),
                                       Attr(CKA_LABEL, kSharedPair), Attr(CKA_ID, kSharedPair)};
    CK_OBJECT_HANDLE byName = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_CreateObject(session, named.data(), named.size(), &byName));
    CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0}, sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_BYTE message[] = "for the new pair";
    Bytes cipher(128);
    CK_ULONG length = cipher.size();
    ASSERT_EQ(CKR_OK, m_p11->C_EncryptInit(session, &rsaPkcs, byName));
    ASSERT_EQ(CKR_OK, m_p11->C_Encrypt(session, message, sizeof message, cipher.data(), &length));

    Bytes out(128, 0xEE);
    length = out.size();
    ASSERT_EQ(CKR_OK, m_p11->C_SignInit(session, &sha1, privateKey));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_Sign(session, message, sizeof message, out.data(), &length));
    EXPECT_EQ(Bytes(128, 0), out) << "no signature of the new pair is left in the buffer";
    out.assign(128, 0xEE);
    length = out.size();
    ASSERT_EQ(CKR_OK, m_p11->C_DecryptInit(session, &rsaPkcs, privateKey));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_Decrypt(session, cipher.data(), cipher.size(), out.data(), &length));
    EXPECT_EQ(Bytes(128, 0xEE), out) << "no plaintext of the new pair";
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_VerifyInit(session, &sha1, publicKey));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_EncryptInit(session, &rsaPkcs, publicKey));
    EXPECT_EQ(oldModulus, Value(session, publicKey, CKA_MODULUS)) << "the kept object still shows its own key";
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_DestroyObject(session, privateKey)) << "the new pair is not ours to destroy";

    // Looked up afresh, the pair is the new one, whole.
    m_p11->C_Finalize(nullptr);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SESSION_HANDLE fresh = Open(Slots().at(0));
    ASSERT_EQ(CKR_OK, Login(fresh));
    EXPECT_NE(oldModulus, Value(fresh, FindKey(m_p11, fresh, CKO_PUBLIC_KEY, kSharedPair), CKA_MODULUS));
    EXPECT_EQ(std::vector<std::string>{}, UsePair(m_p11, fresh));
}

// Another program logs in and out and tries a wrong PIN between this program's login and
// its calls: the key forgets the PIN's verification, and each call that needs it has it
// verified again in its own sequence, with the PIN of this program's login.
TEST_F(TwoPrograms, AnotherProgramsLoginsFailNoCallOfOurs)
{
    const CK_SLOT_ID slot = KeyWithSharedKeys(false);
    const CK_SESSION_HANDLE session = Open(slot);
    const CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE wrapping[] = {Attr(CKA_TOKEN, yes), Attr(CKA_WRAP, yes)};
    CK_MECHANISM des3Gen{CKM_DES3_KEY_GEN, nullptr, 0}, ecb{CKM_DES3_ECB, nullptr, 0};
    const std::vector<std::pair<std::string, std::function<CK_RV()>>> calls = {
        {"C_GenerateKey", [&] {
             CK_OBJECT_HANDLE key = 0;
             return m_p11->C_GenerateKey(session, &des3Gen, wrapping, 2, &key);
         }},
        {"C_WrapKey", [&] {
             CK_BYTE wrapped[64];
             CK_ULONG length = sizeof wrapped;
             return m_p11->C_WrapKey(session, &ecb, m_des3.handle, m_aes.handle, wrapped, &length);
         }},
        {"C_EncryptInit", [&] { return m_p11->C_EncryptInit(session, &ecb, m_des3.handle); }},
        {"C_Encrypt", [&] {
             CK_BYTE data[8] = {}, out[8];
             CK_ULONG length = sizeof out;
             return m_p11->C_Encrypt(session, data, sizeof data, out, &length);
         }},
    };
    for (const auto& call : calls) {
        ASSERT_EQ(0, ExitCode(StartRole("wrong-pin"))) << "the other program logged in and out";
        EXPECT_EQ(CKR_OK, call.second()) << call.first;
    }
}

// A display key keeps one session key for its enciphered commands, which every program
// agrees with it anew when it first reaches the key: another program's session between
// this program's calls must not fail them.
TEST_F(TwoPrograms, AnotherProgramsSessionWithADisplayKeyFailsNoCallOfOurs)
{
    const std::string serial = Insert(34);
    const std::string pin = "24681357";
    ReplaceFactoryPin(serial, pin);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SESSION_HANDLE session = Open(SlotOf(serial));
    ASSERT_EQ(CKR_OK, Login(session, pin));
    ASSERT_EQ(0, ExitCode(StartRole("display-login:" + pin))) << "the other program logged in";
    EXPECT_EQ(CKR_OK, m_p11->C_Logout(session));
    EXPECT_EQ(CKR_OK, Login(session, pin));
}

// Threads of this program use the key's secret keys and key pair while another program
// signs and deciphers with the pair, makes and destroys keys of its own, and logs in and
// out: no call of either fails and no answer is wrong.
TEST_F(TwoPrograms, OneKeySharedByThreadsAndAnotherProgramFailsNoCall)
{
    const CK_SLOT_ID slot = KeyWithSharedKeys(true);
    const pid_t other = StartWithKeys("churn");
    std::mutex guard;
    std::vector<std::string> faults;
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE sessions[2];
            CTokenKey des3 = m_des3, aes = m_aes;
            std::vector<std::string> found;
            if (!OpenForRounds(m_p11, slot, sessions, des3, aes))
                found.push_back("no sessions with the keys");
            for (std::uint8_t seed = static_cast<std::uint8_t>(t * 64); found.empty() && running; seed += 16) {
                found = RunCipherRounds(m_p11, sessions, des3, aes, seed);
                for (const std::string& fault : UsePair(m_p11, sessions[t % 2]))
                    found.push_back(fault);
            }
            std::lock_guard<std::mutex> lock(guard);
            faults.insert(faults.end(), found.begin(), found.end());
        });
    int exitCode = -1;
    while (StillRunning(other, exitCode))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<std::string>{}, faults);
    EXPECT_EQ(0, exitCode) << "the other program failed a call";
}

TEST_F(TwoPrograms, NeverMakeACorrectPinLookWrongOrGarbleACommand)
{
    const std::string serial = Insert(20);
    std::vector<vkey::protocol::TraceRecord> records;
    ASSERT_EQ(0u, m_control.Trace(serial, true, records));

    const pid_t login = StartRole("login");
    const pid_t listing = StartRole("listing");
    EXPECT_EQ(0, ExitCode(login)) << "the login loop failed";
    EXPECT_EQ(0, ExitCode(listing)) << "the listing loop failed";

    ASSERT_EQ(0u, m_control.Trace(serial, true, records));
    const testtrace::Interleaving seen = testtrace::ReadInterleaving(records);
    EXPECT_TRUE(seen.faults.empty()) << ::testing::PrintToString(seen.faults);
    EXPECT_GT(seen.verifies, 0u) << "the login loop reached the key";

    // The key's tries are whole: the token shows no low count, and the PIN still opens it.
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SLOT_ID slot = SlotOf(serial);
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, m_p11->C_GetTokenInfo(slot, &info));
    EXPECT_EQ(0u, info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
    const CK_SESSION_HANDLE session = Open(slot, false);
    EXPECT_EQ(CKR_OK, Login(session));
}

// Another program destroys a key this one uses and generates its own, unextractable, in
// the freed slot: under the same name the key's record keeps the new key inside; under
// another name this program's objects no longer reach the slot at all.
TEST_F(TwoPrograms, AKeyAnotherProgramPutsInTheSlotOfOursNeverLeavesThroughOurObjects)
{
    const std::string serial = Insert(20);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SESSION_HANDLE session = Open(SlotOf(serial));
    ASSERT_EQ(CKR_OK, Login(session));
    const CK_OBJECT_HANDLE wrapping = WrappingKey(session);
    const CK_OBJECT_HANDLE ours = GenerateOnKey(session, "shared", true, false);
    const Bytes place = Value(session, ours, CKA_SEC_KEY_INDEX);
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_CopyObject(session, ours, nullptr, 0, &copy));
    Bytes wrapped;
    ASSERT_EQ(CKR_OK, Wrap(session, wrapping, copy, wrapped));

    ASSERT_EQ(0, ExitCode(StartRole("replace:shared"))) << "the other program made its key";
    for (const CK_OBJECT_HANDLE key : {ours, copy}) {
        EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, Wrap(session, wrapping, key, wrapped));
        EXPECT_EQ(Bytes{CK_FALSE}, Value(session, key, CKA_EXTRACTABLE));
        EXPECT_TRUE(Value(session, key, CKA_VALUE).empty());
    }
    ASSERT_EQ(0, ExitCode(StartRole("replace:theirs"))) << "the other program made its key";
    for (const CK_OBJECT_HANDLE key : {ours, copy})
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, Wrap(session, wrapping, key, wrapped));
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_DestroyObject(session, ours)) << "their key is not ours to destroy";

    // A fresh process sees the key the other program made, as it is: kept inside.
    m_p11->C_Finalize(nullptr);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SESSION_HANDLE fresh = Open(SlotOf(serial));
    ASSERT_EQ(CKR_OK, Login(fresh));
    const std::vector<CK_OBJECT_HANDLE> theirs = Find(fresh, {Attr(CKA_LABEL, std::string("theirs"))});
    ASSERT_EQ(1u, theirs.size());
    EXPECT_EQ(place, Value(fresh, theirs[0], CKA_SEC_KEY_INDEX));
    EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, Wrap(fresh, WrappingKey(fresh), theirs[0], wrapped));
}

// A signature that waits for the key's button holds the key for the whole wait: another
// program waits, sending nothing, and proceeds once the button was pressed.
class ButtonWait : public SigningTest {};

TEST_F(ButtonWait, AnotherProgramWaitsForThePressThenProceeds)
{
    Open(21);
    CKey key = Key(CKO_PRIVATE_KEY);
    Bytes signature;
    pid_t other = -1;
    bool waited = false;
    std::vector<std::string> duringTheWait;
    std::thread person = WhenPending([&] {
        Trace(m_serial);
        other = StartRole("token");
        // The signature's own polls go on meanwhile; ten of them are a second.
        while (duringTheWait.size() < 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (const std::string& apdu : Trace(m_serial))
                duringTheWait.push_back(apdu);
        }
        int status = 0;
        waited = waitpid(other, &status, WNOHANG) == 0;
        EXPECT_EQ(0u, m_control.Person(proto::Op::Press, m_serial));
    });
    {
        CI_DeviceSequence sequence;  // as the export that signs holds it
        EXPECT_EQ(CKR_OK, Sign(CKM_SHA1_RSA_PKCS, key, TextBytes("abc"), signature));
    }
    person.join();
    EXPECT_TRUE(waited) << "the other program ended while the key waited for its button";
    for (const std::string& apdu : duringTheWait)
        EXPECT_EQ(duringTheWait.front(), apdu) << "only the signature's polls reach the key while it waits";
    EXPECT_EQ(0, ExitCode(other)) << "the other program proceeds after the press";
}

// A program of the "signer" role, logged in with a cached PIN, that does what the test
// tells it and answers the call's code with its session's state after it.
class CSignerRole {
public:
    explicit CSignerRole(const std::string& pins)
    {
        // A role that ended early must fail the test, not end it at the next command.
        signal(SIGPIPE, SIG_IGN);
        // Only the role's own ends reach it: a role that inherited another's command pipe
        // would keep that one from seeing the end of its commands.
        int replies[2] = {-1, -1}, commands[2] = {-1, -1};
        if (pipe2(replies, O_CLOEXEC) != 0 || pipe2(commands, O_CLOEXEC) != 0 || fcntl(replies[1], F_SETFD, 0) != 0 ||
            fcntl(commands[0], F_SETFD, 0) != 0)
            return;
        m_pid = StartRole("signer", {std::string(kReadyVariable) + "=" + std::to_string(replies[1]),
                                     std::string(kGoVariable) + "=" + std::to_string(commands[0]),
                                     std::string(kPinsVariable) + "=" + pins});
        close(replies[1]);
        close(commands[0]);
        m_replies = replies[0];
        m_commands = commands[1];
    }
    ~CSignerRole()
    {
        End();
        close(m_replies);
    }
    CSignerRole(const CSignerRole&) = delete;
    CSignerRole& operator=(const CSignerRole&) = delete;

    struct Reply {
        std::uint32_t rv = 0xFFFFFFFF;  // none: the role ended
        std::uint32_t state = 0xFFFFFFFF;
    };
    // The answer to the first login, once the role has it.
    Reply LoggedIn() { return Read(); }
    // 'S' signs, 'N' logs in with the second PIN.
    Reply Ask(char command)
    {
        if (m_commands < 0 || write(m_commands, &command, 1) != 1)
            return Reply{};
        return Read();
    }
    // Ends the role (the end of its commands) and waits for it: its exit code.
    int End()
    {
        if (m_commands >= 0)
            close(m_commands);
        m_commands = -1;
        const int code = ExitCode(m_pid);
        m_pid = -1;
        return code;
    }

private:
    Reply Read()
    {
        Reply reply;
        std::uint32_t words[2];
        if (m_replies >= 0 && read(m_replies, words, sizeof words) == sizeof words) {
            reply.rv = words[0];
            reply.state = words[1];
        }
        return reply;
    }

    pid_t m_pid = -1;
    int m_replies = -1;
    int m_commands = -1;
};

// Three programs are logged in on one key when a fourth changes the user PIN with C_SetPIN
// and ends: none of the three sends its cached PIN again, each answers that it is no longer
// logged in, with its slot logged out, and the key's tries are whole; the new PIN logs in
// and signs. Then the PIN is changed outside the system's programs, where no notice is
// left: the first of the three to sign spends one try and tells the others, who send
// nothing.
class PinChangeNotice : public CModuleTest, public ::testing::WithParamInterface<std::uint8_t> {
protected:
    // What the key received since the last look: its PIN checks and its answers of a wrong
    // or blocked PIN. (A display key also answers 6700 to each program's first command
    // after another program's, which it cannot decipher: the program then agrees a new
    // session key with it.)
    struct PinChecks {
        std::size_t verifies = 0;
        std::vector<std::string> refusals;
    };
    PinChecks Checks()
    {
        std::vector<vkey::protocol::TraceRecord> records;
        EXPECT_EQ(0u, m_control.Trace(m_serial, true, records));
        const testtrace::Interleaving seen = testtrace::ReadInterleaving(records);
        PinChecks checks;
        checks.verifies = seen.verifies;
        for (const std::string& answer : seen.faults)
            if (answer.compare(0, 3, "63C") == 0 || answer == "6983")
                checks.refusals.push_back(answer);
        return checks;
    }

    // A call of the token library on the slot's key, in a held device sequence of this
    // program, as the module makes its own.
    template <typename Call>
    std::uint32_t OnKey(CK_SLOT_ID slot, Call&& call)
    {
        CI_SLOT* record = nullptr;
        if (CI_GetSlotData(slot, record) != CKR_OK)
            return WNR_SCARD_E_UNKNOWN_READER;
        CI_DeviceSequence sequence;
        if (const std::uint32_t entered = CI_EnterDevice(record->device))
            return entered;
        return call(record->device);
    }

    static const std::uint8_t* Pin(const std::string& pin) { return reinterpret_cast<const std::uint8_t*>(pin.data()); }

    std::string m_serial;
};

TEST_P(PinChangeNotice, NoProgramSpendsATryOnAChangedPin)
{
    const std::uint8_t type = GetParam();
    const std::uint8_t tries = type == 34 ? 3 : 10;
    const std::string first = type == 34 ? "24681357" : kUserPin, second = "13572468", outside = "11223344";
    m_serial = Insert(type);
    if (type == 34)
        ReplaceFactoryPin(m_serial, first);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SLOT_ID slot = SlotOf(m_serial);
    {
        const CK_SESSION_HANDLE session = Open(slot);
        ASSERT_EQ(CKR_OK, Login(session, first));
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        ASSERT_EQ(CKR_OK, GeneratePair(m_p11, session, kNoticePair, publicKey, privateKey));
        ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(session));
    }
    CSignerRole signers[] = {CSignerRole(first + ":" + second), CSignerRole(first + ":" + second),
                             CSignerRole(first + ":" + second)};
    for (CSignerRole& signer : signers)
        ASSERT_EQ(CKR_OK, signer.LoggedIn().rv) << "a signer logged in";
    ASSERT_EQ(0, ExitCode(StartRole("changer", {std::string(kPinsVariable) + "=" + first + ":" + second})))
        << "the fourth program changed the PIN, and signed with the new one";

    Checks();
    for (CSignerRole& signer : signers) {
        const CSignerRole::Reply reply = signer.Ask('S');
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, reply.rv);
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, reply.state) << "the slot is logged out";
    }
    PinChecks seen = Checks();
    EXPECT_EQ(0u, seen.verifies) << "no stale PIN reached the key";
    EXPECT_TRUE(seen.refusals.empty()) << ::testing::PrintToString(seen.refusals);
    // Every try is left: one wrong PIN now leaves all but one.
    std::uint8_t left = 0;
    EXPECT_EQ(WNR_SCARD_W_WRONG_CHV,
              OnKey(slot, [&](WNR_DEVICE_INFO* key) { return wnrTokenVerifyUserPin(key, Pin(outside), 8, &left); }));
    EXPECT_EQ(tries - 1, left);

    EXPECT_EQ(CKR_OK, signers[0].Ask('N').rv) << "the new PIN logs in";
    EXPECT_EQ(CKR_OK, signers[0].Ask('S').rv) << "and signs";

    // A change outside the system's programs: the key's own PIN command, no notice.
    for (CSignerRole* signer : {&signers[1], &signers[2]})
        ASSERT_EQ(CKR_OK, signer->Ask('N').rv);
    ASSERT_EQ(0u, OnKey(slot, [&](WNR_DEVICE_INFO* key) {
        return wnrTokenModifyUserPin(key, Pin(second), 8, Pin(outside), 8, &left);
    }));
    Checks();
    const CSignerRole::Reply refused = signers[1].Ask('S');
    EXPECT_EQ(CKR_DEVICE_ERROR, refused.rv) << "the first cached PIN sent meets the change";
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, refused.state);
    for (CSignerRole* signer : {&signers[0], &signers[2]}) {
        const CSignerRole::Reply reply = signer->Ask('S');
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, reply.rv);
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, reply.state);
    }
    seen = Checks();
    EXPECT_EQ(1u, seen.verifies);
    EXPECT_EQ(1u, seen.refusals.size()) << "one wrong-PIN answer in all: " << ::testing::PrintToString(seen.refusals);
    for (CSignerRole& signer : signers)
        EXPECT_EQ(0, signer.End()) << "a signer failed a call";
}

INSTANTIATE_TEST_SUITE_P(Types, PinChangeNotice, ::testing::Values(std::uint8_t{20}, std::uint8_t{34}),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                             return "Type" + std::to_string(info.param);
                         });

// One role, run by the tests above in a process of its own: a loop of logins and logouts,
// or of listings, token reads, searches and random draws; one token read; a secret key
// replaced; or the shared key pair destroyed, or made again.
TEST(TwoProgramsRole, DISABLED_Run)
{
    const char* role = std::getenv(kRoleVariable);
    ASSERT_NE(nullptr, role);
    CK_FUNCTION_LIST* p11 = nullptr;
    ASSERT_EQ(CKR_OK, C_GetFunctionList(&p11));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, &slot, &count));
    ASSERT_EQ(1u, count);
    const std::string name = role;
    if (name == "rounds" || name == "churn") {
        // For a while: the cipher rounds on the test's two secret keys; or logins, uses of
        // the test's key pair, keys made and destroyed, and logouts.
        const char* keys = std::getenv(kKeysVariable);
        ASSERT_NE(nullptr, keys);
        const std::string values = keys;
        CTokenKey des3, aes;
        des3.type = CKK_DES3;
        des3.value = testdata::FromHex(values.substr(0, values.find(':')));
        aes.type = CKK_AES;
        aes.value = testdata::FromHex(values.substr(values.find(':') + 1));
        CK_SESSION_HANDLE sessions[2];
        ASSERT_TRUE(OpenForRounds(p11, slot, sessions, des3, aes));
        CK_UTF8CHAR pin[8];
        std::memcpy(pin, kUserPin.data(), sizeof pin);
        const auto end = std::chrono::steady_clock::now() + kSharedRunTime;
        std::uint8_t seed = 128;
        for (int rounds = 0; (rounds < 1 || std::chrono::steady_clock::now() < end) && !::testing::Test::HasFailure();
             ++rounds) {
            std::vector<std::string> faults;
            if (name == "rounds") {
                faults = RunCipherRounds(p11, sessions, des3, aes, seed += 16);
            } else {
                faults = UsePair(p11, sessions[0]);
                for (const std::string& fault : MakeAndDestroy(p11, sessions[1]))
                    faults.push_back(fault);
                EXPECT_EQ(CKR_OK, p11->C_Logout(sessions[0])) << "round " << rounds;
                EXPECT_EQ(CKR_OK, p11->C_Login(sessions[0], CKU_USER, pin, sizeof pin)) << "round " << rounds;
            }
            for (const std::string& fault : faults)
                ADD_FAILURE() << "round " << rounds << ": " << fault;
        }
        p11->C_Finalize(nullptr);
        return;
    }
    if (name == "signer" || name == "changer") {
        std::string first, second;
        PinsOfRole(first, second);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
        CK_OBJECT_HANDLE privateKey = 0;
        // The pair's private key is listed anew at each login.
        auto login = [&](const std::string& pin) {
            const CK_RV rv = Login(p11, session, pin);
            if (rv == CKR_OK)
                privateKey = FindKey(p11, session, CKO_PRIVATE_KEY, kNoticePair);
            return rv;
        };
        if (name == "changer") {
            // Logged in, changes the PIN, and signs with the new one, which its login keeps.
            ASSERT_EQ(CKR_OK, login(first));
            ASSERT_EQ(CKR_OK, p11->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&first[0]), first.size(),
                                            reinterpret_cast<CK_UTF8CHAR_PTR>(&second[0]), second.size()));
            EXPECT_EQ(CKR_OK, SignWith(p11, session, privateKey));
            p11->C_Finalize(nullptr);
            return;
        }
        // Logged in with the first PIN; then, at each command the test writes: 'S' signs,
        // 'N' logs in with the second PIN. Each answers its code and the session's state
        // after it. The end of the commands ends the role.
        const char* replies = std::getenv(kReadyVariable);
        const char* commands = std::getenv(kGoVariable);
        ASSERT_TRUE(replies != nullptr && commands != nullptr);
        auto answer = [&](CK_RV rv) {
            CK_SESSION_INFO info{};
            p11->C_GetSessionInfo(session, &info);
            const std::uint32_t words[2] = {static_cast<std::uint32_t>(rv), static_cast<std::uint32_t>(info.state)};
            return write(std::atoi(replies), words, sizeof words) == sizeof words;
        };
        bool going = answer(login(first));
        for (char command = 0; going && read(std::atoi(commands), &command, 1) == 1;)
            going = answer(command == 'S' ? SignWith(p11, session, privateKey) : login(second));
        p11->C_Finalize(nullptr);
        return;
    }
    if (name.rfind("replace:", 0) == 0) {
        // Destroys the one secret key on the key and generates an unextractable one in its
        // place, named as the role says.
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
        CK_UTF8CHAR pin[8];
        std::memcpy(pin, kUserPin.data(), sizeof pin);
        ASSERT_EQ(CKR_OK, p11->C_Login(session, CKU_USER, pin, sizeof pin));
        const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_ATTRIBUTE search = {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&secret), sizeof secret};
        ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(session, &search, 1));
        CK_OBJECT_HANDLE found[2];
        CK_ULONG count = 0;
        ASSERT_EQ(CKR_OK, p11->C_FindObjects(session, found, 2, &count));
        ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
        ASSERT_EQ(1u, count);
        ASSERT_EQ(CKR_OK, p11->C_DestroyObject(session, found[0]));
        std::string label = name.substr(std::strlen("replace:"));
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}, {CKA_SENSITIVE, &yes, 1},
                                {CKA_LABEL, &label[0], label.size()}, {CKA_ID, &label[0], label.size()}};
        CK_MECHANISM mechanism{CKM_DES3_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(CKR_OK, p11->C_GenerateKey(session, &mechanism, templ, 5, &made));
        p11->C_Finalize(nullptr);
        return;
    }
    if (name.rfind("display-login:", 0) == 0) {
        const std::string displayPin = name.substr(std::strlen("display-login:"));
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
        EXPECT_EQ(CKR_OK, p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(displayPin.data())),
                                       displayPin.size()));
        EXPECT_EQ(CKR_OK, p11->C_Logout(session));
        p11->C_Finalize(nullptr);
        return;
    }
    if (name == "wrong-pin") {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
        CK_UTF8CHAR pin[8];
        std::memcpy(pin, kUserPin.data(), sizeof pin);
        EXPECT_EQ(CKR_OK, p11->C_Login(session, CKU_USER, pin, sizeof pin));
        EXPECT_EQ(CKR_OK, p11->C_Logout(session));
        pin[0] ^= 1;
        EXPECT_EQ(CKR_PIN_INCORRECT, p11->C_Login(session, CKU_USER, pin, sizeof pin));
        p11->C_Finalize(nullptr);
        return;
    }
    if (name == "destroy-pair" || name == "remake-pair") {
        // The shared pair destroyed, and for "remake-pair" generated again as it was made:
        // same size, label and ID.
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
        CK_UTF8CHAR pin[8];
        std::memcpy(pin, kUserPin.data(), sizeof pin);
        ASSERT_EQ(CKR_OK, p11->C_Login(session, CKU_USER, pin, sizeof pin));
        for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
            EXPECT_EQ(CKR_OK, p11->C_DestroyObject(session, FindKey(p11, session, cls, kSharedPair)));
        if (name == "remake-pair") {
            EXPECT_EQ(CKR_OK, GenerateSharedPair(p11, session));
        }
        p11->C_Finalize(nullptr);
        return;
    }
    if (name == "token") {
        CK_TOKEN_INFO info;
        EXPECT_EQ(CKR_OK, p11->C_GetTokenInfo(slot, &info));
        p11->C_Finalize(nullptr);
        return;
    }
    CK_UTF8CHAR pin[8];
    std::memcpy(pin, kUserPin.data(), sizeof pin);
    if (name == "intruder") {
        RunIntruderRole(p11, slot);
        p11->C_Finalize(nullptr);
        return;
    }
    if (name == "holder") {
        // Logged in until the test says go on, then logged out.
        const char* ready = std::getenv(kReadyVariable);
        const char* go = std::getenv(kGoVariable);
        ASSERT_TRUE(ready != nullptr && go != nullptr);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
        ASSERT_EQ(CKR_OK, p11->C_Login(session, CKU_USER, pin, sizeof pin));
        char byte = 1;
        ASSERT_EQ(1, write(std::atoi(ready), &byte, 1));
        ASSERT_EQ(1, read(std::atoi(go), &byte, 1));
        EXPECT_EQ(CKR_OK, p11->C_Logout(session));
        EXPECT_EQ(CKR_OK, p11->C_CloseSession(session));
        p11->C_Finalize(nullptr);
        return;
    }
    const bool login = name == "login";
    const auto end = std::chrono::steady_clock::now() + kRunTime;
    int rounds = 0;
    for (; std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure(); ++rounds) {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
        if (login) {
            EXPECT_EQ(CKR_OK, p11->C_Login(session, CKU_USER, pin, sizeof pin)) << "round " << rounds;
            EXPECT_EQ(CKR_OK, p11->C_Logout(session));
        } else {
            CK_SLOT_ID slots[4];
            CK_ULONG n = 4;
            EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, slots, &n));
            CK_TOKEN_INFO info;
            EXPECT_EQ(CKR_OK, p11->C_GetTokenInfo(slot, &info));
            EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(session, nullptr, 0));
            CK_OBJECT_HANDLE objects[8];
            CK_ULONG found = 0;
            EXPECT_EQ(CKR_OK, p11->C_FindObjects(session, objects, 8, &found));
            EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
            CK_BYTE random[16];
            EXPECT_EQ(CKR_OK, p11->C_GenerateRandom(session, random, sizeof random));
        }
        EXPECT_EQ(CKR_OK, p11->C_CloseSession(session));
    }
    EXPECT_GT(rounds, 1);
    p11->C_Finalize(nullptr);
}

}  // namespace
}  // namespace p11test

#endif
