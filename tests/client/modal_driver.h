// Drives a modal dialog of the test's own thread from a second thread, as a person would:
// the driver waits until the dialog titled so is shown, then sends or posts it messages.
// A click that may open a message box is posted, and the box is answered with AnswerBox.
#pragma once

#include "window_idle.h"

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

namespace clienttest {

// The shown top-level dialog of that title, or none after the wait.
inline HWND WaitForDialog(const wchar_t* title)
{
    for (DWORD waited = 0; waited < kDialogWaitMs; waited += 10) {
        HWND found = FindWindowW(L"#32770", title);
        if (found && IsWindowVisible(found))
            return found;
        Sleep(10);
    }
    return nullptr;
}

// Answers the message box of that caption with the button and returns its text ("" when
// none showed).
inline std::wstring AnswerBox(const wchar_t* caption, int button)
{
    HWND box = WaitForDialog(caption);
    if (!box)
        return L"";
    // The box may be shown before its text is set.
    wchar_t text[1024] = {};
    for (DWORD waited = 0; waited < kDialogWaitMs && GetDlgItemTextW(box, 0xFFFF, text, 1024) == 0; waited += 10)
        Sleep(10);
    PostMessageW(box, WM_COMMAND, button, 0);
    for (DWORD waited = 0; waited < kDialogWaitMs && IsWindow(box); waited += 10)
        Sleep(10);
    return text;
}

// Runs the drive on a thread of its own once the dialog is shown; join before checking.
class CModalDriver {
public:
    CModalDriver(const wchar_t* title, std::function<void(HWND)> drive)
        : m_thread([title = std::wstring(title), drive] {
              if (HWND dialog = WaitForDialog(title.c_str()))
                  drive(dialog);
          })
    {
    }
    ~CModalDriver()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    CModalDriver(const CModalDriver&) = delete;
    CModalDriver& operator=(const CModalDriver&) = delete;

private:
    std::thread m_thread;
};

// True when the dialog is still shown once its thread has handled what came before (a
// dialog that ends hides at once, and goes only when its loop next looks).
inline bool StaysOpen(HWND dialog)
{
    WaitIdle(dialog);
    return IsWindow(dialog) && IsWindowVisible(dialog);
}

inline void Click(HWND dialog, int id)
{
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

inline void ChooseComboItem(HWND dialog, int id, int item)
{
    HWND combo = GetDlgItem(dialog, id);
    SendMessageW(combo, CB_SETCURSEL, item, 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

}  // namespace clienttest
