// The operating system's side of the log folder (log_folder_win32.cpp or
// log_folder_posix.cpp); log_folder.cpp keeps the answer.
#pragma once

#include <cstdint>

namespace platform::detail {

// The log folder as set (not empty), or null when logging is off.
const char* LogFolderSetting();

// Whether folder names an existing directory: one file-system call.
bool IsDirectory(const char* folder);

// A millisecond clock that never goes back; it may wrap.
std::uint32_t MonotonicMilliseconds();

}  // namespace platform::detail
