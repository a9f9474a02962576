// The container slot file AB99 as the key operations use it beyond the exported container
// calls: reading one slot into a record, and the last steps of certificate writing and of
// key generation and import, which mark what a slot holds.
//
// Slot i (0 to 3) of AB99 is 272 bytes at i * 272:
//   0 marker F0 + (i + 1)   1 "O"   2 "U" in use, 00 free   3 flags (01 pair 1, 02 pair 2,
//   10 certificate 1, 20 certificate 2)   4..15 six file identifiers (public key, private
//   key, certificate of pair 1, then of pair 2)   16..143 name, NUL-ended   144..269 ID
//   270, 271 the stored key-size codes of pairs 1 and 2 (1: 1024 bits, 2: 2048, 0: none)
// A WNR_CONTAINER_INFO mirrors slot bytes 3 to 271 from its flags on.
#pragma once

#include "wnr_token.h"

#include <cstdint>

constexpr std::uint32_t kWnrSlotSize = 272;
constexpr std::uint32_t kWnrSlotCount = 4;

// The statuses of a missing record or name, and of a name too long to look up.
constexpr WNR_STATUS kWnrNullArgument = 5;
constexpr WNR_STATUS kWnrNameTooLong = 4;

// Reads slot record->index into the record (the caller has selected AB99): flags, file
// identifiers, name, ID and stored key-size codes, and the effective codes derived from
// them (the stored code, or 1 for a pair present without one).
WNR_STATUS wnrReadContainerRecord(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* record) noexcept;
// Selects AB99 and sets certificate which's bit (1: 10, other: 20) in *flags and in the
// slot's flags byte.
WNR_STATUS wnrSetContainerCertFlag(WNR_DEVICE_INFO* device, std::uint8_t slot, std::uint32_t which,
                                   std::uint8_t* flags) noexcept;
// Selects AB99, sets the pair's bit (1: 01, other: 02) in the record's and the slot's
// flags and stores the record's effective key-size code of the pair in the slot.
WNR_STATUS wnrSetContainerKeyPairFlag(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* record,
                                      std::uint32_t keyPair) noexcept;
