// The two card families and what sets them apart, chosen once from the device-type code.
// The maker family (types 20, 21, 35 to 39) keeps its file system under the MF 3F00 with
// the PKI DF DF01 and takes 16-byte PIN fields; the display family keeps its files in a
// PKI applet selected by its identifier, with the PKI DF ABAB, and takes a 64-byte user
// PIN field. The card-command calls treat every other type code as the display family,
// except the device-information calls, which answer SCARD_E_UNKNOWN_READER for a code that
// is neither family's.
#pragma once

#include <cstdint>

enum class WnrFamilyKind : std::uint8_t {
    Maker,    // 20, 21, 35 to 39
    Display,  // 1, 33, 34
    Other,    // every other code: the display family's file and PIN layouts
};

struct WnrCardFamily {
    WnrFamilyKind kind;
    bool maker;                   // the maker's file system and PIN layouts
    bool deviceLabel;             // the label comes from the device data object (type 34)
    bool keyEntryStatuses;        // 69F0 and 69F5 mean cancelled and timed out on the key
    // File commands: SELECT's P1 for a DF and an EF, the DF selection's line flag, and the
    // PKI DF of the family.
    std::uint8_t selectDfP1;
    std::uint8_t selectEfP1;
    std::uint8_t selectDfFlag;
    std::uint8_t pkiDf[2];
    // PIN fields: the user PIN's and the SO PIN's.
    std::uint32_t userPinField;
    std::uint32_t soPinField;
};

const WnrCardFamily& wnrCardFamilyOf(std::uint8_t deviceType) noexcept;

// The line-encryption flag byte of the commands that carry one (WNR_LINE_ENCRYPT).
constexpr std::uint8_t kWnrLineFlag = 0x80;
