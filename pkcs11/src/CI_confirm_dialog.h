// The confirmation dialog's texts and window on Windows (dialogs 106 and 109, bitmap 105
// of the module's resources).
#pragma once

#include <windows.h>

// Resource identifiers.
constexpr int IDD_CI_CONFIRM = 106;
constexpr int IDD_CI_DISPLAY = 109;
constexpr int IDB_CI_CONFIRM = 105;
constexpr int IDC_CI_PROMPT = 1005;
constexpr int IDC_CI_CANCEL = 1007;
constexpr int IDC_CI_DISPLAY_PROMPT = 1012;
constexpr int IDC_CI_DISPLAY_TEXT = 1013;
// The polling thread's request to close the dialog once the key answered.
constexpr UINT CI_CLOSE_CONFIRM = 0x1111;

struct CI_CONFIRM_TEXTS {
    const wchar_t* prompt;         // dialog 106, control 1005
    const wchar_t* cancel;         // control 1007
    const wchar_t* displayPrompt;  // dialog 109, control 1012
};

// Simplified Chinese for 2052 and 4100, Traditional Chinese for 1028 and 3076, else English.
const CI_CONFIRM_TEXTS& CI_ConfirmTexts(LANGID language);
// The confirmation dialog showing now, or null.
HWND CI_ConfirmDialogWindow();

INT_PTR CALLBACK CI_ConfirmDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK CI_DisplayDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
