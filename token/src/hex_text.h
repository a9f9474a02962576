// Commands held as hexadecimal text, as the display family's personalisation keeps its
// command templates, and turned into bytes by the one parser the PIN templates use too
// (wnrParsePinTemplate, pin.h: blanks and commas allowed, a line feed ends the text, a
// second character "," makes the first four a prefix that is skipped).
#pragma once

#include <cstdint>

// 1 with the bytes in out and their number in *length, or 0 for a text the parser refuses
// or whose bytes do not fit capacity (or the 255 a length byte counts).
int wnrHexToBytes(const char* text, std::uint8_t* out, std::uint32_t capacity, std::uint8_t* length) noexcept;
