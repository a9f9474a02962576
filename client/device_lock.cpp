// The device lock and the last token error.
#include "client/device_lock.h"

#include "platform/device_mutex.h"

#include <atomic>

namespace {

HANDLE g_deviceMutex = nullptr;
// Written by a task's worker too, when its lock is not had.
std::atomic<std::uint32_t> g_lastTokenError{0};

}  // namespace

void SetDeviceMutex(HANDLE mutex)
{
    g_deviceMutex = mutex;
}

HANDLE GetDeviceMutex()
{
    return g_deviceMutex;
}

std::uint32_t GetLastTokenError()
{
    return g_lastTokenError;
}

void SetLastTokenError(std::uint32_t status)
{
    g_lastTokenError = status;
}

DeviceLock::DeviceLock()
{
    if (g_deviceMutex) {
        // An abandoned mutex is owned all the same: its last holder died mid-sequence.
        const auto mutex = reinterpret_cast<platform::KernelObject>(g_deviceMutex);
        const platform::WaitResult wait = platform::WaitForObject(mutex, platform::DeviceWaitMilliseconds());
        m_acquired = wait == platform::WaitResult::Signalled || wait == platform::WaitResult::Abandoned;
    }
    // A wrapper that could not have the device returns at once: what the command then
    // reports is the time-out, never the status an earlier sequence left behind.
    if (!m_acquired)
        SetLastTokenError(ERROR_TIMEOUT);
}

DeviceLock::~DeviceLock()
{
    if (m_acquired)
        ReleaseMutex(g_deviceMutex);
}
