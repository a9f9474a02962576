// The card's file system as the other command groups use it: the fixed file identifiers,
// the limits of READ and UPDATE BINARY, and the selection of the symmetric-key file.
#pragma once

#include "wnr_token.h"

#include <cstdint>

// One READ BINARY reads at most this many bytes, one UPDATE BINARY writes at most this many.
constexpr std::uint32_t kWnrReadBinaryMax = 198;
constexpr std::uint32_t kWnrUpdateBinaryMax = 195;
// Offsets go into P1-P2 with P1's high bit clear.
constexpr std::uint32_t kWnrMaxFileOffset = 32767;

// Elementary files the library addresses by identifier.
constexpr std::uint8_t kWnrContainerFile[2] = {0xAB, 0x99};
constexpr std::uint8_t kWnrObjectFile[2] = {0xAB, 0x77};
constexpr std::uint8_t kWnrSymKeyFile[2] = {0xAB, 0x88};
constexpr std::uint8_t kWnrLabelFile[2] = {0xEF, 0x01};

// Sizes of the files wnrTokenCreateEF makes on a display-family key (its tag 85, bytes):
// certificates 0x0700, key files 0x0400. Whole multiples of 256, so the low byte is 00.
constexpr std::uint32_t kWnrDisplayCertFileSize = 0x0700;
constexpr std::uint32_t kWnrDisplayKeyFileSize = 0x0400;

// Status of CREATE FILE for a file kind it has no template for.
constexpr WNR_STATUS kWnrUnknownFileKind = 1630;

// Selects the symmetric-key file AB88 (wnrTokenSelectEF).
WNR_STATUS wnrSelectSymKeyEF(WNR_DEVICE_INFO* device) noexcept;
