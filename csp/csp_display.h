// The transaction text of the display model (device type 39): whether collected data can
// be shown on it, and the lines its on-screen list shows for a display frame (0x6F, a
// 16-bit big-endian length, then plain text or the XML of a transaction).
#pragma once

#include <windows.h>

#include <cstdint>

constexpr std::uint8_t kDisplayModelType = 39;
// Collected text stays below this many bytes; the shown text holds at most this many.
constexpr std::uint32_t kDisplayTextMax = 8182;

// TRUE for well-formed XML, or for text of printable characters of the ANSI code page.
// Reads length bytes and nothing past them.
BOOL IsShowStr(const BYTE* data, DWORD length);

// 0 when the frame is no display frame; 1 with the payload as it came; 2 with the lines
// of the transaction's XML, each ended by a line feed. text receives up to
// kDisplayTextMax bytes, always NUL-ended; *textLen the length counting the NUL.
int BuildDisplayString(const BYTE* frame, DWORD frameLen, char* text, DWORD* textLen);
