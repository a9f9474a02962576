// Conversions between the token library's ANSI texts and the client's wide texts, each
// into a buffer of the call's own. Texts are cut to 259 characters or bytes.
#pragma once

#include <cstddef>
#include <string>

constexpr std::size_t kTextMax = 259;

// At most fieldSize bytes of text are read: a field need not hold a NUL.
std::wstring AnsiToWide(const char* text, std::size_t fieldSize);

// The text in the ANSI code page, in a string of the call's own, cut to 259 bytes at a
// whole character.
std::string WideToAnsi(const wchar_t* text);

// A wide text (a PIN or a label) in the ANSI code page, wiped when it goes.
class CAnsiText {
public:
    explicit CAnsiText(const wchar_t* text);
    ~CAnsiText();
    CAnsiText(const CAnsiText&) = delete;
    CAnsiText& operator=(const CAnsiText&) = delete;
    const char* c_str() const { return m_text; }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(m_text); }
    unsigned length() const { return m_length; }

private:
    char m_text[kTextMax + 1] = {};
    unsigned m_length = 0;
};
