// The device mutex: the one lock that every program of the system (the management client,
// the CryptoAPI provider, the PKCS#11 module and the browser control, 32- and 64-bit alike)
// holds around each sequence of device calls, from the selection of a directory to the
// last command that depends on it, so that no other program's command lands inside the
// sequence. A key is shared by all of them, so they all use one name.
//
// Recursive for the thread that holds it: it takes the mutex again at once and gives it
// up after as many releases. Windows: a kernel mutex every program of the user may open,
// low-integrity ones too; an abandoned mutex is taken all the same. Linux: a lock on a
// file of the shared-memory folder, which excludes other processes and is given up when
// its holder dies, plus the process's own turn among its threads.
#pragma once

#include "platform/named_objects.h"

#include <cstdint>

namespace platform {

constexpr char kDeviceMutexName[] = "MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV";

// A handle of its own on the device mutex, created when no program has it yet (Windows:
// the kernel handle, for a caller that waits on it itself; Linux: not available,
// answers ENOSYS).
KernelStatus OpenDeviceMutex(KernelObject& mutex);

// Takes the process's handle of the mutex. Signalled or Abandoned once held; TimedOut when the wait ended; Failed when the mutex
// cannot be opened.
WaitResult AcquireDeviceMutex(std::uint32_t milliseconds);
// Gives up one hold of the calling thread.
void ReleaseDeviceMutex();
// Closes the process's handle of the mutex (a module that unloads); it is opened again
// on the next acquisition.
void CloseDeviceMutex();

// Holds the device mutex for the life of the object, when Held().
class CDeviceSequence {
public:
    explicit CDeviceSequence(std::uint32_t milliseconds = kWaitForever) noexcept
    {
        const WaitResult r = AcquireDeviceMutex(milliseconds);
        m_held = r == WaitResult::Signalled || r == WaitResult::Abandoned;
    }
    ~CDeviceSequence()
    {
        if (m_held)
            ReleaseDeviceMutex();
    }
    CDeviceSequence(const CDeviceSequence&) = delete;
    CDeviceSequence& operator=(const CDeviceSequence&) = delete;
    bool Held() const { return m_held; }

private:
    bool m_held = false;
};

}  // namespace platform
