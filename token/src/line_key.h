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
