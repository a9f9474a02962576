// Driving the control's modal dialogs in tests: a second thread finds the dialog that
// the test's thread shows and works it by window messages, as a person would.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <thread>

// The visible dialog of `thread` that has the control `itemId` (or, when given, the
// caption); waits up to ten seconds for it, null when none came.
HWND WaitForDialog(DWORD thread, int itemId, const wchar_t* caption = nullptr);

// Runs `modal` on this thread while `drive` (given this thread's id) works the dialog
// from another; the result of `modal`.
template <typename Modal>
auto RunDriven(Modal modal, const std::function<void(DWORD)>& drive) -> decltype(modal())
{
    const DWORD self = GetCurrentThreadId();
    std::thread driver([&] { drive(self); });
    auto result = modal();
    driver.join();
    return result;
}

// While it lives, every dialog of the control (selection, PIN, button) that this thread
// shows is cancelled at once: for tests of the methods that reach a dialog and want the
// person's cancel.
class CDialogCanceller {
public:
    CDialogCanceller();
    ~CDialogCanceller();
    CDialogCanceller(const CDialogCanceller&) = delete;
    CDialogCanceller& operator=(const CDialogCanceller&) = delete;

    int Cancelled() const { return m_cancelled; }

private:
    DWORD m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cancelled{0};
    std::thread m_watcher;
};
