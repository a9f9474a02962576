// Stand-ins until the control's dialogs exist: nobody to choose a key, type a PIN or
// press a button, so each ends as a cancel would.
#include "control/method_dialogs.h"

#include "control/error_table.h"

std::int32_t ShowSelectDialog(SelectedDevice&, HWND)
{
    return kCtrlCancelled;
}

std::int32_t ShowPinDialog(HWND, std::uint8_t*, std::uint32_t, std::uint32_t* length)
{
    *length = 0;
    return 1;
}

std::int32_t RunButtonDialog(HWND)
{
    return kCtrlSignCancelled;
}
