// What both dialog drivers wait for. A test reads a dialog's state only once the dialog's
// thread has finished what the driver asked of it: a click's handler runs on after its
// message box has closed (it moves the focus, clears a field, ends the dialog), and on a
// loaded machine the driver's next read can come first.
#pragma once

#include <windows.h>

namespace clienttest {

// The longest a driver waits for a dialog or box to show or go, or for its thread.
constexpr DWORD kDialogWaitMs = 20000;

// Returns once the window's thread waits for messages again: a message sent from another
// thread is taken only then, after whatever handler was running (and its message box) has
// returned. False when the thread did not answer within the wait.
inline bool WaitIdle(HWND window)
{
    DWORD_PTR ignored = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, kDialogWaitMs, &ignored) != 0;
}

}  // namespace clienttest
