// The model table of the virtual key. The INQUIRY texts are laid out as a drive reports
// them (vendor identification 8 characters, product identification 16, revision 4), so
// that bytes 8 on begin with the match texts of the library's mass-storage model table;
// where a match text runs past the vendor field (the "opTiva 518" and "ZE-UK372" rows)
// the product field simply continues it, as those keys report themselves.
#include "model_table.h"

#include "virtual_key.h"

namespace vkey::detail {

namespace {

// Maker-family keys run the maker's card OS, which names itself "KDM372" followed by the
// hardware it runs on; the display model of that family is branded "ZE-UK372". The display
// family's keys leave the model area unwritten, so they answer erased (FF) bytes.
const ModelRow kModels[] = {
    {"opTiva518H", 20, kUsbVendorId, kHidProductPlain, "", "KDM372-518H"},
    {"opTiva518HB", 21, kUsbVendorId, kHidProductButton, "", "KDM372-518HB"},
    {"opTiva374", 33, 0, 0, "Wenra   opTiva374       1.00", nullptr},
    {"opTiva376", 34, 0, 0, "Wenra   opTiva376       1.00", nullptr},
    {"opTiva519", 35, 0, 0, "Wenra   opTiva519       1.00", "KDM372-519"},
    {"opTiva518-5A35", 35, 0, 0, "Wenra opTiva 518 5A35   1.00", "KDM372-518D"},
    // A key of the same hardware sold with another customer's card OS: the model probe
    // with the filter "KDM372" refuses it.
    {"opTiva519-retail", 35, 0, 0, "Wenra   opTiva519       1.00", "RTL519"},
    {"opTiva518-5A36", 36, 0, 0, "Wenra opTiva 518 5A36   1.00", "KDM372-518C"},
    {"opTiva518-5A37", 37, 0, 0, "Wenra opTiva 518 5A37   1.00", "KDM372-518B"},
    {"opTiva518-5A38", 38, 0, 0, "Wenra opTiva 518 5A38   1.00", "KDM372-518A"},
    {"ZE-UK372", 39, 0, 0, "MalVekZE-UK372   5A37   1.00", "ZE-UK372 V1"},
};

}  // namespace

const ModelRow* FindModel(uint8_t deviceType, const std::string& name)
{
    for (const ModelRow& row : kModels)
        if (row.deviceType == deviceType && (name.empty() || name == row.name))
            return &row;
    return nullptr;
}

std::vector<const ModelRow*> ModelsOfType(uint8_t deviceType)
{
    std::vector<const ModelRow*> out;
    for (const ModelRow& row : kModels)
        if (row.deviceType == deviceType)
            out.push_back(&row);
    return out;
}

bool IsHidType(uint8_t deviceType)
{
    return deviceType == 20 || deviceType == 21;
}

bool IsMakerFamily(uint8_t deviceType)
{
    return deviceType == 20 || deviceType == 21 || (deviceType >= 35 && deviceType <= 39);
}

bool HasButton(uint8_t deviceType)
{
    return deviceType == 21 || deviceType == 35 || deviceType == 37 || deviceType == 39;
}

bool HasDisplay(uint8_t deviceType)
{
    return deviceType == 33 || deviceType == 34 || deviceType == 39;
}

bool HasKeypad(uint8_t deviceType)
{
    return deviceType == 33 || deviceType == 34;
}

}  // namespace vkey::detail
