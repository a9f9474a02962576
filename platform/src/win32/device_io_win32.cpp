// Real devices on Windows: HID interfaces found with SetupAPI and queried with HidD_*
// and HidP_GetCaps; reports moved with WriteFile and ReadFile on a synchronous handle;
// disks and CD-ROMs found with SetupAPI and driven with SCSI pass-through requests. This
// is the code a real key meets; no test machine reaches it, so every record layout the
// keys' drivers depend on is pinned by static_assert for both widths.
#include "../device_io_sides.h"

#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
// mingw-w64's HID headers declare C functions without a C++ guard.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
#include <ntddscsi.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace platform::detail {

std::string VirtualKeyAddress()
{
    char value[128];
    const DWORD n = GetEnvironmentVariableA("ZEUK_VKEY", value, sizeof value);
    // 0: unset (or empty); n >= size: too long to be an address, taken as malformed so
    // that the virtual side fails every call instead of real devices being touched.
    if (n == 0)
        return std::string();
    if (n >= sizeof value)
        return std::string("?");
    return std::string(value, n);
}

namespace os {

namespace {

// Interface classes of disks and CD-ROMs (GUID_DEVINTERFACE_DISK and
// GUID_DEVINTERFACE_CDROM), written out so no GUID library must be linked.
const GUID kDiskInterface = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
const GUID kCdRomInterface = {0x53f56308, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

// The address the keys' firmware answers on; the port driver routes by the handle, the
// values are carried as the keys have always been sent them.
constexpr UCHAR kPathId = 0;
constexpr UCHAR kTargetId = 1;
constexpr UCHAR kLun = 0;
constexpr UCHAR kSenseLength = 24;

// Request records as the drivers take them: the pass-through header, a filler that puts
// the sense area on an 8-byte boundary in the 32-bit layout, the sense area, and for the
// buffered form the data right after it.
struct DirectRequest {
    SCSI_PASS_THROUGH_DIRECT header;
    ULONG filler;
    UCHAR sense[32];
};

struct BufferedRequest {
    SCSI_PASS_THROUGH header;
    ULONG filler;
    UCHAR sense[32];
    UCHAR data[kScsiMaxBufferedData];
};

constexpr bool k32 = sizeof(void*) == 4;
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == 8, "record layout");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12, "record layout");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == 16, "record layout");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == (k32 ? 20 : 24), "record layout");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == (k32 ? 24 : 32), "record layout");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == (k32 ? 28 : 36), "record layout");
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == (k32 ? 44 : 56), "record layout");
static_assert(offsetof(DirectRequest, sense) == (k32 ? 48 : 60), "sense area right after the record");
static_assert(sizeof(DirectRequest) == (k32 ? 80 : 96), "request area");
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == (k32 ? 20 : 24), "record layout");
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == (k32 ? 28 : 36), "record layout");
static_assert(offsetof(BufferedRequest, sense) == (k32 ? 48 : 60), "sense area right after the record");
static_assert(offsetof(BufferedRequest, data) == (k32 ? 80 : 92), "data right after the sense area");

// The lengths a buffered pass-through hands DeviceIoControl. Data going to the device
// travel inside the request, so the input is the request up to the end of its data; data
// coming from it need only the pass-through record as input (the driver reads nothing
// else of it) and the whole request as output. The keys' INQUIRY (192 bytes in) is the
// record alone as input and the request with its data as output: 56 and 284 bytes in the
// 64-bit build, as the shipped 64-bit service sends it, 44 and 272 in the 32-bit one.
constexpr DWORD BufferedInputLength(ScsiDirection direction, std::size_t dataLength)
{
    return direction == ScsiDirection::Out ? static_cast<DWORD>(offsetof(BufferedRequest, data) + dataLength)
                                           : static_cast<DWORD>(sizeof(SCSI_PASS_THROUGH));
}

constexpr DWORD BufferedOutputLength(std::size_t dataLength)
{
    return static_cast<DWORD>(offsetof(BufferedRequest, data) + dataLength);
}

static_assert(BufferedInputLength(ScsiDirection::In, 192) == (k32 ? 44 : 56), "INQUIRY input");
static_assert(BufferedOutputLength(192) == (k32 ? 272 : 284), "INQUIRY output");
static_assert(BufferedInputLength(ScsiDirection::Out, 16) == BufferedOutputLength(16), "data out travel in the input");

HANDLE AsHandle(DeviceHandle handle) { return reinterpret_cast<HANDLE>(handle); }

bool Usable(DeviceHandle handle)
{
    return handle != kNoDevice && AsHandle(handle) != INVALID_HANDLE_VALUE;
}

DeviceStatus LastError()
{
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;  // a failure must never read as success
}

HANDLE OpenShared(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Owns a SetupAPI device-information set.
class CInterfaceSet {
public:
    explicit CInterfaceSet(const GUID& cls)
        : m_class(cls), m_set(SetupDiGetClassDevsA(&m_class, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT))
    {
    }
    ~CInterfaceSet()
    {
        if (m_set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(m_set);
    }
    CInterfaceSet(const CInterfaceSet&) = delete;
    CInterfaceSet& operator=(const CInterfaceSet&) = delete;

    bool Valid() const { return m_set != INVALID_HANDLE_VALUE; }

    // The path of interface index; false at the end of the enumeration (or when it
    // breaks off), with path empty when only this interface's path cannot be read.
    bool Path(DWORD index, std::string& path)
    {
        path.clear();
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(m_set, nullptr, &m_class, index, &data))
            return false;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(m_set, &data, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || needed > 0x10000)
            return true;
        // DWORD storage keeps the record's alignment.
        std::unique_ptr<DWORD[]> storage(new DWORD[(needed + sizeof(DWORD) - 1) / sizeof(DWORD)]);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(m_set, &data, detail, needed, nullptr, nullptr))
            path.assign(detail->DevicePath,
                        strnlen(detail->DevicePath, needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)));
        return true;
    }

private:
    GUID m_class;
    HDEVINFO m_set;
};

// Reads identity and report lengths of one opened HID interface.
bool QueryHid(HANDLE device, HidInterface& hid)
{
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(device, &attributes))
        return false;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device, &preparsed))
        return false;
    HIDP_CAPS caps{};
    const NTSTATUS capsStatus = HidP_GetCaps(preparsed, &caps);
    HidD_FreePreparsedData(preparsed);
    if (capsStatus != HIDP_STATUS_SUCCESS)
        return false;
    hid.vendorId = attributes.VendorID;
    hid.productId = attributes.ProductID;
    hid.inputReportLength = caps.InputReportByteLength;
    hid.outputReportLength = caps.OutputReportByteLength;
    hid.featureReportLength = caps.FeatureReportByteLength;
    return true;
}

DeviceStatus OpenPath(const std::string& path, DeviceHandle& handle)
{
    if (path.empty())
        return ERROR_FILE_NOT_FOUND;
    HANDLE device = OpenShared(path);
    if (device == INVALID_HANDLE_VALUE)
        return LastError();
    handle = reinterpret_cast<DeviceHandle>(device);
    return 0;
}

DeviceStatus Direct(HANDLE device, const ScsiRequest& request, ScsiOutcome& outcome)
{
    DirectRequest r;
    std::memset(&r, 0, sizeof r);
    r.header.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    r.header.PathId = kPathId;
    r.header.TargetId = kTargetId;
    r.header.Lun = kLun;
    r.header.CdbLength = static_cast<UCHAR>(request.cdbLength);
    r.header.SenseInfoLength = kSenseLength;
    r.header.SenseInfoOffset = offsetof(DirectRequest, sense);
    r.header.DataTransferLength = static_cast<ULONG>(request.dataLength);
    r.header.TimeOutValue = request.timeoutValue;
    switch (request.direction) {
    case ScsiDirection::Out:
        r.header.DataIn = SCSI_IOCTL_DATA_OUT;
        // The driver only reads a data-out buffer; the record's field is not const.
        r.header.DataBuffer = const_cast<std::uint8_t*>(request.dataOut);
        break;
    case ScsiDirection::In:
        r.header.DataIn = SCSI_IOCTL_DATA_IN;
        r.header.DataBuffer = request.dataIn;
        break;
    default:
        r.header.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
        break;
    }
    std::memcpy(r.header.Cdb, request.cdb, request.cdbLength);
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r, &returned, nullptr))
        return LastError();
    outcome.scsiStatus = r.header.ScsiStatus;
    outcome.transferred = r.header.DataTransferLength;
    return 0;
}

DeviceStatus Buffered(HANDLE device, const ScsiRequest& request, ScsiOutcome& outcome)
{
    // Over 4 KiB: kept off the caller's stack.
    std::unique_ptr<BufferedRequest> r(new BufferedRequest);
    std::memset(r.get(), 0, offsetof(BufferedRequest, data));
    r->header.Length = sizeof(SCSI_PASS_THROUGH);
    r->header.PathId = kPathId;
    r->header.TargetId = kTargetId;
    r->header.Lun = kLun;
    r->header.CdbLength = static_cast<UCHAR>(request.cdbLength);
    r->header.SenseInfoLength = kSenseLength;
    r->header.SenseInfoOffset = offsetof(BufferedRequest, sense);
    r->header.DataBufferOffset = offsetof(BufferedRequest, data);
    r->header.DataTransferLength = static_cast<ULONG>(request.dataLength);
    r->header.TimeOutValue = request.timeoutValue;
    switch (request.direction) {
    case ScsiDirection::Out:
        r->header.DataIn = SCSI_IOCTL_DATA_OUT;
        if (request.dataLength != 0)
            std::memcpy(r->data, request.dataOut, request.dataLength);
        break;
    case ScsiDirection::In:
        r->header.DataIn = SCSI_IOCTL_DATA_IN;
        std::memset(r->data, 0, request.dataLength);
        break;
    default:
        r->header.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
        break;
    }
    std::memcpy(r->header.Cdb, request.cdb, request.cdbLength);
    const DWORD inLength = BufferedInputLength(request.direction, request.dataLength);
    const DWORD outLength = BufferedOutputLength(request.dataLength);
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, r.get(), inLength, r.get(), outLength, &returned, nullptr))
        return LastError();
    outcome.scsiStatus = r->header.ScsiStatus;
    outcome.transferred = r->header.DataTransferLength;
    if (request.direction == ScsiDirection::In) {
        const std::size_t n =
            outcome.transferred < request.dataLength ? outcome.transferred : request.dataLength;
        if (n != 0)
            std::memcpy(request.dataIn, r->data, n);
    }
    return 0;
}

}  // namespace

DeviceStatus ListHidInterfaces(std::size_t maxInterfaces, std::vector<HidInterface>& found)
{
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    CInterfaceSet set(hidClass);
    if (!set.Valid())
        return LastError();
    std::string path;
    for (DWORD index = 0; index < maxInterfaces && set.Path(index, path); ++index) {
        if (path.empty())
            continue;
        // Devices held exclusively (keyboards, mice) refuse the open and are skipped.
        HANDLE device = OpenShared(path);
        if (device == INVALID_HANDLE_VALUE)
            continue;
        HidInterface hid;
        const bool known = QueryHid(device, hid);
        CloseHandle(device);
        if (known) {
            hid.path = path;
            found.push_back(std::move(hid));
        }
    }
    return 0;
}

DeviceStatus OpenHid(const std::string& path, DeviceHandle& handle) { return OpenPath(path, handle); }

DeviceStatus HidWriteReport(DeviceHandle handle, const std::uint8_t* report, std::size_t length)
{
    if (!Usable(handle))
        return ERROR_INVALID_HANDLE;
    if (length > 0xFFFF)
        return ERROR_INVALID_USER_BUFFER;
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle), report, static_cast<DWORD>(length), &written, nullptr))
        return LastError();
    return 0;
}

DeviceStatus HidReadReport(DeviceHandle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t& length)
{
    if (!Usable(handle))
        return ERROR_INVALID_HANDLE;
    if (capacity > 0xFFFF)
        capacity = 0xFFFF;
    DWORD read = 0;
    if (!ReadFile(AsHandle(handle), buffer, static_cast<DWORD>(capacity), &read, nullptr))
        return LastError();
    length = read;
    return 0;
}

DeviceStatus HidFlush(DeviceHandle handle)
{
    if (!Usable(handle))
        return ERROR_INVALID_HANDLE;
    if (!HidD_FlushQueue(AsHandle(handle)))
        return LastError();
    return 0;
}

DeviceStatus ListStorageInterfaces(StorageClass storageClass, std::size_t maxInterfaces,
                                   std::vector<std::string>& paths)
{
    CInterfaceSet set(storageClass == StorageClass::CdRom ? kCdRomInterface : kDiskInterface);
    if (!set.Valid())
        return LastError();
    std::string path;
    for (DWORD index = 0; index < maxInterfaces && set.Path(index, path); ++index)
        if (!path.empty())
            paths.push_back(path);
    return 0;
}

DeviceStatus OpenStorage(const std::string& path, DeviceHandle& handle) { return OpenPath(path, handle); }

DeviceStatus ScsiPassThrough(DeviceHandle handle, const ScsiRequest& request, ScsiOutcome& outcome)
{
    if (!Usable(handle))
        return ERROR_INVALID_HANDLE;
    return request.transfer == ScsiTransfer::Buffered ? Buffered(AsHandle(handle), request, outcome)
                                                      : Direct(AsHandle(handle), request, outcome);
}

DeviceStatus CloseDevice(DeviceHandle handle)
{
    if (!Usable(handle))
        return ERROR_INVALID_HANDLE;
    if (!CloseHandle(AsHandle(handle)))
        return LastError();
    return 0;
}

}  // namespace os
}  // namespace platform::detail
