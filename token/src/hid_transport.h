// The HID transport of device types 20 and 21: the model table that recognises the keys
// by their USB identifiers, the process-wide table of listed and open keys, and the
// exchange of one frame in 8-byte reports.
//
// On the wire a command frame (hid_frame.h) is cut into slices of 8 bytes, the last one
// zero-filled; each goes out as one output report (report id 0, the slice, zero-filled to
// the output report length) after the device's input queue has been flushed. The answer's
// first input report starts SW1 SW2 Lh Ll; then come as many input reports as the answer
// length L needs, 8 data bytes each. The answer handed up is the L data bytes and SW1 SW2.
//
// Every device call goes through a WnrHidIo table, the platform's device I/O unless a test
// installs its own.
#pragma once

#include "command.h"
#include "wnr_token.h"

#include "platform/device_io.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint32_t kWnrMaxHidDevices = 16;

// One row of the HID model table.
struct HidModelEntry {
    std::uint16_t vendorId;
    std::uint16_t productId;
    char name[260];
    std::uint8_t type;
    std::uint8_t padding;
};

// One listed HID key. The report lengths include the report-id byte.
struct HidDeviceEntry {
    std::uint32_t opened;
    platform::DeviceHandle handle;
    char path[260];
    char name[260];
    std::uint8_t type;
    std::uint8_t padding;
    std::uint16_t inputReportLength;
    std::uint16_t outputReportLength;
    std::uint16_t featureReportLength;
};
static_assert(sizeof(HidDeviceEntry) == (sizeof(void*) == 4 ? 536 : 544), "HidDeviceEntry layout");

struct WnrHidIo {
    platform::DeviceStatus (*list)(std::size_t maxInterfaces, std::vector<platform::HidInterface>& found);
    platform::DeviceStatus (*open)(const std::string& path, platform::DeviceHandle& handle);
    platform::DeviceStatus (*write)(platform::DeviceHandle handle, const std::uint8_t* report, std::size_t length);
    platform::DeviceStatus (*read)(platform::DeviceHandle handle, std::uint8_t* buffer, std::size_t capacity,
                                   std::size_t& length);
    platform::DeviceStatus (*flush)(platform::DeviceHandle handle);
    platform::DeviceStatus (*close)(platform::DeviceHandle handle);
};

// Installs io for every later device call; nullptr restores the platform's device I/O.
void wnrHidSetIo(const WnrHidIo* io) noexcept;

// The model table (two rows).
const HidModelEntry* wnrHidModels(std::uint32_t& count) noexcept;

// Enumerates the first kWnrMaxHidDevices HID interfaces, keeps those whose identifiers
// are in the model table and rebuilds the HID table from them, carrying over the open
// flag and handle of a key listed before under the same path. The table's entries (at
// most capacity of them) go to entries. 6 when the enumeration cannot be started.
WNR_STATUS wnrHidListDevices(HidDeviceEntry* entries, std::uint32_t capacity, std::uint32_t* count);
// The HID table as it stands.
const HidDeviceEntry* wnrHidTable(std::uint32_t& count) noexcept;

// Opens the listed key with this path once per process and returns its handle; a key
// whose handle an establishment dropped (wnrHidDropTable) gets that handle back.
WNR_STATUS wnrHidOpen(const char* path, platform::DeviceHandle* handle) noexcept;
// Closes every open handle, the table's and the dropped ones; the first close that fails
// ends the call with its error.
WNR_STATUS wnrHidReleaseAll() noexcept;
// What an establishment does: empties the table, closing nothing. Its open
// handles are kept, open, among the dropped handles: a record connected before (by
// another caller of the library in the process) keeps working with its handle, the next
// connect of the same key takes the handle back, a listing that no longer finds the key
// closes it, and release closes what is left. So a key has one handle at most, and the
// dropped handles are at most one listing's keys.
void wnrHidDropTable() noexcept;
constexpr std::uint32_t kWnrMaxDroppedHid = kWnrMaxHidDevices;
// The dropped handles as they stand.
const HidDeviceEntry* wnrHidDropped(std::uint32_t& count) noexcept;
// Forgets the table and the dropped handles, closing nothing: a fresh start for tests
// whose fake devices go with their handles.
WNR_STATUS wnrHidReset() noexcept;

WNR_STATUS wnrHidWriteReport(platform::DeviceHandle handle, const std::uint8_t* data, std::uint32_t length) noexcept;
// length: capacity in, data bytes of the report (after its report id) out.
WNR_STATUS wnrHidReadReport(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length) noexcept;
// Writes the frame and reads the answer into answer (answerLength: capacity in, length
// out; too small: 234 with the needed length). The HID reads have no time-out of their
// own; timeout is not used.
WNR_STATUS wnrHidExchange(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t frameLength,
                          std::uint8_t* answer, std::uint32_t* answerLength, std::uint32_t timeout) noexcept;

// The transport entry points of the transport table: wrap, frame, exchange and unwrap.
WNR_STATUS wnrHidTransmit(platform::DeviceHandle handle, const WnrCommand& command, std::uint8_t* answer,
                          std::uint32_t* answerLength);
WNR_STATUS wnrHidConnect(const WNR_DEVICE_INFO& device, std::uint32_t openSession, platform::DeviceHandle& handle);
