// Texts of the page (PINs, the text to sign) in the system's ANSI code page, as the token
// library and the key take them. The conversion is exact or refused: a NUL inside the
// text, or a character the code page has no exact form for (Windows would otherwise put a
// look-alike or "?" in its place, and sign or send a PIN the person never typed), is bad
// input; a text whose form does not fit the buffer is too long.
#pragma once

#include "platform/secure_wipe.h"

#include <cstddef>
#include <cstdint>

enum class AnsiStatus { kOk, kInvalid, kTooLong };

// length: the text's characters (a BSTR's SysStringLen); text may hold no NUL among them.
// On kOk out holds written bytes (not terminated); otherwise out holds nothing usable.
AnsiStatus ToExactAnsi(const wchar_t* text, std::uint32_t length, std::uint8_t* out, std::uint32_t capacity,
                       std::uint32_t& written);

// A fixed buffer for an ANSI PIN or text, wiped when it goes.
template <std::size_t N>
class CAnsiSecret {
public:
    CAnsiSecret() = default;
    CAnsiSecret(const CAnsiSecret&) = delete;
    CAnsiSecret& operator=(const CAnsiSecret&) = delete;
    ~CAnsiSecret() { platform::SecureWipe(m_bytes, N); }

    AnsiStatus Assign(const wchar_t* text, std::uint32_t length)
    {
        const AnsiStatus status = ToExactAnsi(text, length, m_bytes, N, m_length);
        if (status != AnsiStatus::kOk)
            Clear();
        return status;
    }
    void Clear()
    {
        platform::SecureWipe(m_bytes, N);
        m_length = 0;
    }
    std::uint8_t* data() { return m_bytes; }
    const std::uint8_t* data() const { return m_bytes; }
    std::uint32_t length() const { return m_length; }
    void set_length(std::uint32_t length) { m_length = length <= N ? length : 0; }
    static constexpr std::uint32_t capacity() { return N; }

private:
    std::uint8_t m_bytes[N] = {};
    std::uint32_t m_length = 0;
};
