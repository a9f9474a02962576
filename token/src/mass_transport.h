// The local mass-storage transport of device types 34 to 39: the enumeration of disk and
// CD-ROM drives that finds the keys among them, the process-wide table of listed and open
// keys with the display key's session key, and the vendor SCSI transfer that moves one
// frame to or from a key.
//
// Vendor command block (10 bytes), sent with direct SCSI pass-through:
//   FF 'W' 'E' 'N' 'R' 'A' dir Lh Ll flag
// dir 02 writes a frame to the key, 01 reads its answer frame; Lh Ll is the transfer
// length (for a read, the capacity of the buffer); flag is the frame's flag byte (line
// encryption 0x80, or the session flag of type 34). INQUIRY (12 bytes, buffered):
//   12 00 00 00 C0 FF 'W' 'E' 'N' 'R' 'A' FF   with 192 data bytes and a time-out of 2.
//
// Every device call goes through a WnrMassIo table, the platform's device I/O unless a
// test installs its own.
#pragma once

#include "wnr_token.h"

#include "platform/device_io.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint32_t kWnrMaxMassDevices = 16;
constexpr std::uint32_t kWnrSessionKeyLength = 16;

// One listed mass-storage key. The same record, in the width of the build, is what the
// device service's listing answer carries, so its layout is fixed: natural alignment,
// 552 bytes in the 32-bit build and 560 in the 64-bit build.
struct MassDeviceEntry {
    std::uint32_t opened;
    platform::DeviceHandle handle;
    char path[260];
    char name[260];
    std::uint8_t type;
    std::uint8_t sessionKey[kWnrSessionKeyLength];
    std::uint32_t sessionKeySet;
};
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "32-bit and 64-bit builds only");
static_assert(offsetof(MassDeviceEntry, opened) == 0, "MassDeviceEntry.opened");
static_assert(offsetof(MassDeviceEntry, handle) == (sizeof(void*) == 4 ? 4 : 8), "MassDeviceEntry.handle");
static_assert(offsetof(MassDeviceEntry, path) == (sizeof(void*) == 4 ? 8 : 16), "MassDeviceEntry.path");
static_assert(offsetof(MassDeviceEntry, name) == (sizeof(void*) == 4 ? 268 : 276), "MassDeviceEntry.name");
static_assert(offsetof(MassDeviceEntry, type) == (sizeof(void*) == 4 ? 528 : 536), "MassDeviceEntry.type");
static_assert(offsetof(MassDeviceEntry, sessionKey) == (sizeof(void*) == 4 ? 529 : 537), "MassDeviceEntry.sessionKey");
static_assert(offsetof(MassDeviceEntry, sessionKeySet) == (sizeof(void*) == 4 ? 548 : 556),
              "MassDeviceEntry.sessionKeySet");
static_assert(sizeof(MassDeviceEntry) == (sizeof(void*) == 4 ? 552 : 560), "MassDeviceEntry is 552 / 560 bytes");

struct WnrMassIo {
    platform::DeviceStatus (*list)(platform::StorageClass storageClass, std::size_t maxInterfaces,
                                   std::vector<std::string>& paths);
    platform::DeviceStatus (*open)(const std::string& path, platform::DeviceHandle& handle);
    platform::DeviceStatus (*scsi)(platform::DeviceHandle handle, const platform::ScsiRequest& request,
                                   platform::ScsiOutcome& outcome);
    platform::DeviceStatus (*close)(platform::DeviceHandle handle);
};

// Installs io for every later device call; nullptr restores the platform's device I/O.
void wnrMassSetIo(const WnrMassIo* io) noexcept;

// Enumerates the first kWnrMaxMassDevices disk interfaces, then the first
// kWnrMaxMassDevices CD-ROM interfaces, recognises the keys among them by INQUIRY and
// rebuilds the local table from them (at most kWnrMaxMassDevices keys), carrying over the
// open flag and handle of a key listed before under the same path; session keys are not
// carried over. The entries (at most capacity of them) go to entries. 6 when either
// interface class cannot be enumerated.
WNR_STATUS wnrMassListDevices(MassDeviceEntry* entries, std::uint32_t capacity, std::uint32_t* count);
// The local table as it stands.
const MassDeviceEntry* wnrMassTable(std::uint32_t& count) noexcept;

// The INQUIRY of one drive into request (kWnrInquiryLength bytes, zero-filled first);
// true when the control request succeeded.
bool wnrMassInquiry(platform::DeviceHandle handle, std::uint8_t* request) noexcept;

// Opens the listed key with this path once per process and returns its handle.
WNR_STATUS wnrMassLocalConnect(platform::DeviceHandle* handle, const char* path) noexcept;
// Closes every open handle of the table and forgets its session key; the first close
// that fails ends the call with its error.
WNR_STATUS wnrMassLocalRelease() noexcept;
// True for a handle that an entry of the table holds open: the only handles a transfer may
// be given. A caller's record keeps its handle value after the release (or the listing
// that dropped its key) closed or forgot it, and the system may since have given that
// value to another object.
bool wnrMassLocalIsOpen(platform::DeviceHandle handle) noexcept;
// Nothing to prepare for local access: 0.
WNR_STATUS wnrMassLocalEstablish() noexcept;
// Closes one open handle of the table and forgets its session key (the device service's
// DISCONNECT; the library never closes a single key). A null or unknown handle, or an
// entry that is not open, is left alone: 0. A failing close returns its error.
WNR_STATUS wnrMassLocalDisconnect(platform::DeviceHandle handle) noexcept;

// The session key kept with the table entry of an open handle: 1 stored (length 16 and a
// known handle only), 0 otherwise.
std::uint32_t wnrMassLocalSetSessionKey(platform::DeviceHandle handle, const std::uint8_t* key,
                                        std::uint32_t length) noexcept;
// 1 with the key (length becomes 16) when one is kept for the handle; 0 for a capacity
// below 16, an unknown handle or no key kept (key untouched then).
std::uint32_t wnrMassLocalGetSessionKey(platform::DeviceHandle handle, std::uint8_t* key,
                                        std::uint32_t* length) noexcept;

// One vendor SCSI transfer. A write sends length bytes of buffer; a read receives at most
// length bytes into buffer and sets length to what the driver reports. The time-out goes
// into the request as it is. The SCSI status and sense data are not examined.
WNR_STATUS wnrMassIoControl(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                            std::uint32_t timeout, bool write, std::uint8_t flag) noexcept;
WNR_STATUS wnrMassWrite(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                        std::uint32_t timeout, std::uint8_t flag) noexcept;
WNR_STATUS wnrMassRead(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                       std::uint32_t timeout, std::uint8_t flag) noexcept;
