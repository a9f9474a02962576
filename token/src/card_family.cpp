// The families' table: the one place where a device-type code chooses a command set.
#include "card_family.h"

#include "wnr_token.h"

namespace {

// Turns a device-type code into one of four constant rows, whose SELECT parameters and flags
// callers read instead of testing type codes themselves. The initialisers are positional and must
// follow WnrCardFamily's field order.
constexpr WnrCardFamily kMaker = {WnrFamilyKind::Maker, true, false, false, 0x00, 0x00, 0x00, {0xDF, 0x01}, 16, 16};
constexpr WnrCardFamily kDisplayWithLabel = {WnrFamilyKind::Display, false, true, true, 0x01, 0x02, kWnrLineFlag,
                                             {0xAB, 0xAB}, 64, 16};
constexpr WnrCardFamily kDisplay = {WnrFamilyKind::Display, false, false, true, 0x01, 0x02, kWnrLineFlag,
                                    {0xAB, 0xAB}, 64, 16};
// Same file and PIN layouts as kDisplay, but 69F0 and 69F5 get no key-entry meaning here.
constexpr WnrCardFamily kOther = {WnrFamilyKind::Other, false, false, false, 0x01, 0x02, kWnrLineFlag,
                                  {0xAB, 0xAB}, 64, 16};

}  // namespace

const WnrCardFamily& wnrCardFamilyOf(std::uint8_t deviceType) noexcept
{
    switch (deviceType) {
    case WNR_DEVICE_TYPE_HID:
    case WNR_DEVICE_TYPE_HID_BUTTON:
    case WNR_DEVICE_TYPE_MASS_519_BUTTON:
    case WNR_DEVICE_TYPE_MASS_519:
    case WNR_DEVICE_TYPE_MASS_520_BUTTON:
    case WNR_DEVICE_TYPE_MASS_520:
    case WNR_DEVICE_TYPE_MASS_372_DISPLAY:
        return kMaker;
    case WNR_DEVICE_TYPE_MASS_DISPLAY:
        return kDisplayWithLabel;
    case WNR_DEVICE_TYPE_READER_DISPLAY:
    case WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER:
        return kDisplay;
    // An unknown code still gets a usable row, so a caller that must refuse it has to test kind
    // for Other.
    default:
        return kOther;
    }
}
