// The models the virtual key can be: for each, its device type, the name the CLI shows,
// how the host recognises it (USB ids for HID keys, INQUIRY text for mass-storage keys)
// and the model text it answers to the model probe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vkey::detail {

struct ModelRow {
    const char* name;        // the CLI's name for the model
    uint8_t deviceType;
    uint16_t usbVendorId;    // HID models only
    uint16_t usbProductId;
    const char* inquiry;     // mass-storage models: INQUIRY bytes 8..35 (28 characters)
    const char* probeText;   // model text for 00 F7; nullptr: the model area is erased (FF)
};

// The row of this type with this name; an empty name takes the type's first row.
const ModelRow* FindModel(uint8_t deviceType, const std::string& name);
std::vector<const ModelRow*> ModelsOfType(uint8_t deviceType);

bool IsHidType(uint8_t deviceType);
bool IsMakerFamily(uint8_t deviceType);
// The person's side: a confirm button (the maker family's 21, 35, 37 and 39), a display to
// confirm or cancel on (the display family, 33 and 34, and the maker family's display model
// 39), and a keypad for PINs (the display family only).
bool HasButton(uint8_t deviceType);
bool HasDisplay(uint8_t deviceType);
bool HasKeypad(uint8_t deviceType);

}  // namespace vkey::detail
