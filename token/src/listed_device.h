// Opening a key the last listing found, shared by the HID and the mass-storage tables:
// the first entry with the path is opened once and keeps its handle until it is closed,
// so every later connection to the same key gets the same handle.
#pragma once

#include "wnr_token.h"

#include "platform/device_io.h"

#include <cstdint>
#include <cstring>
#include <string>

using WnrDeviceOpen = platform::DeviceStatus (*)(const std::string& path, platform::DeviceHandle& handle);

template <typename Entry>
WNR_STATUS wnrOpenListedDevice(Entry* table, std::uint32_t count, const char* path, WnrDeviceOpen open,
                               platform::DeviceHandle* handle) noexcept
{
    if (handle != nullptr)
        *handle = platform::kNoDevice;
    if (path == nullptr || *path == '\0' || handle == nullptr)
        return WNR_SCARD_E_UNKNOWN_READER;
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry& e = table[i];
        if (std::strncmp(e.path, path, sizeof e.path) != 0)
            continue;
        if (e.opened == 0) {
            platform::DeviceHandle opened = platform::kNoDevice;
            platform::DeviceStatus status;
            try {
                status = open(e.path, opened);
            } catch (...) {
                status = WNR_ERROR_NOT_ENOUGH_MEMORY;  // the path could not be copied
            }
            if (status != 0)
                return status;
            e.opened = 1;
            e.handle = opened;
        }
        *handle = e.handle;
        return WNR_OK;
    }
    return WNR_SCARD_E_UNKNOWN_READER;
}
