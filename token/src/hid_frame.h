// The bytes of the HID transport: line encryption of commands and answers, and the 8-byte
// frame header. Pure functions over caller buffers, so they can be tested and fuzzed
// without a device.
//
// Command APDUs over HID (ISO 7816-4 cases; Lc, Le and the frame's data length):
//   case 1   CLA INS P1 P2
//   case 2   CLA INS P1 P2 Le                 (Le 00 means 256)
//   case 3   CLA INS P1 P2 Lc data            (Lc 1 to 255)
// Extended APDUs are carried in these short forms where they fit: Le 00 Lh Ll of at most
// 256 as case 2, data of at most 255 bytes as case 3. Longer data take the long form
//   case 3L  CLA INS P1 P2 00 Lh Ll data      (data length 256 to 65535)
// which the frame header carries as P3 00 and the length in its bytes 5 and 6. A command
// with both data and Le (case 4) cannot travel: the HID frame has no room for its Le.
#pragma once

#include "command.h"
#include "wnr_token.h"

#include <cstdint>

// The largest command wnrHidWrapApdu can produce from an APDU of kWnrMaxApdu bytes (the
// long header and a plaintext padded up to a whole block).
constexpr std::uint32_t kWnrHidMaxWrapped = kWnrMaxApdu + 8;
// The largest frame: the 8-byte header and the data of a wrapped command.
constexpr std::uint32_t kWnrHidMaxFrame = kWnrHidMaxWrapped + 8;
// An enciphered answer body is deciphered in a work area of this size.
constexpr std::uint32_t kWnrMaxEncipheredBody = 1024;

enum : std::uint32_t { kWnrWrapCommand = 1, kWnrWrapAnswer = 2 };

// Line encryption of one command (direction kWnrWrapCommand) or answer (kWnrWrapAnswer),
// for a flag byte whose high nibble is 8; other flag bytes leave the bytes as they are.
//
// A command is first brought to one of the forms above (0xC0000048 for a length that does
// not match its Lc or for case 4; 0x6700 for fewer than 4 bytes). With line encryption
// CLA gets bit 0x80, and the data of case 3 are replaced by the ciphertext (two-key
// triple DES, ECB, line key) of a length field (one byte up to 254 data bytes, else 00 Lh
// Ll), the data, and 80 00.. padding up to a whole block when they are not whole blocks
// already; a ciphertext above 255 bytes takes the long form.
//
// An answer longer than its status word is, with line encryption, a ciphertext of whole
// blocks (else 13) of at most kWnrMaxEncipheredBody bytes (else 13) followed by SW1 SW2 in
// clear; its plaintext starts with the same kind of length field, and a length beyond the
// deciphered bytes is refused with 13. The output is the data and the status word.
//
// output may be the input buffer for answers. A too-small output gives 234 with the
// needed length in outputLength.
WNR_STATUS wnrHidWrapApdu(const std::uint8_t* buffer, std::uint32_t length, std::uint8_t* output,
                          std::uint32_t* outputLength, std::uint8_t lineFlag, std::uint32_t direction) noexcept;

// The frame of a wrapped command: CLA INS P1 P2 P3 Lh Ll 00 and the data. A capacity
// below 8 gives 234; fewer than 4 bytes give the frame 67 00 and 0x6700; a command that is
// none of the forms above gives 0xC0000048.
WNR_STATUS wnrHidBuildFrame(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* frame,
                            std::uint32_t* frameLength) noexcept;
