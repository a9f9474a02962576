// ANSI and wide texts at the token library's edge.
#include "client/text_convert.h"

#include "platform/secure_wipe.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

std::wstring AnsiToWide(const char* text, std::size_t fieldSize)
{
    if (!text)
        return {};
    std::size_t length = 0;
    while (length < fieldSize && text[length])
        ++length;
    wchar_t wide[kTextMax + 1] = {};
    const int written = length ? MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide,
                                                     static_cast<int>(kTextMax))
                               : 0;
    // A text longer than the buffer fails as a whole: take what fits of it then.
    if (written <= 0 && length > kTextMax)
        return AnsiToWide(text, kTextMax);
    return std::wstring(wide, written > 0 ? static_cast<std::size_t>(written) : 0);
}

std::string WideToAnsi(const wchar_t* text)
{
    return CAnsiText(text).c_str();
}

CAnsiText::CAnsiText(const wchar_t* text)
{
    if (!text)
        return;
    std::size_t length = std::wcslen(text);
    if (length > kTextMax)
        length = kTextMax;
    // Cut at a character that fits: a double-byte character may need two bytes.
    int written = 0;
    while (length > 0 && (written = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), m_text,
                                                        static_cast<int>(kTextMax), nullptr, nullptr)) <= 0)
        --length;
    m_length = written > 0 ? static_cast<unsigned>(written) : 0;
    m_text[m_length] = '\0';
}

CAnsiText::~CAnsiText()
{
    platform::SecureWipe(m_text, sizeof(m_text));
}
