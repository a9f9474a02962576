// The user and SO PINs: verify, change, set and unblock, and the display key's call to
// forget a verification.
//
// A PIN goes into a fixed field of its command, the rest of the field FF; the fields are
// 16 bytes on the maker family and for the display family's SO PIN, 64 bytes for the
// display family's user PIN. A PIN longer than its field is refused (NTE_BAD_LEN) before
// any command. An empty user PIN on the display family leaves its field FF only, which
// asks the key to take the PIN on its own keypad.
//
//   call                  maker family                       display family
//   verify user PIN       00 20 00 01 10 PIN                 00 20 00 81 40 PIN
//   verify SO PIN         00 20 00 05 10 SO                  00 20 00 84 10 SO
//   change user PIN       00 28 00 01 21 old FF new          00 24 00 01 80 old new
//   change SO PIN         00 28 00 05 21 old FF new          00 24 00 04 20 old new
//   set user PIN          00 2C 00 01 10 new                 (none)
//   unblock user PIN      verify SO, then 00 2C 00 01 10 new 00 20 00 84 10 SO, then
//                                                            00 2C 00 01 50 SO new
//   forget verification   (nothing to send)                  80 2E 00 21 00
// Every command travels line-encrypted but wnrTokenVerifySoPin's, which goes with flag 0
// on both families. Those that carry a PIN of the caller's are marked so: the run log
// shows their lengths alone, every copy is wiped, and the display key's transport never
// sends them in clear. Those whose PINs are all empty carry FF fields only (the PINs
// are typed on the key) and are marked nothing.
#include "pin.h"

#include "card_command.h"
#include "card_family.h"
#include "export_guard.h"

#include <cstring>

namespace {

constexpr std::uint32_t kMaxPinData = 128;

// One PIN command: its head as hex text, its data length and where its PIN fields lie.
struct PinCommand {
    const char* head;
    std::uint32_t dataLength;
    std::uint32_t fields;
    std::uint32_t offset[2];
    std::uint32_t size[2];
};

constexpr PinCommand kMakerVerifyUser = {"0020000110", 16, 1, {5, 0}, {16, 0}};
constexpr PinCommand kMakerVerifySo = {"0020000510", 16, 1, {5, 0}, {16, 0}};
constexpr PinCommand kMakerChangeUser = {"0028000121", 33, 2, {5, 22}, {16, 16}};
constexpr PinCommand kMakerChangeSo = {"0028000521", 33, 2, {5, 22}, {16, 16}};
constexpr PinCommand kMakerResetUser = {"002C000110", 16, 1, {5, 0}, {16, 0}};
constexpr PinCommand kDisplayVerifyUser = {"0020008140", 64, 1, {5, 0}, {64, 0}};
constexpr PinCommand kDisplayVerifySo = {"0020008410", 16, 1, {5, 0}, {16, 0}};
constexpr PinCommand kDisplayChangeUser = {"0024000180", 128, 2, {5, 69}, {64, 64}};
constexpr PinCommand kDisplayChangeSo = {"0024000420", 32, 2, {5, 21}, {16, 16}};
constexpr PinCommand kDisplayUnblock = {"002C000150", 80, 2, {5, 21}, {16, 64}};
constexpr std::uint8_t kForgetUserPin[5] = {0x80, 0x2E, 0x00, 0x21, 0x00};

struct Pin {
    const std::uint8_t* bytes;
    std::uint32_t length;
};

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint8_t Nibble(char c)
{
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// A PIN that its field can hold; a null PIN is the empty one.
WNR_STATUS CheckPin(const Pin& pin, std::uint32_t field)
{
    if (pin.bytes == nullptr && pin.length != 0)
        return WNR_SCARD_E_INVALID_PARAMETER;
    return pin.length > field ? WNR_NTE_BAD_LEN : WNR_OK;
}

// Builds the command from its template, lays the PINs over their fields and sends it.
WNR_STATUS SendPinCommand(WNR_DEVICE_INFO* device, const PinCommand& command, const Pin* pins, std::uint8_t flag)
{
    char text[10 + 2 * kMaxPinData + 1];
    const std::size_t headLength = std::strlen(command.head);
    std::memcpy(text, command.head, headLength);
    std::memset(text + headLength, 'F', 2 * command.dataLength);
    text[headLength + 2 * command.dataLength] = '\0';

    CWipedBuffer<5 + kMaxPinData> apdu;
    std::uint32_t length = 0;
    if (wnrParsePinTemplate(text, apdu.data(), static_cast<std::uint32_t>(apdu.size()), &length) != 1)
        return WNR_SCARD_E_UNEXPECTED;
    for (std::uint32_t i = 0; i < command.fields; ++i) {
        if (pins[i].length > command.size[i] || command.offset[i] + command.size[i] > length)
            return WNR_NTE_BAD_LEN;
        if (pins[i].length != 0)
            std::memcpy(apdu.data() + command.offset[i], pins[i].bytes, pins[i].length);
    }
    // A command whose PINs are all empty carries FF fields only: the PINs are typed on the
    // key's keypad, and no secret of the host's is in it (the display key in the factory
    // state takes it in clear, having no session yet).
    bool hostPin = false;
    for (std::uint32_t i = 0; i < command.fields; ++i)
        hostPin = hostPin || pins[i].length != 0;
    WnrCardCall call;
    call.lineFlag = flag;
    call.secrets = hostPin ? kWnrSecretCommand : kWnrSecretNone;
    CCardAnswer answer;
    return wnrCardSend(device, apdu.data(), length, call, answer);
}

WNR_STATUS VerifyUser(WNR_DEVICE_INFO* device, const Pin& pin, std::uint8_t* tries)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    WNR_STATUS status = CheckPin(pin, family.userPinField);
    if (status != WNR_OK)
        return status;
    status = SendPinCommand(device, family.maker ? kMakerVerifyUser : kDisplayVerifyUser, &pin, kWnrLineFlag);
    return wnrMapPinStatus(status, family.keyEntryStatuses, tries);
}

WNR_STATUS VerifySo(WNR_DEVICE_INFO* device, const Pin& pin, std::uint8_t* tries)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    WNR_STATUS status = CheckPin(pin, family.soPinField);
    if (status != WNR_OK)
        return status;
    status = SendPinCommand(device, family.maker ? kMakerVerifySo : kDisplayVerifySo, &pin, 0);
    return wnrMapPinStatus(status, family.keyEntryStatuses, tries);
}

WNR_STATUS Change(WNR_DEVICE_INFO* device, const Pin& oldPin, const Pin& newPin, std::uint8_t* tries, bool user)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    const std::uint32_t field = user ? family.userPinField : family.soPinField;
    WNR_STATUS status = CheckPin(oldPin, field);
    if (status == WNR_OK)
        status = CheckPin(newPin, field);
    if (status != WNR_OK)
        return status;
    const PinCommand& command = family.maker ? (user ? kMakerChangeUser : kMakerChangeSo)
                                             : (user ? kDisplayChangeUser : kDisplayChangeSo);
    const Pin pins[2] = {oldPin, newPin};
    status = SendPinCommand(device, command, pins, kWnrLineFlag);
    return wnrMapPinStatus(status, family.keyEntryStatuses, tries);
}

WNR_STATUS SetUser(WNR_DEVICE_INFO* device, const Pin& pin)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    if (!family.maker)
        return WNR_SCARD_E_UNSUPPORTED_FEATURE;
    const WNR_STATUS status = CheckPin(pin, family.userPinField);
    if (status != WNR_OK)
        return status;
    return SendPinCommand(device, kMakerResetUser, &pin, kWnrLineFlag);
}

WNR_STATUS Unblock(WNR_DEVICE_INFO* device, const Pin& soPin, const Pin& newPin)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    WNR_STATUS status = CheckPin(soPin, family.soPinField);
    if (status == WNR_OK)
        status = CheckPin(newPin, family.userPinField);
    if (status != WNR_OK)
        return status;
    if (family.maker) {
        std::uint8_t ignored = 0;
        status = VerifySo(device, soPin, &ignored);
        if (status != WNR_OK)
            return status;
        return SendPinCommand(device, kMakerResetUser, &newPin, kWnrLineFlag);
    }
    status = SendPinCommand(device, kDisplayVerifySo, &soPin, kWnrLineFlag);
    if (status != WNR_OK)
        return status;
    const Pin pins[2] = {soPin, newPin};
    return SendPinCommand(device, kDisplayUnblock, pins, kWnrLineFlag);
}

WNR_STATUS ForgetUserPin(WNR_DEVICE_INFO* device)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    switch (wnrCardFamilyOf(device->type).kind) {
    case WnrFamilyKind::Maker:
        return WNR_OK;  // the maker's keys keep no verification to forget
    case WnrFamilyKind::Display: {
        WnrCardCall call;
        call.lineFlag = kWnrLineFlag;
        call.autoGetResponse = true;
        CCardAnswer answer;
        return wnrCardSend(device, kForgetUserPin, sizeof kForgetUserPin, call, answer);
    }
    default:
        return WNR_SCARD_E_UNKNOWN_READER;
    }
}

}  // namespace

int wnrParsePinTemplate(const char* text, std::uint8_t* out, std::uint32_t capacity, std::uint32_t* count) noexcept
{
    if (text == nullptr || out == nullptr || count == nullptr)
        return 0;
    std::size_t length = 0;
    while (text[length] != '\0' && text[length] != '\n')
        ++length;
    if (length < 3)
        return 0;
    for (std::size_t i = 0; i < length; ++i)
        if (!IsHex(text[i]) && text[i] != ' ' && text[i] != ',')
            return 0;
    std::size_t start = 0;
    std::size_t bytes = length / 2;
    if (text[1] == ',') {
        start = 4;
        bytes = (length - 4) / 2;
    }
    if (bytes > capacity)
        return 0;
    std::memset(out, 0, bytes);
    std::size_t at = start;
    while (at < length && text[at] == ' ')
        ++at;
    for (std::size_t n = 0; n < bytes && at + 1 < length && IsHex(text[at]) && IsHex(text[at + 1]); ++n, at += 2)
        out[n] = static_cast<std::uint8_t>(Nibble(text[at]) << 4 | Nibble(text[at + 1]));
    *count = static_cast<std::uint32_t>(bytes);
    return 1;
}

WNR_STATUS wnrMapPinStatus(WNR_STATUS status, bool keyEntryStatuses, std::uint8_t* tries) noexcept
{
    if (status == 0x6983)
        return WNR_SCARD_W_CHV_BLOCKED;
    if ((status & 0xFFFFFFF0u) == 0x63C0) {
        const std::uint8_t left = static_cast<std::uint8_t>(status & 0x0F);
        if (tries != nullptr)
            *tries = left;
        return left != 0 ? WNR_SCARD_W_WRONG_CHV : WNR_SCARD_W_CHV_BLOCKED;
    }
    if (keyEntryStatuses && status == 0x69F0)
        return WNR_SCARD_W_CANCELLED_BY_USER;
    if (keyEntryStatuses && status == 0x69F5)
        return WNR_SCARD_E_TIMEOUT;
    return status;
}

extern "C" WNR_STATUS wnrTokenVerifyUserPin(WNR_DEVICE_INFO* device, const uint8_t* pin, uint32_t pinLen,
                                            uint8_t* triesLeft) noexcept
{
    return wnrGuard([&] { return VerifyUser(device, Pin{pin, pinLen}, triesLeft); });
}

extern "C" WNR_STATUS wnrTokenVerifySoPin(WNR_DEVICE_INFO* device, const uint8_t* pin, uint32_t pinLen,
                                          uint8_t* triesLeft) noexcept
{
    return wnrGuard([&] { return VerifySo(device, Pin{pin, pinLen}, triesLeft); });
}

extern "C" WNR_STATUS wnrTokenModifyUserPin(WNR_DEVICE_INFO* device, const uint8_t* oldPin, uint32_t oldPinLen,
                                            const uint8_t* newPin, uint32_t newPinLen, uint8_t* triesLeft) noexcept
{
    return wnrGuard([&] { return Change(device, Pin{oldPin, oldPinLen}, Pin{newPin, newPinLen}, triesLeft, true); });
}

extern "C" WNR_STATUS wnrTokenModifySoPin(WNR_DEVICE_INFO* device, const uint8_t* oldPin, uint32_t oldPinLen,
                                          const uint8_t* newPin, uint32_t newPinLen, uint8_t* triesLeft) noexcept
{
    return wnrGuard([&] { return Change(device, Pin{oldPin, oldPinLen}, Pin{newPin, newPinLen}, triesLeft, false); });
}

extern "C" WNR_STATUS wnrTokenUnlockUserPin(WNR_DEVICE_INFO* device, const uint8_t* soPin, uint32_t soPinLen,
                                            const uint8_t* newUserPin, uint32_t newUserPinLen) noexcept
{
    return wnrGuard([&] { return Unblock(device, Pin{soPin, soPinLen}, Pin{newUserPin, newUserPinLen}); });
}

extern "C" WNR_STATUS wnrTokenSetUserPin(WNR_DEVICE_INFO* device, const uint8_t* pin, uint32_t pinLen,
                                         uint32_t /*unused*/) noexcept
{
    return wnrGuard([&] { return SetUser(device, Pin{pin, pinLen}); });
}

extern "C" WNR_STATUS wnrTokenResetUserPinVerifyFlag(WNR_DEVICE_INFO* device) noexcept
{
    return wnrGuard([&] { return ForgetUserPin(device); });
}
