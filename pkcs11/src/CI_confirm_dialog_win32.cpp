// The button confirmation's dialog on Windows: dialog 106, modeless on a thread of its own
// with its own message loop, so that the calling thread can wait for the polling thread.
// It tells the user to press the key's button and offers Cancel; the polling thread closes
// it once the key answered, but only once it exists (the key may answer within the first
// 100 ms, before the dialog is shown).
#include "CI_confirm.h"
#include "CI_confirm_dialog.h"

#include "wnr_mutex.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

enum DialogState : int { kOpening = 0, kShown = 1, kGone = 2 };

std::atomic<HWND> g_dialog{nullptr};
std::atomic<int> g_dialogState{kGone};

const CI_CONFIRM_TEXTS kEnglish = {
    L"Please press opTiva tail button to confirm for your signing!",
    L"Cancel",
    L"Please check information On device",
};
const CI_CONFIRM_TEXTS kSimplified = {
    L"请在opTiva设备上确认转账信息签名!",
    L"取消",
    L"请检查设备上显示的信息是否与下列信息一致",
};
const CI_CONFIRM_TEXTS kTraditional = {
    L"請在opTiva設備上確認轉賬信息簽名！",
    L"取消",
    L"請檢查設備上顯示的信息是否與下列信息一致",
};

// The module that holds the resources: the DLL, or the program the module is linked into.
HINSTANCE ResourceModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&CI_ConfirmDlgProc), &module);
    return module;
}

void CentreOnScreen(HWND dialog)
{
    RECT rect;
    GetWindowRect(dialog, &rect);
    const int left = GetSystemMetrics(SM_CXSCREEN) / 2 - (rect.right - rect.left) / 2;
    const int top = GetSystemMetrics(SM_CYSCREEN) / 2 - (rect.bottom - rect.top) / 2;
    SetWindowPos(dialog, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void CI_ConfirmDialogThread()
{
    HWND dialog = CreateDialogParamA(ResourceModule(), MAKEINTRESOURCEA(IDD_CI_CONFIRM), nullptr, CI_ConfirmDlgProc, 0);
    if (dialog == nullptr) {
        g_dialogState.store(kGone);
        return;
    }
    ShowWindow(dialog, SW_SHOW);
    g_dialogState.store(kShown);
    MSG message;
    for (;;) {
        const BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == 0)
            break;
        if (got == -1)
            continue;
        HWND current = g_dialog.load();
        if (current != nullptr && IsDialogMessageA(current, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    CI_LogText("------>End Thread 1......");
}

// The behaviour both dialogs share besides their texts.
INT_PTR CommonMessage(HWND dialog, UINT message, WPARAM wParam)
{
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_CI_CANCEL) {
            CI_ConfirmCancel();
            DestroyWindow(dialog);
        } else if (LOWORD(wParam) == CI_CLOSE_CONFIRM) {
            DestroyWindow(dialog);
        }
        break;
    case WM_DESTROY:
        g_dialog.store(nullptr);
        g_dialogState.store(kGone);
        PostQuitMessage(0);
        break;
    default:
        break;
    }
    return FALSE;
}

}  // namespace

const CI_CONFIRM_TEXTS& CI_ConfirmTexts(LANGID language)
{
    switch (language) {
    case 2052:
    case 4100: return kSimplified;
    case 1028:
    case 3076: return kTraditional;
    default: return kEnglish;
    }
}

HWND CI_ConfirmDialogWindow()
{
    return g_dialog.load();
}

INT_PTR CALLBACK CI_ConfirmDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        const CI_CONFIRM_TEXTS& texts = CI_ConfirmTexts(GetUserDefaultLangID());
        SetWindowTextW(GetDlgItem(dialog, IDC_CI_PROMPT), texts.prompt);
        SetWindowTextW(GetDlgItem(dialog, IDC_CI_CANCEL), texts.cancel);
        CentreOnScreen(dialog);
        g_dialog.store(dialog);
        return FALSE;
    }
    return CommonMessage(dialog, message, wParam);
}

INT_PTR CALLBACK CI_DisplayDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        const CI_CONFIRM_TEXTS& texts = CI_ConfirmTexts(GetUserDefaultLangID());
        SetWindowTextW(GetDlgItem(dialog, IDC_CI_DISPLAY_PROMPT), texts.displayPrompt);
        // The key's text sits in the 256-byte signature buffer after a two-byte head;
        // lstrcpynA reads at most the 253 bytes that follow, so it never leaves the buffer.
        char text[254];
        lstrcpynA(text, reinterpret_cast<const char*>(CI_ConfirmSignature.bytes) + 2, sizeof text);
        SetWindowTextA(GetDlgItem(dialog, IDC_CI_DISPLAY_TEXT), text);
        CentreOnScreen(dialog);
        g_dialog.store(dialog);
        return FALSE;
    }
    return CommonMessage(dialog, message, wParam);
}

void CI_ConfirmDialogOpen()
{
    g_dialogState.store(kOpening);
    try {
        std::thread(CI_ConfirmDialogThread).detach();
    } catch (...) {
        g_dialogState.store(kGone);
    }
}

void CI_ConfirmDialogClose(std::uint32_t status)
{
    // The dialog thread reports its dialog shown or failed within moments; a dialog that
    // was not there yet would otherwise stay open until Cancel.
    for (int i = 0; i < 500 && g_dialogState.load() == kOpening; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    HWND dialog = g_dialog.load();
    if (dialog != nullptr)
        SendMessageA(dialog, WM_COMMAND, CI_CLOSE_CONFIRM, static_cast<LPARAM>(status));
}
