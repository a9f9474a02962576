// The bytes of the 10X transport (device types 35 to 39): the command APDU taken apart,
// the command frame built from it, and the answer frame taken apart. Pure functions over
// caller buffers, so they can be tested and fuzzed without a device.
//
// Command APDUs (ISO 7816-4), as the parser reads them:
//   short     CLA INS P1 P2 Le                   (5 bytes)
//             CLA INS P1 P2 Lc data [Le | 00 Lh Ll]
//   extended  CLA INS P1 P2 00 Lh Ll             (7 bytes: Le of two bytes)
//             CLA INS P1 P2 00 Lh Ll data [Le | 00 Lh Ll]
// An APDU is read in the extended form when P3 is 00 and it has at least 7 bytes.
//
// Command frame: CLA' INS P1 P2, then either the data with their length field (one byte
// for at most 254 bytes, else 00 Lh Ll) or, without data, Le in the same kind of field.
// A frame never carries both: the Le of a command with data is not sent. CLA' is 80 for
// the line-encryption flag byte 0x80 exactly, else 00; the APDU's own class byte does not
// travel. With line encryption the data become the ciphertext (two-key triple DES, ECB,
// the line key) of their length field, the data and 80 00.. up to a whole block when they
// are not whole blocks already.
//
// Answer frame: two leading bytes (not used), the body, SW1 SW2 in clear. A
// line-encrypted body is whole blocks whose plaintext is a length field (one byte when
// not zero, else 00 Lh Ll), the data and padding.
#pragma once

#include "wnr_token.h"

#include <cstdint>

// The longest command APDU the 10X path takes, and the size of its frame and answer
// buffers.
constexpr std::uint32_t kWnrTenXMaxApdu = 1000;
constexpr std::uint32_t kWnrTenXBuffer = 1024;

struct WnrApduParts {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    const std::uint8_t* data = nullptr;  // inside the parsed APDU
    std::uint32_t lc = 0;
    bool hasLe = false;
    std::uint32_t le = 0;                // as written: 0 to 255 from one byte, 0 to 65535 from two
};

// Takes an APDU apart as above; 0xC0000084 when its data run past its end or what
// follows them is neither nothing, one byte nor three bytes.
WNR_STATUS wnrParseApdu(const std::uint8_t* apdu, std::uint32_t length, WnrApduParts& parts) noexcept;

// The command frame of an APDU (5 to kWnrTenXMaxApdu bytes, else 0xC0000084).
// frameLength: capacity in (kWnrTenXBuffer always suffices), frame length out; a smaller
// capacity gives 234 with the needed length.
WNR_STATUS Gen10XSendbuf(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* frame,
                         std::uint32_t* frameLength, std::uint8_t flag) noexcept;

// The answer (data and SW1 SW2) of an answer frame. 0x6700 for a frame shorter than 4
// bytes or, line-encrypted, a body that is not whole blocks; 13 for an enciphered body
// longer than the 1024-byte work area or whose length field claims more bytes than were
// deciphered after it; 0x6701 when the answer does not fit answerLength (capacity in,
// answer length out).
WNR_STATUS Parse10XRecvbuf(const std::uint8_t* frame, std::uint32_t length, std::uint8_t* answer,
                           std::uint32_t* answerLength, std::uint8_t flag) noexcept;
