// The device lock and the last token error.
#include "client/device_lock.h"

#include "platform/device_mutex.h"

namespace {

HANDLE g_deviceMutex = nullptr;
std::uint32_t g_lastTokenError = 0;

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
    if (!g_deviceMutex)
        return;
    // An abandoned mutex is owned all the same: its last holder died mid-sequence.
    const auto mutex = reinterpret_cast<platform::KernelObject>(g_deviceMutex);
    const platform::WaitResult wait = platform::WaitForObject(mutex, platform::DeviceWaitMilliseconds());
    m_acquired = wait == platform::WaitResult::Signalled || wait == platform::WaitResult::Abandoned;
}

DeviceLock::~DeviceLock()
{
    if (m_acquired)
        ReleaseMutex(g_deviceMutex);
}
