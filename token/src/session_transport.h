// The session transport of the display key (device type 34), as the transport table
// calls it, and the set-up of its secure session.
//
// Set-up: D0 41 00 00 asks the key for a random value R and its RSA-1024 public modulus;
// the answer data are items of one tag byte and one length byte:
//   'R' (52)  8 bytes    the key's random value
//   'K' (4B)  128 bytes  the modulus, enciphered with single DES (ECB) under R when 'R'
//                        is present
// The session key (two-key triple DES, 16 bytes) is R[0..3] r r r r R[4..7] r r r r with
// random bytes r (16 random bytes without 'R'); the key checks that it carries its R, so
// an old wrapped key cannot be replayed. It goes back in D0 43 00 00 80, wrapped in a
// PKCS#1 v1.5 type-2 block under the modulus and the exponent 65537.
//
// The key agreed last is process-wide and is also kept with the device (locally in the
// device table, through the service in the service's table); before every command the
// transport takes the one kept with the device. A command whose flag byte asks for
// encryption is never sent in clear: when no key is kept for the device (a listing
// forgets them), the session is set up again first. An enciphered command whose answer
// does not unseal goes once more, under a key agreed anew, only when the key's own
// answers show that it read none of it: its clear 69 85 (it holds no session key), or a
// seal that does not open on the frame of no command too (it holds another program's
// key). Otherwise the key ran the command and its answer was damaged on the way: the
// call fails with 13, and the command is not sent twice.
#pragma once

#include "command.h"
#include "wnr_token.h"

#include "platform/device_io.h"

#include <cstdint>

// len random bytes from the software generator; its status (0, or -1 when the system's
// random source fails).
WNR_STATUS wnrRandomFill(std::uint32_t len, std::uint8_t* out) noexcept;

// The set-up with the key behind handle; 0 once the key accepted the wrapped session key
// (the process's key is then set), else the status of the failing step: a transport or
// framing error, the key's status word (SCARD_E_UNEXPECTED for one that ISO 7816 does not
// define), NTE_BAD_LEN for an 'R' or 'K' of another length
// or an item that runs past the answer's end, 2012 for another tag, NTE_BAD_DATA without
// 'K' or when the modulus cannot be deciphered, the random source's status, the RSA
// status, 6000 for a wrapped key of other than 128 bytes.
WNR_STATUS wnrOpenSecureSession(platform::DeviceHandle handle) noexcept;

// Session framing with the process's key (session_frame.h).
WNR_STATUS wnrSessionWrapApdu(const std::uint8_t* buffer, std::uint32_t length, std::uint8_t* output,
                              std::uint32_t* outputLength, std::uint8_t flag, std::uint32_t direction) noexcept;

WNR_STATUS wnrSessionTransmit(platform::DeviceHandle handle, const WnrCommand& command, std::uint8_t* answer,
                              std::uint32_t* answerLength);
// Opens the key and, when openSession is non-zero, sets the session up and keeps its key
// with the device.
WNR_STATUS wnrSessionConnect(const WNR_DEVICE_INFO& device, std::uint32_t openSession,
                             platform::DeviceHandle& handle);
// A key already open: sets the session up when none is kept with the device.
WNR_STATUS wnrSessionResume(platform::DeviceHandle handle);
