// The control's three modal dialogs: the device selection (201) when several keys are
// present, the PIN dialog (202) when a PIN is needed and none is cached, and the button
// dialog (203) while a key with a confirm button waits during a signature. Each is
// centred on the screen and owned by the control's window (no owner while the control
// has no window, as in a script host). They run on the host's thread.
#pragma once
#include <windows.h>

#include "wnr_token.h"

#include <cstdint>

// Dialog 201's choice: the row of its listing, the label shown and the key's path, by
// which the control finds the key in its own listing.
struct SelectedDevice {
    std::uint32_t row = 0;
    wchar_t label[128] = {};
    char path[sizeof(WNR_DEVICE_INFO::path)] = {};
};

// Runs dialog 201: 0 with the choice, or the dialog's end code (0x100 for a cancel, or
// the outcome code of a failed listing).
std::int32_t ShowSelectDialog(SelectedDevice& chosen, HWND owner);

// Runs dialog 202: 0 with the PIN (ANSI bytes, not terminated, at most `capacity`) and
// its length, or 1 when the person cancelled. Nothing of the PIN stays behind.
std::int32_t ShowPinDialog(HWND owner, std::uint8_t* pin, std::uint32_t capacity, std::uint32_t* length);

// Runs dialog 203 for the signature under way: the worker's result (0 or the token
// library's status), 0x11A00 for a cancel, 0x11B00 when the dialog could not run.
std::int32_t RunButtonDialog(HWND owner);

// The dialog procedures, and the parts of dialog 201 the tests reach directly.
INT_PTR CALLBACK SelectDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK PinDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK ButtonDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
std::int32_t FillDeviceList(HWND dialog);

// The window of the last button dialog: the target of the signing worker's report.
HWND ButtonDialogWindow();
