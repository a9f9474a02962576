// Base64 of RFC 4648 (A-Z, a-z, 0-9, "+", "/", "=" padding, no line breaks), the form in
// which the control hands signatures, certificates, moduli and random bytes to the page.
#pragma once

#include <cstdint>

// The alphabet character of a 6-bit value; "=" for any value above 63.
char Base64Char(std::uint32_t value);

// The number of characters Base64Encode writes for length bytes (without the final NUL).
constexpr std::uint32_t Base64Length(std::uint32_t length)
{
    return (length + 2) / 3 * 4;
}

// Writes the text of length bytes and a terminating NUL into out, which must hold
// Base64Length(length) + 1 characters; returns the number of characters written.
std::uint32_t Base64Encode(char* out, const std::uint8_t* in, std::uint32_t length);
