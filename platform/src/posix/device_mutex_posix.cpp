// The device mutex on Linux. Between processes: an exclusive lock on one file of the
// user's own, which the kernel gives up when its holder dies. Between the threads of a
// process, which share that file's lock: the process's own owner and depth, so that one
// thread holds the file lock at a time and may nest.
#include "platform/device_mutex.h"

#include "../device_mutex_side.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

struct CProcessTurn {
    std::mutex guard;
    std::condition_variable freed;
    std::thread::id owner;
    unsigned depth = 0;
    int fd = -1;
};

CProcessTurn& Turn()
{
    static CProcessTurn turn;
    return turn;
}

std::atomic<const char*> g_refusal{nullptr};

// The user's runtime folder when set (it is the user's alone), else the shared-memory
// folder under a name that carries the user ID, so that no user holds another's lock.
std::string LockFilePath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/" + kDeviceMutexName + ".lock";
    return std::string("/dev/shm/") + kDeviceMutexName + "." + std::to_string(geteuid()) + ".lock";
}

int Refuse(int fd, const char* why)
{
    if (fd >= 0)
        close(fd);
    g_refusal = why;
    return -1;
}

// Opens the lock file, created 0600 when missing. A link is never followed and an
// existing file keeps its mode: what another user put at the path must neither lead the
// lock elsewhere nor be changed. A lock needs no write right, so the file is opened for
// reading. Non-blocking, so that a FIFO at the path does not hang the opening.
int OpenLockFile()
{
    const std::string path = LockFilePath();
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT)
        fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST)
        fd = open(path.c_str(), kFlags);  // made by another process of the user meanwhile
    if (fd < 0)
        return Refuse(fd, errno == ELOOP ? "device lock file is a symbolic link: refused"
                                         : "device lock file cannot be opened");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Refuse(fd, "device lock file is not a regular file: refused");
    if (st.st_uid != geteuid())
        return Refuse(fd, "device lock file belongs to another user: refused");
    g_refusal = nullptr;
    return fd;
}

}  // namespace

namespace detail {

const char* DeviceMutexRefusal()
{
    return g_refusal;
}

}  // namespace detail

namespace {

// Waits for the file lock until the deadline (none: without limit).
bool LockFile(int fd, std::uint32_t milliseconds)
{
    if (milliseconds == kWaitForever) {
        int rc;
        do
            rc = flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        return rc == 0;
    }
    // Polled: a short hold is taken over at once, a long one (a PIN dialog left open, for
    // up to the two minutes of the device wait) costs a few wake-ups a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        const int error = errno;
        const auto now = std::chrono::steady_clock::now();
        if ((error != EWOULDBLOCK && error != EINTR) || now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

KernelStatus OpenDeviceMutex(KernelObject& mutex)
{
    mutex = kNoObject;
    return ENOSYS;
}

WaitResult AcquireDeviceMutex(std::uint32_t milliseconds)
{
    CProcessTurn& t = Turn();
    const auto me = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(t.guard);
    if (t.depth != 0 && t.owner == me) {
        ++t.depth;
        return WaitResult::Signalled;
    }
    const auto free = [&t] { return t.depth == 0; };
    if (milliseconds == kWaitForever)
        t.freed.wait(lock, free);
    else if (!t.freed.wait_until(lock, start + std::chrono::milliseconds(milliseconds), free))
        return WaitResult::TimedOut;
    if (t.fd < 0)
        t.fd = OpenLockFile();
    if (t.fd < 0)
        return WaitResult::Failed;
    // The process's turn is taken before the file lock is waited for, so that the other
    // threads wait for this one rather than race it.
    t.owner = me;
    t.depth = 1;
    const int fd = t.fd;
    lock.unlock();
    std::uint32_t left = milliseconds;
    if (milliseconds != kWaitForever) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        left = spent.count() >= milliseconds ? 0 : milliseconds - static_cast<std::uint32_t>(spent.count());
    }
    const bool locked = LockFile(fd, left);
    lock.lock();
    if (locked)
        return WaitResult::Signalled;
    t.owner = std::thread::id();
    t.depth = 0;
    t.freed.notify_one();
    return WaitResult::TimedOut;
}

void ReleaseDeviceMutex()
{
    CProcessTurn& t = Turn();
    std::lock_guard<std::mutex> lock(t.guard);
    if (t.depth == 0 || t.owner != std::this_thread::get_id())
        return;
    if (--t.depth != 0)
        return;
    flock(t.fd, LOCK_UN);
    t.owner = std::thread::id();
    t.freed.notify_one();
}

void CloseDeviceMutex()
{
    CProcessTurn& t = Turn();
    std::lock_guard<std::mutex> lock(t.guard);
    if (t.depth != 0 || t.fd < 0)
        return;
    close(t.fd);
    t.fd = -1;
}

}  // namespace platform
