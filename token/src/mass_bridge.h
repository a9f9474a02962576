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

// One command is a write and a read, two requests. Between them the key holds the answer,
// and a listing by another process (whose model probe reaches every key) or its command
// to the same key would take it. A command therefore keeps the bridge's turn from its
// write until its read: while a CBridgeTurn lives on a thread, that thread's requests go
// in without waiting for the mutex again, and every other process waits. Taking the turn
// waits as long as a single request does; Held() says whether it was taken.
class CBridgeTurn {
public:
    CBridgeTurn() noexcept;
    ~CBridgeTurn();
    CBridgeTurn(const CBridgeTurn&) = delete;
    CBridgeTurn& operator=(const CBridgeTurn&) = delete;
    bool Held() const noexcept { return m_held; }

private:
    std::uintptr_t m_mutex = 0;
    bool m_owner = false;   // this object took the mutex and gives it back
    bool m_held = false;
};

WNR_STATUS wnrMassSrvEstablish() noexcept;
// RELEASE: the service closes every key it holds open, for every process. The library
// gives back only its own connections instead (wnrMassSrvGiveBack).
WNR_STATUS wnrMassSrvRelease() noexcept;
// Every CONNECT that the service answered with a handle makes this process one holder of
// that key; the service closes a key when its last holder lets go. This sends one
// DISCONNECT per connection taken since the last give-back, and forgets them all. The
// first failure is returned, after the others were sent; one that reaches no service
// (-1) ends it at once.
WNR_STATUS wnrMassSrvGiveBack() noexcept;
// Whether this process holds a connection with this handle, not yet given back.
bool wnrMassSrvHolds(platform::DeviceHandle handle) noexcept;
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
