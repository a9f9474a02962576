// The one place where a device type chooses its transport: every device operation looks
// its record's type up here and calls through the row, so no function elsewhere switches
// on type codes to pick a transport. A type without a row has no transport in this
// library (SCARD_E_UNKNOWN_READER).
#pragma once

#include "command.h"
#include "wnr_token.h"

#include "platform/device_io.h"

#include <cstdint>

struct WnrTransport {
    // Opens the key of a listed record (its path is non-empty and NUL-terminated) and
    // returns its connection handle, or platform::kNoDevice with a failure.
    WNR_STATUS (*connect)(const WNR_DEVICE_INFO& device, std::uint32_t openSession, platform::DeviceHandle& handle);
    // Sends one command and returns the whole answer (data and status word) or a transport
    // error; the status word is judged by the command layer.
    WNR_STATUS (*transmit)(platform::DeviceHandle handle, const WnrCommand& command, std::uint8_t* answer,
                           std::uint32_t* answerLength);
    // The command layer resends a command answered 6Cxx with the length the key asks for.
    bool resendOnWrongLength;
    // For a record that is already connected and asks for a session: sets one up when the
    // key has none kept (nullptr: the transport has no sessions).
    WNR_STATUS (*resumeSession)(platform::DeviceHandle handle);
};

// The transport of a device type, or nullptr.
const WnrTransport* wnrTransportOf(std::uint8_t deviceType) noexcept;
