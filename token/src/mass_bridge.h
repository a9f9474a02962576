// The client side of the device service's bridge, as far as the mass-storage transport
// uses it: one call per request. Each returns the service's result, or -1
// (WNR_STATUS_BRIDGE_FAILED) when the exchange with the service fails; the session-key
// fetch answers 1 for a kept key and 0 for everything else, so that a failed fetch sends
// in clear exactly as "no key kept" does.
#pragma once

#include "mass_transport.h"
#include "wnr_token.h"

#include "platform/device_io.h"

#include <cstdint>

WNR_STATUS wnrMassSrvEstablish() noexcept;
WNR_STATUS wnrMassSrvRelease() noexcept;
// count: capacity in (at most kWnrMaxMassDevices entries are taken), number listed out.
WNR_STATUS wnrMassSrvListDevices(MassDeviceEntry* entries, std::uint32_t* count) noexcept;
WNR_STATUS wnrMassSrvConnect(platform::DeviceHandle* handle, const char* path) noexcept;
WNR_STATUS wnrMassSrvWrite(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                           std::uint32_t timeout, std::uint8_t flag) noexcept;
WNR_STATUS wnrMassSrvRead(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                          std::uint32_t timeout, std::uint8_t flag) noexcept;
// 1 stored, 0 not, -1 no exchange.
WNR_STATUS wnrMassSrvSetSessionKey(platform::DeviceHandle handle, const std::uint8_t* key,
                                   std::uint32_t length) noexcept;
std::uint32_t wnrMassSrvGetSessionKey(platform::DeviceHandle handle, std::uint8_t* key,
                                      std::uint32_t* length) noexcept;
