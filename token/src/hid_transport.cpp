// The HID transport. The HID table is process-wide and unlocked: callers serialise their
// device calls. Reports are moved in fixed stack buffers; only the enumeration allocates.
#include "hid_transport.h"

#include "hid_frame.h"
#include "listed_device.h"
#include "secret_buffer.h"

#include <cstdio>
#include <cstring>

namespace {

// Our own USB identifiers (vendor "ZE"), one product per model.
const HidModelEntry kModels[] = {
    {0x5A45, 0x5A20, "ZE-UK 518 :", WNR_DEVICE_TYPE_HID, 0},         // signs at once
    {0x5A45, 0x5A21, "ZE-UK 518 :", WNR_DEVICE_TYPE_HID_BUTTON, 0},  // confirm button
};

const WnrHidIo kPlatformIo = {platform::ListHidInterfaces, platform::OpenHid,  platform::HidWriteReport,
                              platform::HidReadReport,     platform::HidFlush, platform::CloseDevice};

const WnrHidIo* g_io = &kPlatformIo;
HidDeviceEntry g_table[kWnrMaxHidDevices];
std::uint32_t g_count = 0;
// Open handles an establishment dropped from the table (wnrHidDropTable), oldest first.
HidDeviceEntry g_dropped[kWnrMaxDroppedHid];
std::uint32_t g_droppedCount = 0;

// Report buffers: the keys' reports are 9 bytes (report id and 8 data bytes); anything up
// to a high-speed interrupt packet and its report id is moved.
constexpr std::size_t kMaxReport = 1025;
constexpr std::uint32_t kSlice = 8;

bool NoHandle(platform::DeviceHandle handle)
{
    return handle == platform::kNoDevice || handle == ~platform::DeviceHandle{0};
}

// The open entry holding this handle: in the table, or among the dropped handles, which
// records connected before an establishment still use.
const HidDeviceEntry* EntryOf(platform::DeviceHandle handle)
{
    if (NoHandle(handle))
        return nullptr;
    for (std::uint32_t i = 0; i < g_count; ++i)
        if (g_table[i].opened != 0 && g_table[i].handle == handle)
            return &g_table[i];
    for (std::uint32_t i = 0; i < g_droppedCount; ++i)
        if (g_dropped[i].handle == handle)
            return &g_dropped[i];
    return nullptr;
}

bool SamePath(const char* a, const char* b)
{
    return std::strncmp(a, b, sizeof(HidDeviceEntry::path)) == 0;
}

void ForgetDropped(std::uint32_t at)
{
    for (std::uint32_t i = at; i + 1 < g_droppedCount; ++i)
        g_dropped[i] = g_dropped[i + 1];
    --g_droppedCount;
    std::memset(&g_dropped[g_droppedCount], 0, sizeof g_dropped[0]);
}

// Closes the dropped handles of keys the enumeration no longer found: no record can use
// them, and a key plugged in again under the same path gets a handle of its own.
void CloseDroppedOfGoneKeys(const HidDeviceEntry* fresh, std::uint32_t n)
{
    for (std::uint32_t d = 0; d < g_droppedCount;) {
        bool present = false;
        for (std::uint32_t i = 0; i < n && !present; ++i)
            present = SamePath(fresh[i].path, g_dropped[d].path);
        if (present) {
            ++d;
            continue;
        }
        g_io->close(g_dropped[d].handle);
        ForgetDropped(d);
    }
}

// A listed key that is not open takes back the handle an establishment dropped for it,
// when that handle still reaches a device: a key unplugged and another plugged in under
// the same path leaves a dead handle behind, which is closed so the connect opens afresh.
void TakeBackDropped(const char* path)
{
    for (std::uint32_t i = 0; i < g_count; ++i) {
        HidDeviceEntry& e = g_table[i];
        if (!SamePath(e.path, path))
            continue;
        if (e.opened != 0)
            return;
        for (std::uint32_t d = 0; d < g_droppedCount; ++d)
            if (SamePath(g_dropped[d].path, path)) {
                const platform::DeviceHandle handle = g_dropped[d].handle;
                ForgetDropped(d);
                if (g_io->flush(handle) != 0) {
                    g_io->close(handle);
                    return;
                }
                e.opened = 1;
                e.handle = handle;
                return;
            }
        return;
    }
}

}  // namespace

void wnrHidSetIo(const WnrHidIo* io) noexcept
{
    g_io = io != nullptr ? io : &kPlatformIo;
}

const HidModelEntry* wnrHidModels(std::uint32_t& count) noexcept
{
    count = sizeof kModels / sizeof kModels[0];
    return kModels;
}

const HidDeviceEntry* wnrHidTable(std::uint32_t& count) noexcept
{
    count = g_count;
    return g_table;
}

WNR_STATUS wnrHidListDevices(HidDeviceEntry* entries, std::uint32_t capacity, std::uint32_t* count)
{
    if (count != nullptr)
        *count = 0;
    std::vector<platform::HidInterface> found;
    if (g_io->list(kWnrMaxHidDevices, found) != 0)
        return WNR_ERROR_INVALID_HANDLE;

    HidDeviceEntry fresh[kWnrMaxHidDevices];
    std::memset(fresh, 0, sizeof fresh);
    std::uint32_t n = 0;
    // Only the first interfaces of the enumeration are examined, whatever the device side
    // handed back.
    for (std::size_t i = 0; i < found.size() && i < kWnrMaxHidDevices; ++i) {
        const platform::HidInterface& hid = found[i];
        const HidModelEntry* model = nullptr;
        for (const HidModelEntry& row : kModels)
            if (row.vendorId == hid.vendorId && row.productId == hid.productId)
                model = &row;
        // A path that the record cannot hold with its NUL could never be opened by it.
        if (model == nullptr || hid.path.empty() || hid.path.size() >= sizeof(HidDeviceEntry::path))
            continue;
        HidDeviceEntry& e = fresh[n];
        std::memcpy(e.path, hid.path.c_str(), hid.path.size() + 1);
        // "%s %d"; the precision only keeps the (short) model name and the number inside the field.
        std::snprintf(e.name, sizeof e.name, "%.240s %d", model->name, static_cast<int>(n));
        e.type = model->type;
        e.inputReportLength = hid.inputReportLength;
        e.outputReportLength = hid.outputReportLength;
        e.featureReportLength = hid.featureReportLength;
        ++n;
    }
    // A key still present keeps the handle it was opened with; the entries of keys that
    // are gone are dropped.
    for (std::uint32_t old = 0; old < g_count; ++old)
        for (std::uint32_t i = 0; i < n; ++i)
            if (SamePath(fresh[i].path, g_table[old].path)) {
                fresh[i].opened = g_table[old].opened;
                fresh[i].handle = g_table[old].handle;
                break;
            }
    CloseDroppedOfGoneKeys(fresh, n);
    std::memcpy(g_table, fresh, sizeof g_table);
    g_count = n;
    if (entries != nullptr)
        std::memcpy(entries, g_table, sizeof(HidDeviceEntry) * (n < capacity ? n : capacity));
    if (count != nullptr)
        *count = n;
    return WNR_OK;
}

WNR_STATUS wnrHidOpen(const char* path, platform::DeviceHandle* handle) noexcept
{
    if (path != nullptr)
        TakeBackDropped(path);
    return wnrOpenListedDevice(g_table, g_count, path, g_io->open, handle);
}

WNR_STATUS wnrHidReleaseAll() noexcept
{
    for (std::uint32_t i = 0; i < g_count; ++i) {
        HidDeviceEntry& e = g_table[i];
        if (e.opened == 0)
            continue;
        const platform::DeviceStatus status = g_io->close(e.handle);
        if (status != 0)
            return status;
        e.opened = 0;
        e.handle = platform::kNoDevice;
    }
    while (g_droppedCount != 0) {
        const platform::DeviceStatus status = g_io->close(g_dropped[0].handle);
        if (status != 0)
            return status;
        ForgetDropped(0);
    }
    return WNR_OK;
}

void wnrHidDropTable() noexcept
{
    for (std::uint32_t i = 0; i < g_count; ++i) {
        const HidDeviceEntry& e = g_table[i];
        if (e.opened == 0 || NoHandle(e.handle))
            continue;
        // The table's open keys hold no dropped handle (their connect took it back) and
        // are keys of the last listing, as every dropped one is: there is always room.
        if (g_droppedCount < kWnrMaxDroppedHid)
            g_dropped[g_droppedCount++] = e;
    }
    std::memset(g_table, 0, sizeof g_table);
    g_count = 0;
}

const HidDeviceEntry* wnrHidDropped(std::uint32_t& count) noexcept
{
    count = g_droppedCount;
    return g_dropped;
}

WNR_STATUS wnrHidReset() noexcept
{
    std::memset(g_table, 0, sizeof g_table);
    g_count = 0;
    std::memset(g_dropped, 0, sizeof g_dropped);
    g_droppedCount = 0;
    return WNR_OK;
}

WNR_STATUS wnrHidWriteReport(platform::DeviceHandle handle, const std::uint8_t* data, std::uint32_t length) noexcept
{
    const HidDeviceEntry* e = EntryOf(handle);
    if (e == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const std::uint32_t reportLength = e->outputReportLength;
    if (reportLength == 0 || reportLength > kMaxReport || length > reportLength - 1u || (data == nullptr && length != 0))
        return WNR_SCARD_E_WRITE_TOO_MANY;
    std::uint8_t report[kMaxReport];
    report[0] = 0;  // report id
    if (length != 0)
        std::memcpy(report + 1, data, length);
    std::memset(report + 1 + length, 0, reportLength - 1 - length);
    // A stale answer left in the input queue must not be taken for this command's.
    g_io->flush(handle);
    const platform::DeviceStatus status = g_io->write(handle, report, reportLength);
    platform::SecureWipe(report, reportLength);
    return status;
}

WNR_STATUS wnrHidReadReport(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length) noexcept
{
    if (buffer == nullptr || length == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const HidDeviceEntry* e = EntryOf(handle);
    if (e == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const std::uint32_t reportLength = e->inputReportLength;
    if (reportLength == 0 || reportLength > kMaxReport)
        return WNR_SCARD_E_UNEXPECTED;
    std::uint8_t report[kMaxReport];
    std::size_t got = 0;
    const platform::DeviceStatus status = g_io->read(handle, report, reportLength, got);
    if (status != 0)
        return status;
    if (got > reportLength)  // a device side that overstates what it wrote
        return WNR_SCARD_E_UNEXPECTED;
    const std::uint32_t dataLength = got > 0 ? static_cast<std::uint32_t>(got - 1) : 0;
    if (dataLength > *length) {
        *length = dataLength;
        return WNR_ERROR_MORE_DATA;
    }
    if (dataLength != 0)
        std::memcpy(buffer, report + 1, dataLength);
    platform::SecureWipe(report, got);
    *length = dataLength;
    return WNR_OK;
}

WNR_STATUS wnrHidExchange(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t frameLength,
                          std::uint8_t* answer, std::uint32_t* answerLength, std::uint32_t /*timeout*/) noexcept
{
    if ((frame == nullptr && frameLength != 0) || answer == nullptr || answerLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint32_t capacity = *answerLength;
    if (capacity < 2)
        return WNR_ERROR_MORE_DATA;
    std::memset(answer, 0, capacity);

    for (std::uint32_t offset = 0; offset < frameLength; offset += kSlice) {
        std::uint8_t slice[kSlice] = {};
        const std::uint32_t take = frameLength - offset < kSlice ? frameLength - offset : kSlice;
        std::memcpy(slice, frame + offset, take);
        const WNR_STATUS status = wnrHidWriteReport(handle, slice, kSlice);
        platform::SecureWipe(slice, sizeof slice);
        if (status != WNR_OK)
            return status;
    }

    std::uint8_t data[kMaxReport];
    std::uint32_t got = sizeof data;
    WNR_STATUS status = wnrHidReadReport(handle, data, &got);
    if (status != WNR_OK)
        return status;
    if (got < 4)
        return WNR_SCARD_E_UNEXPECTED;
    const std::uint8_t sw1 = data[0];
    const std::uint8_t sw2 = data[1];
    const std::uint32_t total = std::uint32_t{data[2]} << 8 | data[3];
    if (total + 2 > capacity) {
        *answerLength = total + 2;
        return WNR_ERROR_MORE_DATA;
    }
    std::uint32_t gathered = 0;
    while (gathered < total) {
        got = sizeof data;
        status = wnrHidReadReport(handle, data, &got);
        if (status != WNR_OK)
            break;
        if (got == 0) {  // a report without data would never complete the answer
            status = WNR_SCARD_E_UNEXPECTED;
            break;
        }
        std::uint32_t take = got < kSlice ? got : kSlice;
        if (take > total - gathered)
            take = total - gathered;
        std::memcpy(answer + gathered, data, take);
        gathered += take;
    }
    platform::SecureWipe(data, sizeof data);
    if (status != WNR_OK)
        return status;
    answer[total] = sw1;
    answer[total + 1] = sw2;
    *answerLength = total + 2;
    return WNR_OK;
}

WNR_STATUS wnrHidTransmit(platform::DeviceHandle handle, const WnrCommand& command, std::uint8_t* answer,
                          std::uint32_t* answerLength)
{
    CWipedBuffer<kWnrHidMaxWrapped> wrapped;
    std::uint32_t wrappedLength = wrapped.size();
    WNR_STATUS status = wnrHidWrapApdu(command.apdu, command.length, wrapped.data(), &wrappedLength, command.lineFlag,
                                       kWnrWrapCommand);
    if (status != WNR_OK)
        return status;
    CWipedBuffer<kWnrHidMaxFrame> frame;
    std::uint32_t frameLength = frame.size();
    status = wnrHidBuildFrame(wrapped.data(), wrappedLength, frame.data(), &frameLength);
    if (status != WNR_OK)
        return status;
    if (!wnrLineEncrypted(command.lineFlag))
        return wnrHidExchange(handle, frame.data(), frameLength, answer, answerLength, command.timeout);

    // An enciphered answer is read whole into a work area and deciphered into the caller's
    // buffer, whose capacity is checked against the plaintext.
    CWipedBuffer<kWnrMaxEncipheredBody + 2> raw;
    std::uint32_t rawLength = raw.size();
    status = wnrHidExchange(handle, frame.data(), frameLength, raw.data(), &rawLength, command.timeout);
    if (status == WNR_ERROR_MORE_DATA)
        return WNR_ERROR_INVALID_DATA;  // longer than any enciphered answer may be
    if (status != WNR_OK)
        return status;
    return wnrHidWrapApdu(raw.data(), rawLength, answer, answerLength, command.lineFlag, kWnrWrapAnswer);
}

WNR_STATUS wnrHidConnect(const WNR_DEVICE_INFO& device, std::uint32_t /*openSession*/, platform::DeviceHandle& handle)
{
    return wnrHidOpen(device.path, &handle);
}
