// The dialogs of the signing flows: the button prompt (108, modeless on a thread of its
// own), the display model's list of transaction lines (128, modal), the display family's
// notices (101 and 105's PIN-entry form, modeless) and its cancel question (111). The
// window of a confirmation dialog in progress is published in g_ConfirmWnd; a flow's
// worker closes it with WM_COMMAND kSignDone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr UINT kSignDone = 0x1111;

extern char g_DisplayText[8182];
extern HWND g_ConfirmWnd;
extern volatile LONG g_CancelFlag;

// Dialog 108, modeless without owner; null when it cannot be created.
HWND CspOpenPressButtonWindow();
// Dialog 128 over g_DisplayText, modal: IDOK once a worker sent kSignDone, -1 when the
// dialog could not be created.
INT_PTR CspShowConfirmList();
// Dialog 101 ("Please confirm transaction on device!") and dialog 105 in its PIN-entry
// form; closed with CspCloseWindow.
HWND CspOpenConfirmTransWindow();
HWND CspOpenKeypadPinWindow();
// Dialog 111: true for Continue.
bool CspAskContinueTransaction();

// The rows of the list for a text: cut at line feeds (a last line without one counts),
// each line widened from the ANSI code page and cut where a row would grow wider than
// maxWidth pixels in the device context's font.
std::vector<std::wstring> CspListRows(const char* text, HDC dc, int maxWidth);
