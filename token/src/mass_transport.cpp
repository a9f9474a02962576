// The local mass-storage transport. The table is process-wide and unlocked: callers
// serialise their device calls. A key that disappears keeps its entry, and a transfer to
// it fails with the operating system's error, until the next listing drops it; the
// handle of a dropped entry is not closed, so that a handle value still held in a
// caller's record can never come to name another device.
#include "mass_transport.h"

#include "mass_models.h"
#include "listed_device.h"

#include "platform/secure_wipe.h"

#include <cstdio>
#include <cstring>

namespace {

const WnrMassIo kPlatformIo = {platform::ListStorageInterfaces, platform::OpenStorage, platform::ScsiPassThrough,
                               platform::CloseDevice};

const WnrMassIo* g_io = &kPlatformIo;
MassDeviceEntry g_table[kWnrMaxMassDevices];
std::uint32_t g_count = 0;

constexpr std::size_t kPathSize = sizeof(MassDeviceEntry::path);
constexpr std::uint32_t kInquiryTimeout = 2;
constexpr std::uint8_t kVendorWrite = 0x02;
constexpr std::uint8_t kVendorRead = 0x01;

bool SamePath(const char* a, const char* b)
{
    return std::strncmp(a, b, kPathSize) == 0;
}

MassDeviceEntry* EntryOf(platform::DeviceHandle handle)
{
    if (handle == platform::kNoDevice)
        return nullptr;
    for (std::uint32_t i = 0; i < g_count; ++i)
        if (g_table[i].opened != 0 && g_table[i].handle == handle)
            return &g_table[i];
    return nullptr;
}

void ForgetSessionKey(MassDeviceEntry& e)
{
    platform::SecureWipe(e.sessionKey, sizeof e.sessionKey);
    e.sessionKeySet = 0;
}

// Appends the key behind one drive path to fresh[n], when the drive opens, answers the
// INQUIRY and matches a model row.
void Examine(const std::string& path, MassDeviceEntry* fresh, std::uint32_t& n)
{
    if (path.empty() || path.size() >= kPathSize || n >= kWnrMaxMassDevices)
        return;
    platform::DeviceHandle probe = platform::kNoDevice;
    if (g_io->open(path, probe) != 0)
        return;
    std::uint8_t inquiry[kWnrInquiryLength];
    const bool answered = wnrMassInquiry(probe, inquiry);
    g_io->close(probe);
    if (!answered)
        return;
    const MassModelEntry* model = wnrMassMatchInquiry(inquiry, sizeof inquiry);
    if (model == nullptr)
        return;
    MassDeviceEntry& e = fresh[n];
    std::memcpy(e.path, path.c_str(), path.size() + 1);
    // "%s %d": the model's name and the number of keys found before this one.
    std::snprintf(e.name, sizeof e.name, "%.240s %d", model->name, static_cast<int>(n));
    e.type = model->type;
    ++n;
}

}  // namespace

void wnrMassSetIo(const WnrMassIo* io) noexcept
{
    g_io = io != nullptr ? io : &kPlatformIo;
}

const MassDeviceEntry* wnrMassTable(std::uint32_t& count) noexcept
{
    count = g_count;
    return g_table;
}

bool wnrMassInquiry(platform::DeviceHandle handle, std::uint8_t* request) noexcept
{
    if (request == nullptr)
        return false;
    std::memset(request, 0, kWnrInquiryLength);
    const std::uint8_t cdb[12] = {0x12, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(kWnrInquiryLength), 0xFF,
                                  'W',  'E',  'N',  'R',  'A',  0xFF};
    platform::ScsiRequest r;
    r.cdb = cdb;
    r.cdbLength = sizeof cdb;
    r.direction = platform::ScsiDirection::In;
    r.dataIn = request;
    r.dataLength = kWnrInquiryLength;
    r.timeoutValue = kInquiryTimeout;
    r.transfer = platform::ScsiTransfer::Buffered;
    platform::ScsiOutcome outcome;
    return g_io->scsi(handle, r, outcome) == 0;
}

WNR_STATUS wnrMassListDevices(MassDeviceEntry* entries, std::uint32_t capacity, std::uint32_t* count)
{
    if (count != nullptr)
        *count = 0;
    std::vector<std::string> disks;
    std::vector<std::string> cdroms;
    if (g_io->list(platform::StorageClass::Disk, kWnrMaxMassDevices, disks) != 0 ||
        g_io->list(platform::StorageClass::CdRom, kWnrMaxMassDevices, cdroms) != 0)
        return WNR_ERROR_INVALID_HANDLE;

    MassDeviceEntry fresh[kWnrMaxMassDevices];
    std::memset(fresh, 0, sizeof fresh);
    std::uint32_t n = 0;
    // Only the first interfaces of each class are examined, whatever the device side
    // handed back.
    for (const std::vector<std::string>* paths : {&disks, &cdroms})
        for (std::size_t i = 0; i < paths->size() && i < kWnrMaxMassDevices; ++i)
            Examine((*paths)[i], fresh, n);

    // A key still present keeps the handle it was opened with, but not its session key:
    // the next session-encrypted command agrees a new one.
    for (std::uint32_t old = 0; old < g_count; ++old)
        for (std::uint32_t i = 0; i < n; ++i)
            if (SamePath(fresh[i].path, g_table[old].path)) {
                fresh[i].opened = g_table[old].opened;
                fresh[i].handle = g_table[old].handle;
                break;
            }
    platform::SecureWipe(g_table, sizeof g_table);
    std::memcpy(g_table, fresh, sizeof g_table);
    g_count = n;
    if (entries != nullptr)
        std::memcpy(entries, g_table, sizeof(MassDeviceEntry) * (n < capacity ? n : capacity));
    if (count != nullptr)
        *count = n;
    return WNR_OK;
}

WNR_STATUS wnrMassLocalConnect(platform::DeviceHandle* handle, const char* path) noexcept
{
    return wnrOpenListedDevice(g_table, g_count, path, g_io->open, handle);
}

WNR_STATUS wnrMassLocalRelease() noexcept
{
    for (std::uint32_t i = 0; i < g_count; ++i) {
        MassDeviceEntry& e = g_table[i];
        if (e.handle == platform::kNoDevice)
            continue;
        const platform::DeviceStatus status = g_io->close(e.handle);
        if (status != 0)
            return status;
        e.opened = 0;
        e.handle = platform::kNoDevice;
        ForgetSessionKey(e);
    }
    return WNR_OK;
}

WNR_STATUS wnrMassLocalDisconnect(platform::DeviceHandle handle) noexcept
{
    MassDeviceEntry* e = EntryOf(handle);
    if (e == nullptr)
        return WNR_OK;
    const platform::DeviceStatus status = g_io->close(e->handle);
    if (status != 0)
        return status;
    e->opened = 0;
    e->handle = platform::kNoDevice;
    ForgetSessionKey(*e);
    return WNR_OK;
}

bool wnrMassLocalIsOpen(platform::DeviceHandle handle) noexcept
{
    return EntryOf(handle) != nullptr;
}

WNR_STATUS wnrMassLocalEstablish() noexcept
{
    return WNR_OK;
}

std::uint32_t wnrMassLocalSetSessionKey(platform::DeviceHandle handle, const std::uint8_t* key,
                                        std::uint32_t length) noexcept
{
    if (length != kWnrSessionKeyLength || key == nullptr)
        return 0;
    MassDeviceEntry* e = EntryOf(handle);
    if (e == nullptr)
        return 0;
    std::memcpy(e->sessionKey, key, kWnrSessionKeyLength);
    e->sessionKeySet = 1;
    return 1;
}

std::uint32_t wnrMassLocalGetSessionKey(platform::DeviceHandle handle, std::uint8_t* key,
                                        std::uint32_t* length) noexcept
{
    if (key == nullptr || length == nullptr || *length < kWnrSessionKeyLength)
        return 0;
    const MassDeviceEntry* e = EntryOf(handle);
    if (e == nullptr || e->sessionKeySet == 0)
        return 0;
    std::memcpy(key, e->sessionKey, kWnrSessionKeyLength);
    *length = kWnrSessionKeyLength;
    return 1;
}

WNR_STATUS wnrMassIoControl(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                            std::uint32_t timeout, bool write, std::uint8_t flag) noexcept
{
    // A record after disconnect holds no handle; the operating system must not be asked
    // what "no handle" names.
    if (handle == platform::kNoDevice)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (length == nullptr || (buffer == nullptr && *length != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint32_t transfer = *length;
    if (transfer > 0xFFFF)  // the command block's transfer length has two bytes
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint8_t cdb[10] = {0xFF, 'W', 'E', 'N', 'R', 'A', write ? kVendorWrite : kVendorRead,
                                  static_cast<std::uint8_t>(transfer >> 8), static_cast<std::uint8_t>(transfer),
                                  flag};
    platform::ScsiRequest r;
    r.cdb = cdb;
    r.cdbLength = sizeof cdb;
    r.direction = write ? platform::ScsiDirection::Out : platform::ScsiDirection::In;
    if (write)
        r.dataOut = buffer;
    else
        r.dataIn = buffer;
    r.dataLength = transfer;
    r.timeoutValue = timeout;
    r.transfer = platform::ScsiTransfer::Direct;
    platform::ScsiOutcome outcome;
    const platform::DeviceStatus status = g_io->scsi(handle, r, outcome);
    if (status != 0)
        return status;
    if (!write) {
        if (outcome.transferred > transfer)  // a device side that overstates what it wrote
            return WNR_SCARD_E_UNEXPECTED;
        *length = static_cast<std::uint32_t>(outcome.transferred);
    }
    return WNR_OK;
}

WNR_STATUS wnrMassWrite(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                        std::uint32_t timeout, std::uint8_t flag) noexcept
{
    // The transfer only reads from the buffer in the write direction.
    return wnrMassIoControl(handle, const_cast<std::uint8_t*>(frame), &length, timeout, true, flag);
}

WNR_STATUS wnrMassRead(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                       std::uint32_t timeout, std::uint8_t flag) noexcept
{
    return wnrMassIoControl(handle, buffer, length, timeout, false, flag);
}
