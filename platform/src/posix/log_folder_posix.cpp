#include "platform/log_folder.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::FILE* OpenLogFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "a");
    if (file == nullptr)
        close(fd);
    return file;
}

}  // namespace platform
