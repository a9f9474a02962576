// The conversion of a CryptoAPI PRIVATEKEYBLOB (RSA, little-endian values) into the token
// library's key records, in the placement that the key's family takes.
#pragma once

#include "wnr_token.h"

#include <cstddef>
#include <cstdint>

// Copies n bytes in reverse order (little-endian values to big-endian).
void ReverseBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n);
// The value as four big-endian bytes.
void StoreBigEndian32(std::uint8_t* to, std::uint32_t value);

// The maker family: device types 20, 21 and 35 to 39.
bool IsMakerFamily(std::uint8_t deviceType);

// The blob's bit length when it is a PRIVATEKEYBLOB (type 7, version 2, reserved 0,
// algorithm 0xA400 or 0x2400, magic "RSA2") of 1024 or 2048 bits with exponent 65537 and
// exactly the length its bit length needs; 0 otherwise.
std::uint32_t CheckPrivateKeyBlob(const std::uint8_t* blob, std::size_t length);

// Clears both records and fills them from a blob that CheckPrivateKeyBlob accepted. False
// (records cleared) for a blob it refuses, and for a 2048-bit key on a display-family key,
// which holds 1024-bit pairs only.
bool BuildKeyRecords(const std::uint8_t* blob, std::size_t length, std::uint8_t deviceType,
                     WNR_RSA_PUBLIC_KEY& publicKey, WNR_RSA_PRIVATE_KEY& privateKey);

// Wipes both records.
void WipeKeyRecords(WNR_RSA_PUBLIC_KEY& publicKey, WNR_RSA_PRIVATE_KEY& privateKey);
