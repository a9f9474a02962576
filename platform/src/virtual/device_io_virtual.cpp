// The virtual side of device I/O: each call is one device-side request to the virtual
// key's daemon (see the daemon's protocol description; platform keeps its own encoder
// of the few device-side messages, so nothing here depends on vkey/). Statuses come back
// as the daemon gives them: the Windows error numbers a real device would produce.
#include "vkey_link.h"

#include "../device_io_sides.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace platform::detail::virt {

namespace {

// Goes out as the first byte of a request body, so the daemon tells requests apart by these
// numbers: renumbering one here alone breaks the protocol.
enum Op : std::uint8_t {
    kListHid = 0x01,
    kListStorage = 0x02,
    kOpen = 0x03,
    kClose = 0x04,
    kHidWrite = 0x05,
    kHidRead = 0x06,
    kHidFlush = 0x07,
    kScsi = 0x08,
};

// Holds in both directions: Open refuses a longer path before sending it, and a longer one in a
// listing makes the whole listing fail.
constexpr std::size_t kMaxPath = 260;

// A HID read that finds no report waits and asks again; a key that never answers ends
// the read with a time-out error after this long.
constexpr auto kReadLimit = std::chrono::seconds(20);

// Builds one request body: the op byte, then fields in the order of the calls, since nothing in
// the body names them. Body() refers into the object, so a chained temporary serves only within
// the same full expression, which is long enough for Call. The frame's own length is added by
// Call.
class CRequest {
public:
    explicit CRequest(Op op) { m_body.push_back(op); }
    CRequest& U8(std::uint8_t v)
    {
        m_body.push_back(v);
        return *this;
    }
    // Most significant byte first: 0x00012345 goes out as 00 01 23 45.
    CRequest& U32(std::uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            m_body.push_back(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    // The length takes two bytes and no terminator follows; a path of 260 characters starts with
    // 01 04. Open's length check keeps the size within those two bytes.
    CRequest& Str(const std::string& s)
    {
        m_body.push_back(static_cast<std::uint8_t>(s.size() >> 8));
        m_body.push_back(static_cast<std::uint8_t>(s.size()));
        m_body.insert(m_body.end(), s.begin(), s.end());
        return *this;
    }
    // Unlike Str, the length takes four bytes. With n at 0 only the length is sent and p is not
    // read.
    CRequest& Bytes(const std::uint8_t* p, std::size_t n)
    {
        U32(static_cast<std::uint32_t>(n));
        if (n != 0)
            m_body.insert(m_body.end(), p, p + n);
        return *this;
    }
    const std::vector<std::uint8_t>& Body() const { return m_body; }

private:
    std::vector<std::uint8_t> m_body;
};

// Bounds-checked reading of an answer's fields; any shortfall marks it failed.
class CAnswer {
public:
    // Keeps pointers into v, so the vector must outlive this object and stay unchanged meanwhile.
    explicit CAnswer(const std::vector<std::uint8_t>& v) : m_p(v.data()), m_end(v.data() + v.size()) {}
    // Once a read has failed, later ones return 0 and move nothing, so callers can read all fields
    // in a row and check Done() once at the end. Width may be at most 4, the bytes that fit the
    // result.
    std::uint32_t Int(std::size_t width)
    {
        if (!m_ok || static_cast<std::size_t>(m_end - m_p) < width) {
            m_ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v = (v << 8) | *m_p++;
        return v;
    }
    // Points into the answer itself rather than at a copy; null once reading has failed.
    const std::uint8_t* Take(std::size_t n)
    {
        if (!m_ok || static_cast<std::size_t>(m_end - m_p) < n) {
            m_ok = false;
            return nullptr;
        }
        const std::uint8_t* p = m_p;
        m_p += n;
        return p;
    }
    std::string Str(std::size_t maxLength)
    {
        const std::size_t n = Int(2);
        if (n > maxLength)
            m_ok = false;
        const std::uint8_t* p = Take(n);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
    }
    // Bytes left over count as malformed too, so an answer must match the expected layout exactly.
    bool Done() const { return m_ok && m_p == m_end; }

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
    bool m_ok = true;
};

// Daemon handle numbers are 32-bit and never 0.
bool ToWire(DeviceHandle handle, std::uint32_t& wire)
{
    // A larger number is refused rather than cut: 0x100000005 would otherwise go out as 5, which
    // may be another open device.
    if (handle == kNoDevice || handle > 0xFFFFFFFFu)
        return false;
    wire = static_cast<std::uint32_t>(handle);
    return true;
}

// Serves HID and storage paths alike, with the same op for both. The caller's handle is written
// only on success.
DeviceStatus Open(const std::string& path, DeviceHandle& handle)
{
    if (path.empty() || path.size() > kMaxPath)
        return kDeviceFileNotFound;
    std::vector<std::uint8_t> result;
    const DeviceStatus status = Call(CRequest(kOpen).Str(path).Body(), result);
    if (status != 0)
        return status;
    CAnswer a(result);
    const std::uint32_t number = a.Int(4);
    if (!a.Done() || number == 0)
        return kDeviceGenFailure;
    handle = number;
    return 0;
}

// For requests whose only field is the handle and whose success answer is the bare status; fields
// after a zero status are taken as a malformed answer.
DeviceStatus HandleOnly(Op op, DeviceHandle handle)
{
    std::uint32_t wire = 0;
    if (!ToWire(handle, wire))
        return kDeviceInvalidHandle;
    std::vector<std::uint8_t> result;
    const DeviceStatus status = Call(CRequest(op).U32(wire).Body(), result);
    if (status == 0 && !result.empty())
        return kDeviceGenFailure;
    return status;
}

}  // namespace

DeviceStatus ListHidInterfaces(std::size_t maxInterfaces, std::vector<HidInterface>& found)
{
    std::vector<std::uint8_t> result;
    const DeviceStatus status = Call(CRequest(kListHid).Body(), result);
    if (status != 0)
        return status;
    CAnswer a(result);
    const std::size_t count = a.Int(2);
    std::vector<HidInterface> all;
    for (std::size_t i = 0; i < count; ++i) {
        HidInterface hid;
        hid.path = a.Str(kMaxPath);
        hid.vendorId = static_cast<std::uint16_t>(a.Int(2));
        hid.productId = static_cast<std::uint16_t>(a.Int(2));
        hid.inputReportLength = static_cast<std::uint16_t>(a.Int(2));
        hid.outputReportLength = static_cast<std::uint16_t>(a.Int(2));
        hid.featureReportLength = static_cast<std::uint16_t>(a.Int(2));
        // Entries past the limit are still read, only not kept: with 3 listed and a limit of 2,
        // stopping early would leave bytes unread and Done() would refuse a good answer.
        if (i < maxInterfaces)
            all.push_back(std::move(hid));
    }
    if (!a.Done())
        return kDeviceGenFailure;
    // Replaced only once the whole answer has proved well-formed, so a failed listing leaves the
    // caller's vector as it was.
    found = std::move(all);
    return 0;
}

DeviceStatus OpenHid(const std::string& path, DeviceHandle& handle) { return Open(path, handle); }

DeviceStatus HidWriteReport(DeviceHandle handle, const std::uint8_t* report, std::size_t length)
{
    std::uint32_t wire = 0;
    if (!ToWire(handle, wire))
        return kDeviceInvalidHandle;
    // A real HID driver refuses a buffer that is not one output report long; the daemon
    // says so for its keys, here only what cannot be sent at all is stopped.
    if (length > 0xFFFF)
        return kDeviceInvalidUserBuffer;
    std::vector<std::uint8_t> result;
    const DeviceStatus status = Call(CRequest(kHidWrite).U32(wire).Bytes(report, length).Body(), result);
    if (status == 0 && !result.empty())
        return kDeviceGenFailure;
    return status;
}

// Polls the daemon until a report is there. Each round is a Call of its own, so the link's mutex
// is free during the pauses and other threads' requests can go between. Buffer and length are
// written only when a report arrives.
DeviceStatus HidReadReport(DeviceHandle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t& length)
{
    std::uint32_t wire = 0;
    if (!ToWire(handle, wire))
        return kDeviceInvalidHandle;
    const std::uint32_t asked = capacity > 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(capacity);
    const CRequest request = CRequest(kHidRead).U32(wire).U32(asked);
    // Checked only after an answer without a report, so a slow Call can carry the read past this
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        std::vector<std::uint8_t> result;
        const DeviceStatus status = Call(request.Body(), result);
        if (status != 0)
            return status;
        CAnswer a(result);
        const std::uint32_t ready = a.Int(1);
        const std::size_t n = a.Int(4);
        const std::uint8_t* report = a.Take(n);
        // The size must be checked against capacity before the copy below; an answer that says
        // "not ready" yet carries bytes is refused as well.
        if (!a.Done() || ready > 1 || n > capacity || (ready == 0 && n != 0))
            return kDeviceGenFailure;
        if (ready == 1) {
            if (n != 0)
                std::memcpy(buffer, report, n);
            length = n;
            return 0;
        }
        // Nothing yet: the key is still working (or waits for its button).
        if (std::chrono::steady_clock::now() >= deadline)
            return kDeviceSemTimeout;
        std::this_thread::sleep_for(pause);
        // Doubles from 200 microseconds up to 12.8 ms, the first value not below 10 ms, and stays
        // there: quick answers are caught early, long waits cost few requests.
        if (pause < std::chrono::milliseconds(10))
            pause *= 2;
    }
}

DeviceStatus HidFlush(DeviceHandle handle) { return HandleOnly(kHidFlush, handle); }

DeviceStatus ListStorageInterfaces(StorageClass storageClass, std::size_t maxInterfaces,
                                   std::vector<std::string>& paths)
{
    std::vector<std::uint8_t> result;
    const DeviceStatus status =
        Call(CRequest(kListStorage).U8(static_cast<std::uint8_t>(storageClass)).Body(), result);
    if (status != 0)
        return status;
    CAnswer a(result);
    const std::size_t count = a.Int(2);
    std::vector<std::string> all;
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = a.Str(kMaxPath);
        // As in the HID listing, surplus paths are read to reach the answer's end, then dropped.
        if (i < maxInterfaces)
            all.push_back(std::move(path));
    }
    if (!a.Done())
        return kDeviceGenFailure;
    paths = std::move(all);
    return 0;
}

DeviceStatus OpenStorage(const std::string& path, DeviceHandle& handle) { return Open(path, handle); }

DeviceStatus ScsiPassThrough(DeviceHandle handle, const ScsiRequest& request, ScsiOutcome& outcome)
{
    std::uint32_t wire = 0;
    if (!ToWire(handle, wire))
        return kDeviceInvalidHandle;
    const bool out = request.direction == ScsiDirection::Out;
    const bool in = request.direction == ScsiDirection::In;
    CRequest message(kScsi);
    // Both data fields are sent whatever the direction, zero when unused, so the layout stays the
    // same. Reading 192 bytes with a 6-byte command block sends a data-out length of 0 and then
    // 192, in a body of 29 bytes.
    message.U32(wire)
        .U8(static_cast<std::uint8_t>(request.transfer))
        .U8(static_cast<std::uint8_t>(request.direction))
        .U32(request.timeoutValue)
        .Bytes(request.cdb, request.cdbLength)
        .Bytes(request.dataOut, out ? request.dataLength : 0)
        .U32(in ? static_cast<std::uint32_t>(request.dataLength) : 0);
    std::vector<std::uint8_t> result;
    const DeviceStatus status = Call(message.Body(), result);
    if (status != 0)
        return status;
    CAnswer a(result);
    const std::uint32_t scsiStatus = a.Int(1);
    const std::size_t transferred = a.Int(4);
    const std::size_t n = a.Int(4);
    const std::uint8_t* data = a.Take(n);
    // Data may come back only for an In request and must fit the caller's buffer; fewer bytes than
    // asked for are accepted.
    if (!a.Done() || (n != 0 && !in) || (in && n > request.dataLength))
        return kDeviceGenFailure;
    if (n != 0)
        std::memcpy(request.dataIn, data, n);
    // Returning 0 means only that the request was carried out; the device's own verdict is in
    // scsiStatus, which the caller must check.
    outcome.scsiStatus = static_cast<std::uint8_t>(scsiStatus);
    outcome.transferred = transferred;
    return 0;
}

DeviceStatus CloseDevice(DeviceHandle handle) { return HandleOnly(kClose, handle); }

}  // namespace platform::detail::virt
