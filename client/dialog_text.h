// Small text and font services that the client's dialogs share.
#pragma once

#include <windows.h>

#include <string>

// The control's whole text; with trim, without white space at either end.
std::wstring GetControlText(HWND control, bool trim);

// The caption of the client's message boxes (row 34).
const wchar_t* GetAppTitle();

// An EnumChildWindows step: gives the child the font (an HFONT in font) and goes on.
BOOL CALLBACK SpreadFont(HWND child, LPARAM font);
