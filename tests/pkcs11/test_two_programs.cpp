// Two applications of the module on one key at once, each in its own process: one logs
// in and out with the correct PIN, the other lists the slots, reads the token, searches
// objects and draws random bytes. Neither may ever see the other's commands land inside
// its own sequence: a VERIFY answered in the wrong directory would report a correct PIN
// as wrong and spend its tries, and interleaved reports would garble both commands.
//
// The tests start this program again, each time running only the disabled role test
// below with the role in the environment.
#include "signing_fixture.h"

#include "CI_device_lock.h"
#include "common/interleaving_trace.h"

#ifndef _WIN32

#include "role_process.h"

#include <chrono>
#include <cstdlib>

namespace p11test {
namespace {

constexpr auto kRunTime = std::chrono::seconds(4);

class TwoPrograms : public CModuleTest {};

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

// One role, run by the tests above in a process of its own: a loop of logins and logouts,
// or of listings, token reads, searches and random draws; one token read; or a secret key
// replaced.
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
