// The service's differences from the library's mass-storage transport.
#include "service_transport.h"

#include "service_log.h"

#include "platform/secure_wipe.h"

#include <cstdint>
#include <cstring>

namespace {

struct KeptKey {
    platform::DeviceHandle handle;
    std::uint8_t key[kWnrSessionKeyLength];
};

// How many CONNECTs of an open key are not yet given back. Kept beside the device table,
// whose entries are the bridge's listing record and have no room for it; an open key
// without a count here has one holder.
struct KeyHolders {
    platform::DeviceHandle handle;
    std::uint32_t count;
};

// One per open key at most: the counts of keys closed since (by RELEASE, or dropped by
// a listing when they went) are forgotten before each use, so that a handle value the
// system hands out again starts from no holder.
KeyHolders g_holders[kWnrMaxMassDevices];

void ForgetClosedKeys()
{
    for (KeyHolders& h : g_holders)
        if (h.count != 0 && !wnrMassLocalIsOpen(h.handle))
            h = KeyHolders{};
}

KeyHolders* HoldersOf(platform::DeviceHandle handle)
{
    for (KeyHolders& h : g_holders)
        if (h.count != 0 && h.handle == handle)
            return &h;
    return nullptr;
}

KeyHolders* FreeHolders()
{
    for (KeyHolders& h : g_holders)
        if (h.count == 0)
            return &h;
    return nullptr;
}

}  // namespace

namespace srv {

WNR_STATUS wnrMassWrite(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                        std::uint32_t timeout, std::uint8_t flag) noexcept
{
    const WNR_STATUS status = ::wnrMassWrite(handle, frame, length, timeout, flag);
    WriteServiceLog("wnrMassWrite in");
    WriteServiceLogU32(length);
    return status;
}

WNR_STATUS wnrMassRead(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                       std::uint32_t timeout, std::uint8_t flag) noexcept
{
    const WNR_STATUS status = ::wnrMassRead(handle, buffer, length, timeout, flag);
    WriteServiceLog("wnrMassRead in");
    WriteServiceLogU32(length != nullptr ? *length : 0);
    return status;
}

WNR_STATUS wnrMassListDevices(MassDeviceEntry* entries, std::uint32_t* count) noexcept
{
    KeptKey kept[kWnrMaxMassDevices];
    std::uint32_t keptCount = 0;
    std::uint32_t tableCount = 0;
    const MassDeviceEntry* table = wnrMassTable(tableCount);
    for (std::uint32_t i = 0; i < tableCount && keptCount < kWnrMaxMassDevices; ++i)
        if (table[i].opened != 0 && table[i].sessionKeySet != 0) {
            kept[keptCount].handle = table[i].handle;
            std::memcpy(kept[keptCount].key, table[i].sessionKey, kWnrSessionKeyLength);
            ++keptCount;
        }
    WNR_STATUS status;
    try {
        status = ::wnrMassListDevices(entries, kWnrMaxMassDevices, count);
    } catch (...) {
        status = WNR_ERROR_NOT_ENOUGH_MEMORY;  // the interface paths could not be held
    }
    // Only an entry that the listing kept open under the same handle takes its key back.
    for (std::uint32_t i = 0; i < keptCount; ++i)
        wnrMassLocalSetSessionKey(kept[i].handle, kept[i].key, kWnrSessionKeyLength);
    platform::SecureWipe(kept, sizeof kept);
    return status;
}

WNR_STATUS wnrMassLocalConnect(platform::DeviceHandle* handle, const char* path) noexcept
{
    ForgetClosedKeys();
    const WNR_STATUS status = ::wnrMassLocalConnect(handle, path);
    if (status != WNR_OK)
        return status;
    KeyHolders* held = HoldersOf(*handle);
    if (held == nullptr)
        held = FreeHolders();  // the table holds no more open keys than there are places
    if (held != nullptr) {
        held->handle = *handle;
        if (held->count != UINT32_MAX)
            ++held->count;
    }
    return WNR_OK;
}

WNR_STATUS wnrMassLocalDisconnect(platform::DeviceHandle handle) noexcept
{
    ForgetClosedKeys();
    KeyHolders* held = HoldersOf(handle);
    if (held != nullptr && held->count > 1) {
        --held->count;
        return WNR_OK;
    }
    const WNR_STATUS status = ::wnrMassLocalDisconnect(handle);
    if (status == WNR_OK && held != nullptr)
        *held = KeyHolders{};
    return status;
}

}  // namespace srv

std::uint32_t ProbeKeyIdentity(const char* path, const char* text) noexcept
{
    if (path == nullptr || text == nullptr)
        return 1;
    platform::DeviceHandle handle = platform::kNoDevice;
    try {
        if (platform::OpenStorage(path, handle) != 0)
            return 1;
    } catch (...) {
        return 1;
    }
    std::uint32_t result = 0;
    const std::uint8_t probe[5] = {0x00, 0xF7, 0x00, 0x00, 0x20};
    std::uint8_t answer[64] = {};
    std::uint32_t length = sizeof answer;
    const std::size_t textLength = std::strlen(text);
    if (srv::wnrMassWrite(handle, probe, sizeof probe, 5000, 0) != WNR_OK)
        result = 2;
    else if (srv::wnrMassRead(handle, answer, &length, 5000, 0) != WNR_OK)
        result = 3;
    else if (length < 2 || answer[length - 2] != 0x90 || answer[length - 1] != 0x00)
        result = 4;
    else if (textLength > length - 2 || std::memcmp(answer + 2, text, textLength) != 0)
        result = 5;
    platform::CloseDevice(handle);
    return result;
}
