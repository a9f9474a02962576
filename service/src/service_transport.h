// The device service's build of the mass-storage transport: the library's transport
// (token/src/mass_transport.cpp, compiled in with the service's model table) plus what
// the service does differently. Its transfers are logged to the service log; its
// listing keeps, for every key still present, the open handle and the session key
// (another process's listing must not break a signature in progress); and it counts the
// holders of each open key: every CONNECT answered with its handle is one, every
// DISCONNECT of it lets one go, and only the last one closes the key, so that one
// program giving back its keys never closes another program's (RELEASE, which older
// libraries send, still closes every key).
#pragma once

#include "mass_transport.h"
#include "wnr_token.h"

#include "platform/device_io.h"

#include <cstdint>

namespace srv {

// The vendor transfers of the transport, each followed by its line in the service log:
// "wnrMassWrite in" with the frame's length, "wnrMassRead in" with the length read.
WNR_STATUS wnrMassWrite(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                        std::uint32_t timeout, std::uint8_t flag) noexcept;
WNR_STATUS wnrMassRead(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                       std::uint32_t timeout, std::uint8_t flag) noexcept;

// Lists the keys as the library's transport does (which already keeps the handles of
// keys still present) and gives back the session keys of the keys it kept open. At most
// kWnrMaxMassDevices entries go to entries.
WNR_STATUS wnrMassListDevices(MassDeviceEntry* entries, std::uint32_t* count) noexcept;

// CONNECT: the library's connect (the listed key with this path, opened once) counting
// one more holder of the handle it answers.
WNR_STATUS wnrMassLocalConnect(platform::DeviceHandle* handle, const char* path) noexcept;
// DISCONNECT: one holder of an open handle lets go; the last one closes the key and
// forgets its session key (the library's disconnect). A null handle, or one no entry
// holds open, is left alone: 0.
WNR_STATUS wnrMassLocalDisconnect(platform::DeviceHandle handle) noexcept;

}  // namespace srv

// Compares the model text of the drive at path (00 F7 00 00 20, up to 64 bytes read)
// from the answer's byte 2 on with text: 0 equal; 1 the drive cannot be opened; 2 the
// write failed; 3 the read failed; 4 the answer does not end in 90 00; 5 the text
// differs.
std::uint32_t ProbeKeyIdentity(const char* path, const char* text) noexcept;
