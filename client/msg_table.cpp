// The message table and its lookup. The English column and the Chinese texts of the main
// window, tree, tray menu and PIN reports are the product's published wording, kept
// exactly (typos, trailing blanks and line breaks included: other tools compare them);
// the other Chinese cells are the team's translations, with each row's placeholders in
// the same order and its line breaks kept. Row 82 is kept although nothing shows it.
#include "client/msg_table.h"

#include <windows.h>
#include <shlwapi.h>

#include <cstdarg>

int g_nLanguage = kEnglish;

const wchar_t* const g_msgTable[kMsgRows * kLanguages] = {
#include "client/msg_table_rows.inc"
};

const wchar_t* GetMsgText(int row)
{
    if (row < 0 || row >= kMsgRows)
        return L"";
    return g_msgTable[row * kLanguages + g_nLanguage];
}

void SetLanguage(int language)
{
    if (language >= kEnglish && language <= kTraditionalChinese)
        g_nLanguage = language;
}

namespace {

wchar_t* FormatArgs(wchar_t* buffer, std::size_t capacity, const wchar_t* format, va_list args)
{
    if (capacity == 0)
        return buffer;
    // wvnsprintfW has wsprintfW's placeholders and stops at the buffer's end.
    if (wvnsprintfW(buffer, static_cast<int>(capacity), format, args) < 0)
        buffer[capacity - 1] = L'\0';
    return buffer;
}

}  // namespace

wchar_t* FormatText(wchar_t* buffer, std::size_t capacity, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatArgs(buffer, capacity, format, args);
    va_end(args);
    return buffer;
}

wchar_t* FormatMsg(wchar_t* buffer, std::size_t capacity, int row, ...)
{
    va_list args;
    va_start(args, row);
    FormatArgs(buffer, capacity, GetMsgText(row), args);
    va_end(args);
    return buffer;
}
