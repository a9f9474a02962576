// Sessions and login through the function list: handles and their reuse, the session
// states with the refusals of each, the live counts, the PIN cache and the PIN calls end
// to end through C_Login, and random data.
#include "p11_fixture.h"

#include "CI_interface.h"
#include "wnr_session.h"

#include "platform/pin_notice.h"

#include <algorithm>
#include <functional>

namespace p11test {
namespace {

class SessionTest : public CModuleTest {
protected:
    void SetUp() override
    {
        CModuleTest::SetUp();
        m_serial = Insert(20);
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        m_slot = SlotOf(m_serial);
    }

    CK_STATE State(CK_SESSION_HANDLE session)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_OK, m_p11->C_GetSessionInfo(session, &info));
        return info.state;
    }

    CK_TOKEN_INFO TokenInfo()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_OK, m_p11->C_GetTokenInfo(m_slot, &info));
        return info;
    }

    WNR_DEVICE_INFO* Device()
    {
        CI_SLOT* slot = nullptr;
        EXPECT_EQ(CKR_OK, CI_GetSlotData(m_slot, slot));
        return slot != nullptr ? slot->device : nullptr;
    }

    std::string CachedPin()
    {
        std::uint8_t pin[8] = {};
        std::uint32_t pinLen = 0;
        if (!CI_CachedPin(Device(), pin, pinLen))
            return "(none)";
        return std::string(reinterpret_cast<const char*>(pin), pinLen);
    }

    // The key's PIN-change notice, as every program of the user reads it.
    std::uint64_t Notice()
    {
        std::uint64_t stamp = 0;
        EXPECT_TRUE(platform::ReadPinNotice(m_serial.data(), m_serial.size(), stamp));
        return stamp;
    }

    std::string m_serial;
    CK_SLOT_ID m_slot = 0;
};

TEST_F(SessionTest, HandlesNumberTheSessionsOfTheSlotAndAreReused)
{
    ASSERT_EQ(0x01000000u, m_slot);
    const CK_SESSION_HANDLE first = Open(m_slot);
    const CK_SESSION_HANDLE second = Open(m_slot, false);
    EXPECT_EQ(0x01010000u, first);
    EXPECT_EQ(0x01020000u, second);
    EXPECT_EQ(2u, TokenInfo().ulSessionCount);
    EXPECT_EQ(1u, TokenInfo().ulRwSessionCount);
    ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(second));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m_p11->C_CloseSession(second));
    EXPECT_EQ(0x01020000u, Open(m_slot)) << "the number of a closed session is taken again";
    EXPECT_EQ(2u, TokenInfo().ulRwSessionCount);

    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, m_p11->C_GetSessionInfo(first, &info));
    EXPECT_EQ(m_slot, info.slotID);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    EXPECT_EQ(CKF_SERIAL_SESSION | CKF_RW_SESSION, info.flags);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetSessionInfo(first, nullptr));

    ASSERT_EQ(CKR_OK, m_p11->C_CloseAllSessions(m_slot));
    EXPECT_EQ(0u, TokenInfo().ulSessionCount);
    EXPECT_EQ(0u, TokenInfo().ulRwSessionCount);
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m_p11->C_GetSessionInfo(first, &info));
    EXPECT_EQ(0x01010000u, Open(m_slot));
}

// Past the 255th number the lowest free one is taken; with none free the open is refused.
TEST_F(SessionTest, NumbersPastTheLastAreTheLowestFree)
{
    std::vector<CK_SESSION_HANDLE> open;
    for (int i = 0; i < 255; ++i)
        open.push_back(Open(m_slot, false));
    EXPECT_EQ(0x01FF0000u, open.back());
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_SESSION_COUNT, m_p11->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(0x01070000));
    ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(0x01030000));
    EXPECT_EQ(0x01030000u, Open(m_slot, false));
    EXPECT_EQ(0x01070000u, Open(m_slot, false));
    EXPECT_EQ(255u, TokenInfo().ulSessionCount);
}

TEST_F(SessionTest, StatesFollowTheLoginAndRefuseWhatTheyMust)
{
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED, m_p11->C_OpenSession(m_slot, CKF_RW_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, m_p11->C_OpenSession(0x05000000, CKF_SERIAL_SESSION, nullptr, nullptr, &h));

    const CK_SESSION_HANDLE ro = Open(m_slot, false);
    const CK_SESSION_HANDLE rw = Open(m_slot);
    Trace(m_serial);
    struct Row {
        const char* name;
        CK_SESSION_HANDLE session;
        CK_USER_TYPE who;
        const char* pin;
        CK_ULONG pinLen;
        CK_RV expected;
        CK_STATE roState, rwState;
    };
    const Row rows[] = {
        {"SO beside a read-only session", rw, CKU_SO, "50936042", 8, CKR_SESSION_READ_ONLY_EXISTS,
         CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
        {"no such user type", rw, 7, "50936042", 8, CKR_USER_TYPE_INVALID, CKS_RO_PUBLIC_SESSION,
         CKS_RW_PUBLIC_SESSION},
        {"null PIN with a length", rw, CKU_USER, nullptr, 8, CKR_ARGUMENTS_BAD, CKS_RO_PUBLIC_SESSION,
         CKS_RW_PUBLIC_SESSION},
        {"wrong PIN", ro, CKU_USER, "11111111", 8, CKR_PIN_INCORRECT, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
        {"user", ro, CKU_USER, "50936042", 8, CKR_OK, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
        {"user again, with any PIN", rw, CKU_USER, "11111111", 8, CKR_OK, CKS_RO_USER_FUNCTIONS,
         CKS_RW_USER_FUNCTIONS},
        {"SO while the user is in", rw, CKU_SO, "50936042", 8, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
         CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, m_p11->C_Login(row.session, row.who,
                                               reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(row.pin)),
                                               row.pinLen))
            << row.name;
        EXPECT_EQ(row.roState, State(ro)) << row.name;
        EXPECT_EQ(row.rwState, State(rw)) << row.name;
    }
    // Only the two verifications reached the key; the refusals sent nothing.
    std::size_t verifications = 0;
    for (const std::string& apdu : Trace(m_serial))
        verifications += apdu.compare(0, 4, "0020") == 0 ? 1 : 0;
    EXPECT_EQ(2u, verifications);

    ASSERT_EQ(CKR_OK, m_p11->C_Logout(ro));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, State(ro));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(rw));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, m_p11->C_Logout(rw));

    ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(ro));
    ASSERT_EQ(CKR_OK, Login(rw, kSoPin, CKU_SO));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(rw));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(Open(m_slot)));
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS, m_p11->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, Login(rw));
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(rw));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(rw));
}

TEST_F(SessionTest, PinCacheLivesAsLongAsTheLogin)
{
    const CK_SESSION_HANDLE rw = Open(m_slot);
    EXPECT_EQ("(none)", CachedPin());
    ASSERT_EQ(CKR_OK, Login(rw));
    EXPECT_EQ(kUserPin, CachedPin());
    EXPECT_NE(0, std::memcmp(Device()->pin, kUserPin.data(), 8)) << "never in clear in the record";
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(rw));
    EXPECT_EQ("(none)", CachedPin()) << "logout";

    ASSERT_EQ(CKR_OK, Login(rw));
    ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(rw));
    EXPECT_EQ("(none)", CachedPin()) << "the slot's last session closed";

    const CK_SESSION_HANDLE again = Open(m_slot);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(again)) << "closing the last session logged the slot out";
    ASSERT_EQ(CKR_OK, Login(again));
    ASSERT_EQ(CKR_OK, m_p11->C_CloseAllSessions(m_slot));
    EXPECT_EQ("(none)", CachedPin()) << "all sessions closed";
}

// The PIN calls end to end: the SO sets a user PIN, the user logs in with it and changes
// it, and only the newest PIN opens the key. Each change of the user PIN leaves a notice
// for the other programs of the user; a change of the SO PIN none.
TEST_F(SessionTest, InitPinAndSetPinThroughLogin)
{
    const CK_SESSION_HANDLE rw = Open(m_slot);
    ASSERT_EQ(CKR_OK, Login(rw, kSoPin, CKU_SO));
    const std::string set = "13571357";
    std::uint64_t notice = Notice();
    ASSERT_EQ(CKR_OK, m_p11->C_InitPIN(rw, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(set.data())), 8));
    EXPECT_NE(notice, Notice()) << "C_InitPIN";
    notice = Notice();
    CK_UTF8CHAR_PTR so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin.data()));
    ASSERT_EQ(CKR_OK, m_p11->C_SetPIN(rw, so, 8, so, 8));
    EXPECT_EQ(notice, Notice()) << "the SO PIN's change";
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(rw));

    EXPECT_EQ(CKR_PIN_INCORRECT, Login(rw, kUserPin));
    ASSERT_EQ(CKR_OK, Login(rw, set));
    const std::string changed = "24682468";
    notice = Notice();
    ASSERT_EQ(CKR_OK, m_p11->C_SetPIN(rw, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(set.data())), 8,
                                      reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(changed.data())), 8));
    EXPECT_NE(notice, Notice()) << "C_SetPIN";
    EXPECT_EQ(changed, CachedPin()) << "the signing path verifies the new PIN";
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(rw)) << "the login goes on under the new notice";
    EXPECT_EQ(0u, CI_VerifyCachedPin(Device()));
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(rw));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(rw, set));
    EXPECT_EQ(CKR_OK, Login(rw, changed));
}

// Another program changed the user PIN since this one logged in (the key's notice moved
// on): the next call that would send the cached PIN sends nothing, answers that the login
// is gone, and leaves every session of the slot in its public state, as C_Logout does. A
// new login holds again.
TEST_F(SessionTest, APinChangedElsewhereEndsTheLoginUnsent)
{
    const CK_SESSION_HANDLE rw = Open(m_slot), ro = Open(m_slot, false);
    ASSERT_EQ(CKR_OK, Login(rw));
    std::uint64_t stamp = 0;
    ASSERT_TRUE(platform::LeavePinNotice(m_serial.data(), m_serial.size(), stamp)) << "as another program's change";
    Trace(m_serial);
    CK_MECHANISM generate{CKM_DES3_KEY_GEN, nullptr, 0};
    const CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onTheKey[] = {Attr(CKA_TOKEN, yes)};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, m_p11->C_GenerateKey(rw, &generate, onTheKey, 1, &key));
    for (const std::string& apdu : Trace(m_serial))
        EXPECT_NE("0020", apdu.substr(0, 4)) << "no PIN reached the key";
    EXPECT_EQ("(none)", CachedPin());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(rw));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, State(ro));
    ASSERT_EQ(CKR_OK, Login(ro));
    EXPECT_EQ(CKR_OK, m_p11->C_GenerateKey(rw, &generate, onTheKey, 1, &key));
}

// A pass the key fails leaves nothing behind: the first session closes again, a login is
// undone, and the next attempt loads afresh.
TEST_F(SessionTest, AFailedLoadLeavesNothingBehind)
{
    // The container file's first read is refused, and so are the library's two more tries
    // (after the selection of the PKI directory that starts each export's sequence).
    for (std::uint32_t k : {4, 5, 6})
        ASSERT_EQ(0u, m_control.Script(m_serial, vkey::protocol::ScriptKind::StatusWord, k, 0x6982));
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(0u, TokenInfo().ulSessionCount) << "the new session is closed";
    const CK_SESSION_HANDLE rw = Open(m_slot);
    EXPECT_EQ(0x01010000u, rw);

    // The verification passes; the private pass's reads of the container file are refused.
    for (std::uint32_t k : {5, 6, 7})
        ASSERT_EQ(0u, m_control.Script(m_serial, vkey::protocol::ScriptKind::StatusWord, k, 0x6982));
    EXPECT_EQ(CKR_DEVICE_ERROR, Login(rw));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(rw));
    EXPECT_EQ("(none)", CachedPin());
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, m_p11->C_GetSessionInfo(rw, &info));
    EXPECT_EQ(0x6982u, info.ulDeviceError);
    EXPECT_EQ(CKR_OK, Login(rw));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(rw));
}

TEST_F(SessionTest, RandomDataOfAnyLength)
{
    const CK_SESSION_HANDLE ro = Open(m_slot, false);
    std::uint8_t seed[4] = {1, 2, 3, 4};
    EXPECT_EQ(CKR_OK, m_p11->C_SeedRandom(ro, seed, sizeof seed));
    Bytes random(1000, 0);
    Trace(m_serial);
    ASSERT_EQ(CKR_OK, m_p11->C_GenerateRandom(ro, random.data(), random.size()));
    for (const std::string& apdu : Trace(m_serial))
        EXPECT_EQ("0084", apdu.substr(0, 4)) << "random data only";
    EXPECT_NE(Bytes(1000, 0), random);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GenerateRandom(ro, nullptr, 8));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m_p11->C_GenerateRandom(0x01090000, random.data(), 8));
}

// However a login ends, a display-family key is told to forget the user PIN's verification
// (80 2E 00 21 00); a maker-family key has no command for it and is sent nothing.
class LoginEndTest : public CModuleTest {};

TEST_F(LoginEndTest, TheKeyForgetsThePinWhereItCan)
{
    struct End {
        const char* name;
        std::function<CK_RV(CK_SLOT_ID, CK_SESSION_HANDLE)> run;
    };
    const End ends[] = {
        {"C_Logout", [&](CK_SLOT_ID, CK_SESSION_HANDLE s) { return m_p11->C_Logout(s); }},
        {"C_CloseSession", [&](CK_SLOT_ID, CK_SESSION_HANDLE s) { return m_p11->C_CloseSession(s); }},
        {"C_CloseAllSessions", [&](CK_SLOT_ID slot, CK_SESSION_HANDLE) { return m_p11->C_CloseAllSessions(slot); }},
        {"C_Finalize", [&](CK_SLOT_ID, CK_SESSION_HANDLE) { return m_p11->C_Finalize(nullptr); }},
    };
    for (const std::uint8_t type : {std::uint8_t{34}, std::uint8_t{20}}) {
        const std::string serial = Insert(type);
        const std::string pin = type == 34 ? "24681357" : kUserPin;
        if (type == 34)
            ReplaceFactoryPin(serial, pin);
        for (const End& end : ends) {
            ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
            const CK_SLOT_ID slot = SlotOf(serial);
            const CK_SESSION_HANDLE session = Open(slot);
            ASSERT_EQ(CKR_OK, Login(session, pin));
            Trace(serial);
            EXPECT_EQ(CKR_OK, end.run(slot, session)) << end.name;
            const std::vector<std::string> sent = Trace(serial);
            const bool forgot = std::find(sent.begin(), sent.end(), "802e002100") != sent.end();
            EXPECT_EQ(type == 34, forgot) << end.name << " on a key of type " << int(type);
            m_p11->C_Finalize(nullptr);
        }
        Remove(serial);
    }
}

}  // namespace
}  // namespace p11test
