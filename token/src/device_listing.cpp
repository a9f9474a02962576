// Listing and connection of keys. A listing is built in a work array of WNR_MAX_DEVICES
// records, HID keys first, then the mass-storage keys the model filter keeps; it never
// holds more, whatever the number of keys present. The caller area (cached PIN and its
// key) of every record in the caller's array follows its key to the new listing by path;
// the work array holds those bytes for a moment and is wiped before the call returns.
#include "context.h"
#include "export_guard.h"
#include "hid_transport.h"
#include "mass_side.h"
#include "transport_table.h"

#include "platform/device_io.h"
#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr std::size_t kPathSize = sizeof(WNR_DEVICE_INFO::path);

// The length of a record's path, or kPathSize when it has no NUL inside its field.
std::size_t PathLength(const char* path)
{
    std::size_t n = 0;
    while (n < kPathSize && path[n] != '\0')
        ++n;
    return n;
}

// Keeps the caller's records and the work array from holding stray PIN bytes.
class CWorkArray {
public:
    CWorkArray() { std::memset(m_records, 0, sizeof m_records); }
    ~CWorkArray() { platform::SecureWipe(m_records, sizeof m_records); }
    CWorkArray(const CWorkArray&) = delete;
    CWorkArray& operator=(const CWorkArray&) = delete;
    WNR_DEVICE_INFO* data() { return m_records; }

private:
    WNR_DEVICE_INFO m_records[WNR_MAX_DEVICES];
};

void CarryCallerArea(const WNR_DEVICE_INFO& from, WNR_DEVICE_INFO& to)
{
    to.pinLen = from.pinLen;
    to.keyAreaLen = from.keyAreaLen;
    const std::size_t pinBytes = from.pinLen < sizeof to.pin ? from.pinLen : sizeof to.pin;
    const std::size_t keyBytes = from.keyAreaLen < sizeof to.keyArea ? from.keyAreaLen : sizeof to.keyArea;
    std::memcpy(to.pin, from.pin, pinBytes);
    std::memcpy(to.keyArea, from.keyArea, keyBytes);
    to.pinCached = from.pinCached;
}

WNR_STATUS ListDevices(const char* modelFilter, WNR_DEVICE_INFO* devices, std::uint32_t* count)
{
    if (count == nullptr || (devices == nullptr && *count != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    // Devices that cannot be reached at all (the virtual key's daemon named by ZEUK_VKEY is
    // misnamed or not there) fail the listing: an empty one would read as "no key plugged
    // in". A failing enumeration of a side that can be reached stays unreported.
    const WNR_STATUS reach = platform::CheckDeviceSide();
    if (reach != WNR_OK)
        return reach;
    CWorkArray work;
    WNR_DEVICE_INFO* listed = work.data();
    std::uint32_t n = 0;

    if (wnrHidSideReady()) {
        HidDeviceEntry entries[kWnrMaxHidDevices];
        std::uint32_t found = 0;
        // A failed enumeration leaves the HID keys out of this listing, unreported.
        if (wnrHidListDevices(entries, kWnrMaxHidDevices, &found) == WNR_OK) {
            for (std::uint32_t i = 0; i < found && n < WNR_MAX_DEVICES; ++i, ++n) {
                WNR_DEVICE_INFO& r = listed[n];
                r.connected = entries[i].opened;
                r.type = entries[i].type;
                std::memcpy(r.name, entries[i].name, sizeof r.name);
                std::memcpy(r.path, entries[i].path, sizeof r.path);
                r.handle = reinterpret_cast<void*>(entries[i].handle);
            }
        }
    }
    if (wnrMassSideReady() && n < WNR_MAX_DEVICES) {
        std::uint32_t appended = 0;
        const WNR_STATUS status = wnrMassSideList(modelFilter, listed + n, WNR_MAX_DEVICES - n, &appended);
        if (status != WNR_OK)
            return status;
        n += appended < WNR_MAX_DEVICES - n ? appended : WNR_MAX_DEVICES - n;
    }

    if (*count < n) {
        *count = n;
        return WNR_ERROR_MORE_DATA;
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
        const WNR_DEVICE_INFO& previous = devices[i];
        const std::size_t length = PathLength(previous.path);
        if (length == 0 || length == kPathSize)
            continue;
        for (std::uint32_t j = 0; j < n; ++j)
            if (std::strncmp(listed[j].path, previous.path, kPathSize) == 0) {
                CarryCallerArea(previous, listed[j]);
                break;
            }
    }
    if (n != 0)
        std::memcpy(devices, listed, sizeof(WNR_DEVICE_INFO) * n);
    *count = n;
    return WNR_OK;
}

WNR_STATUS Connect(WNR_DEVICE_INFO* device, std::uint32_t openSession)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrTransport* transport = wnrTransportOf(device->type);
    if (device->connected != 0) {
        // A listing shows a key that an earlier connect, or through the device service any
        // listing's probe, left open as connected, with no session when that open set none
        // up. Asked for a session, such a record sets it up now: a display key whose user
        // PIN still has its factory value then answers this connect with 0x69FA (the record
        // unconnected, its handle kept) as an unopened one does, not a later command.
        if (openSession == 0 || transport == nullptr || transport->resumeSession == nullptr)
            return WNR_OK;
        const WNR_STATUS status = transport->resumeSession(reinterpret_cast<platform::DeviceHandle>(device->handle));
        if (status != WNR_OK)
            device->connected = 0;
        return status;
    }
    if (transport == nullptr)
        return WNR_SCARD_E_UNKNOWN_READER;
    const std::size_t length = PathLength(device->path);
    if (length == 0)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (length == kPathSize)  // no listing writes such a path
        return WNR_SCARD_E_UNKNOWN_READER;
    // The handle, or none after a failed open, goes to the record; only success connects
    // it. A display key whose session set-up failed (0x69FA: its user PIN still has the
    // factory value) is open and keeps its handle, so that the caller can have the PIN
    // changed on its keypad and connect again.
    platform::DeviceHandle handle = platform::kNoDevice;
    const WNR_STATUS status = transport->connect(*device, openSession, handle);
    device->handle = reinterpret_cast<void*>(handle);
    if (status == WNR_OK)
        device->connected = 1;
    return status;
}

}  // namespace

extern "C" WNR_STATUS wnrTokenListDevices(const char* modelFilter, WNR_DEVICE_INFO* devices,
                                          uint32_t* count) noexcept
{
    return wnrGuard([&] { return ListDevices(modelFilter, devices, count); });
}

extern "C" WNR_STATUS wnrTokenConnect(WNR_DEVICE_INFO* device, uint32_t openSession) noexcept
{
    return wnrGuard([&] { return Connect(device, openSession); });
}

extern "C" WNR_STATUS wnrTokenDisconnect(WNR_DEVICE_INFO* device) noexcept
{
    // The key stays open in the process's tables until the context is released, so the
    // next connect of the record takes its handle again without opening anything. The
    // record itself keeps no handle: calls on it fail as on an unknown handle instead of
    // reaching whatever the old handle value names once the tables let it go.
    if (device != nullptr) {
        device->connected = 0;
        device->handle = nullptr;
    }
    return WNR_OK;
}

extern "C" WNR_STATUS wnrTokenReconnect(WNR_DEVICE_INFO* device, uint32_t openSession) noexcept
{
    // A connected record stays as it is, with no device traffic (a display key's session
    // is not set up again while one is kept); any other is connected.
    return wnrTokenConnect(device, openSession);
}
