// The command layer's view of one APDU on its way to a key, and the call that sends it.
// A command carries, beside its bytes, the options every transport needs (time-out,
// automatic GET RESPONSE, line-encryption flag byte) and its secret marks: the code that
// builds a command carrying a PIN or key material (PIN verify, change, unblock and set;
// key and key-record imports; management-key authentication), or one whose answer is a
// secret (a private-key decryption), marks it there, and every layer below logs such a
// buffer by its length alone and wipes its copies, whatever the line-encryption flag.
#pragma once

#include "wnr_token.h"

#include <cstdint>

enum : std::uint8_t {
    kWnrSecretNone = 0,
    kWnrSecretCommand = 0x01,  // the command data carry a PIN or key material
    kWnrSecretAnswer = 0x02,   // the answer data are a secret
};

// Work buffers of the command path: a command APDU is at most this long.
constexpr std::uint32_t kWnrMaxApdu = 1024;
// Time-out given to the commands the command layer adds (GET RESPONSE, the 6Cxx resend).
constexpr std::uint32_t kWnrDefaultTimeout = 100000;

struct WnrCommand {
    const std::uint8_t* apdu = nullptr;
    std::uint32_t length = 0;
    std::uint32_t timeout = kWnrDefaultTimeout;  // handed to the transport (HID ignores it)
    std::uint32_t autoGetResponse = 0;
    std::uint8_t lineFlag = 0;                   // high nibble 8: line encryption
    std::uint8_t secrets = kWnrSecretNone;
};

inline bool wnrLineEncrypted(std::uint8_t lineFlag) { return (lineFlag & 0xF0) == 0x80; }

// Sends a command to a connected key through the transport of its device type and judges
// the status word: 0 for 90 00, SW1 * 256 + SW2 otherwise, or a transport error; GET
// RESPONSE after 61xx (when asked for) and the resend after 6Cxx (HID and 10X transports)
// are sent once. answerLength: capacity in, length out.
WNR_STATUS wnrTransmitCommand(WNR_DEVICE_INFO* device, const WnrCommand& command, std::uint8_t* answer,
                              std::uint32_t* answerLength) noexcept;
