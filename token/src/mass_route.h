// The choice between the two roads to a mass-storage key, made afresh at every operation
// (connect, listing, every exchange, the session-key store): a process that may open disk
// devices itself uses the local transport (mass_transport.h); one that may not, the
// device service (mass_bridge.h). Windows NT 6 and later, and NT 5 for a user who is not
// an administrator, take the service; every other system, and Linux, the local road.
// One process therefore always takes the same road, unless its thread starts
// impersonating another user.
#pragma once

#include "mass_transport.h"
#include "wnr_token.h"

#include "platform/device_io.h"
#include "platform/os_identity.h"

#include <cstdint>

// The system queries behind the choice; the platform's unless a test installs its own.
struct WnrOsQueries {
    bool (*version)(platform::OsVersion& version);
    bool (*isAdministrator)();
};
// nullptr restores the platform's queries.
void wnrMassSetOsQueries(const WnrOsQueries* queries) noexcept;

// 1 when mass-storage keys are reached through the device service, 0 when the process
// opens the drives itself (also when the version cannot be read).
std::uint32_t wnrUseMassService() noexcept;
// 1 when the caller's token holds BUILTIN\Administrators.
std::uint32_t wnrIsAdministrator() noexcept;

// Opens a listed key by path, on the chosen road.
WNR_STATUS wnrMassOpen(const char* path, platform::DeviceHandle* handle) noexcept;
// The keys of the chosen road; count: capacity in, number listed out.
WNR_STATUS wnrMassList(MassDeviceEntry* entries, std::uint32_t* count);
// The display key's session key, kept with the device on the chosen road: the store
// answers 1 when kept; the fetch 1 with the key, 0 when none is kept.
std::uint32_t wnrMassStoreSessionKey(platform::DeviceHandle handle, const std::uint8_t* key) noexcept;
std::uint32_t wnrMassFetchSessionKey(platform::DeviceHandle handle, std::uint8_t* key, std::uint32_t* length) noexcept;

// One exchange of the 10X transport: the frame written with the time-out value 90000,
// its answer read (at most answerLength bytes) with the caller's time-out. Through the
// service both requests go in under one turn of the bridge (CBridgeTurn). A failing step
// is logged with its status.
WNR_STATUS sendAndRecv4R7304(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                             std::uint8_t* answer, std::uint32_t* answerLength, std::uint32_t timeout,
                             std::uint8_t flag) noexcept;
// The same for the session transport: write time-out 4000, nothing logged.
WNR_STATUS wnrMassExchange(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                           std::uint8_t* answer, std::uint32_t* answerLength, std::uint32_t timeout,
                           std::uint8_t flag) noexcept;
