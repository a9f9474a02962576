// Personalisation (format) of a key: wnrTokenFormatDevice hands the maker family (types
// 20, 21, 35 to 39) to wnrFormatKdmDevice and the display family's keys (types 1 and 34)
// to wnrFormatDisplayDevice. Both rebuild the key's file system from nothing; a failing
// command ends the procedure with its status and leaves what was done.
//
// PINs: a PIN the caller gives (non-empty) is written as given when it fits its field on
// the key (maker: 16 bytes each; display: 16 bytes for the SO PIN, 64 for the user PIN)
// and refused with SCARD_E_INVALID_PARAMETER before any command when it does not; none
// gives the library's default PIN (format_secrets.h).
#pragma once

#include "wnr_token.h"

#include <cstdint>

struct WnrFormatArgs {
    const std::uint8_t* soPin;
    std::uint32_t soPinLen;
    std::uint32_t soPinTries;
    const std::uint8_t* userPin;
    std::uint32_t userPinLen;
    std::uint32_t userPinTries;
    std::uint32_t containerCount;
    const char* label;
    std::uint32_t labelLen;
};

// The maker family's procedure. Progress goes to progressWindow (platform/progress.h);
// failedStep (may be null) receives the number of the failing command's step, 0 when
// none failed. The key must be connected.
WNR_STATUS wnrFormatKdmDevice(WNR_DEVICE_INFO* device, void* progressWindow, const WnrFormatArgs& args,
                              std::uint8_t* failedStep) noexcept;
// The display family's procedure; it connects the key itself (without a session).
WNR_STATUS wnrFormatDisplayDevice(WNR_DEVICE_INFO* device, const WnrFormatArgs& args) noexcept;
