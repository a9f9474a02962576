// The process's one connection to the virtual key's daemon: opened at the first call,
// shared by every thread (one request and its answer at a time), closed after any
// failure and opened again at the next call; a request that finds it closed before any
// answer came (the daemon restarted) is sent once more on a new connection. Handles the daemon gave out belong to the
// connection, so after a reconnection old handles answer "invalid handle", as handles of
// an unplugged and replugged device would fail.
#pragma once

#include "platform/device_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::detail::virt {

// Sends one request body and returns the answer's status; on 0, result holds the
// answer's fields after the status. No connection to be made returns kDeviceBadAddress or
// kDeviceNoDaemon; a connection that fails or a malformed answer kDeviceGenFailure.
DeviceStatus Call(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& result);

}  // namespace platform::detail::virt
