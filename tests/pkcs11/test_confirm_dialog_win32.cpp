// The confirmation dialog on Windows: its texts by the user's language, and a signature
// on a button key that a watcher cancels through the dialog's own Cancel button.
#include "signing_fixture.h"

#include "CI_confirm_dialog.h"

#include <cstdlib>
#include <string>

namespace p11test {
namespace {

TEST(ConfirmTextsTest, LanguageChoosesTheTexts)
{
    const std::pair<LANGID, const wchar_t*> rows[] = {
        {2052, L"请在opTiva设备上确认转账信息签名!"}, {4100, L"请在opTiva设备上确认转账信息签名!"},
        {1028, L"請在opTiva設備上確認轉賬信息簽名！"}, {3076, L"請在opTiva設備上確認轉賬信息簽名！"},
        {1041, L"Please press opTiva tail button to confirm for your signing!"},
        {1033, L"Please press opTiva tail button to confirm for your signing!"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(std::wstring(row.second), std::wstring(CI_ConfirmTexts(row.first).prompt)) << row.first;
    EXPECT_EQ(std::wstring(L"取消"), std::wstring(CI_ConfirmTexts(3076).cancel));
}

TEST_F(SigningTest, DialogCancelEndsTheSignature)
{
    Open(21);
    CKey key = Key(CKO_PRIVATE_KEY);
    Bytes signature;
    std::wstring prompt;
    std::thread watcher([&] {
        HWND dialog = nullptr;
        for (int i = 0; i < 500 && (dialog = CI_ConfirmDialogWindow()) == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (dialog == nullptr) {
            CI_ConfirmCancel();  // let the signature end; the test fails below
            return;
        }
        wchar_t text[128] = {};
        GetDlgItemTextW(dialog, IDC_CI_PROMPT, text, 128);
        prompt = text;
        PostMessageW(dialog, WM_COMMAND, IDC_CI_CANCEL, 0);
    });
    EXPECT_EQ(CKR_DEVICE_ERROR, Sign(CKM_SHA1_RSA_PKCS, key, TextBytes("abc"), signature));
    watcher.join();
    EXPECT_EQ(1u, m_session.deviceError);
    EXPECT_EQ(std::wstring(CI_ConfirmTexts(GetUserDefaultLangID()).prompt), prompt);
    // Run again under another locale (LC_ALL under Wine), the user's language shows.
    if (const char* expected = std::getenv("ZEUK_EXPECT_LANGID")) {
        EXPECT_EQ(std::atoi(expected), GetUserDefaultLangID());
        EXPECT_EQ(std::wstring(CI_ConfirmTexts(static_cast<LANGID>(std::atoi(expected))).prompt), prompt);
    }

    // A press on the key closes the dialog the polling thread found shown.
    std::thread press = WhenPending([&] {
        for (int i = 0; i < 500 && CI_ConfirmDialogWindow() == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(0u, m_control.Person(proto::Op::Press, m_serial));
    });
    EXPECT_EQ(CKR_OK, Sign(CKM_SHA1_RSA_PKCS, key, TextBytes("abc"), signature));
    press.join();
    for (int i = 0; i < 500 && CI_ConfirmDialogWindow() != nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(nullptr, CI_ConfirmDialogWindow());
}

}  // namespace
}  // namespace p11test
