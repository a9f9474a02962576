// The mass-storage half of the context and of the listing: the seam through which the
// context and the listing reach the mass-storage keys (types 33 to 39), locally or
// through the device service, whichever the system allows (mass_route.h).
#pragma once

#include "wnr_token.h"

#include <cstdint>

// Prepares the side (through the service: its ESTABLISH request); 0 when ready.
WNR_STATUS wnrMassSideEstablish() noexcept;
// Closes what the side holds open; through the service, gives back this process's
// connections (one DISCONNECT each), leaving other processes' keys open.
WNR_STATUS wnrMassSideRelease() noexcept;
// Appends the mass-storage keys that pass the model filter (modelFilter may be null) to
// the listing's work records, at most room of them, and reports how many it appended. A
// key that cannot be opened is left out and the listing goes on with the others; a failed
// enumeration appends nothing and is not reported.
WNR_STATUS wnrMassSideList(const char* modelFilter, WNR_DEVICE_INFO* records, std::uint32_t room,
                           std::uint32_t* appended);
// The model probe of a connected mass-storage key: 00 F7 00 00 10 in clear, its answer cut
// at the first 00 or FF. 0 when that text is empty or begins with the filter or with
// "ZE-UK372", -1 when it does not, or the transmit's error.
WNR_STATUS wnrProbeModel(WNR_DEVICE_INFO* device, const char* modelFilter) noexcept;
