// The symmetric-key slot directory in the file AB88 under the PKI DF, which the key
// operations keep beside the keys on the card:
//   byte 0                     bitmap, bit i (1 shl i) set while slot i is used
//   1 + 258 * i                slot i: algorithm, flag (0 or 1), name (128 bytes,
//                              zero-filled), value (128 bytes, zero-filled)
// Every helper selects AB88 first; the caller has selected the PKI DF.
#pragma once

#include "wnr_token.h"

#include <cstdint>

constexpr std::uint32_t kWnrSymSlots = 8;
constexpr std::uint32_t kWnrSymRecordSize = 258;
constexpr std::uint32_t kWnrSymAreaSize = 128;   // name and value areas

// Offsets in AB88 of slot's record, its name area and its value area.
constexpr std::uint32_t wnrSymRecordOffset(std::uint32_t slot) { return 1 + kWnrSymRecordSize * slot; }
constexpr std::uint32_t wnrSymNameOffset(std::uint32_t slot) { return wnrSymRecordOffset(slot) + 2; }
constexpr std::uint32_t wnrSymValueOffset(std::uint32_t slot) { return wnrSymRecordOffset(slot) + 2 + kWnrSymAreaSize; }

// Takes the lowest free slot and writes its record (algorithm, flag as 0 or 1, name and
// value zero-filled to 128 bytes), then sets its bit. NTE_BAD_DATA for a name of 128
// characters or more or a value over 128 bytes; 112 when all eight slots are used.
WNR_STATUS wnrSymSlotTake(WNR_DEVICE_INFO* device, std::uint8_t algorithm, const char* name, const std::uint8_t* value,
                          std::uint32_t valueLength, std::uint8_t flag, std::uint8_t* slot) noexcept;
// Gives a slot back: clears its bit, then writes zeros over its record, so that nothing of
// the key's name and attributes stays behind.
WNR_STATUS wnrSymSlotFree(WNR_DEVICE_INFO* device, std::uint8_t slot) noexcept;
// Rewrites a used slot's name (area 1) or value (area 2) with data zero-filled to 128
// bytes. NTE_NOT_FOUND for a free slot, 160 for another area, NTE_BAD_DATA for data over
// 128 bytes.
WNR_STATUS wnrSymSlotWrite(WNR_DEVICE_INFO* device, std::uint8_t slot, const std::uint8_t* data,
                           std::uint32_t length, std::uint8_t area) noexcept;
// The checks every symmetric-key call opens with, in this order: the device record, the
// key record, the slot number (160 above 7, when the call names a slot) and the family
// (SCARD_E_UNSUPPORTED_FEATURE for a type outside the maker's).
WNR_STATUS wnrSymCheckCall(const WNR_DEVICE_INFO* device, const WNR_SYMKEY_INFO* key, bool namesSlot) noexcept;
// Selects AB88 and reads the bitmap.
WNR_STATUS wnrSymReadBitmap(WNR_DEVICE_INFO* device, std::uint8_t* bitmap) noexcept;

// The algorithms of the two families: the P1 of import and read (3 DES family, 4 AES)
// and the key length in bytes. nullptr for a code outside them.
struct WnrSymAlgorithm {
    std::uint8_t code;
    std::uint8_t p1;
    std::uint8_t length;
};
const WnrSymAlgorithm* wnrSymAlgorithmOf(std::uint8_t code) noexcept;
constexpr std::uint8_t kWnrSymP1Des = 3;
constexpr std::uint8_t kWnrSymP1Aes = 4;
