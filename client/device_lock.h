// The client's one lock around every sequence of token-library calls on a key, the named
// mutex behind it, and the process-wide last token error that the device wrappers leave
// for the commands to report.
#pragma once

#include <windows.h>

#include <cstdint>

// The device mutex every program of the system shares (opened by the main dialog); none
// until set.
void SetDeviceMutex(HANDLE mutex);
HANDLE GetDeviceMutex();

// The status of the last failing token call of a device wrapper.
std::uint32_t GetLastTokenError();
void SetLastTokenError(std::uint32_t status);

// Held for a whole sequence, connect to disconnect. It waits at most the device wait that
// every program of the system keeps (platform::DeviceWaitMilliseconds, by default as long
// as the device service's bridge waits for its own mutex), so a stuck holder makes the
// sequence fail instead of freezing the client for good; a lock not acquired leaves
// ERROR_TIMEOUT as the last token error. The UI thread never takes it while a task runs.
class DeviceLock {
public:
    DeviceLock();
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    bool Acquired() const { return m_acquired; }

private:
    bool m_acquired = false;
};
