// The user PIN cached in the open key's device record, so that a page logs in once and
// signs after. Only PINs of at most 8 bytes (the record's field) are cached; the field
// holds the PIN masked with random bytes that keyArea keeps, never the PIN in clear, so a
// copy of the record (a signing context, a dump of the object) shows no PIN.
//
// Beside the mask keyArea keeps the stamp of the key's PIN-change notice, read before the
// PIN was verified (platform/pin_notice.h). The PIN is given out only while the key's
// notice still holds that stamp: once another program of the user has changed or
// unblocked the PIN, the cached one is forgotten unsent, so that it costs the key no try.
#pragma once

#include "platform/pin_notice.h"
#include "wnr_token.h"

#include <cstdint>

constexpr std::uint32_t kMinPinBytes = 6;
constexpr std::uint32_t kMaxPinBytes = 16;
constexpr std::uint32_t kMaxCachedPinBytes = 8;

// The key as its PIN-change notices name it: its serial, the bytes and the length that
// wnrTokenGetSn answers.
struct KeySerial {
    char bytes[platform::kPinNoticeSerialMax] = {};
    std::uint32_t length = 0;  // 0: not read
};

// Caches the PIN, kept with the key's notice stamp read before the PIN was verified, when
// it fits the field and random bytes for its mask could be drawn; in every case the PIN
// cached before is gone.
void CachePin(WNR_DEVICE_INFO& device, const std::uint8_t* pin, std::uint32_t length, std::uint64_t stamp);

// The cached PIN unmasked into out (room for kMaxPinBytes), and its length; 0 when none
// is cached, and when the key's notice no longer holds the PIN's stamp or cannot be read:
// that PIN is dropped.
std::uint32_t CurrentCachedPin(WNR_DEVICE_INFO& device, const KeySerial& serial, std::uint8_t* out);

// True when a PIN is cached and the key's notice still holds its stamp.
bool CachedPinIsCurrent(const WNR_DEVICE_INFO& device, const KeySerial& serial);

// Keeps the cached PIN (if any) with a new stamp: the one this program's own notice left.
void RestampCachedPin(WNR_DEVICE_INFO& device, std::uint64_t stamp);

// Wipes the record's whole caller area (pinCached to keyAreaLen).
void DropCachedPin(WNR_DEVICE_INFO& device);
