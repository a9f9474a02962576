// The user's own folder on Linux, where no other user can put anything at a path of ours.
#include "user_folder_posix.h"

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::detail {

namespace {

// Under the home folder, when the system gives the user no runtime folder.
constexpr char kHomeFolderName[] = ".zeuk-runtime";

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A folder in which nobody but the effective user can create names: one of the user's own
// that grants nothing to group or others, opened without following a link. -1 otherwise.
int OpenPrivateFolder(int at, const char* path)
{
    const int fd = openat(at, path, kFolderFlags | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char text[4096];
    if (getpwuid_r(geteuid(), &entry, text, sizeof text, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

// The folder of the user's own under the home folder, made 0700 when missing. The home
// folder itself must be the user's and writable by nobody else, who could otherwise
// put a folder of theirs in the place of this one.
int OpenHomeFolderOfOurs()
{
    const std::string home = HomeFolder();
    if (home.empty())
        return -1;
    const int homeFd = open(home.c_str(), kFolderFlags);
    if (homeFd < 0)
        return -1;
    struct stat st;
    int fd = -1;
    if (fstat(homeFd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0) {
        mkdirat(homeFd, kHomeFolderName, 0700);
        fd = OpenPrivateFolder(homeFd, kHomeFolderName);
    }
    close(homeFd);
    return fd;
}

}  // namespace

int OpenUserPrivateFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        const int fd = OpenPrivateFolder(AT_FDCWD, runtime);
        if (fd >= 0)
            return fd;
    }
    const std::string userRuntime = "/run/user/" + std::to_string(geteuid());
    const int fd = OpenPrivateFolder(AT_FDCWD, userRuntime.c_str());
    return fd >= 0 ? fd : OpenHomeFolderOfOurs();
}

}  // namespace platform::detail
