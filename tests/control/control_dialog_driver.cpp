// Driving the control's dialogs in tests (see control_dialog_driver.h).
#include "control_dialog_driver.h"

#include "control/ctrl_resource.h"

#include <cwchar>

namespace {

struct DialogSearch {
    int itemId;
    const wchar_t* caption;
    HWND found;
};

bool IsDialog(HWND window)
{
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    return std::wcscmp(className, L"#32770") == 0 && IsWindowVisible(window);
}

BOOL CALLBACK MatchDialog(HWND window, LPARAM context)
{
    auto* search = reinterpret_cast<DialogSearch*>(context);
    if (!IsDialog(window))
        return TRUE;
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    if ((search->caption != nullptr && std::wcscmp(title, search->caption) == 0) ||
        (search->caption == nullptr && GetDlgItem(window, search->itemId) != nullptr)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

struct CancelPass {
    HWND* last;
    std::atomic<int>* cancelled;
};

BOOL CALLBACK CancelControlDialog(HWND window, LPARAM context)
{
    auto* pass = reinterpret_cast<CancelPass*>(context);
    const bool ours = GetDlgItem(window, IDC_DEVICE_COMBO) != nullptr || GetDlgItem(window, IDC_PIN_EDIT) != nullptr ||
                      GetDlgItem(window, IDC_ANIMATION) != nullptr;
    if (IsDialog(window) && ours && window != *pass->last) {
        // Counted before the cancel is sent, so the count is right once the dialog returns.
        ++*pass->cancelled;
        *pass->last = window;
        PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    }
    return TRUE;
}

}  // namespace

HWND WaitForDialog(DWORD thread, int itemId, const wchar_t* caption)
{
    DialogSearch search = {itemId, caption, nullptr};
    for (int attempt = 0; attempt < 1000 && search.found == nullptr; ++attempt) {
        EnumThreadWindows(thread, MatchDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr)
            Sleep(10);
    }
    return search.found;
}

CDialogCanceller::CDialogCanceller() : m_thread(GetCurrentThreadId())
{
    m_watcher = std::thread([this] {
        HWND last = nullptr;
        while (!m_stop) {
            CancelPass pass = {&last, &m_cancelled};
            EnumThreadWindows(m_thread, CancelControlDialog, reinterpret_cast<LPARAM>(&pass));
            Sleep(10);
        }
    });
}

CDialogCanceller::~CDialogCanceller()
{
    m_stop = true;
    m_watcher.join();
}
