// The mass-storage half of the context and of the listing: the seam through which the
// context and the listing reach the mass-storage keys (types 33 to 39), locally or
// through the device service. Until the mass-storage transport is built in, the side is
// never ready: establishment reports it unavailable and listings hold HID keys only.
#pragma once

#include "wnr_token.h"

#include <cstdint>

// Prepares the side (through the service: its ESTABLISH request); 0 when ready.
WNR_STATUS wnrMassSideEstablish() noexcept;
// Closes what the side holds open (through the service: its RELEASE request).
WNR_STATUS wnrMassSideRelease() noexcept;
// Appends the mass-storage keys that pass the model filter (modelFilter may be null) to
// the listing's work records, at most room of them, and reports how many it appended. A
// key that cannot be opened ends the listing with its status.
WNR_STATUS wnrMassSideList(const char* modelFilter, WNR_DEVICE_INFO* records, std::uint32_t room,
                           std::uint32_t* appended);
