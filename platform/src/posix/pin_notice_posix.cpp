// PIN-change notices on Linux: one file a key, "pin-notice-<serial in hex>", holding its
// 8-byte stamp, in the user's own folder beside the device lock file. A notice is written
// whole to a file of its own and renamed over the old one, so a reader sees the old stamp
// or the new one, never a torn one.
#include "../pin_notice_side.h"

#include "user_folder_posix.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::detail {

namespace {

constexpr char kPrefix[] = "pin-notice-";

class CFolder {
public:
    CFolder() : m_fd(OpenUserPrivateFolder()) {}
    ~CFolder()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFolder(const CFolder&) = delete;
    CFolder& operator=(const CFolder&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

bool ReadWhole(int fd, std::uint64_t& stamp)
{
    std::uint8_t bytes[sizeof stamp + 1];
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        if (got == sizeof bytes)
            return false;  // longer than a stamp: not ours
    }
    if (got != sizeof stamp)
        return false;
    stamp = 0;
    for (std::size_t i = 0; i < sizeof stamp; ++i)
        stamp = (stamp << 8) | bytes[i];
    return true;
}

bool WriteWhole(int fd, std::uint64_t stamp)
{
    std::uint8_t bytes[sizeof stamp];
    for (std::size_t i = 0; i < sizeof stamp; ++i)
        bytes[i] = static_cast<std::uint8_t>(stamp >> (8 * (sizeof stamp - 1 - i)));
    std::size_t put = 0;
    while (put < sizeof bytes) {
        const ssize_t n = write(fd, bytes + put, sizeof bytes - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        put += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadPinNoticeNamed(const std::string& name, std::uint64_t& stamp)
{
    const CFolder folder;
    if (folder.Fd() < 0)
        return false;
    const std::string file = kPrefix + name;
    // Never a link, never a FIFO that would hang the read, never another user's file.
    const int fd = openat(folder.Fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT;  // no notice yet: stamp stays kNoPinNotice
    struct stat st;
    const bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && ReadWhole(fd, stamp);
    close(fd);
    return read;
}

bool WritePinNoticeNamed(const std::string& name, std::uint64_t stamp)
{
    const CFolder folder;
    if (folder.Fd() < 0)
        return false;
    const std::string file = kPrefix + name;
    // A name no other writer of this process or of another uses at the same time; one left
    // by a process of the same pid that died is removed first.
    static std::atomic<unsigned> s_written{0};
    const std::string fresh = file + "." + std::to_string(getpid()) + "." + std::to_string(s_written++) + ".new";
    unlinkat(folder.Fd(), fresh.c_str(), 0);
    const int fd = openat(folder.Fd(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = WriteWhole(fd, stamp);
    const bool closed = close(fd) == 0;
    if (written && closed && renameat(folder.Fd(), fresh.c_str(), folder.Fd(), file.c_str()) == 0)
        return true;
    unlinkat(folder.Fd(), fresh.c_str(), 0);
    return false;
}

}  // namespace platform::detail
