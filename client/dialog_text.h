// Small text and font services that the client's dialogs share.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The control's whole text; with trim, without white space at either end.
std::wstring GetControlText(HWND control, bool trim);

// The caption of the client's message boxes (row 34).
const wchar_t* GetAppTitle();

// An EnumChildWindows step: gives the child the font (an HFONT in font) and goes on.
BOOL CALLBACK SpreadFont(HWND child, LPARAM font);

// A font of the face at height -12, antialiased, variable pitch (the tree's and the
// notices' fonts, normal and bold).
HFONT FaceFont(const wchar_t* face, int weight);

// Hexadecimal text to bytes: digits in pairs (either case), with blanks, commas and line
// feeds allowed (a line feed ends the text). A text whose second character is a comma has
// a 4-character head that is skipped. count receives the number of bytes the text's
// length stands for. False for a text of fewer than 3 characters, a head longer than the
// text, any other character, or bytes beyond capacity; nothing is written past capacity.
bool ParseHexText(const wchar_t* text, std::uint8_t* bytes, std::size_t capacity, std::size_t& count);
