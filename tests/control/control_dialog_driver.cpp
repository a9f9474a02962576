// Driving the control's dialogs in tests (see control_dialog_driver.h).
#include "control_dialog_driver.h"

#include "control/ctrl_resource.h"

#include <cwchar>

namespace {

// Passed by pointer through EnumThreadWindows to MatchDialog, which fills in found. A non-null
// caption decides the match alone, and itemId is then ignored.
struct DialogSearch {
    int itemId;
    const wchar_t* caption;
    HWND found;
};

// #32770 is the system's window class for dialogs, and message boxes have it too.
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
    // Holds 63 characters and the terminator, so a longer caption can never match.
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    if ((search->caption != nullptr && std::wcscmp(title, search->caption) == 0) ||
        (search->caption == nullptr && GetDlgItem(window, search->itemId) != nullptr)) {
        search->found = window;
        // FALSE ends the enumeration, so the first match stands.
        return FALSE;
    }
    return TRUE;
}

// The dialog of the thread that waits for the person: visible and enabled (a dialog under
// a message box it shows is disabled).
BOOL CALLBACK FindActiveDialog(HWND window, LPARAM found)
{
    if (!IsDialog(window) || !IsWindowEnabled(window))
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

}  // namespace

HWND WaitForDialog(DWORD thread, int itemId, const wchar_t* caption)
{
    DialogSearch search = {itemId, caption, nullptr};
    // Up to 1000 looks with 10 ms between them make the ten seconds.
    for (int attempt = 0; attempt < 1000 && search.found == nullptr; ++attempt) {
        EnumThreadWindows(thread, MatchDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr)
            Sleep(10);
    }
    return search.found;
}

// The watcher starts last, since m_watcher is declared after the members that its thread uses.
CPerson::CPerson(std::initializer_list<Answer> answers)
    : m_answers(answers), m_thread(GetCurrentThreadId()), m_watcher([this] { Watch(); })
{
}

CPerson::~CPerson()
{
    // The flag must be set before the join, or Watch would never leave its loop.
    m_stop = true;
    m_watcher.join();
}

void CPerson::Watch()
{
    std::size_t next = 0;
    HWND handled = nullptr;
    while (!m_stop) {
        HWND dialog = nullptr;
        EnumThreadWindows(m_thread, FindActiveDialog, reinterpret_cast<LPARAM>(&dialog));
        // A dialog is worked once, even if it stays open. If a message box is answered in between,
        // handled changes, so the dialog below counts as new once it is enabled again and takes
        // the next answer.
        if (dialog == nullptr || dialog == handled) {
            Sleep(20);
            continue;
        }
        handled = dialog;
        if (next >= m_answers.size()) {
            // Counted before the cancel is sent, so the count is right once the dialog returns.
            ++m_unexpected;
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
            continue;
        }
        const Answer& answer = m_answers[next++];
        switch (answer.kind) {
        case Answer::TypePin:
            // Setting the text waits for the dialog to take it, so the PIN is in place before OK
            // arrives. OK is posted, not sent, so this thread stays free to answer whatever the OK
            // handler shows.
            SetDlgItemTextW(dialog, IDC_PIN_EDIT, answer.pin.c_str());
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            break;
        case Answer::ChooseRow:
            // The row counts from 0. CB_SETCURSEL raises no selection-change notice in the dialog.
            SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_SETCURSEL, static_cast<WPARAM>(answer.row), 0);
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            break;
        case Answer::Leave:
            break;
        case Answer::Cancel:
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
            break;
        }
        ++m_answered;
    }
}
