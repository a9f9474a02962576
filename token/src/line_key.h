// The line key of the maker's family: a two-key triple-DES key (K1 then K2) that
// enciphers command and answer data on the USB line of every key of the family alike. It
// hides the line from casual view; it protects no secret, since every key and every copy
// of the library hold it. The key is a machine setting ("LineKey" on Windows, ZEUK_LINE_KEY
// on Linux; see platform/settings.h), read at the first use and again at every context
// establishment; absent or not 16 bytes long, the family's built-in value applies.
#pragma once

#include <cstdint>

constexpr std::uint32_t kWnrLineKeyLength = 16;

// The key in force (kWnrLineKeyLength bytes).
const std::uint8_t* wnrLineKey() noexcept;
// Reads the setting again.
void wnrReloadLineKey() noexcept;

// The length field at the head of a line-enciphered answer's plaintext (plainLength bytes,
// at least 1): a first byte n other than 0 is the data length (one-byte form); a first
// byte 0 followed by two bytes L of 255 or more, whose data the plaintext holds (3 + L
// bytes), is the three-byte form; any other first byte 0 is an empty answer, whose short
// field 00 the padding 80 00.. follows (read as a long field, that would claim 0x8000
// bytes). head receives the field's length, dataLength the data's; a one-byte length that
// claims more than follows is the caller's to refuse.
void wnrLineAnswerLength(const std::uint8_t* plain, std::uint32_t plainLength, std::uint32_t& head,
                         std::uint32_t& dataLength) noexcept;
