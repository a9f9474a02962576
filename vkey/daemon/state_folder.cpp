// See state_folder.h.
#include "vkey/daemon/state_folder.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkey::daemon {

namespace {

const char kLockFile[] = "zeuk-vkeyd.lock";

// mkdir -p: each missing level is made readable by its owner only.
bool MakeFolders(const std::string& folder)
{
    for (std::size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        if (!level.empty() && mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

}  // namespace

bool TakeStateFolder(const std::string& folder, std::string& why)
{
    const std::string named = "the state folder " + folder;
    if (!MakeFolders(folder)) {
        why = named + " cannot be created: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        why = named + " is not a folder";
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        why = named + " is not writable: " + std::strerror(errno);
        return false;
    }
    const std::string lockPath = folder + "/" + kLockFile;
    // Kept open for the life of the process: closing it would end the lock.
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = named + " is not writable: " + lockPath + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = errno == EWOULDBLOCK ? "another zeuk-vkeyd already serves " + named
                                   : "cannot lock " + lockPath + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    return true;
}

}  // namespace vkey::daemon
