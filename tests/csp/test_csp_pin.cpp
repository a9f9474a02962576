// PIN entry and cache: dialog 106 and its answers through wnrCspVerifyUserPin (on a key
// record the test lists and connects itself, as the entry points of the signing flows
// will hand it over), the PIN provider parameters through the provider's exports, the
// cache as the VERIFY commands the key receives, and the PIN-change notices the cache
// keeps to (another program's notice is left here in process; csp_sign's tests have a
// second process change the PIN).
#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_exports.h"
#include "csp_objects.h"
#include "csp_pin.h"
#include "csp_test_support.h"
#include "common/test_data.h"
#include "platform/pin_notice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const char kFormattedPin[] = "50936042";

int Verifies(const std::string& serial)
{
    int count = 0;
    for (const std::string& apdu : csptest::Apdus(serial))
        count += apdu.compare(2, 2, "20") == 0;
    return count;
}

class CspPin : public ::testing::Test {
protected:
    static void SetUpTestSuite() { csptest::OpenProvider(s_provider); }
    static void TearDownTestSuite() { csptest::CloseProvider(s_provider); }
    void TearDown() override { csptest::RemoveAll(); }

    // A key of the type inserted, listed, connected, its PKI DF selected; trace empty.
    WNR_DEVICE_INFO Key(std::uint8_t type)
    {
        m_serial = csptest::Insert(type);
        WNR_DEVICE_INFO record = csptest::ListedKey(m_serial);
        EXPECT_NE('\0', record.path[0]);
        EXPECT_EQ(WNR_OK, wnrTokenConnect(&record, 1));
        EXPECT_EQ(WNR_OK, wnrTokenSelectPkiWorkDF(&record, 0));
        csptest::Apdus(m_serial);
        return record;
    }

    // The key's serial as the token library answers it (its NUL included), which names
    // the key's PIN-change notice (one command to the key).
    static std::string NoticeSerial(WNR_DEVICE_INFO& key)
    {
        char text[260] = {};
        std::uint32_t length = sizeof text;
        EXPECT_EQ(WNR_OK, wnrTokenGetSn(&key, text, &length));
        return std::string(text, length);
    }
    static std::uint64_t Stamp(const std::string& serial)
    {
        std::uint64_t stamp = platform::kNoPinNotice;
        EXPECT_TRUE(platform::ReadPinNotice(serial.data(), serial.size(), stamp));
        return stamp;
    }
    static std::uint64_t LeaveNotice(const std::string& serial)
    {
        std::uint64_t stamp = platform::kNoPinNotice;
        EXPECT_TRUE(platform::LeavePinNotice(serial.data(), serial.size(), stamp));
        return stamp;
    }

    static WNR_STATUS ChangePin(WNR_DEVICE_INFO& key, const std::string& from, const std::string& to)
    {
        std::uint8_t tries = 0;
        return wnrTokenModifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(from.data()),
                                     static_cast<std::uint32_t>(from.size()),
                                     reinterpret_cast<const std::uint8_t*>(to.data()),
                                     static_cast<std::uint32_t>(to.size()), &tries);
    }

    static DWORD VerifyWith(WNR_DEVICE_INFO& key, std::vector<csptest::Step> steps, BOOL force,
                            std::vector<csptest::Seen>* seen = nullptr)
    {
        csptest::CDialogWatcher watcher(std::move(steps));
        const DWORD status = wnrCspVerifyUserPin(&key, force);
        const auto& shown = watcher.Finish();
        EXPECT_TRUE(watcher.AllDone());
        if (seen != nullptr)
            *seen = shown;
        return status;
    }

    static HMODULE s_provider;
    std::string m_serial;
};

HMODULE CspPin::s_provider = nullptr;

TEST_F(CspPin, WrongPinShowsTheTriesLeftAndAbortEnds)
{
    WNR_DEVICE_INFO key = Key(35);
    std::vector<csptest::Seen> seen;
    EXPECT_EQ(0x8010006Bu, VerifyWith(key, {{L"Verify PIN", "11111111"}, {L"Tip", "", -1, IDCANCEL}}, TRUE, &seen));
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(L"Please input your UKey PIN:", seen[0].texts[1001]);
    EXPECT_EQ(L"PIN verification fail. You have  9 more chance(s)!", seen[1].texts[1001]);
    EXPECT_EQ(L"Retry", seen[1].texts[IDOK]);
    EXPECT_EQ(L"Abort", seen[1].texts[IDCANCEL]);

    // Retry, then the right PIN.
    EXPECT_EQ(0u, VerifyWith(key, {{L"Verify PIN", "11111111"}, {L"Tip"}, {L"Verify PIN", kFormattedPin}}, TRUE));
}

TEST_F(CspPin, OkFromTheSixthCharacterAndNoNinth)
{
    WNR_DEVICE_INFO key = Key(35);
    std::vector<csptest::Seen> seen;
    EXPECT_EQ(0x90001001u, VerifyWith(key, {{L"Verify PIN", "123456789", -1, IDCANCEL}}, TRUE, &seen));
    EXPECT_EQ((std::vector<bool>{false, false, false, false, false, true, true, true, true}), seen[0].okAfterChar);
    EXPECT_EQ(L"12345678", seen[0].pinField);
    EXPECT_EQ(0, Verifies(m_serial));
}

// Fifteen rounds at most: the key refuses every VERIFY with a status that is neither a
// wrong PIN nor a blocked one; the 15th failure ends without another question. The
// VERIFYs are the key's commands 2 to 16: the first reads its serial, which names the
// PIN-change notice a PIN is cached with.
TEST_F(CspPin, FifteenRoundsAtMost)
{
    WNR_DEVICE_INFO key = Key(35);
    std::vector<csptest::Step> steps;
    for (int round = 1; round <= 15; ++round) {
        ASSERT_EQ(0u,
                  csptest::Control().Script(m_serial, vkey::protocol::ScriptKind::StatusWord, round + 1, 0x6A80));
        steps.push_back({L"Verify PIN", kFormattedPin});
        if (round < 15)
            steps.push_back({L"Tip"});
    }
    std::vector<csptest::Seen> seen;
    EXPECT_NE(0u, VerifyWith(key, steps, TRUE, &seen));
    EXPECT_EQ(L"PIN verification fail!", seen[1].texts[1001]);
    EXPECT_EQ(15, Verifies(m_serial));
    EXPECT_EQ(nullptr, csptest::FindDialog(L"Tip"));
}

TEST_F(CspPin, BlockedKeyIsReported)
{
    WNR_DEVICE_INFO key = Key(36);
    std::uint8_t tries = 0;
    for (int i = 0; i < 10; ++i)
        wnrTokenVerifyUserPin(&key, reinterpret_cast<const std::uint8_t*>("11111111"), 8, &tries);
    std::vector<csptest::Seen> seen;
    EXPECT_EQ(0x8010006Cu, VerifyWith(key, {{L"Verify PIN", kFormattedPin}, {L"Tip"}}, TRUE, &seen));
    EXPECT_EQ(L"Your device has been locked!", seen[1].texts[1001]);
}

// The cache as the key sees it: a 6-character PIN is reused without a dialog, a stale
// one (changed by software that leaves no notice) costs one try, is dropped and leaves
// a notice for every other program, an 8-character one is not kept.
TEST_F(CspPin, CacheAsVerifyCommands)
{
    WNR_DEVICE_INFO key = Key(35);
    const std::string serial = NoticeSerial(key);
    ASSERT_EQ(WNR_OK, ChangePin(key, kFormattedPin, "123456"));
    csptest::Apdus(m_serial);
    EXPECT_EQ(0u, VerifyWith(key, {{L"Verify PIN", "123456"}}, FALSE));
    EXPECT_EQ(1u, key.pinCached);
    EXPECT_EQ(8u, key.pinLen);
    EXPECT_NE(0, std::memcmp(key.pin, "123456", 6));
    EXPECT_EQ(1, Verifies(m_serial));

    EXPECT_EQ(0u, VerifyWith(key, {}, FALSE));
    EXPECT_EQ(1, Verifies(m_serial));

    {
        CSilentScope silent(true);
        EXPECT_EQ(0u, wnrCspVerifyUserPin(&key, FALSE));  // a usable cache needs no dialog
        EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), wnrCspVerifyUserPin(&key, TRUE));
    }
    csptest::Apdus(m_serial);

    ASSERT_EQ(WNR_OK, ChangePin(key, "123456", "654321"));
    const std::uint64_t before = Stamp(serial);
    csptest::Apdus(m_serial);
    EXPECT_EQ(0u, VerifyWith(key, {{L"Verify PIN", "654321"}}, FALSE));
    EXPECT_EQ(2, Verifies(m_serial));  // the stale PIN once, then the typed one
    EXPECT_NE(before, Stamp(serial)) << "the refused cached PIN left a notice";
    // The typed PIN was cached with the notice it left.
    EXPECT_EQ(0u, VerifyWith(key, {}, FALSE));
    EXPECT_EQ(1, Verifies(m_serial));

    ASSERT_EQ(WNR_OK, ChangePin(key, "654321", "87654321"));
    EXPECT_EQ(0u, VerifyWith(key, {{L"Verify PIN", "87654321"}}, TRUE));
    EXPECT_EQ(0u, key.pinLen);
    EXPECT_EQ(0u, key.pinCached);
    csptest::Apdus(m_serial);
    EXPECT_EQ(0u, VerifyWith(key, {{L"Verify PIN", "87654321"}}, FALSE));
    EXPECT_EQ(1, Verifies(m_serial));
}

// A cached PIN goes to the key only while its key's notice still has the stamp read
// before the PIN was verified: another program's change, or a notice that cannot be
// read, drops it unsent, and the provider answers as with no PIN cached. A notice that
// cannot be read when a PIN verifies keeps that PIN out of the cache.
TEST_F(CspPin, CachedPinFollowsTheNotice)
{
    WNR_DEVICE_INFO key = Key(35);
    const std::string serial = NoticeSerial(key);
    ASSERT_EQ(WNR_OK, ChangePin(key, kFormattedPin, "123456"));
    // The notice as a damaged registry value: a text where the stamp's bytes belong.
    const char kNotices[] = "Software\\AppDataLow\\ZE MALVEK IT Co.,Ltd.\\UKey PIN Notices";
    // The value is named by the serial's text, up to its closing NUL.
    const std::string text = serial.c_str();
    const std::string name = testdata::ToHex(std::vector<std::uint8_t>(text.begin(), text.end()));
    auto damage = [&] {
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueA(HKEY_CURRENT_USER, kNotices, name.c_str(), REG_SZ, "x", 2));
    };
    auto mend = [&] { RegDeleteKeyValueA(HKEY_CURRENT_USER, kNotices, name.c_str()); };

    struct Meanwhile {
        const char* name;
        std::function<void()> happen;
        bool sent;
    };
    const Meanwhile rows[] = {
        {"nothing", [] {}, true},
        {"another program changed the PIN", [&] { LeaveNotice(serial); }, false},
        {"the notice cannot be read", damage, false},
    };
    for (const Meanwhile& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(0u, VerifyWith(key, {{L"Verify PIN", "123456"}}, TRUE));
        ASSERT_EQ(8u, key.pinLen);
        row.happen();
        csptest::Apdus(m_serial);
        CSilentScope silent(true);
        EXPECT_EQ(row.sent ? 0u : static_cast<DWORD>(NTE_SILENT_CONTEXT), wnrCspVerifyUserPin(&key, FALSE));
        EXPECT_EQ(row.sent ? 1 : 0, Verifies(m_serial));
        EXPECT_EQ(row.sent ? 8u : 0u, key.pinLen);
        mend();
    }

    damage();
    EXPECT_EQ(0u, VerifyWith(key, {{L"Verify PIN", "123456"}}, TRUE));
    EXPECT_EQ(0u, key.pinLen) << "verified, but not cached without a notice to keep it with";
    mend();
}

// The PIN parameters through the provider's exports, on the record of its context.
TEST_F(CspPin, PinParameters)
{
    WNR_DEVICE_INFO key = Key(35);
    ASSERT_EQ(WNR_OK, ChangePin(key, kFormattedPin, "123456"));
    auto acquire = reinterpret_cast<decltype(&CPAcquireContext)>(GetProcAddress(s_provider, "CPAcquireContext"));
    auto release = reinterpret_cast<decltype(&CPReleaseContext)>(GetProcAddress(s_provider, "CPReleaseContext"));
    auto setParam = reinterpret_cast<decltype(&CPSetProvParam)>(GetProcAddress(s_provider, "CPSetProvParam"));
    HCRYPTPROV raw = 0;
    ASSERT_TRUE(acquire(&raw, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    WNR_DEVICE_INFO* device = csptest::RecordOf<CSP_CONTEXT>(raw)->device;
    ASSERT_NE(nullptr, device);

    csptest::RemoveLogFolder();
    csptest::CreateLogFolder();
    csptest::Apdus(m_serial);
    EXPECT_FALSE(setParam(raw, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("123456789"), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    EXPECT_FALSE(setParam(raw, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("654321"), 0));
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_INVALID_CHV), GetLastError());
    EXPECT_TRUE(setParam(raw, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("123456"), 0));
    EXPECT_EQ(2, Verifies(m_serial));
    EXPECT_EQ(8u, device->pinLen);
    EXPECT_TRUE(setParam(raw, PP_SIGNATURE_PIN, nullptr, 0));
    EXPECT_EQ(0u, device->pinLen);
    EXPECT_EQ(0u, device->pinCached);
    EXPECT_TRUE(release(raw, 0));

    // No PIN, in text or hex, in any log (the provider's and the token library's).
    const std::string logs = csptest::ReadLogFolder();
    csptest::RemoveLogFolder();
    EXPECT_NE(std::string::npos, logs.find("CPSetProvParam End......"));
    for (const char* secret : {"123456", "654321", "313233343536", "31 32 33 34 35 36", "3132333435"})
        EXPECT_EQ(std::string::npos, logs.find(secret)) << secret;
}

TEST_F(CspPin, DisplayKeysRefuseCallerPins)
{
    WNR_DEVICE_INFO key = Key(34);
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE), wnrCspVerifyCallerPin(&key, kFormattedPin, 8));
    EXPECT_EQ(0, Verifies(m_serial));
}

struct DialogLanguage {
    const char* name;
    DWORD language;
    const wchar_t* caption;
    const wchar_t* text;
};

class CspDialogLanguage : public ::testing::TestWithParam<DialogLanguage> {
protected:
    void TearDown() override { csptest::SetLanguage(1033); }
};

TEST_P(CspDialogLanguage, MessageDialogSpeaksTheSetting)
{
    HMODULE provider = LoadLibraryA("Kerno_ZEUK_csp64.dll");
    g_Module = provider;
    csptest::SetLanguage(GetParam().language);
    csptest::CDialogWatcher watcher({{GetParam().caption}});
    CspShowMessage(13);
    const auto& seen = watcher.Finish();
    ASSERT_TRUE(watcher.AllDone());
    EXPECT_EQ(GetParam().text, seen[0].texts.at(1001));
    FreeLibrary(provider);
}

INSTANTIATE_TEST_SUITE_P(Rows, CspDialogLanguage, ::testing::Values(
    DialogLanguage{"Simplified", 2052, L"提示", L"请插入Ukey设备！"},
    DialogLanguage{"Traditional", 1028, L"提示", L"請插入Ukey設備！"},
    DialogLanguage{"English", 3076, L"Tip", L"Please insert your ZEUkey device!"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The provider's side of the factory-PIN change on a display key (whose formatted user
// PIN is still the factory one): the question, Abort, and Continue with the old and the
// new PIN typed on the key's keypad.
TEST_F(CspPin, FactoryPinChangeOnTheKeypad)
{
    WNR_DEVICE_INFO key = Key(34);
    std::vector<csptest::Seen> seen;
    {
        csptest::CDialogWatcher watcher({{L"Tip", "", -1, IDCANCEL}});
        EXPECT_EQ(0x8010006Eu, wnrCspChangeDefaultPin(&key));
        seen = watcher.Finish();
        ASSERT_TRUE(watcher.AllDone());
    }
    EXPECT_EQ(L"You must modify default PIN before using it!", seen[0].texts[1001]);
    EXPECT_EQ(L"Continue", seen[0].texts[IDOK]);
    EXPECT_EQ(L"Abort", seen[0].texts[IDCANCEL]);
    {
        CSilentScope silent(true);
        EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), wnrCspChangeDefaultPin(&key));
    }

    const std::string serial = NoticeSerial(key);
    const std::uint64_t before = Stamp(serial);
    ASSERT_EQ(0u, csptest::Control().Keypad(m_serial, kFormattedPin));
    ASSERT_EQ(0u, csptest::Control().Keypad(m_serial, "8642"));
    {
        csptest::CDialogWatcher watcher({{L"Tip"}});
        EXPECT_EQ(0u, wnrCspChangeDefaultPin(&key));
        watcher.Finish();
        ASSERT_TRUE(watcher.AllDone());
    }
    EXPECT_NE(before, Stamp(serial)) << "the change left a notice for every program's cached PIN";
    ASSERT_EQ(0u, csptest::Control().Keypad(m_serial, "8642"));
    std::uint8_t tries = 0;
    EXPECT_EQ(WNR_OK, wnrTokenVerifyUserPin(&key, nullptr, 0, &tries));
}

// A display key still in its factory state refuses the secure session until its user PIN
// is changed. The device service keeps the key open once a listing has probed it, so the
// provider's record comes back listed as connected: its connect must still meet the 0x69FA
// and have the PIN changed on the keypad before the acquisition goes on.
TEST_F(CspPin, AcquisitionChangesAFactoryPinFirst)
{
    m_serial = csptest::Insert(34, vkey::protocol::Layout::FactoryPin);
    const std::string serial = m_serial + '\0';  // as a display key answers it
    const std::uint64_t before = LeaveNotice(serial);
    ASSERT_EQ(0u, csptest::Control().Keypad(m_serial, kFormattedPin));
    ASSERT_EQ(0u, csptest::Control().Keypad(m_serial, "8642"));
    std::vector<csptest::Seen> seen;
    HCRYPTPROV provider = 0;
    {
        csptest::CDialogWatcher watcher({{L"Tip"}});
        EXPECT_FALSE(CryptAcquireContextA(&provider, "csp-factory", csptest::kProviderName, PROV_RSA_FULL, 0));
        EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), GetLastError()) << "no such container, after the change";
        seen = watcher.Finish();
        ASSERT_TRUE(watcher.AllDone());
    }
    EXPECT_EQ(L"You must modify default PIN before using it!", seen.at(0).texts[1001]);
    std::vector<std::uint8_t> keypadChange = {0x00, 0x24, 0x00, 0x01, 0x80};
    keypadChange.resize(5 + 0x80, 0xFF);
    keypadChange.push_back(0x00);
    const std::vector<std::string> apdus = csptest::Apdus(m_serial);
    EXPECT_NE(apdus.end(), std::find(apdus.begin(), apdus.end(), testdata::ToHex(keypadChange)))
        << "the keypad change went to the key: " << ::testing::PrintToString(apdus);
    // The key's PIN is the one typed on its keypad now: the next connect sets the
    // session up.
    WNR_DEVICE_INFO records[WNR_MAX_DEVICES] = {};
    std::uint32_t count = WNR_MAX_DEVICES;
    ASSERT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(WNR_OK, wnrTokenConnect(&records[0], 1));
    ASSERT_EQ(serial, NoticeSerial(records[0]));
    EXPECT_NE(before, Stamp(serial)) << "the change left a notice";
}

}  // namespace
