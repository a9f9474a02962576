// The seven models. Four of them differ only in the product identifier that ends their
// match text: the USB product identifier of the model, as four upper-case hex digits.
// These are our own identifiers (vendor "ZE", products 5A35 to 5A38), the same that the
// virtual key reports:
//   A 5A38  type 38  "ZE-UK 520:"  signs at once
//   B 5A37  type 37  "ZE-UK 520:"  confirm button; also the "ZE-UK 372" display model, 39
//   C 5A36  type 36  "ZE-UK 519:"  signs at once
//   D 5A35  type 35  "ZE-UK 519:"  confirm button
#include "mass_models.h"

#include "wnr_token.h"

#include <cstring>

namespace {

#define WNR_PRODUCT_A "5A38"
#define WNR_PRODUCT_B "5A37"
#define WNR_PRODUCT_C "5A36"
#define WNR_PRODUCT_D "5A35"

const MassModelEntry kModels[] = {
    {"Wenra   opTiva519", "ZE-UK 519:", WNR_DEVICE_TYPE_MASS_519_BUTTON},
    {"Wenra opTiva 518 " WNR_PRODUCT_A, "ZE-UK 520:", WNR_DEVICE_TYPE_MASS_520},
    {"Wenra opTiva 518 " WNR_PRODUCT_B, "ZE-UK 520:", WNR_DEVICE_TYPE_MASS_520_BUTTON},
    {"Wenra opTiva 518 " WNR_PRODUCT_C, "ZE-UK 519:", WNR_DEVICE_TYPE_MASS_519},
    {"Wenra opTiva 518 " WNR_PRODUCT_D, "ZE-UK 519:", WNR_DEVICE_TYPE_MASS_519_BUTTON},
    {"MalVekZE-UK372   " WNR_PRODUCT_B, "ZE-UK 372:", WNR_DEVICE_TYPE_MASS_372_DISPLAY},
    {"Wenra   opTiva376", "ZE-UK 370:", WNR_DEVICE_TYPE_MASS_DISPLAY},
};

}  // namespace

const MassModelEntry* wnrMassModels(std::uint32_t& count) noexcept
{
    count = sizeof kModels / sizeof kModels[0];
    return kModels;
}

const MassModelEntry* wnrMassMatchInquiry(const std::uint8_t* inquiry, std::size_t length) noexcept
{
    if (inquiry == nullptr || length <= kWnrInquiryTextOffset)
        return nullptr;
    const std::size_t available = length - kWnrInquiryTextOffset;
    for (const MassModelEntry& row : kModels) {
        const std::size_t textLength = std::strlen(row.match);
        if (textLength <= available && std::memcmp(inquiry + kWnrInquiryTextOffset, row.match, textLength) == 0)
            return &row;
    }
    return nullptr;
}
