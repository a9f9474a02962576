// Named events, mutexes and shared blocks on Linux: POSIX named semaphores and
// shared-memory objects. The name "Global\X" becomes "/Global.X". An event is a
// semaphore that a signal raises only from 0 to 1 (two signals racing each other may
// still leave it at 2, which costs a waiter one spurious wake); a mutex is a semaphore
// that starts at 1 and has no owner, so it is neither recursive nor ever abandoned.
#include "platform/named_objects.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

enum class Kind { Event, Mutex, Block };

// The heap record whose address is the KernelObject handle. Events and mutexes use semaphore,
// blocks use fd; the other field keeps its empty value, by which WaitForObject and CloseObject
// tell what the record holds.
struct PosixObject {
    Kind kind;
    std::string name;       // the POSIX name
    bool creator = false;   // unlinks the name when closed
    sem_t* semaphore = SEM_FAILED;
    int fd = -1;
};

PosixObject* AsRecord(KernelObject object)
{
    return reinterpret_cast<PosixObject*>(object);
}

// A POSIX name has one leading slash and no other, so later slashes and backslashes become dots.
// False for a null or empty name and for a result of 250 characters or more; the limit leaves room
// for the "sem." prefix glibc adds within a 255-character file name.
bool PosixName(const char* name, std::string& out)
{
    if (name == nullptr || *name == '\0')
        return false;
    out = "/";
    for (const char* p = name; *p != '\0'; ++p)
        out += (*p == '\\' || *p == '/') ? '.' : *p;
    return out.size() < 250;
}

mode_t ModeOf(ObjectAccess access)
{
    return access == ObjectAccess::Everyone ? 0666 : 0600;
}

// From here on the handle owns the record, and CloseObject frees it.
KernelStatus Adopt(PosixObject* record, KernelObject& object)
{
    object = reinterpret_cast<KernelObject>(record);
    return 0;
}

// Creates the semaphore afresh: a stale one of the same name (its creator died without
// closing it) is replaced, so that its count cannot leak into the new object.
KernelStatus CreateSemaphore(const char* name, ObjectAccess access, unsigned initial, Kind kind,
                             KernelObject& object)
{
    object = kNoObject;
    std::string posixName;
    if (!PosixName(name, posixName))
        return EINVAL;
    // O_EXCL matters: without it an existing semaphore would be opened with its old count and
    // initial would be ignored.
    sem_t* s = sem_open(posixName.c_str(), O_CREAT | O_EXCL, ModeOf(access), initial);
    if (s == SEM_FAILED && errno == EEXIST) {
        // Unlinking removes only the name. A process that still has the old semaphore open keeps
        // using it and does not meet the new one.
        sem_unlink(posixName.c_str());
        s = sem_open(posixName.c_str(), O_CREAT | O_EXCL, ModeOf(access), initial);
    }
    if (s == SEM_FAILED)
        return static_cast<KernelStatus>(errno);
    PosixObject* record = new (std::nothrow) PosixObject{kind, posixName, true, s, -1};
    // Without a record no handle would be left to close the semaphore or remove its name, so both
    // are done here.
    if (record == nullptr) {
        sem_close(s);
        sem_unlink(posixName.c_str());
        return ENOMEM;
    }
    return Adopt(record, object);
}

// Opens an existing semaphore only; ENOENT when nobody has created it. The record is not marked as
// creator, so closing it leaves the name for others.
KernelStatus OpenSemaphore(const char* name, Kind kind, KernelObject& object)
{
    object = kNoObject;
    std::string posixName;
    if (!PosixName(name, posixName))
        return EINVAL;
    sem_t* s = sem_open(posixName.c_str(), 0);
    if (s == SEM_FAILED)
        return static_cast<KernelStatus>(errno);
    PosixObject* record = new (std::nothrow) PosixObject{kind, posixName, false, s, -1};
    if (record == nullptr) {
        sem_close(s);
        return ENOMEM;
    }
    return Adopt(record, object);
}

// sem_timedwait wants an absolute CLOCK_REALTIME time with tv_nsec below one second, hence the
// carry: 2500 ms from 10.7 s gives 12 s and 1200000000 ns, which becomes 13 s and 200000000 ns.
timespec Deadline(std::uint32_t milliseconds)
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += milliseconds / 1000;
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

// The count starts at 0, so waiters block until the first signal.
KernelStatus CreateNamedEvent(const char* name, ObjectAccess access, KernelObject& event)
{
    return CreateSemaphore(name, access, 0, Kind::Event, event);
}

KernelStatus OpenNamedEvent(const char* name, KernelObject& event)
{
    return OpenSemaphore(name, Kind::Event, event);
}

KernelStatus SignalEvent(KernelObject event)
{
    PosixObject* r = AsRecord(event);
    if (r == nullptr || r->kind != Kind::Event)
        return EBADF;
    int value = 0;
    if (sem_getvalue(r->semaphore, &value) != 0)
        return static_cast<KernelStatus>(errno);
    // Already signalled: further signals merge into the pending one instead of letting a later
    // wait through for each.
    if (value > 0)
        return 0;
    return sem_post(r->semaphore) == 0 ? 0 : static_cast<KernelStatus>(errno);
}

KernelStatus CreateNamedMutex(const char* name, ObjectAccess access, KernelObject& mutex)
{
    return CreateSemaphore(name, access, 1, Kind::Mutex, mutex);
}

KernelStatus OpenNamedMutex(const char* name, KernelObject& mutex)
{
    return OpenSemaphore(name, Kind::Mutex, mutex);
}

// The semaphore knows no holder, so the caller must release exactly once for each successful wait;
// a surplus release would let two holders in at once.
KernelStatus ReleaseNamedMutex(KernelObject mutex)
{
    PosixObject* r = AsRecord(mutex);
    if (r == nullptr || r->kind != Kind::Mutex)
        return EBADF;
    return sem_post(r->semaphore) == 0 ? 0 : static_cast<KernelStatus>(errno);
}

// Serves events and mutexes alike: a successful wait lowers the count by one, which uses up the
// event's signal or takes the mutex. A block has no semaphore and gives Failed.
WaitResult WaitForObject(KernelObject object, std::uint32_t milliseconds)
{
    PosixObject* r = AsRecord(object);
    if (r == nullptr || r->semaphore == SEM_FAILED)
        return WaitResult::Failed;
    int rc;
    if (milliseconds == kWaitForever) {
        do
            rc = sem_wait(r->semaphore);
        while (rc != 0 && errno == EINTR);
    } else {
        // Computed once, outside the loop, so that waits restarted after a signal handler do not
        // add up to more than the time asked for. With 0 ms a semaphore that is available is still
        // taken.
        const timespec deadline = Deadline(milliseconds);
        do
            rc = sem_timedwait(r->semaphore, &deadline);
        while (rc != 0 && errno == EINTR);
    }
    if (rc == 0)
        return WaitResult::Signalled;
    return errno == ETIMEDOUT ? WaitResult::TimedOut : WaitResult::Failed;
}

KernelStatus CreateSharedBlock(const char* name, std::size_t size, ObjectAccess access, KernelObject& block)
{
    block = kNoObject;
    std::string posixName;
    if (!PosixName(name, posixName) || size == 0)
        return EINVAL;
    int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, ModeOf(access));
    if (fd < 0 && errno == EEXIST) {
        shm_unlink(posixName.c_str());
        fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, ModeOf(access));
    }
    if (fd < 0)
        return static_cast<KernelStatus>(errno);
    // The creation mode passes through the process's umask; everyone's access must not.
    if (access == ObjectAccess::Everyone)
        fchmod(fd, 0666);
    // A new object has length 0; this sets its size, and the added bytes read as zeros. A process
    // that opens the block before this point gets EINVAL from MapSharedBlock.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const KernelStatus status = static_cast<KernelStatus>(errno);
        close(fd);
        shm_unlink(posixName.c_str());
        return status;
    }
    PosixObject* record = new (std::nothrow) PosixObject{Kind::Block, posixName, true, SEM_FAILED, fd};
    if (record == nullptr) {
        close(fd);
        shm_unlink(posixName.c_str());
        return ENOMEM;
    }
    return Adopt(record, block);
}

KernelStatus OpenSharedBlock(const char* name, KernelObject& block)
{
    block = kNoObject;
    std::string posixName;
    if (!PosixName(name, posixName))
        return EINVAL;
    const int fd = shm_open(posixName.c_str(), O_RDWR, 0);
    if (fd < 0)
        return static_cast<KernelStatus>(errno);
    PosixObject* record = new (std::nothrow) PosixObject{Kind::Block, posixName, false, SEM_FAILED, fd};
    if (record == nullptr) {
        close(fd);
        return ENOMEM;
    }
    return Adopt(record, block);
}

KernelStatus MapSharedBlock(KernelObject block, std::size_t size, void*& view)
{
    view = nullptr;
    PosixObject* r = AsRecord(block);
    if (r == nullptr || r->kind != Kind::Block)
        return EBADF;
    // A view beyond the object's end would fault on first touch; refuse it here.
    struct stat info {};
    if (fstat(r->fd, &info) != 0)
        return static_cast<KernelStatus>(errno);
    if (size == 0 || static_cast<std::size_t>(info.st_size) < size)
        return EINVAL;
    // The mapping outlives the descriptor: the view stays valid after CloseObject and needs its
    // own UnmapSharedBlock with the same size.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, 0);
    if (p == MAP_FAILED)
        return static_cast<KernelStatus>(errno);
    view = p;
    return 0;
}

void UnmapSharedBlock(void* view, std::size_t size)
{
    if (view != nullptr)
        munmap(view, size);
}

// Linux has no integrity levels, so there is nothing to label and success is reported.
bool SetLowIntegrityLabel(KernelObject /*object*/)
{
    return true;
}

// Ends the handle, which must not be used again because its record is deleted. When the creator
// closes, the name goes too: later opens fail, while processes that already hold the object keep
// it.
void CloseObject(KernelObject object)
{
    PosixObject* r = AsRecord(object);
    if (r == nullptr)
        return;
    if (r->semaphore != SEM_FAILED) {
        sem_close(r->semaphore);
        if (r->creator)
            sem_unlink(r->name.c_str());
    }
    if (r->fd >= 0) {
        close(r->fd);
        if (r->creator)
            shm_unlink(r->name.c_str());
    }
    delete r;
}

}  // namespace platform
