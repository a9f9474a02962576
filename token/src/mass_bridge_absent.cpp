// The bridge while this library carries no client of the device service: every request
// fails as an exchange with a service that cannot be reached fails (-1), and the
// session-key fetch answers "no key kept". A process that the transport choice sends to
// the service therefore sees no mass-storage keys: its establishment leaves the
// mass-storage side not ready.
#include "mass_bridge.h"

WNR_STATUS wnrMassSrvEstablish() noexcept
{
    return WNR_STATUS_BRIDGE_FAILED;
}

WNR_STATUS wnrMassSrvRelease() noexcept
{
    return WNR_STATUS_BRIDGE_FAILED;
}

WNR_STATUS wnrMassSrvListDevices(MassDeviceEntry* /*entries*/, std::uint32_t* /*count*/) noexcept
{
    return WNR_STATUS_BRIDGE_FAILED;
}

WNR_STATUS wnrMassSrvConnect(platform::DeviceHandle* handle, const char* /*path*/) noexcept
{
    if (handle != nullptr)
        *handle = platform::kNoDevice;
    return WNR_STATUS_BRIDGE_FAILED;
}

WNR_STATUS wnrMassSrvWrite(platform::DeviceHandle /*handle*/, const std::uint8_t* /*frame*/,
                           std::uint32_t /*length*/, std::uint32_t /*timeout*/, std::uint8_t /*flag*/) noexcept
{
    return WNR_STATUS_BRIDGE_FAILED;
}

WNR_STATUS wnrMassSrvRead(platform::DeviceHandle /*handle*/, std::uint8_t* /*buffer*/, std::uint32_t* /*length*/,
                          std::uint32_t /*timeout*/, std::uint8_t /*flag*/) noexcept
{
    return WNR_STATUS_BRIDGE_FAILED;
}

WNR_STATUS wnrMassSrvSetSessionKey(platform::DeviceHandle /*handle*/, const std::uint8_t* /*key*/,
                                   std::uint32_t /*length*/) noexcept
{
    return WNR_STATUS_BRIDGE_FAILED;
}

std::uint32_t wnrMassSrvGetSessionKey(platform::DeviceHandle /*handle*/, std::uint8_t* /*key*/,
                                      std::uint32_t* /*length*/) noexcept
{
    return 0;
}
