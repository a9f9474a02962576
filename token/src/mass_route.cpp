// The road to mass-storage keys. The choice asks the system every time, as the rule
// says; GetVersionExW and a token query cost little beside a SCSI transfer.
#include "mass_route.h"

#include "mass_bridge.h"
#include "run_log.h"

#include <optional>

namespace {

bool PlatformAdministrator()
{
    return platform::InAdministratorsGroup();
}

bool PlatformVersion(platform::OsVersion& version)
{
    return platform::QueryOsVersion(version);
}

const WnrOsQueries kPlatformQueries = {PlatformVersion, PlatformAdministrator};
// Never null, because wnrMassSetOsQueries turns null into the platform's table; the callers below
// rely on that and call through it unchecked. Only the pointer is kept, so an installed table must
// outlive its use.
const WnrOsQueries* g_queries = &kPlatformQueries;

// Both values bound only the write; the read that follows takes the caller's time-out.
constexpr std::uint32_t kTenXWriteTimeout = 90000;
constexpr std::uint32_t kSessionWriteTimeout = 4000;

// The local road transfers only over handles its table holds open.
WNR_STATUS CheckLocalHandle(bool service, platform::DeviceHandle handle)
{
    // The condition groups as (service or open), so a handle bound for the service passes here
    // without a look at the local table.
    return service || wnrMassLocalIsOpen(handle) ? WNR_OK : WNR_SCARD_E_INVALID_HANDLE;
}

}  // namespace

void wnrMassSetOsQueries(const WnrOsQueries* queries) noexcept
{
    g_queries = queries != nullptr ? queries : &kPlatformQueries;
}

std::uint32_t wnrIsAdministrator() noexcept
{
    return g_queries->isAdministrator() ? 1 : 0;
}

// Version 10.0 gives 1 without asking about the administrator; 5.1 gives 0 for an administrator
// and 1 for anyone else; 4.0 gives 0.
std::uint32_t wnrUseMassService() noexcept
{
    platform::OsVersion version;
    if (!g_queries->version(version))
        return 0;
    if (version.platformId != platform::kOsPlatformWindowsNt)
        return 0;
    if (version.major > 5)
        return 1;
    return version.major == 5 && wnrIsAdministrator() == 0 ? 1 : 0;
}

WNR_STATUS wnrMassOpen(const char* path, platform::DeviceHandle* handle) noexcept
{
    return wnrUseMassService() ? wnrMassSrvConnect(handle, path) : wnrMassLocalConnect(handle, path);
}

WNR_STATUS wnrMassList(MassDeviceEntry* entries, std::uint32_t* count)
{
    if (wnrUseMassService())
        return wnrMassSrvListDevices(entries, count);
    // The capacity goes in by value because the callee zeroes *count before it lists. count must
    // not be null here, and locally it can come back larger than the capacity, with only the
    // entries that fit copied.
    return wnrMassListDevices(entries, *count, count);
}

std::uint32_t wnrMassStoreSessionKey(platform::DeviceHandle handle, const std::uint8_t* key) noexcept
{
    // A failed exchange answers -1, which is non-zero; comparing with 1 keeps it from passing as a
    // stored key.
    if (wnrUseMassService())
        return wnrMassSrvSetSessionKey(handle, key, kWnrSessionKeyLength) == 1 ? 1 : 0;
    return wnrMassLocalSetSessionKey(handle, key, kWnrSessionKeyLength);
}

std::uint32_t wnrMassFetchSessionKey(platform::DeviceHandle handle, std::uint8_t* key, std::uint32_t* length) noexcept
{
    if (wnrUseMassService())
        return wnrMassSrvGetSessionKey(handle, key, length);
    return wnrMassLocalGetSessionKey(handle, key, length);
}

WNR_STATUS sendAndRecv4R7304(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                             std::uint8_t* answer, std::uint32_t* answerLength, std::uint32_t timeout,
                             std::uint8_t flag) noexcept
{
    // Asked once per exchange, so that the write and the read cannot take different roads.
    const bool service = wnrUseMassService() != 0;
    // Declared at function scope so that the turn outlasts the read; on the local road it stays
    // empty and no mutex is taken.
    std::optional<CBridgeTurn> turn;
    if (service && !turn.emplace().Held()) {
        wnrLogLine("---->wnrMassSrvWrite....");
        wnrLogCode(WNR_STATUS_BRIDGE_FAILED);
        return WNR_STATUS_BRIDGE_FAILED;
    }
    // A handle that is not open locally skips the write, yet is logged below as a write failure.
    WNR_STATUS status = CheckLocalHandle(service, handle);
    if (status == WNR_OK)
        status = service ? wnrMassSrvWrite(handle, frame, length, kTenXWriteTimeout, flag)
                         : wnrMassWrite(handle, frame, length, kTenXWriteTimeout, flag);
    if (status != WNR_OK) {
        wnrLogLine(service ? "---->wnrMassSrvWrite...." : "---->wnrMassWrite....");
        wnrLogCode(status);
        return status;
    }
    status = service ? wnrMassSrvRead(handle, answer, answerLength, timeout, flag)
                     : wnrMassRead(handle, answer, answerLength, timeout, flag);
    if (status != WNR_OK) {
        wnrLogLine("---->wnrMassRead/wnrMassSrvRead....");
        wnrLogCode(status);
    }
    return status;
}

WNR_STATUS wnrMassExchange(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                           std::uint8_t* answer, std::uint32_t* answerLength, std::uint32_t timeout,
                           std::uint8_t flag) noexcept
{
    const bool service = wnrUseMassService() != 0;
    std::optional<CBridgeTurn> turn;
    // Without the turn nothing is written, so no answer is left waiting in the key.
    if (service && !turn.emplace().Held())
        return WNR_STATUS_BRIDGE_FAILED;
    WNR_STATUS status = CheckLocalHandle(service, handle);
    if (status == WNR_OK)
        status = service ? wnrMassSrvWrite(handle, frame, length, kSessionWriteTimeout, flag)
                         : wnrMassWrite(handle, frame, length, kSessionWriteTimeout, flag);
    if (status != WNR_OK)
        return status;
    // The read finishes before turn is destroyed, so the bridge is given back only once the answer
    // is in.
    return service ? wnrMassSrvRead(handle, answer, answerLength, timeout, flag)
                   : wnrMassRead(handle, answer, answerLength, timeout, flag);
}
