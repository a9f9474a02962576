// The dialogs the key and signing methods run, as those methods need them: the device
// selection (two keys or more), the PIN entry and the button confirmation.
#pragma once

#include <windows.h>

#include <cstdint>

struct SelectedDevice {
    std::uint32_t row = 0;
    char path[260] = {};   // the chosen key's device path; empty for a row without a key
};

// 0 with the chosen key, else the dialog's end code (0x100 for a cancel, or the outcome
// code of a failed listing).
std::int32_t ShowSelectDialog(SelectedDevice& chosen, HWND owner);

// 0 with the PIN's ANSI bytes (at most capacity) in pin and their number in length, or
// non-zero when the person cancelled.
std::int32_t ShowPinDialog(HWND owner, std::uint8_t* pin, std::uint32_t capacity, std::uint32_t* length);

// Runs the button dialog for the current signing context (sign_context.h) until the
// worker reports or the person cancels; its end code.
std::int32_t RunButtonDialog(HWND owner);
