// Linux has no real keys for this system: without the virtual key every listing is
// empty and every open fails as for a path that is not present.
#include "../device_io_sides.h"

#include <cstdlib>

namespace platform::detail {

std::string VirtualKeyAddress()
{
    const char* value = std::getenv("ZEUK_VKEY");
    return value == nullptr ? std::string() : std::string(value);
}

namespace os {

DeviceStatus ListHidInterfaces(std::size_t, std::vector<HidInterface>&) { return 0; }

DeviceStatus OpenHid(const std::string&, DeviceHandle&) { return kDeviceFileNotFound; }

DeviceStatus HidWriteReport(DeviceHandle, const std::uint8_t*, std::size_t) { return kDeviceInvalidHandle; }

DeviceStatus HidReadReport(DeviceHandle, std::uint8_t*, std::size_t, std::size_t&) { return kDeviceInvalidHandle; }

DeviceStatus HidFlush(DeviceHandle) { return kDeviceInvalidHandle; }

DeviceStatus ListStorageInterfaces(StorageClass, std::size_t, std::vector<std::string>&) { return 0; }

DeviceStatus OpenStorage(const std::string&, DeviceHandle&) { return kDeviceFileNotFound; }

DeviceStatus ScsiPassThrough(DeviceHandle, const ScsiRequest&, ScsiOutcome&) { return kDeviceInvalidHandle; }

DeviceStatus CloseDevice(DeviceHandle) { return kDeviceInvalidHandle; }

}  // namespace os
}  // namespace platform::detail
