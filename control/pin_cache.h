// The user PIN cached in the open key's device record, so that a page logs in once and
// signs after. Only PINs of at most 8 bytes (the record's field) are cached; the field
// holds the PIN masked with random bytes that keyArea keeps, never the PIN in clear, so a
// copy of the record (a signing context, a dump of the object) shows no PIN.
#pragma once

#include "wnr_token.h"

#include <cstdint>

constexpr std::uint32_t kMinPinBytes = 6;
constexpr std::uint32_t kMaxPinBytes = 16;

// Caches the PIN when it fits the field and random bytes for its mask could be drawn; in
// every case the PIN cached before is gone.
void CachePin(WNR_DEVICE_INFO& device, const std::uint8_t* pin, std::uint32_t length);

// The cached PIN unmasked into out (room for kMaxPinBytes); its length, 0 when none.
std::uint32_t CachedPin(const WNR_DEVICE_INFO& device, std::uint8_t* out);

// Wipes the record's whole caller area (pinCached to keyAreaLen).
void DropCachedPin(WNR_DEVICE_INFO& device);
