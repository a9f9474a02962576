// The device mutex on Linux. Between processes: an exclusive lock on one file of the
// user's own, which the kernel gives up when its holder dies. Between the threads of a
// process, which share that file's lock: the process's own owner and depth, so that one
// thread holds the file lock at a time and may nest.
#include "platform/device_mutex.h"

#include "../device_mutex_side.h"
#include "user_folder_posix.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <climits>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    // A count in the lock file's first four bytes that every holder raises as it lets go,
    // so that a waiter wakes at the release instead of at its next poll (a program that
    // takes the lock again and again would otherwise keep a polling one out until its wait
    // ends). This is its mapping, which only the kernel's futex calls touch: the count is
    // read with pread and raised by the kernel, so a program that truncates the file (a
    // mapped page past the file's end faults with SIGBUS) costs the waiters their wake-ups,
    // never their lives. Null when the file cannot be written: the waiters then only poll.
    std::uint32_t* releases = nullptr;
};

CProcessTurn& Turn()
{
    static CProcessTurn turn;
    return turn;
}

std::atomic<const char*> g_refusal{nullptr};

int Refuse(int fd, const char* why)
{
    if (fd >= 0)
        close(fd);
    g_refusal = why;
    return -1;
}

constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// For reading and writing where the file allows it (the release count), else for reading:
// a lock needs no write right.
int OpenExisting(int folder, const char* name)
{
    const int fd = openat(folder, name, O_RDWR | kOpenFlags);
    if (fd >= 0 || errno == ENOENT || errno == ELOOP)
        return fd;
    return openat(folder, name, O_RDONLY | kOpenFlags);
}

// Opens the lock file, created 0600 when missing. A link is never followed and an
// existing file keeps its mode: what another user put at the path must neither lead the
// lock elsewhere nor be changed. Non-blocking, so that a FIFO at the path does not hang
// the opening.
int OpenLockFile()
{
    const int folder = detail::OpenUserPrivateFolder();
    if (folder < 0)
        return Refuse(-1, "no folder of the user's own for the device lock file: refused");
    const std::string name = std::string(kDeviceMutexName) + ".lock";
    int fd = OpenExisting(folder, name.c_str());
    if (fd < 0 && errno == ENOENT)
        fd = openat(folder, name.c_str(), O_RDWR | kOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST)
        fd = OpenExisting(folder, name.c_str());  // made by another process of the user meanwhile
    const int error = errno;
    close(folder);
    if (fd < 0)
        return Refuse(fd, error == ELOOP ? "device lock file is a symbolic link: refused"
                                         : "device lock file cannot be opened");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Refuse(fd, "device lock file is not a regular file: refused");
    if (st.st_uid != geteuid())
        return Refuse(fd, "device lock file belongs to another user: refused");
    g_refusal = nullptr;
    return fd;
}

constexpr off_t kCountSize = sizeof(std::uint32_t);

// The mapping of the release count of a lock file opened for writing, or null.
std::uint32_t* MapReleases(int fd)
{
    struct stat st;
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR || fstat(fd, &st) != 0 ||
        (st.st_size < kCountSize && ftruncate(fd, kCountSize) != 0))
        return nullptr;
    void* view = mmap(nullptr, kCountSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return view == MAP_FAILED ? nullptr : static_cast<std::uint32_t*>(view);
}

// The count as the file holds it (bytes a truncated file lacks read as zeros).
std::uint32_t ReadReleases(int fd)
{
    std::uint32_t count = 0;
    return pread(fd, &count, sizeof count, 0) >= 0 ? count : 0;
}

// Sleeps until the count moves on from seen or the pause ends. False when the kernel
// could not wait on the count (its page lies past the end of a truncated file).
bool WaitForRelease(std::uint32_t* releases, std::uint32_t seen, std::chrono::nanoseconds pause)
{
    const struct timespec timeout = {static_cast<time_t>(pause.count() / 1000000000),
                                     static_cast<long>(pause.count() % 1000000000)};
    return syscall(SYS_futex, releases, FUTEX_WAIT, seen, &timeout, nullptr, 0) == 0 || errno == EAGAIN ||
           errno == ETIMEDOUT || errno == EINTR;
}

// Raises the count and wakes every waiter, in one kernel call. A file truncated meanwhile
// gets its four bytes back first, so that later waits are woken again.
void AnnounceRelease(int fd, std::uint32_t* releases)
{
    if (releases == nullptr)
        return;
    const auto raiseAndWake = [releases] {
        return syscall(SYS_futex, releases, FUTEX_WAKE_OP, INT_MAX, nullptr, releases,
                       FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0)) >= 0;
    };
    struct stat st;
    if (!raiseAndWake() && errno == EFAULT && fstat(fd, &st) == 0 && st.st_size < kCountSize &&
        ftruncate(fd, kCountSize) == 0)
        raiseAndWake();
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
bool LockFile(int fd, std::uint32_t* releases, std::uint32_t milliseconds)
{
    if (milliseconds == kWaitForever) {
        int rc;
        do
            rc = flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        return rc == 0;
    }
    // Tried again at every release the count announces, and at least every 50 ms (a
    // holder that dies lets go without announcing it); a long hold (a PIN dialog left open,
    // for up to the two minutes of the device wait) costs a few wake-ups a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const std::uint32_t seen = releases != nullptr ? ReadReleases(fd) : 0;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        const int error = errno;
        const auto now = std::chrono::steady_clock::now();
        if ((error != EWOULDBLOCK && error != EINTR) || now >= deadline)
            return false;
        if (releases != nullptr &&
            WaitForRelease(releases, seen,
                           std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), deadline - now)))
            continue;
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
    if (t.fd < 0) {
        t.fd = OpenLockFile();
        if (t.fd >= 0)
            t.releases = MapReleases(t.fd);
    }
    if (t.fd < 0)
        return WaitResult::Failed;
    // The process's turn is taken before the file lock is waited for, so that the other
    // threads wait for this one rather than race it.
    t.owner = me;
    t.depth = 1;
    const int fd = t.fd;
    std::uint32_t* releases = t.releases;
    lock.unlock();
    std::uint32_t left = milliseconds;
    if (milliseconds != kWaitForever) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        left = spent.count() >= milliseconds ? 0 : milliseconds - static_cast<std::uint32_t>(spent.count());
    }
    const bool locked = LockFile(fd, releases, left);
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
    AnnounceRelease(t.fd, t.releases);
    t.owner = std::thread::id();
    t.freed.notify_one();
}

void CloseDeviceMutex()
{
    CProcessTurn& t = Turn();
    std::lock_guard<std::mutex> lock(t.guard);
    if (t.depth != 0 || t.fd < 0)
        return;
    if (t.releases != nullptr)
        munmap(t.releases, sizeof(std::uint32_t));
    t.releases = nullptr;
    close(t.fd);
    t.fd = -1;
}

}  // namespace platform
