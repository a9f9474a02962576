// The operating system's side of the PIN-change notices (pin_notice_win32.cpp or
// pin_notice_posix.cpp); pin_notice.cpp checks the serial and makes the stamps.
#pragma once

#include <cstdint>
#include <string>

namespace platform::detail {

// Reads the notice called name (hex digits only); an absent notice is kNoPinNotice.
bool ReadPinNoticeNamed(const std::string& name, std::uint64_t& stamp);
// Replaces the notice called name with stamp, whole or not at all.
bool WritePinNoticeNamed(const std::string& name, std::uint64_t stamp);

}  // namespace platform::detail
