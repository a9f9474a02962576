// Exact conversion of the page's texts to the ANSI code page; see ansi_text.h.
#include "control/ansi_text.h"

#include <windows.h>

#include <climits>

AnsiStatus ToExactAnsi(const wchar_t* text, std::uint32_t length, std::uint8_t* out, std::uint32_t capacity,
                       std::uint32_t& written)
{
    written = 0;
    if (text == nullptr)
        return AnsiStatus::kInvalid;
    for (std::uint32_t i = 0; i < length; ++i)
        if (text[i] == L'\0')
            return AnsiStatus::kInvalid;
    if (length == 0)
        return AnsiStatus::kOk;
    if (length > INT_MAX / 4)
        return AnsiStatus::kTooLong;
    // UTF-8 as the ANSI code page takes neither the best-fit flag nor the default
    // character's report; an unpaired surrogate is its only unrepresentable character.
    const UINT codePage = GetACP();
    const bool utf8 = codePage == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultOut = utf8 ? nullptr : &usedDefault;
    const int needed =
        WideCharToMultiByte(codePage, flags, text, static_cast<int>(length), nullptr, 0, nullptr, usedDefaultOut);
    if (needed <= 0 || usedDefault)
        return AnsiStatus::kInvalid;
    if (static_cast<std::uint32_t>(needed) > capacity)
        return AnsiStatus::kTooLong;
    const int done = WideCharToMultiByte(codePage, flags, text, static_cast<int>(length), reinterpret_cast<char*>(out),
                                         needed, nullptr, usedDefaultOut);
    if (done != needed || usedDefault)
        return AnsiStatus::kInvalid;
    written = static_cast<std::uint32_t>(done);
    return AnsiStatus::kOk;
}
