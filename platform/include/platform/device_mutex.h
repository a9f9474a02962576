// The device mutex: the one lock that every program of the system (the management client,
// the CryptoAPI provider, the PKCS#11 module and the browser control, 32- and 64-bit alike)
// holds around each sequence of device calls, from the selection of a directory to the
// last command that depends on it, so that no other program's command lands inside the
// sequence. A key is shared by all of them, so they all use one name.
//
// Recursive for the thread that holds it: it takes the mutex again at once and gives it
// up after as many releases. Windows: a kernel mutex every program of the logon session
// may open, low-integrity ones too; an abandoned mutex is taken all the same. Linux: a
// lock on a file of the user's own, which excludes the user's other processes and is
// given up when its holder dies, plus the process's own turn among its threads. The file
// lives only in a folder where nobody else can create names (XDG_RUNTIME_DIR, else
// /run/user/<uid>, else a folder of the user's own under the home folder, each taken only
// when it is the user's and grants nothing to others), so that no other user can block
// it. A file that is not a regular file of the user (a link, another user's file) is
// refused, never used or changed.
//
// Nobody waits for it for ever: a PIN dialog left open holds it as long as it is open,
// and every other program then fails with its own status for a busy device after the
// wait of the setting DeviceWaitMilliseconds.
#pragma once

#include "platform/named_objects.h"

#include <cstdint>

namespace platform {

constexpr char kDeviceMutexName[] = "MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV";

// How long a program waits for the device mutex: the machine setting DeviceWaitMilliseconds
// (Linux: ZEUK_DEVICE_WAIT_MS), 1 to 3600000; otherwise 120 s, longer than a button
// confirmation waits for its press. Read at every call, so a change holds at the next wait.
constexpr std::uint32_t kDefaultDeviceWaitMilliseconds = 120000;
std::uint32_t DeviceWaitMilliseconds();

// The run-log text (one line, without its prefix or line feed) on why the device mutex
// was not taken, for a result other than
// Signalled and Abandoned: the device is busy (TimedOut), or why the mutex could not be
// had (Failed: this process's last refusal).
const char* DeviceMutexFailure(WaitResult result);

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
    explicit CDeviceSequence(std::uint32_t milliseconds = DeviceWaitMilliseconds()) noexcept
        : m_result(AcquireDeviceMutex(milliseconds))
    {
    }
    ~CDeviceSequence()
    {
        if (Held())
            ReleaseDeviceMutex();
    }
    CDeviceSequence(const CDeviceSequence&) = delete;
    CDeviceSequence& operator=(const CDeviceSequence&) = delete;
    bool Held() const { return m_result == WaitResult::Signalled || m_result == WaitResult::Abandoned; }
    // The run-log line when not Held().
    const char* Failure() const { return DeviceMutexFailure(m_result); }

private:
    WaitResult m_result;
};

}  // namespace platform
