// Named kernel objects shared between processes: auto-reset events, mutexes and blocks of
// shared memory, each found by its name. The device service creates them and every
// process that talks to it opens them by the same names.
//
// Windows: kernel events, mutexes and file mappings backed by the paging file. Linux:
// POSIX named semaphores (an event is a semaphore that is never raised above 1, a mutex
// one that starts at 1) and shared-memory objects; the name's backslashes become dots.
// On Linux the object lives until its creator closes it (the creator unlinks the name),
// and a creator replaces a stale object of the same name left by a process that died;
// a mutex held by a process that died stays held, where Windows reports it abandoned.
//
// Every call returns 0 or the operating system's error unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using KernelStatus = std::uint32_t;

// An open object: the Windows handle value, or the Linux side's own record.
using KernelObject = std::uintptr_t;
constexpr KernelObject kNoObject = 0;

// Who may open an object this process creates: the system's default for the creator,
// or everyone (Windows: a security descriptor with a null DACL and inheritable handles;
// Linux: read and write for every user).
enum class ObjectAccess : std::uint8_t { Default = 0, Everyone = 1 };

// An auto-reset event, created not signalled; a name that exists opens that event.
KernelStatus CreateNamedEvent(const char* name, ObjectAccess access, KernelObject& event);
KernelStatus OpenNamedEvent(const char* name, KernelObject& event);
// Signals the event; one waiter (now or later) takes the signal and resets it.
KernelStatus SignalEvent(KernelObject event);

// A mutex, created not owned.
KernelStatus CreateNamedMutex(const char* name, ObjectAccess access, KernelObject& mutex);
KernelStatus OpenNamedMutex(const char* name, KernelObject& mutex);
// Gives up the mutex the caller took with WaitForObject.
KernelStatus ReleaseNamedMutex(KernelObject mutex);

enum class WaitResult : std::uint8_t {
    Signalled = 0,   // the event's signal was taken, or the mutex is now held
    Abandoned = 1,   // the mutex is now held; its last holder ended without giving it up
    TimedOut = 2,
    Failed = 3,
};
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
WaitResult WaitForObject(KernelObject object, std::uint32_t milliseconds);

// A block of shared memory of size bytes, created zero-filled.
KernelStatus CreateSharedBlock(const char* name, std::size_t size, ObjectAccess access, KernelObject& block);
KernelStatus OpenSharedBlock(const char* name, KernelObject& block);
// A read-write view of the first size bytes of the block; fails when the block is
// smaller.
KernelStatus MapSharedBlock(KernelObject block, std::size_t size, void*& view);
void UnmapSharedBlock(void* view, std::size_t size);

// Applies the mandatory label "S:(ML;;NW;;;LW)" (low integrity, no write-up) to an
// object, so that low-integrity processes such as a protected-mode browser may open it.
// True when the label was set; Linux has no integrity levels and answers true.
bool SetLowIntegrityLabel(KernelObject object);

// Closes any object of this header; kNoObject is ignored.
void CloseObject(KernelObject object);

}  // namespace platform
