// Device I/O at the level where the bytes on the wire are visible: HID interfaces with
// their input and output reports, and disk or CD-ROM interfaces taking SCSI command
// blocks. The token library's transports frame and unframe; this layer only finds the
// interfaces and moves one report or one command block with its data.
//
// Three sides, chosen at every call:
//   - the virtual key, when the environment variable ZEUK_VKEY names its daemon as
//     "127.0.0.1:PORT" (native builds and Windows builds under Wine);
//   - on Windows otherwise, the real devices (SetupAPI, HID, DeviceIoControl);
//   - on Linux otherwise, nothing: listings are empty and opens fail.
//
// Every call returns 0 or the operating system's error unchanged. The virtual side
// answers with the Windows error numbers a real device would give (the kDevice* values
// below), on every build, so the layers above see one set of codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using DeviceStatus = std::uint32_t;

// An open interface: the Windows handle value on the real side, the daemon's handle
// number on the virtual side. Pointer-sized, as the token library's tables keep it.
using DeviceHandle = std::uintptr_t;
constexpr DeviceHandle kNoDevice = 0;

// Windows error numbers the virtual and Linux sides answer with.
constexpr DeviceStatus kDeviceInvalidFunction = 1;     // operation not for this kind of device
constexpr DeviceStatus kDeviceFileNotFound = 2;        // no present interface has this path
constexpr DeviceStatus kDeviceInvalidHandle = 6;       // handle not open (or opened by an older connection)
constexpr DeviceStatus kDeviceGenFailure = 31;         // the virtual key's daemon cannot be reached or answered badly
constexpr DeviceStatus kDeviceInvalidParameter = 87;   // report id, command block or data length refused
constexpr DeviceStatus kDeviceSemTimeout = 121;        // no input report within the read limit
constexpr DeviceStatus kDeviceNotConnected = 1167;     // the key was removed
constexpr DeviceStatus kDeviceBadAddress = 1214;       // ZEUK_VKEY is not "a.b.c.d:PORT" (ERROR_INVALID_NETNAME)
constexpr DeviceStatus kDeviceNoDaemon = 1225;         // no daemon answers at ZEUK_VKEY (ERROR_CONNECTION_REFUSED)
constexpr DeviceStatus kDeviceInvalidUserBuffer = 1784;  // buffer length differs from the report length

// Whether devices can be reached at all: always 0 on the operating system's side; on the
// virtual side 0 once the daemon that ZEUK_VKEY names is connected, kDeviceBadAddress for
// a malformed address and kDeviceNoDaemon when nothing answers there. A listing checks it
// first, so that a wrong address reads as a failure rather than as no keys.
DeviceStatus CheckDeviceSide();

// ---- HID ------------------------------------------------------------------------------

struct HidInterface {
    std::string path;                      // device-interface path, as CreateFile takes it
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t inputReportLength = 0;   // report lengths include the report-id byte
    std::uint16_t outputReportLength = 0;
    std::uint16_t featureReportLength = 0;
};

// The present HID interfaces among the first maxInterfaces of the enumeration, in its
// order. Interfaces that cannot be opened or queried are skipped but count towards the
// limit, as the enumeration indexes do. found is replaced.
DeviceStatus ListHidInterfaces(std::size_t maxInterfaces, std::vector<HidInterface>& found);

// Opens a listed HID interface for reading and writing, shared both ways.
DeviceStatus OpenHid(const std::string& path, DeviceHandle& handle);

// Writes one output report: the report-id byte and the data, exactly the output report
// length long.
DeviceStatus HidWriteReport(DeviceHandle handle, const std::uint8_t* report, std::size_t length);

// Reads one input report (report-id byte first) into buffer; capacity must be the input
// report length. Waits until the device delivers one (the virtual side gives up after a
// generous limit with kDeviceSemTimeout, so a lost key never hangs a caller).
DeviceStatus HidReadReport(DeviceHandle handle, std::uint8_t* buffer, std::size_t capacity,
                           std::size_t& length);

// Drops the input reports queued for this handle.
DeviceStatus HidFlush(DeviceHandle handle);

// ---- Disks and CD-ROMs ----------------------------------------------------------------

enum class StorageClass : std::uint8_t { Disk = 0, CdRom = 1 };

// Paths of the present interfaces of one class among the first maxInterfaces of the
// enumeration. paths is replaced.
DeviceStatus ListStorageInterfaces(StorageClass storageClass, std::size_t maxInterfaces,
                                   std::vector<std::string>& paths);

// Opens a listed disk or CD-ROM interface for reading and writing, shared both ways.
DeviceStatus OpenStorage(const std::string& path, DeviceHandle& handle);

enum class ScsiDirection : std::uint8_t { None = 0, Out = 1, In = 2 };

// Buffered pass-through copies the data inside the request (IOCTL_SCSI_PASS_THROUGH,
// used for small transfers such as INQUIRY); direct pass-through hands the caller's
// buffer to the driver (IOCTL_SCSI_PASS_THROUGH_DIRECT).
enum class ScsiTransfer : std::uint8_t { Buffered = 0, Direct = 1 };

constexpr std::size_t kScsiMaxCdb = 16;
constexpr std::size_t kScsiMaxBufferedData = 4096;
constexpr std::size_t kScsiMaxData = 65536;

struct ScsiRequest {
    const std::uint8_t* cdb = nullptr;
    std::size_t cdbLength = 0;                // 1 to 16
    ScsiDirection direction = ScsiDirection::None;
    const std::uint8_t* dataOut = nullptr;    // direction Out: the bytes sent
    std::uint8_t* dataIn = nullptr;           // direction In: receives the data
    std::size_t dataLength = 0;               // bytes sent, or the capacity of dataIn
    std::uint32_t timeoutValue = 0;           // placed as it is in the request's time-out field
    ScsiTransfer transfer = ScsiTransfer::Direct;
};

struct ScsiOutcome {
    std::uint8_t scsiStatus = 0;              // 0 GOOD, 2 CHECK CONDITION, ...
    std::size_t transferred = 0;              // data bytes moved, as the driver reports it
};

// Sends one command block. A device that refuses the command still completes the
// request (status 0) with a SCSI status other than GOOD.
DeviceStatus ScsiPassThrough(DeviceHandle handle, const ScsiRequest& request, ScsiOutcome& outcome);

// ---- Both ------------------------------------------------------------------------------

DeviceStatus CloseDevice(DeviceHandle handle);

}  // namespace platform
