// The device service's run log, "Service.log" in the platform's log folder ("c:\ZEUK\"
// on Windows, which nothing creates: logging is off until someone creates the folder).
// Each write opens the file, appends and closes it again, so an administrator may remove
// the log while the service runs.
#pragma once

#include <cstdint>

// The text as it stands (no line end added).
void WriteServiceLog(const char* text) noexcept;
// "%02X " per byte; after every 16th byte a line end and 14 blanks; a line end at the end.
void WriteServiceLogHex(const std::uint8_t* buffer, std::uint32_t length) noexcept;
// " 0x%08x" and a line end.
void WriteServiceLogU32(std::uint32_t value) noexcept;
