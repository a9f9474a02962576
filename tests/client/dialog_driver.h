// Drives the client's dialogs in this process as a user would: the test thread opens a
// dialog or runs a command (its modal loop runs there), while a driver thread finds the
// dialogs and boxes by class and caption, types with WM_SETTEXT, presses buttons with
// BM_CLICK and reads message boxes through their text control 0xFFFF. The driver notes
// what it saw; the test thread checks the notes after the loop has ended.
#pragma once

#include "client/msg_table.h"
#include "window_idle.h"

#include <windows.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

// A visible dialog or box of this process with the caption (any caption when none),
// other than skip; none after the wait.
inline HWND WaitForDialog(const wchar_t* caption, HWND skip = nullptr, DWORD waitMs = kDialogWaitMs)
{
    for (DWORD waited = 0; waited < waitMs; waited += 20) {
        HWND found = nullptr;
        while ((found = FindWindowExW(nullptr, found, L"#32770", caption)) != nullptr) {
            DWORD process = 0;
            GetWindowThreadProcessId(found, &process);
            if (found != skip && process == GetCurrentProcessId() && IsWindowVisible(found))
                return found;
        }
        Sleep(20);
    }
    return nullptr;
}

inline void WaitGone(HWND window)
{
    for (DWORD waited = 0; IsWindow(window) && waited < kDialogWaitMs; waited += 20)
        Sleep(20);
}

inline std::wstring ControlText(HWND dialog, int id)
{
    wchar_t text[1024] = {};
    GetDlgItemTextW(dialog, id, text, 1024);
    return text;
}

inline void Type(HWND dialog, int id, const std::wstring& text)
{
    SendDlgItemMessageW(dialog, id, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

inline void Press(HWND dialog, int id)
{
    PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// The id of the control that has the focus in the dialog's thread, once that thread has
// finished handling what came before (a refusal moves the focus after its box has closed).
inline int FocusId(HWND dialog)
{
    WaitIdle(dialog);
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info);
    return info.hwndFocus ? GetDlgCtrlID(info.hwndFocus) : 0;
}

// The next message box (captioned with the application title): its text, then OK (or the
// button given).
inline std::wstring AnswerBox(int button = IDOK, HWND skip = nullptr)
{
    HWND box = WaitForDialog(GetMsgText(34), skip);
    if (!box)
        return L"<no box>";
    const std::wstring text = ControlText(box, 0xFFFF);
    Press(box, button);
    WaitGone(box);
    return text;
}

// The captions of the dialogs and boxes this thread opens while the object lives, noted
// as each has set itself up. A dialog that may come and go at once (a wait dialog whose
// key answers at once) is checked here, as a driver looking for it may look too late.
class CDialogsOpened {
public:
    CDialogsOpened()
    {
        s_captions = &m_captions;
        m_hook = SetWindowsHookExW(WH_CALLWNDPROCRET, &Note, nullptr, GetCurrentThreadId());
    }
    ~CDialogsOpened()
    {
        if (m_hook != nullptr)
            UnhookWindowsHookEx(m_hook);
        s_captions = nullptr;
    }
    CDialogsOpened(const CDialogsOpened&) = delete;
    CDialogsOpened& operator=(const CDialogsOpened&) = delete;

    bool Opened(const std::wstring& caption) const
    {
        for (const std::wstring& seen : m_captions)
            if (seen == caption)
                return true;
        return false;
    }
    void Forget() { m_captions.clear(); }

private:
    static LRESULT CALLBACK Note(int code, WPARAM wParam, LPARAM lParam)
    {
        const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        if (code == HC_ACTION && call->message == WM_INITDIALOG && s_captions != nullptr) {
            wchar_t caption[256] = {};
            GetWindowTextW(call->hwnd, caption, 256);
            s_captions->push_back(caption);
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static inline std::vector<std::wstring>* s_captions = nullptr;  // of the one live object
    std::vector<std::wstring> m_captions;
    HHOOK m_hook = nullptr;
};

// The driver thread, joined when it goes.
class CDriver {
public:
    explicit CDriver(std::function<void()> script) : m_thread(std::move(script)) {}
    ~CDriver() { Join(); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

}  // namespace clienttest
