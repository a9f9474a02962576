// Dialog 202: asks for the user PIN in a password field on a slightly translucent
// dialog. A PIN is taken only when it has 6 to 16 characters and its exact ANSI form 6 to
// 16 bytes; anything else gets the length message and the dialog stays. Every buffer
// that held the PIN is wiped.
#include "control/ansi_text.h"
#include "control/ctrl_resource.h"
#include "control/dialog_common.h"
#include "control/module.h"
#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr BYTE kPinDialogAlpha = 252;
constexpr int kEditChars = 64;  // up to 63 characters are read
constexpr std::uint32_t kMinPin = 6;
constexpr std::uint32_t kMaxPin = 16;

// Reads the PIN into the dialog state; false (state empty) when it does not fit.
bool TakePin(HWND dialog)
{
    PinDialogState& state = PinState();
    platform::SecureWipe(state.pin, sizeof state.pin);
    state.pinLength = 0;
    wchar_t typed[kEditChars] = {};
    const int chars = GetDlgItemTextW(dialog, IDC_PIN_EDIT, typed, kEditChars);
    bool taken = false;
    if (chars >= static_cast<int>(kMinPin) && chars <= static_cast<int>(kMaxPin)) {
        std::uint32_t written = 0;
        taken = ToExactAnsi(typed, static_cast<std::uint32_t>(chars), state.pin, kMaxPin, written) == AnsiStatus::kOk &&
                written >= kMinPin;
        state.pinLength = taken ? written : 0;
        if (!taken)
            platform::SecureWipe(state.pin, sizeof state.pin);
    }
    platform::SecureWipe(typed, sizeof typed);
    return taken;
}

}  // namespace

INT_PTR CALLBACK PinDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        CentreDialog(dialog);
        SetWindowLongPtrW(dialog, GWL_EXSTYLE, GetWindowLongPtrW(dialog, GWL_EXSTYLE) | WS_EX_LAYERED);
        SetLayeredWindowAttributes(dialog, 0, kPinDialogAlpha, LWA_ALPHA);
        SetFocus(GetDlgItem(dialog, IDC_PIN_EDIT));
        return FALSE;  // the focus is set
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            if (TakePin(dialog))
                EndDialog(dialog, 0);
            else
                MessageBoxW(dialog, L"Your PIN Code's Length is 6 to 16.", L"Error PIN Length", MB_OK);
        } else if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, 1);
        }
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, 1);
        return TRUE;
    case WM_DESTROY: {
        // Empty the field before it goes, so its text is not left in a freed buffer whole.
        SetDlgItemTextW(dialog, IDC_PIN_EDIT, L"");
        return TRUE;
    }
    default:
        return FALSE;
    }
}

std::int32_t ShowPinDialog(HWND owner, std::uint8_t* pin, std::uint32_t capacity, std::uint32_t* length)
{
    PinDialogState& state = PinState();
    platform::SecureWipe(state.pin, sizeof state.pin);
    state.pinLength = 0;
    if (length != nullptr)
        *length = 0;
    const INT_PTR result =
        DialogBoxParamW(CtrlModule().Instance(), MAKEINTRESOURCEW(IDD_INPUT_PIN), owner, PinDlgProc, 0);
    std::int32_t code = 1;
    if (result == 0 && pin != nullptr && length != nullptr && state.pinLength <= capacity) {
        std::memcpy(pin, state.pin, state.pinLength);
        *length = state.pinLength;
        code = 0;
    }
    platform::SecureWipe(state.pin, sizeof state.pin);
    state.pinLength = 0;
    return code;
}
