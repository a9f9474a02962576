/*
 * Finds the log folder in the environment, checks that it is a directory, opens log files for
 * appending and supplies a millisecond clock.
 */
#include "platform/log_folder.h"

#include "../log_folder_side.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace detail {

const char* LogFolderSetting()
{
    const char* folder = std::getenv("ZEUK_LOG_DIR");
    return folder == nullptr || *folder == '\0' ? nullptr : folder;
}

bool IsDirectory(const char* folder)
{
    struct stat info {};
    return stat(folder, &info) == 0 && S_ISDIR(info.st_mode);
}

std::uint32_t MonotonicMilliseconds()
{
    // The coarse clock trades resolution for speed. The 32-bit result wraps after about 49.7 days,
    // so only unsigned differences between two readings are meaningful.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace detail

std::FILE* OpenLogFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "a");
    // fdopen takes over the descriptor only when it succeeds.
    if (file == nullptr)
        close(fd);
    return file;
}

}  // namespace platform
