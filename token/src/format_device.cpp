// wnrTokenFormatDevice: the export that hands a key to its family's personalisation.
#include "format.h"

#include "card_family.h"
#include "export_guard.h"

// Bundles the caller's PINs, tries, container count and label, picks the procedure by the record's
// type and returns that procedure's status unchanged.
extern "C" WNR_STATUS wnrTokenFormatDevice(WNR_DEVICE_INFO* device, void* progressWindow, const uint8_t* soPin,
                                           uint32_t soPinLen, uint32_t soPinTries, const uint8_t* userPin,
                                           uint32_t userPinLen, uint32_t userPinTries, uint32_t containerCount,
                                           const char* label, uint32_t labelLen, uint8_t* failedStep) noexcept
{
    return wnrGuard([&]() -> WNR_STATUS {
        if (device == nullptr)
            return WNR_SCARD_E_INVALID_HANDLE;
        // Filled by position, so the order must match WnrFormatArgs: swapping soPinLen and
        // soPinTries, both 32-bit, would still compile. The pointers are borrowed, not copied;
        // length checks are left to the procedures.
        const WnrFormatArgs args = {soPin,   soPinLen,       soPinTries, userPin, userPinLen,
                                    userPinTries, containerCount, label,      labelLen};
        if (wnrCardFamilyOf(device->type).kind == WnrFamilyKind::Maker)
            return wnrFormatKdmDevice(device, progressWindow, args, failedStep);
        // The display family's procedure reports neither progress nor a failing step.
        if (device->type == WNR_DEVICE_TYPE_READER_DISPLAY || device->type == WNR_DEVICE_TYPE_MASS_DISPLAY)
            return wnrFormatDisplayDevice(device, args);
        // A type of neither family ends here, with failedStep left as the caller set it.
        return WNR_SCARD_E_UNKNOWN_READER;
    });
}
