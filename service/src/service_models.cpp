// The device service's mass-storage model table. The service compiles the library's
// mass-storage transport with this table in place of the library's own: it knows two
// models more (product identifiers E and F) and the display model of type 33, which it
// lists although the library has no transport for it. It also keeps the library's row
// of type 34, so that the display keys (whose session keys the service keeps) are listed
// on every Windows that sends the library through the service.
//
// Product identifiers, as four upper-case hex digits: A 5A38, B 5A37, C 5A36, D 5A35
// (the library's), E 5A39, F 5A3A.
#include "mass_models.h"

#include "wnr_token.h"

#include <cstring>

namespace {

#define WNR_PRODUCT_A "5A38"
#define WNR_PRODUCT_B "5A37"
#define WNR_PRODUCT_C "5A36"
#define WNR_PRODUCT_D "5A35"
#define WNR_PRODUCT_E "5A39"
#define WNR_PRODUCT_F "5A3A"

const MassModelEntry kServiceModels[] = {
    {"Wenra   opTiva519", "ZE-UK 519:", WNR_DEVICE_TYPE_MASS_519_BUTTON},
    {"Wenra opTiva 518 " WNR_PRODUCT_A, "ZE-UK 520:", WNR_DEVICE_TYPE_MASS_520},
    {"Wenra opTiva 518 " WNR_PRODUCT_B, "ZE-UK 520:", WNR_DEVICE_TYPE_MASS_520_BUTTON},
    {"Wenra opTiva 518 " WNR_PRODUCT_E, "ZE-UK 519:", WNR_DEVICE_TYPE_MASS_519},
    {"Wenra opTiva 518 " WNR_PRODUCT_F, "ZE-UK 519:", WNR_DEVICE_TYPE_MASS_519_BUTTON},
    {"Wenra opTiva 518 " WNR_PRODUCT_C, "ZE-UK 519:", WNR_DEVICE_TYPE_MASS_519},
    {"Wenra opTiva 518 " WNR_PRODUCT_D, "ZE-UK 519:", WNR_DEVICE_TYPE_MASS_519_BUTTON},
    {"MalVekZE-UK372   " WNR_PRODUCT_B, "ZE-UK 372:", WNR_DEVICE_TYPE_MASS_372_DISPLAY},
    {"Wenra   opTiva374", "ZE-UK 370:", WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER},
    {"Wenra   opTiva376", "ZE-UK 370:", WNR_DEVICE_TYPE_MASS_DISPLAY},
};

}  // namespace

const MassModelEntry* wnrMassModels(std::uint32_t& count) noexcept
{
    count = sizeof kServiceModels / sizeof kServiceModels[0];
    return kServiceModels;
}

const MassModelEntry* wnrMassMatchInquiry(const std::uint8_t* inquiry, std::size_t length) noexcept
{
    if (inquiry == nullptr || length <= kWnrInquiryTextOffset)
        return nullptr;
    const std::size_t available = length - kWnrInquiryTextOffset;
    for (const MassModelEntry& row : kServiceModels) {
        const std::size_t textLength = std::strlen(row.match);
        if (textLength <= available && std::memcmp(inquiry + kWnrInquiryTextOffset, row.match, textLength) == 0)
            return &row;
    }
    return nullptr;
}
