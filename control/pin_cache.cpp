// PIN cache in the device record's caller area; see pin_cache.h.
#include "control/pin_cache.h"

#include "platform/random.h"
#include "platform/secure_wipe.h"

#include <cstddef>

namespace {

constexpr std::size_t kCallerArea = sizeof(WNR_DEVICE_INFO) - offsetof(WNR_DEVICE_INFO, pinCached);

}  // namespace

void DropCachedPin(WNR_DEVICE_INFO& device)
{
    platform::SecureWipe(reinterpret_cast<std::uint8_t*>(&device) + offsetof(WNR_DEVICE_INFO, pinCached),
                         kCallerArea);
}

void CachePin(WNR_DEVICE_INFO& device, const std::uint8_t* pin, std::uint32_t length)
{
    DropCachedPin(device);
    if (pin == nullptr || length == 0 || length > sizeof device.pin)
        return;
    if (platform::OsRandomBytes(device.keyArea, length) != 0) {
        DropCachedPin(device);
        return;
    }
    for (std::uint32_t i = 0; i < length; ++i)
        device.pin[i] = static_cast<std::uint8_t>(pin[i] ^ device.keyArea[i]);
    device.keyAreaLen = static_cast<std::uint8_t>(length);
    device.pinLen = static_cast<std::uint8_t>(length);
}

std::uint32_t CachedPin(const WNR_DEVICE_INFO& device, std::uint8_t* out)
{
    const std::uint32_t length = device.pinLen;
    if (length == 0 || length > sizeof device.pin || device.keyAreaLen != length)
        return 0;
    for (std::uint32_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(device.pin[i] ^ device.keyArea[i]);
    return length;
}
