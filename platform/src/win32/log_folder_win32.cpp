#include "platform/log_folder.h"

#include "../log_folder_side.h"

#include <windows.h>

namespace platform {

namespace detail {

const char* LogFolderSetting() { return "c:\\ZEUK\\"; }

bool IsDirectory(const char* folder)
{
    const DWORD attributes = GetFileAttributesA(folder);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The tick count is read from memory the system keeps up to date: no system call.
std::uint32_t MonotonicMilliseconds() { return GetTickCount(); }

}  // namespace detail

std::FILE* OpenLogFile(const std::string& path)
{
    return std::fopen(path.c_str(), "a+");
}

}  // namespace platform
