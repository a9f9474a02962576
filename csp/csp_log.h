// The provider's run log, "zeuk372_csp.log" in the log folder. Each call opens the file,
// writes and closes it, so lines of several threads and processes may interleave; while
// the folder is missing nothing is written. Data that carry a PIN or key are logged by
// their length alone: never pass one to these functions.
#pragma once

#include <cstddef>
#include <cstdint>

void CspLogText(const char* text);
// "0x%08x" and a line feed, without a time stamp.
void CspLogValue(std::uint32_t value);
// Twelve blanks, then "%02X " per byte, a new line with twelve blanks after every 16.
void CspLogHex(const std::uint8_t* bytes, std::size_t length);
