// What the device-information calls share with their tests: the maker family's serial
// number as text, and the configuration block of the label file EF01.
#pragma once

#include <cstdint>

// The longest serial-number text (without its NUL).
constexpr std::uint32_t kWnrMaxSerialText = 32;

// Turns the maker family's serial answer (without its status word) into text: parts of a
// length byte and that many bytes, alternately a text part (copied as it is) and a number
// part (each byte as two upper-case hex digits, and a final "F" of the part dropped as a
// filler nibble). A length byte FF, or one that would run past the answer, ends the
// parts; the text is cut at kWnrMaxSerialText characters. Writes the text and its NUL to
// out (kWnrMaxSerialText + 1 bytes) and returns its length.
std::uint32_t wnrFormatSerial(const std::uint8_t* answer, std::uint32_t length, char* out) noexcept;

// The 32-bit value of a configuration block (128 bytes: "T", L, then L bytes of entries
// of tag, length and value; the value is the entry "C" of length 4, little-endian). False
// when the block holds none.
bool wnrConfigValue(const std::uint8_t* block, std::uint32_t length, std::uint32_t& value) noexcept;
