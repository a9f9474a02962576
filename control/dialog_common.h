// What the control's dialogs share: centring, and the state one dialog run leaves for
// the code that ran it (process-wide: one modal dialog runs at a time on the host's
// thread).
#pragma once
#include <windows.h>

#include "control/dialogs.h"

#include <cstdint>

// Moves the dialog, unsized, to the middle of the screen.
void CentreDialog(HWND dialog);

// As many rows as the control's device table, so every key a method lists can be chosen.
constexpr std::uint32_t kListRows = 12;
constexpr std::uint32_t kSerialChars = 64;    // a serial is cut to 63 characters
constexpr std::uint32_t kPinBufferBytes = 64;

struct SelectDialogState {
    WNR_DEVICE_INFO devices[kListRows];
    std::uint32_t deviceCount;
    wchar_t serials[kListRows][kSerialChars];
    SelectedDevice chosen;
    HDEVNOTIFY notifications[2];
};

struct PinDialogState {
    std::uint8_t pin[kPinBufferBytes];
    std::uint32_t pinLength;
};

SelectDialogState& SelectState();
PinDialogState& PinState();
