// The mass-storage half of the context and of the listing. Establishment and release go
// to the road the system allows (mass_route.h). A listing takes the keys of that road,
// opens each (the tables then hold it open, as every later connect expects), asks it for
// its model text and keeps it when the model filter allows.
//
// A key that cannot be opened is left out of the listing, which goes on with the others:
// one key of a type without a transport here (33, which only the device service lists),
// or one pulled out at the wrong moment, must not hide every other key.
#include "mass_side.h"

#include "mass_bridge.h"
#include "mass_route.h"
#include "run_log.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

// The reference text of the maker's display model, kept whatever the filter.
constexpr char kDisplayModelText[] = "ZE-UK372";
// The probe's answer for a model text the filter refuses.
constexpr WNR_STATUS kNotOurModel = 0xFFFFFFFFu;

bool BeginsWith(const char* text, std::size_t textLength, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return n <= textLength && std::memcmp(text, prefix, n) == 0;
}

}  // namespace

WNR_STATUS wnrProbeModel(WNR_DEVICE_INFO* device, const char* modelFilter) noexcept
{
    const std::uint8_t probe[5] = {0x00, 0xF7, 0x00, 0x00, 0x10};
    std::uint8_t answer[128];
    std::uint32_t length = sizeof answer;
    const WNR_STATUS status = wnrTokenTransmit(device, probe, sizeof probe, answer, &length, 100000, 0, 0);
    if (status != WNR_OK)
        return status;
    if (length > sizeof answer)
        return WNR_SCARD_E_UNEXPECTED;
    // The model text ends at the first 00 or FF (an erased model area is an empty text);
    // a text without either runs into the status word.
    std::size_t textLength = 0;
    while (textLength < length && answer[textLength] != 0x00 && answer[textLength] != 0xFF)
        ++textLength;
    const char* text = reinterpret_cast<const char*>(answer);
    if (textLength == 0 || BeginsWith(text, textLength, kDisplayModelText) ||
        (modelFilter != nullptr && BeginsWith(text, textLength, modelFilter)))
        return WNR_OK;
    return kNotOurModel;
}

WNR_STATUS wnrMassSideEstablish() noexcept
{
    return wnrUseMassService() ? wnrMassSrvEstablish() : wnrMassLocalEstablish();
}

WNR_STATUS wnrMassSideRelease() noexcept
{
    return wnrUseMassService() ? wnrMassSrvGiveBack() : wnrMassLocalRelease();
}

WNR_STATUS wnrMassSideList(const char* modelFilter, WNR_DEVICE_INFO* records, std::uint32_t room,
                           std::uint32_t* appended)
{
    if (appended == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    *appended = 0;
    MassDeviceEntry entries[kWnrMaxMassDevices];
    std::memset(entries, 0, sizeof entries);
    std::uint32_t count = kWnrMaxMassDevices;
    // A failed enumeration leaves the mass-storage keys out of this listing, unreported.
    if (wnrMassList(entries, &count) != WNR_OK)
        return WNR_OK;
    if (count > kWnrMaxMassDevices)
        count = kWnrMaxMassDevices;

    // Through the service a listed key that is open may be another process's: unless this
    // process holds it already, it connects it all the same, so that the service counts
    // it among the key's holders and the other's release leaves it open.
    const bool service = wnrUseMassService() != 0;
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < count && n < room; ++i) {
        const MassDeviceEntry& e = entries[i];
        WNR_DEVICE_INFO probe;
        std::memset(&probe, 0, sizeof probe);
        probe.connected = service && !wnrMassSrvHolds(e.handle) ? 0 : e.opened;
        probe.type = e.type;
        std::memcpy(probe.name, e.name, sizeof probe.name);
        std::memcpy(probe.path, e.path, sizeof probe.path);
        probe.name[sizeof probe.name - 1] = '\0';
        probe.path[sizeof probe.path - 1] = '\0';
        probe.handle = reinterpret_cast<void*>(e.handle);
        if (wnrTokenConnect(&probe, 0) != WNR_OK)
            continue;
        wnrLogLine("wnrTokenConnect ok.......");
        if (modelFilter != nullptr && wnrProbeModel(&probe, modelFilter) != WNR_OK) {
            wnrLogLine("Not KDM device .......");
            continue;
        }
        // The record shows the key as it was listed, before this listing opened it; an
        // open one with the handle this process holds (the same, unless the key was
        // closed between the listing and the connect).
        WNR_DEVICE_INFO& r = records[n++];
        std::memcpy(&r, &probe, sizeof r);
        r.connected = e.opened;
        if (e.opened == 0)
            r.handle = reinterpret_cast<void*>(e.handle);
    }
    platform::SecureWipe(entries, sizeof entries);
    *appended = n;
    return WNR_OK;
}
