// The bytes of the session transport of the display key (device type 34).
//
// Command frame: B (two bytes, big-endian) and a body of B bytes written in the extended
// form whatever the APDU's case:
//   CLA INS P1 P2 00 00 Lc  data (Lc bytes)  00 00 Le        B = Lc + 10
// where Lc and Le are single bytes of the APDU (a 4-byte APDU has both 0, a 5-byte APDU
// only Le, and Lc + 6 bytes end with Le).
// Answer frame: L (two bytes, big-endian) and L bytes: the answer data and SW1 SW2.
//
// Once a session key is agreed, a frame whose flag byte has the high nibble 8 travels
// enciphered as a whole, its length field included: padded with 80 00.. to whole blocks
// when it is not whole blocks already, two-key triple DES in ECB mode under the session
// key. The key answers such a command with an answer enciphered the same way.
#pragma once

#include "wnr_token.h"

#include <cstdint>

// Frames travel in buffers of this size each way; a plaintext is worked on in an area of
// kWnrSessionWork bytes.
constexpr std::uint32_t kWnrSessionFrameMax = 255;
constexpr std::uint32_t kWnrSessionWork = 1024;

enum : std::uint32_t { kWnrSessionCommand = 1, kWnrSessionAnswer = 2 };

// Frames a command (direction kWnrSessionCommand) or unframes an answer
// (kWnrSessionAnswer). sessionKey is the 16-byte key in force, or nullptr when none is;
// enciphering needs both the key and a flag byte whose high nibble is 8.
//
// Command: fewer than 4 bytes write 67 00 and give 0x6700; a length that matches none of
// the forms above gives 0xC0000048; a frame that does not fit outputLength gives 234 with
// the needed length.
// Answer: an enciphered answer that is not whole blocks, or longer than the work area,
// gives 13, and so does one whose plaintext is not exactly the length field, L bytes and
// the padding of the format; an answer shorter than its length field 0x6700; L above 1024
// gives 13; L above the capacity 234 with L; L beyond the bytes received after the length
// field 13.
//
// outputLength: capacity in, length out. output may not overlap buffer.
WNR_STATUS wnrSessionFrame(const std::uint8_t* buffer, std::uint32_t length, std::uint8_t* output,
                           std::uint32_t* outputLength, std::uint8_t flag, std::uint32_t direction,
                           const std::uint8_t* sessionKey) noexcept;
