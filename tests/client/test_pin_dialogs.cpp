// The PIN and label dialogs against the virtual key: what they refuse before the key is
// asked (no APDU for any refusal), the PIN fields' swallowed keys and pastes, a wrong old
// PIN or SO PIN reported with the tries left in each language, and the PIN wrappers' APDUs.
#include "client/device.h"
#include "client/device_lock.h"
#include "client/pin_dialogs.h"
#include "client/rename_label_dlg.h"
#include "client/resource.h"
#include "client_vkey_fixture.h"
#include "dialog_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

using namespace clienttest;

constexpr char kPin[] = "50936042";
constexpr wchar_t kWidePin[] = L"50936042";

// Opens the dialog modally here while the script drives it; a dialog the script leaves
// open is cancelled, so a failing test cannot hang.
INT_PTR RunDialog(CDialog& dialog, const wchar_t* caption, const std::function<void(HWND)>& script)
{
    CDriver driver([&] {
        HWND window = WaitForDialog(caption);
        if (!window)
            return;
        script(window);
        WaitGone(window);
        if (IsWindow(window))
            PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    });
    return dialog.DoModal(nullptr);
}

class PinDialogs : public CVkeyClientTest {
protected:
    void SetUp() override
    {
        CVkeyClientTest::SetUp();
        SetLanguage(kEnglish);
        m_serial = Insert();
        ASSERT_TRUE(m_list.EnumDevices());
        m_device = Find(m_serial);
        ASSERT_NE(nullptr, m_device);
    }
    void TearDown() override
    {
        SetLanguage(kEnglish);
        CVkeyClientTest::TearDown();
    }

    // The apdus of the key's trace, in clear and as sent.
    std::vector<vkey::protocol::TraceRecord> Apdus()
    {
        std::vector<vkey::protocol::TraceRecord> records, apdus;
        EXPECT_EQ(0u, m_control.Trace(m_serial, false, records));
        for (const auto& r : records)
            if (r.kind == "apdu")
                apdus.push_back(r);
        return apdus;
    }

    std::string m_serial;
    CWenraDevice* m_device = nullptr;
};

std::wstring Row(int row, int value = 0)
{
    wchar_t text[512];
    return FormatMsg(text, 512, row, value);
}

struct Refusal {
    const char* name;
    int dialog;  // 215 change, 226 PIN entry, 236 label
    const wchar_t* old;
    const wchar_t* fresh;
    const wchar_t* confirmation;
    int row;
    int rowValue;
    int focus;
};

TEST_F(PinDialogs, RefusalsNeverReachTheKey)
{
    const std::wstring chinese33(33, L'\x4E2D');
    const std::wstring label65(65, L'a');
    const Refusal refusals[] = {
        {"new PIN of 5", 215, kWidePin, L"12345", L"12345", 42, 6, IDC_NEW_PIN},
        {"new PIN of 9", 215, kWidePin, L"123456789", L"123456789", 43, 8, IDC_NEW_PIN},
        {"new PIN with U+4E2D", 215, kWidePin, L"123\x4E2D" L"56", L"123\x4E2D" L"56", 44, 0, IDC_NEW_PIN},
        {"new PIN not confirmed", 215, kWidePin, L"12345678", L"12345679", 45, 0, IDC_NEW_PIN},
        {"new PIN equal to the old", 215, L"12345678", L"12345678", L"12345678", 46, 0, IDC_NEW_PIN},
        {"input PIN of 21", 226, nullptr, L"123456789012345678901", nullptr, 27, 0, IDC_INPUT_PIN},
        {"input PIN of 0", 226, nullptr, L"", nullptr, 27, 0, IDC_INPUT_PIN},
        {"label of blanks", 236, nullptr, L"   \t ", nullptr, 199, 0, IDC_LABEL_EDIT},
        {"label of 65 bytes", 236, nullptr, label65.c_str(), nullptr, 198, 0, IDC_LABEL_EDIT},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const std::uint32_t before = CommandCount(m_serial);
        std::wstring box;
        int focus = 0;
        const auto script = [&](HWND dialog) {
            if (refusal.dialog == 215) {
                Type(dialog, IDC_OLD_PIN, refusal.old);
                Type(dialog, IDC_NEW_PIN, refusal.fresh);
                Type(dialog, IDC_CONFIRM_PIN, refusal.confirmation);
            } else {
                Type(dialog, refusal.focus, refusal.fresh);
            }
            Press(dialog, IDOK);
            box = AnswerBox();
            focus = FocusId(dialog);
            Press(dialog, IDCANCEL);
        };
        INT_PTR answer = 0;
        if (refusal.dialog == 215) {
            CModifyPinDlg dialog(m_device, CModifyPinDlg::kUserPin);
            answer = RunDialog(dialog, GetMsgText(124), script);
        } else if (refusal.dialog == 226) {
            CInputPinDlg dialog(m_device);
            dialog.SetCaption(GetMsgText(25));
            answer = RunDialog(dialog, GetMsgText(25), script);
        } else {
            CRenameLabelDlg dialog(m_device);
            answer = RunDialog(dialog, GetMsgText(196), script);
        }
        EXPECT_EQ(IDCANCEL, answer);
        EXPECT_EQ(Row(refusal.row, refusal.rowValue), box);
        EXPECT_EQ(refusal.focus, focus);
        EXPECT_EQ(before, CommandCount(m_serial));
    }
    // 33 Chinese characters fit the field's count but not the key's 64 bytes in the
    // Chinese code page.
    EXPECT_EQ(66u, AnsiByteLength(chinese33, 936));
    EXPECT_EQ(48u, AnsiByteLength(std::wstring(24, L'\x4E2D'), 936));
}

TEST_F(PinDialogs, PinFieldsTakeNoKeysAndNoPaste)
{
    std::wstring afterKeys, afterPaste;
    CModifyPinDlg dialog(m_device, CModifyPinDlg::kSoPin);
    RunDialog(dialog, GetMsgText(125), [&](HWND window) {
        HWND field = GetDlgItem(window, IDC_NEW_PIN);
        Type(window, IDC_NEW_PIN, L"123456");
        SendMessageW(field, EM_SETSEL, 0, -1);
        SendMessageW(field, WM_KEYDOWN, VK_DELETE, 0);
        afterKeys = ControlText(window, IDC_NEW_PIN);
        SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
        SendMessageW(field, WM_CHAR, L'7', 0);
        SendMessageW(field, WM_PASTE, 0, 0);
        afterPaste = ControlText(window, IDC_NEW_PIN);
        Press(window, IDCANCEL);
    });
    EXPECT_EQ(L"123456", afterKeys);
    EXPECT_EQ(L"7", afterPaste);
}

TEST_F(PinDialogs, AWrongOldPinShowsTheTriesLeftInEachLanguage)
{
    const wchar_t* const expected[][2] = {
        {L"PIN verification fail, you have ", L" chance(s) left to retry"},
        {L"密码错误，还有", L"次机会。"},
        {L"密碼錯誤, 還有", L"次機會"},
    };
    int tries[3] = {};
    for (int language = kEnglish; language <= kTraditionalChinese; ++language) {
        SetLanguage(language);
        std::wstring box;
        CModifyPinDlg dialog(m_device, CModifyPinDlg::kUserPin);
        RunDialog(dialog, GetMsgText(124), [&](HWND window) {
            Type(window, IDC_OLD_PIN, L"11111111");
            Type(window, IDC_NEW_PIN, L"12345678");
            Type(window, IDC_CONFIRM_PIN, L"12345678");
            Press(window, IDOK);
            box = AnswerBox();
            Press(window, IDCANCEL);
        });
        const std::wstring head = expected[language][0];
        ASSERT_EQ(head, box.substr(0, head.size()));
        const std::wstring tail = expected[language][1];
        ASSERT_GE(box.size(), head.size() + tail.size());
        EXPECT_EQ(tail, box.substr(box.size() - tail.size()));
        tries[language] = std::stoi(box.substr(head.size()));
    }
    EXPECT_EQ(tries[0] - 1, tries[1]);
    EXPECT_EQ(tries[1] - 1, tries[2]);

    // The right old PIN ends the dialog with both PINs kept.
    SetLanguage(kEnglish);
    CModifyPinDlg dialog(m_device, CModifyPinDlg::kUserPin);
    EXPECT_EQ(IDOK, RunDialog(dialog, GetMsgText(124), [&](HWND window) {
                  Type(window, IDC_OLD_PIN, kWidePin);
                  Type(window, IDC_NEW_PIN, L"12345678");
                  Type(window, IDC_CONFIRM_PIN, L"12345678");
                  Press(window, IDOK);
              }));
    EXPECT_STREQ(kWidePin, dialog.GetOldPin().c_str());
    EXPECT_STREQ(L"12345678", dialog.GetNewPin().c_str());
}

TEST_F(PinDialogs, UnlockAndPinEntryVerifyOnTheKey)
{
    std::wstring box;
    int focus = 0;
    CUnlockPinDlg unlock(m_device);
    EXPECT_EQ(IDOK, RunDialog(unlock, GetMsgText(202), [&](HWND window) {
                  Type(window, IDC_SO_PIN, L"wrong so pin");
                  Type(window, IDC_UNLOCK_NEW_PIN, L"12345678");
                  Type(window, IDC_UNLOCK_CONFIRM_PIN, L"12345678");
                  Press(window, IDOK);
                  box = AnswerBox();
                  focus = FocusId(window);
                  Type(window, IDC_SO_PIN, kWidePin);
                  Press(window, IDOK);
              }));
    EXPECT_EQ(0u, box.find(L"PIN verification fail, you have "));
    EXPECT_EQ(IDC_SO_PIN, focus);
    EXPECT_STREQ(kWidePin, unlock.GetSoPin().c_str());
    EXPECT_STREQ(L"12345678", unlock.GetNewPin().c_str());

    CInputPinDlg input(m_device);
    input.SetCaption(GetMsgText(25));
    EXPECT_EQ(IDOK, RunDialog(input, GetMsgText(25), [&](HWND window) {
                  Type(window, IDC_INPUT_PIN, L"1234");
                  Press(window, IDOK);
                  box = AnswerBox();
                  Type(window, IDC_INPUT_PIN, kWidePin);
                  Press(window, IDOK);
              }));
    EXPECT_EQ(0u, box.find(L"PIN verification fail, you have "));
    EXPECT_STREQ(kWidePin, input.GetPin().c_str());

    // A key that is gone: the verify's failure is reported.
    m_control.Remove(m_serial);
    CInputPinDlg gone(m_device);
    EXPECT_EQ(IDCANCEL, RunDialog(gone, nullptr, [&](HWND window) {
                  Type(window, IDC_INPUT_PIN, kWidePin);
                  Press(window, IDOK);
                  box = AnswerBox();
                  Press(window, IDCANCEL);
              }));
    EXPECT_EQ(GetMsgText(87), box);
}

// Each change or unblock of the user PIN that the key took leaves a notice for the other
// programs (its stamp moves on); a refused change and the SO PIN's leave none.
TEST_F(PinDialogs, ThePinWrappersChangeAndUnblockOnTheKey)
{
    const std::size_t before = Apdus().size();
    std::uint64_t stamp = NoticeStamp(m_serial);
    ASSERT_TRUE(m_device->ModifyUserPin(kWidePin, L"24681357"));
    EXPECT_NE(stamp, NoticeStamp(m_serial));
    stamp = NoticeStamp(m_serial);
    // The change carries the old and the new PIN side by side, neither in clear on the
    // line of this key family.
    const auto apdus = Apdus();
    const std::string oldPin = kPin, newPin = "24681357";
    const auto change = std::find_if(apdus.begin() + static_cast<std::ptrdiff_t>(before), apdus.end(), [&](const auto& r) {
        const std::string clear(r.clear.begin(), r.clear.end());
        return clear.find(oldPin) != std::string::npos && clear.find(newPin) != std::string::npos;
    });
    ASSERT_NE(apdus.end(), change);
    const auto changeAt = static_cast<std::uint32_t>(change - (apdus.begin() + static_cast<std::ptrdiff_t>(before)) + 1);
    const std::string wire(change->wire.begin(), change->wire.end());
    EXPECT_EQ(std::string::npos, wire.find(oldPin));
    EXPECT_EQ(std::string::npos, wire.find(newPin));
    EXPECT_TRUE(m_device->VerifyUserPin(L"24681357", 8));

    // The key refuses a change to the same PIN with 6985, which the command reports.
    ASSERT_EQ(0u, m_control.Script(m_serial, vkey::protocol::ScriptKind::StatusWord, changeAt, 0x6985));
    EXPECT_FALSE(m_device->ModifyUserPin(L"24681357", L"24681357"));
    EXPECT_EQ(0x6985u, GetLastTokenError());

    EXPECT_TRUE(m_device->ModifySoPin(kWidePin, L"11223344"));
    EXPECT_FALSE(m_device->ModifySoPin(kWidePin, L"11223344"));
    EXPECT_EQ(0x8010006Bu, GetLastTokenError());
    EXPECT_EQ(stamp, NoticeStamp(m_serial)) << "no notice for a refused change or the SO PIN";

    // The user PIN blocked by wrong tries, then unblocked with the SO PIN.
    while (m_device->VerifyUserPin(L"99999999", 8) || GetLastTokenError() == 0x8010006Bu) {
    }
    EXPECT_EQ(0x8010006Cu, GetLastTokenError());
    EXPECT_TRUE(m_device->UnlockUserPin(L"11223344", 8, L"55667788", 8));
    EXPECT_NE(stamp, NoticeStamp(m_serial)) << "the unblock left a notice";
    EXPECT_TRUE(m_device->VerifyUserPin(L"55667788", 8));

    // A key that cannot be reached: the change fails with the connect's status, not 0.
    m_control.Remove(m_serial);
    EXPECT_FALSE(m_device->ModifySoPin(L"11223344", L"44332211"));
    EXPECT_NE(0u, GetLastTokenError());
}

}  // namespace
