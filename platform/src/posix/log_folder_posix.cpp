#include "platform/log_folder.h"

#include <cstdlib>
#include <sys/stat.h>

namespace platform {

bool LogFilePath(const char* fileName, std::string& path)
{
    path.clear();
    const char* folder = std::getenv("ZEUK_LOG_DIR");
    if (folder == nullptr || *folder == '\0')
        return false;
    struct stat info {};
    if (stat(folder, &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    path = folder;
    if (path.back() != '/')
        path += '/';
    path += fileName;
    return true;
}

}  // namespace platform
