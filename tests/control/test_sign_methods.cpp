// Signing through the control on virtual keys: the text as the key signs it, the limits
// of its length and form, the PIN cache deciding whether the PIN is asked for, and the
// run log of a short run.
#include "control_dialog_driver.h"
#include "control_key_support.h"
#include "control_log_folder.h"
#include "control_test_keys.h"
#include "control_test_support.h"

#include "common/interleaving_trace.h"
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

using controltest::AnyStartsWith;
using controltest::Apdus;
using controltest::CPage;

const wchar_t kPin[] = L"50936042";

std::string Recovered(const std::wstring& base64)
{
    const std::vector<std::uint8_t> data = controltest::Recover(controltest::FromBase64(base64));
    return std::string(data.begin(), data.end());
}

class SignMethods : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_serial = controltest::InsertKey(20, controltest::kPrintableCert, sizeof controltest::kPrintableCert);
        m_page = std::make_unique<CPage>();
        ASSERT_EQ(0, m_page->Call(L"OpenToken").number);
        Apdus(m_serial);
    }
    void TearDown() override
    {
        m_page.reset();
        controltest::RemoveKeys();
    }

    CComApartment m_apartment;
    std::string m_serial;
    std::unique_ptr<CPage> m_page;
};

// "abc" goes to the key as it stands, in a type-1 block, and the signature verifies.
TEST_F(SignMethods, TextIsSignedAsItStands)
{
    ASSERT_EQ(0, m_page->Call(L"LoginToken", kPin).number);
    Apdus(m_serial);
    const std::wstring signature = m_page->Call(L"GetSign", L"abc").text;
    EXPECT_EQ(0, m_page->LastError());
    EXPECT_EQ("abc", Recovered(signature));
    EXPECT_EQ(172u, signature.size()) << "128 bytes in Base64";
    std::string block = "004a100080" "0001";
    block += std::string(2 * (128 - 3 - 3), 'f') + "00" "616263";
    EXPECT_TRUE(AnyStartsWith(Apdus(m_serial), block));

    const std::wstring longest(117, L'x');
    EXPECT_EQ(std::string(117, 'x'), Recovered(m_page->Call(L"GetSign", longest.c_str()).text));
    Apdus(m_serial);
    const struct {
        std::wstring text;
        LONG code;
    } refused[] = {
        {std::wstring(118, L'x'), 0x11800},
        {std::wstring(600, L'x'), 0x11800},
        {std::wstring(L"ab\0c", 4), 0x400},
        {L"\x0e01", 0x400},
    };
    for (const auto& row : refused) {
        m_page->CallWithText(L"GetSign", row.text);
        EXPECT_EQ(row.code, m_page->LastError()) << row.text.size();
    }
    m_page->Call(L"GetSign", nullptr);
    EXPECT_EQ(0x400, m_page->LastError());
    EXPECT_FALSE(AnyStartsWith(Apdus(m_serial), "004a")) << "nothing refused reached the key";
}

// A PIN of 8 characters is cached and signs unasked; one of 12 is not, so the PIN dialog
// asks for it at every signature. A change and an unblock made here leave a notice for the
// other programs and keep this page's PIN cached with the notice's new stamp.
TEST_F(SignMethods, CachedPinSignsUnasked)
{
    ASSERT_EQ(0, m_page->Call(L"LoginToken", kPin).number);
    {
        CPerson nobody{};
        EXPECT_EQ("abc", Recovered(m_page->Call(L"GetSign", L"abc").text));
        EXPECT_EQ(0, nobody.Unexpected()) << "signed without asking";
    }
    ASSERT_EQ(0, m_page->Call(L"ClearCachePIN").number);
    {
        CPerson person({{Answer::Cancel}});
        m_page->Call(L"GetSign", L"abc");
        EXPECT_EQ(0x100, m_page->LastError()) << "asked after the cache was cleared";
    }
    const wchar_t kLongPin[] = L"123456789012";
    ASSERT_EQ(0, m_page->Call(L"ModifyUserPIN", kPin, kLongPin).number);
    {
        CPerson person({{Answer::TypePin, kLongPin}, {Answer::TypePin, kLongPin}});
        EXPECT_EQ("abc", Recovered(m_page->Call(L"GetSign", L"abc").text));
        EXPECT_EQ("abd", Recovered(m_page->Call(L"GetSign", L"abd").text));
        EXPECT_EQ(2, person.Answered()) << "12 characters are not cached";
    }
    std::uint64_t stamp = controltest::NoticeStamp(m_serial);
    ASSERT_EQ(0, m_page->Call(L"ModifyUserPIN", kLongPin, kPin).number);
    EXPECT_NE(stamp, controltest::NoticeStamp(m_serial)) << "the change left a notice";
    stamp = controltest::NoticeStamp(m_serial);
    ASSERT_EQ(0, m_page->Call(L"UnlockUserPIN", kPin).number);
    EXPECT_NE(stamp, controltest::NoticeStamp(m_serial)) << "the unblock left a notice";
    {
        CPerson nobody{};
        EXPECT_EQ("abc", Recovered(m_page->Call(L"GetSign", L"abc").text));
        EXPECT_EQ(0, nobody.Unexpected()) << "the changed PIN stays cached through the unblock";
    }
}

// What the key answered since the last call: its PIN checks and every wrong-PIN (63Cx)
// or blocked answer among them.
testtrace::Interleaving PinChecks(const std::string& serial)
{
    std::vector<vkey::protocol::TraceRecord> records;
    controltest::Vkey().Trace(serial, true, records);
    return testtrace::ReadInterleaving(records);
}

// Another program of the user (a page in a cscript process of its own) changes the PIN
// between two signatures: the cached PIN is never sent again, so no try is spent; the
// next signature asks as with no PIN cached, and a PIN typed for LoginTokenUI is cached.
TEST_F(SignMethods, PinChangedByAnotherProgramIsNeverSent)
{
    ASSERT_EQ(0, m_page->Call(L"LoginToken", kPin).number);
    {
        CPerson nobody{};
        EXPECT_EQ("abc", Recovered(m_page->Call(L"GetSign", L"abc").text));
        EXPECT_EQ(0, nobody.Unexpected()) << "signed with the cached PIN";
    }
    const std::uint64_t before = controltest::NoticeStamp(m_serial);
    const std::wstring script = ProgramFolder() + L"control_change_pin.js";
    std::ofstream(std::string(script.begin(), script.end()))
        << "var c = new ActiveXObject(\"KDMUSER.ZEUKCtrl\");\n"
           "WScript.Echo(\"changed \" + c.OpenToken() + \" \" + c.ModifyUserPIN(\"50936042\", \"24681357\"));\n";
    std::string output;
    EXPECT_EQ(0, RunProgram(L"cscript.exe //nologo \"" + script + L"\"", &output)) << output;
    DeleteFileW(script.c_str());
    EXPECT_EQ(0u, output.find("changed 0 0")) << output;
    EXPECT_NE(before, controltest::NoticeStamp(m_serial)) << "the change left a notice";
    PinChecks(m_serial);
    {
        CPerson person({{Answer::TypePin, L"24681357"}, {Answer::TypePin, L"24681357"}});
        EXPECT_EQ("abc", Recovered(m_page->Call(L"GetSign", L"abc").text));
        EXPECT_EQ(1, person.Answered()) << "asked as with no PIN cached";
        const testtrace::Interleaving seen = PinChecks(m_serial);
        EXPECT_EQ(1u, seen.verifies) << "the typed PIN only";
        EXPECT_EQ(std::vector<std::string>{}, seen.faults);
        EXPECT_EQ(0, m_page->Call(L"LoginTokenUI").number);
        EXPECT_EQ(0, m_page->Call(L"LoginTokenUI").number);
        EXPECT_EQ(2, person.Answered()) << "the PIN typed for LoginTokenUI is cached";
    }
}

// A PIN changed where no notice is left (another maker's tool) costs one try in all: the
// first page whose cached PIN the key refuses leaves the notice, and a second page with
// the same PIN cached asks instead of sending it.
TEST_F(SignMethods, PinChangedOutsideTheSystemCostsOneTry)
{
    CPage second;
    ASSERT_EQ(0, second.Call(L"OpenToken").number);
    ASSERT_EQ(0, second.Call(L"LoginToken", kPin).number);
    ASSERT_EQ(0, m_page->Call(L"LoginToken", kPin).number);
    ASSERT_TRUE(controltest::ChangePinOutsideTheSystem(m_serial, "50936042", "24681357"));
    PinChecks(m_serial);
    m_page->Call(L"GetSign", L"abc");
    EXPECT_EQ(9, m_page->Call(L"GetTryTimes").number) << "refused (0x10609): nine tries left";
    {
        CPerson person({{Answer::Cancel}, {Answer::Cancel}});
        second.Call(L"GetSign", L"abc");
        EXPECT_EQ(0x100, second.LastError()) << "the second page asked";
        m_page->Call(L"GetSign", L"abc");
        EXPECT_EQ(0x100, m_page->LastError()) << "the refused PIN was dropped";
        EXPECT_EQ(2, person.Answered());
    }
    const testtrace::Interleaving seen = PinChecks(m_serial);
    EXPECT_EQ(1u, seen.verifies);
    EXPECT_EQ(std::vector<std::string>{"63C9"}, seen.faults);
}

TEST_F(SignMethods, KeyWithoutCertificate)
{
    const std::string bare = controltest::InsertKey(20);
    m_page.reset();
    controltest::Vkey().Remove(m_serial);
    CPage page;
    ASSERT_EQ(0, page.Call(L"OpenToken").number);
    Apdus(bare);
    page.Call(L"GetSign", L"abc");
    EXPECT_EQ(0x11400, page.LastError());
    page.Call(L"GetCertData");
    EXPECT_EQ(0x11400, page.LastError());
    EXPECT_FALSE(AnyStartsWith(Apdus(bare), "0020")) << "no PIN asked or sent";
}

// A short run's log line by line; the PIN in no form.
TEST_F(SignMethods, RunLogOfAShortRun)
{
    CControlLogFolder folder(true);
    EXPECT_EQ(0x10600, m_page->Call(L"LoginToken", L"246813").number);
    EXPECT_EQ(0, m_page->Call(L"LoginToken", kPin).number);
    m_page->Call(L"GetSign", L"abc");
    m_page->Call(L"GetRandom");
    EXPECT_EQ(0, m_page->Call(L"CloseToken").number);
    const std::string log = folder.ReadLog();
    EXPECT_EQ("    LoginToken \n"
              "--->wnrTokenVerifyUserPin.ret is  0x8010006b\n"
              "    LoginToken  End.  return value is  0x00010609\n"
              "    LoginToken \n"
              "    LoginToken  End.  return value is  0x00000000\n"
              "    CertSign  \n"
              "    CertSign  End. Error code is  0x00000000\n"
              "    GetRandom \n"
              "    CloseToken \n"
              "    CloseToken  End. return value is  0x00000000\n",
              log);
    // No log of the folder (the token library's included) holds a PIN, as text or hex.
    std::string logs;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("c:\\ZEUK\\*", &found);
    for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileA(search, &found)) {
        std::ifstream file(std::string("c:\\ZEUK\\") + found.cFileName, std::ios::binary);
        logs.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    for (const char* pin : {"50936042", "246813"}) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(pin);
        for (const std::string& form : {std::string(pin), testdata::ToHex(bytes, std::strlen(pin))}) {
            std::string upper = form;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(std::string::npos, logs.find(form)) << form;
            EXPECT_EQ(std::string::npos, logs.find(upper)) << upper;
        }
    }
}

}  // namespace

namespace {

// A key with a confirm button: the worker signs while the button dialog waits.
class ButtonSigning : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_serial = controltest::InsertKey(21, controltest::kPrintableCert, sizeof controltest::kPrintableCert);
        m_page = std::make_unique<CPage>();
        ASSERT_EQ(0, m_page->Call(L"OpenToken").number);
        ASSERT_EQ(0, m_page->Call(L"LoginToken", kPin).number);
        Apdus(m_serial);
    }
    void TearDown() override
    {
        m_page.reset();
        controltest::RemoveKeys();
    }

    // GetSign("abc") with the dialog left to the worker; the commands the key saw.
    std::vector<std::string> Sign(std::wstring& signature, Answer::Kind person)
    {
        CPerson watcher({{person}});
        signature = m_page->Call(L"GetSign", L"abc").text;
        // Read before anything else runs: what the key saw by the time GetSign returned.
        return Apdus(m_serial);
    }

    CComApartment m_apartment;
    std::string m_serial;
    std::unique_ptr<CPage> m_page;
};

std::size_t IndexOf(const std::vector<std::string>& apdus, const std::string& head)
{
    for (std::size_t i = 0; i < apdus.size(); ++i)
        if (apdus[i].compare(0, head.size(), head) == 0)
            return i;
    return apdus.size();
}

TEST_F(ButtonSigning, PressAfterPollsGivesAVerifiedSignature)
{
    ASSERT_EQ(0u, controltest::Vkey().Script(m_serial, vkey::protocol::ScriptKind::PressAfterPolls, 3, 0));
    std::wstring signature;
    const std::vector<std::string> sent = Sign(signature, Answer::Leave);
    EXPECT_EQ(0, m_page->LastError());
    EXPECT_EQ("abc", Recovered(signature));
    EXPECT_LE(3u, sent.size() - IndexOf(sent, "004a") - 1) << "the finishing call polled";
}

TEST_F(ButtonSigning, CancelDropsThePendingSignatureBeforeGetSignReturns)
{
    std::wstring signature;
    const std::vector<std::string> sent = Sign(signature, Answer::Cancel);
    EXPECT_EQ(0x11A00, m_page->LastError());
    EXPECT_TRUE(signature.empty());
    ASSERT_LT(IndexOf(sent, "004a"), sent.size());
    EXPECT_LT(IndexOf(sent, "004a"), IndexOf(sent, "0052000000"));
    EXPECT_LT(IndexOf(sent, "0052000000"), sent.size()) << "cancelled on the key";
}

// The key refuses the signing command at once (6982): the worker's immediate report ends
// the dialog, and GetSign fails with 0x11B00.
TEST_F(ButtonSigning, ImmediateRefusalIsReported)
{
    // The same signature once, to count the commands before the signing one.
    ASSERT_EQ(0u, controltest::Vkey().Script(m_serial, vkey::protocol::ScriptKind::PressAfterPolls, 1, 0));
    std::wstring signature;
    std::vector<std::string> sent = Sign(signature, Answer::Leave);
    ASSERT_EQ("abc", Recovered(signature));
    const std::size_t signing = IndexOf(sent, "004a");
    ASSERT_LT(signing, sent.size());
    ASSERT_EQ(0u, controltest::Vkey().Script(m_serial, vkey::protocol::ScriptKind::StatusWord,
                                             static_cast<std::uint32_t>(signing + 1), 0x6982));
    sent = Sign(signature, Answer::Leave);
    EXPECT_EQ(0x11B00, m_page->LastError());
    EXPECT_EQ(sent.size(), IndexOf(sent, "0050")) << "no finishing call after the refusal";
}

// A page's timer firing in the button dialog's message loop calls the control: the call
// leaves the key to the worker and fails as its first library call would.
struct Reentry {
    CPage* page;
    LONG lastError;
};

LRESULT CALLBACK ReentryProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_TIMER)
        return DefWindowProcW(window, message, wParam, lParam);
    KillTimer(window, wParam);
    auto* reentry = reinterpret_cast<Reentry*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    reentry->page->Call(L"GetRandom");
    reentry->lastError = reentry->page->LastError();
    return 0;
}

TEST_F(ButtonSigning, CallsDuringTheDialogLeaveTheKeyAlone)
{
    ASSERT_EQ(0u, controltest::Vkey().Script(m_serial, vkey::protocol::ScriptKind::PressAfterPolls, 5, 0));
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = ReentryProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ControlTestReentry";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowW(windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.hInstance, nullptr);
    ASSERT_NE(nullptr, window);
    Reentry reentry = {m_page.get(), -2};
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&reentry));
    SetTimer(window, 1, 50, nullptr);
    std::wstring signature;
    const std::vector<std::string> sent = Sign(signature, Answer::Leave);
    DestroyWindow(window);
    EXPECT_EQ(0x12000, reentry.lastError) << "GetRandom during the signature";
    EXPECT_EQ("abc", Recovered(signature));
    EXPECT_EQ(sent.size(), IndexOf(sent, "0084")) << "no random bytes asked of the key";
}

// Mass-storage keys through the device service: 36 and 38 sign at once, 37 after its
// button, and the transaction-display key (39) is sent no signing command at all.
TEST(MassStorageSigning, EveryTypeOfTheService)
{
    CComApartment apartment;
    for (std::uint8_t type : {36, 37, 38, 39}) {
        const std::string serial =
            controltest::InsertKey(type, controltest::kPrintableCert, sizeof controltest::kPrintableCert);
        if (type == 37) {
            ASSERT_EQ(0u, controltest::Vkey().Script(serial, vkey::protocol::ScriptKind::PressAfterPolls, 2, 0));
        }
        {
            CPage page;
            ASSERT_EQ(0, page.Call(L"OpenToken").number) << int(type);
            ASSERT_EQ(0, page.Call(L"LoginToken", kPin).number) << int(type);
            Apdus(serial);
            CPerson person{{Answer::Leave}};
            const std::wstring signature = page.Call(L"GetSign", L"abc").text;
            if (type == 39) {
                EXPECT_EQ(0x11B00, page.LastError());
                EXPECT_FALSE(AnyStartsWith(Apdus(serial), "004a"));
            } else {
                EXPECT_EQ(0, page.LastError()) << int(type);
                EXPECT_EQ("abc", Recovered(signature)) << int(type);
            }
        }
        controltest::RemoveKeys();
    }
}

// A Chinese text under a Chinese system code page (936; the program is run again with
// LC_ALL=zh_CN.UTF-8 for this test): signed as its GBK bytes. Elsewhere it is refused
// with 0x400 (TextIsSignedAsItStands), so this test runs only there.
TEST(ChineseLocale, ChineseTextIsSignedInTheCodePage)
{
    if (GetACP() != 936)
        GTEST_SKIP() << "code page " << GetACP();
    CComApartment apartment;
    controltest::InsertKey(20, controltest::kPrintableCert, sizeof controltest::kPrintableCert);
    {
        CPage page;
        ASSERT_EQ(0, page.Call(L"OpenToken").number);
        ASSERT_EQ(0, page.Call(L"LoginToken", kPin).number);
        EXPECT_EQ("\xb2\xe2\xca\xd4" "abc", Recovered(page.Call(L"GetSign", L"\u6d4b\u8bd5abc").text));
        page.Call(L"GetSign", L"abc\x0e01");
        EXPECT_EQ(0x400, page.LastError()) << "Thai has no GBK form";
    }
    controltest::RemoveKeys();
}

}  // namespace
