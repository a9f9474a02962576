// The 10X transport of device types 35 to 39, as the transport table calls it: open the
// listed key on the road the system allows (mass_route.h), and send one APDU as a 10X
// frame and take its answer frame apart (tenx_frame.h). The status word is judged by the
// command layer.
#pragma once

#include "command.h"
#include "wnr_token.h"

#include "platform/device_io.h"

#include <cstdint>

WNR_STATUS wnrMassTransmit(platform::DeviceHandle handle, const WnrCommand& command, std::uint8_t* answer,
                           std::uint32_t* answerLength);
WNR_STATUS wnrMassConnect(const WNR_DEVICE_INFO& device, std::uint32_t openSession, platform::DeviceHandle& handle);
