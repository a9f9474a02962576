// Driving the control's modal dialogs in tests: a second thread finds the dialog that
// the test's thread shows and works it by window messages, as a person would.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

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

// What the person at the screen does with the next dialog of the control.
struct Answer {
    enum Kind { TypePin, ChooseRow, Leave, Cancel } kind;   // Leave: the dialog ends by itself
    std::wstring pin{};      // TypePin
    int row = 0;             // ChooseRow
};

// Answers the dialogs shown on the thread that creates it, in order, while it lives; a
// dialog beyond the answers is cancelled and counted as unexpected (so a person without
// answers cancels every dialog).
class CPerson {
public:
    explicit CPerson(std::initializer_list<Answer> answers = {});
    ~CPerson();
    CPerson(const CPerson&) = delete;
    CPerson& operator=(const CPerson&) = delete;
    int Answered() const { return m_answered; }
    int Unexpected() const { return m_unexpected; }

private:
    void Watch();
    std::vector<Answer> m_answers;
    DWORD m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::atomic<int> m_unexpected{0};
    std::thread m_watcher;
};
