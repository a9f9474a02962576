// The device mutex's wait and the words of its failures, alike on both sides (see
// device_mutex.h).
#include "platform/device_mutex.h"
#include "platform/settings.h"

#include "device_mutex_side.h"

namespace platform {

namespace {

constexpr std::uint32_t kLongestDeviceWaitMilliseconds = 3600000;

}  // namespace

std::uint32_t DeviceWaitMilliseconds()
{
    std::uint32_t milliseconds = 0;
    if (!ReadMachineNumber("DeviceWaitMilliseconds", "ZEUK_DEVICE_WAIT_MS", milliseconds) || milliseconds == 0 ||
        milliseconds > kLongestDeviceWaitMilliseconds)
        return kDefaultDeviceWaitMilliseconds;
    return milliseconds;
}

const char* DeviceMutexFailure(WaitResult result)
{
    if (result == WaitResult::TimedOut)
        return "device busy: another program held the device mutex for the whole wait";
    const char* refusal = detail::DeviceMutexRefusal();
    return refusal != nullptr ? refusal : "device mutex cannot be opened";
}

}  // namespace platform
