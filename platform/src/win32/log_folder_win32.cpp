#include "platform/log_folder.h"

#include <windows.h>

namespace platform {

bool LogFilePath(const char* fileName, std::string& path)
{
    static const char kFolder[] = "c:\\ZEUK\\";
    path.clear();
    const DWORD attributes = GetFileAttributesA(kFolder);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    path = kFolder;
    path += fileName;
    return true;
}

std::FILE* OpenLogFile(const std::string& path)
{
    return std::fopen(path.c_str(), "a+");
}

}  // namespace platform
