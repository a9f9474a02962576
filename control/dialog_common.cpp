// Centring and the process-wide state of the control's dialogs (see dialog_common.h).
#include "control/dialog_common.h"

// Centres a dialog by the primary screen's size and hands out two static records, each created on
// first use. Every caller gets the same record, so its contents last from one dialog run to the
// next.
void CentreDialog(HWND dialog)
{
    RECT frame = {};
    GetWindowRect(dialog, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int x = GetSystemMetrics(SM_CXSCREEN) / 2 - width / 2;
    const int y = GetSystemMetrics(SM_CYSCREEN) / 2 - height / 2;
    SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

SelectDialogState& SelectState()
{
    static SelectDialogState state{};
    return state;
}

PinDialogState& PinState()
{
    static PinDialogState state{};
    return state;
}
