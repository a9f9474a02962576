// The two sides behind platform/device_io.h: the operating system's devices (Win32 on
// Windows, none on Linux) and the virtual key. device_io.cpp picks one per call.
#pragma once

#include "platform/device_io.h"

#include <string>

namespace platform::detail {

// The daemon address named by ZEUK_VKEY, or empty when the variable is unset or empty.
std::string VirtualKeyAddress();

#define ZEUK_DEVICE_SIDE_FUNCTIONS                                                              \
    DeviceStatus ListHidInterfaces(std::size_t maxInterfaces, std::vector<HidInterface>& found); \
    DeviceStatus OpenHid(const std::string& path, DeviceHandle& handle);                         \
    DeviceStatus HidWriteReport(DeviceHandle handle, const std::uint8_t* report, std::size_t length); \
    DeviceStatus HidReadReport(DeviceHandle handle, std::uint8_t* buffer, std::size_t capacity,  \
                               std::size_t& length);                                            \
    DeviceStatus HidFlush(DeviceHandle handle);                                                  \
    DeviceStatus ListStorageInterfaces(StorageClass storageClass, std::size_t maxInterfaces,    \
                                       std::vector<std::string>& paths);                        \
    DeviceStatus OpenStorage(const std::string& path, DeviceHandle& handle);                     \
    DeviceStatus ScsiPassThrough(DeviceHandle handle, const ScsiRequest& request, ScsiOutcome& outcome); \
    DeviceStatus CloseDevice(DeviceHandle handle);

namespace os {
ZEUK_DEVICE_SIDE_FUNCTIONS
}

namespace virt {
// address: the daemon's "host:port"; a malformed one fails every call.
void UseAddress(const std::string& address);
// 0 when the daemon is connected, else why not (kDeviceBadAddress, kDeviceNoDaemon).
DeviceStatus Reach();
ZEUK_DEVICE_SIDE_FUNCTIONS
}

#undef ZEUK_DEVICE_SIDE_FUNCTIONS

}  // namespace platform::detail
