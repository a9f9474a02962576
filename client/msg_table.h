// The client's texts: one table of rows with a column per interface language (English,
// Simplified Chinese, Traditional Chinese), looked up by row number in the current
// language. Rows 1 and 4 are file-dialog filter lists (several NUL-ended texts, ended by
// an empty one); the format rows take wsprintf placeholders.
#pragma once

#include <cstddef>

constexpr int kMsgRows = 213;
constexpr int kLanguages = 3;

enum Language : int { kEnglish = 0, kSimplifiedChinese = 1, kTraditionalChinese = 2 };

// Row-major: the cell of row r and language l is element r * 3 + l.
extern const wchar_t* const g_msgTable[kMsgRows * kLanguages];

// The current interface language (0, 1 or 2); set on the UI thread only.
extern int g_nLanguage;

// The row's text in the current language; an empty text for a row outside the table.
const wchar_t* GetMsgText(int row);

// Sets the current language for 0, 1 and 2; other values are ignored.
void SetLanguage(int language);

// Format with wsprintf placeholders into buffer (capacity in characters, never overrun,
// always NUL-ended; a longer text is cut); both answer buffer. FormatMsg takes the
// format from a row of the table.
wchar_t* FormatText(wchar_t* buffer, std::size_t capacity, const wchar_t* format, ...);
wchar_t* FormatMsg(wchar_t* buffer, std::size_t capacity, int row, ...);
