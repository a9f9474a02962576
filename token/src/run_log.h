// The token library's run log, "ZEUK_lib.log" in the platform's log folder: text lines,
// values and hex dumps, for the few steps that are logged. The file is opened and closed
// for every call and never created with its folder, so logging is off until someone
// creates the folder, and a missing or unwritable folder never fails an operation.
//
// Nothing that carries a PIN or key reaches the file: buffers that may carry one go
// through wnrLogBuffer with their secret mark, which logs their length alone.
#pragma once

#include <cstdint>

// The text and a line end.
void wnrLogLine(const char* text) noexcept;
// The value as "0x%08x" and a line end.
void wnrLogCode(std::uint32_t value) noexcept;
// A dump: 12 blanks, then "%02X " for each byte, a line end and a new 12-blank prefix
// after every 16th byte, and a line end at the end.
void wnrLogHex(const std::uint8_t* buffer, std::uint32_t length) noexcept;
// A command or answer buffer: dumped with wnrLogHex, or, when secret (it carries a PIN,
// key material or a secret result), its length alone with wnrLogCode.
void wnrLogBuffer(const std::uint8_t* buffer, std::uint32_t length, bool secret) noexcept;
