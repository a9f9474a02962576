// What a key says about itself, and its label and configuration: serial number, card-OS
// version, PIN state and capabilities, the display language, random bytes from the key,
// the label and configuration file EF01, and a text sent to the key.
//
// Maker family (commands with automatic GET RESPONSE):
//   00 F0 00 00 10   serial parts (device_info.h); 00 F0 00 00 08 when Le 10 gets 6700
//   00 FA 00 00 0C   the card-OS version, 12 bytes as sent
//   00 80 02 01 00   entries 82 (user PIN changed), 81, 80, one byte each; line-encrypted
//   00 80 01 00 00   entry 80 of two bytes: its second byte above 3, a certificate preset
//   00 84 00 00 08   eight random bytes, as many times as the request needs
//   EF01             label (128 bytes), second text (128), configuration block (128); a
//                    key personalised with a 256-byte EF01 answers 6A86 for the third
// Display family: D0 39 00 00 (line-encrypted) answers the device data object, entries
// "S" serial, "N" label, C3 card-OS version and "P" (the user PIN's state byte, whose high
// nibble is 0 once the PIN was changed and whose low nibble counts its tries, and a
// certificate-preset flag); D0 47 00 00 01 sets the display language; 00 84 00 00 n gives
// n random bytes, n at most what a session frame carries back.
//
// Every length the key sends is checked against what the caller's buffer holds.
#include "device_info.h"

#include "card_command.h"
#include "card_family.h"
#include "card_files.h"
#include "export_guard.h"
#include "run_log.h"

#include <cstring>

namespace {

constexpr std::uint32_t kBlock = 128;
constexpr std::uint8_t kConfigTag = 'T';
constexpr std::uint8_t kValueTag = 'C';
// The largest random request of one display-family command: its enciphered answer frame
// (length, data, status word, padding) must stay within 255 bytes.
constexpr std::uint32_t kDisplayRandomChunk = 240;
constexpr std::uint32_t kMaxStringText = 1014;

WNR_STATUS Send(WNR_DEVICE_INFO* device, const std::uint8_t* apdu, std::uint32_t length, std::uint8_t flag,
                CCardAnswer& answer)
{
    WnrCardCall call;
    call.lineFlag = flag;
    call.autoGetResponse = true;
    return wnrCardSend(device, apdu, length, call, answer);
}

// The display family's device data object.
WNR_STATUS DeviceData(WNR_DEVICE_INFO* device, CCardAnswer& answer)
{
    static const std::uint8_t kApdu[4] = {0xD0, 0x39, 0x00, 0x00};
    return Send(device, kApdu, sizeof kApdu, kWnrLineFlag, answer);
}

// One entry of the device data object: absent gives SCARD_E_UNKNOWN_READER.
WNR_STATUS DeviceDataEntry(WNR_DEVICE_INFO* device, std::uint8_t tag, CCardAnswer& answer,
                           const std::uint8_t*& value, std::size_t& length)
{
    const WNR_STATUS status = DeviceData(device, answer);
    if (status != WNR_OK)
        return status;
    if (!CEntryReader::Find(answer.data(), answer.dataLength(), tag, value, length))
        return WNR_SCARD_E_UNKNOWN_READER;
    return WNR_OK;
}

// A text entry of the device data object as a caller's text: the serial number and the
// card-OS version whole, the label up to its first zero within 128 bytes. An empty serial
// or label gives NTE_NOT_FOUND.
enum class DeviceText { Serial, Version, Label };

WNR_STATUS DeviceDataText(WNR_DEVICE_INFO* device, DeviceText which, char* out, std::uint32_t* outLength)
{
    const std::uint8_t tag = which == DeviceText::Serial ? 'S' : which == DeviceText::Version ? 0xC3 : 'N';
    CCardAnswer answer;
    const std::uint8_t* value = nullptr;
    std::size_t length = 0;
    const WNR_STATUS status = DeviceDataEntry(device, tag, answer, value, length);
    if (status != WNR_OK)
        return status;
    if (which != DeviceText::Version && length == 0)
        return WNR_NTE_NOT_FOUND;
    std::uint32_t n = static_cast<std::uint32_t>(length);
    if (which == DeviceText::Label) {
        n = n < kBlock ? n : kBlock;
        const void* zero = std::memchr(value, 0, n);
        if (zero != nullptr)
            n = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) - value);
    }
    return wnrCopyText(value, n, out, outLength);
}

WNR_STATUS MakerSerial(WNR_DEVICE_INFO* device, char* serial, std::uint32_t* serialLength)
{
    std::uint8_t apdu[5] = {0x00, 0xF0, 0x00, 0x00, 0x10};
    CCardAnswer answer;
    WNR_STATUS status = Send(device, apdu, sizeof apdu, 0, answer);
    if (status == 0x6700) {  // a key that holds the short serial area
        apdu[4] = 0x08;
        status = Send(device, apdu, sizeof apdu, 0, answer);
    }
    if (status != WNR_OK)
        return status;
    char text[kWnrMaxSerialText + 1];
    const std::uint32_t n = wnrFormatSerial(answer.data(), answer.dataLength(), text);
    return wnrCopyText(reinterpret_cast<const std::uint8_t*>(text), n, serial, serialLength);
}

WNR_STATUS GetSn(WNR_DEVICE_INFO* device, char* serial, std::uint32_t* serialLength)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (serialLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    switch (wnrCardFamilyOf(device->type).kind) {
    case WnrFamilyKind::Maker: {
        const WNR_STATUS status = MakerSerial(device, serial, serialLength);
        wnrLogCode(status);
        return status;
    }
    case WnrFamilyKind::Display:
        return DeviceDataText(device, DeviceText::Serial, serial, serialLength);
    default:
        return WNR_SCARD_E_UNKNOWN_READER;
    }
}

WNR_STATUS GetCosVersion(WNR_DEVICE_INFO* device, char* version, std::uint32_t* versionLength)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (versionLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    switch (wnrCardFamilyOf(device->type).kind) {
    case WnrFamilyKind::Maker: {
        static const std::uint8_t kApdu[5] = {0x00, 0xFA, 0x00, 0x00, 0x0C};
        CCardAnswer answer;
        const WNR_STATUS status = Send(device, kApdu, sizeof kApdu, 0, answer);
        if (status != WNR_OK)
            return status;
        // The version as the key sends it, without a NUL.
        const std::uint32_t n = answer.dataLength();
        if (*versionLength < n) {
            *versionLength = n;
            return WNR_ERROR_MORE_DATA;
        }
        if (version == nullptr)
            return WNR_SCARD_E_INVALID_PARAMETER;
        std::memcpy(version, answer.data(), n);
        *versionLength = n;
        return WNR_OK;
    }
    case WnrFamilyKind::Display:
        return DeviceDataText(device, DeviceText::Version, version, versionLength);
    default:
        return WNR_SCARD_E_UNKNOWN_READER;
    }
}

WNR_STATUS GetDeviceInfo(WNR_DEVICE_INFO* device, std::uint32_t* changed, std::uint8_t* second, std::uint8_t* third,
                         std::uint32_t* preset)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    switch (wnrCardFamilyOf(device->type).kind) {
    case WnrFamilyKind::Maker: {
        static const std::uint8_t kPinInfo[5] = {0x00, 0x80, 0x02, 0x01, 0x00};
        static const std::uint8_t kCardInfo[5] = {0x00, 0x80, 0x01, 0x00, 0x00};
        CCardAnswer answer;
        WNR_STATUS status = Send(device, kPinInfo, sizeof kPinInfo, kWnrLineFlag, answer);
        if (status != WNR_OK)
            return status;
        std::uint32_t first = 0;
        std::uint8_t values[2] = {0, 0};
        CEntryReader entries(answer.data(), answer.dataLength());
        std::uint8_t tag = 0;
        const std::uint8_t* value = nullptr;
        std::size_t length = 0;
        while (entries.Next(tag, value, length)) {
            if (length != 1)
                continue;
            if (tag == 0x82)
                first = value[0] != 0 ? 1 : 0;
            else if (tag == 0x81)
                values[0] = value[0];
            else if (tag == 0x80)
                values[1] = value[0];
        }
        if (changed != nullptr)
            *changed = first;
        if (second != nullptr)
            *second = values[0];
        if (third != nullptr)
            *third = values[1];
        status = Send(device, kCardInfo, sizeof kCardInfo, kWnrLineFlag, answer);
        if (status != WNR_OK)
            return status;
        std::uint32_t fourth = 0;
        CEntryReader card(answer.data(), answer.dataLength());
        while (card.Next(tag, value, length))
            if (tag == 0x80 && length == 2)
                fourth = value[1] > 3 ? 1 : 0;
        if (preset != nullptr)
            *preset = fourth;
        return WNR_OK;
    }
    case WnrFamilyKind::Display: {
        CCardAnswer answer;
        const std::uint8_t* value = nullptr;
        std::size_t length = 0;
        const WNR_STATUS status = DeviceDataEntry(device, 'P', answer, value, length);
        if (status != WNR_OK)
            return status;
        if (length != 2)
            return WNR_SCARD_E_UNKNOWN_READER;
        if (changed != nullptr)
            *changed = (value[0] & 0xF0) == 0 ? 1 : 0;
        if (second != nullptr)
            *second = value[0] & 0x0F;
        if (preset != nullptr)
            *preset = value[1] != 0 ? 1 : 0;
        return WNR_OK;
    }
    default:
        return WNR_SCARD_E_UNKNOWN_READER;
    }
}

std::uint8_t LanguageCode(std::uint32_t languageId)
{
    switch (languageId & 0xFFFF) {
    case 1028:  // Traditional Chinese
        return 1;
    case 1033:  // English (United States, United Kingdom, Australia)
    case 2057:
    case 3081:
        return 2;
    default:  // Simplified Chinese and everything else
        return 0;
    }
}

WNR_STATUS SetLanguage(WNR_DEVICE_INFO* device, std::uint32_t languageId)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    switch (wnrCardFamilyOf(device->type).kind) {
    case WnrFamilyKind::Maker:
        return WNR_OK;  // no display to speak a language
    case WnrFamilyKind::Display: {
        const std::uint8_t apdu[6] = {0xD0, 0x47, 0x00, 0x00, 0x01, LanguageCode(languageId)};
        CCardAnswer answer;
        return Send(device, apdu, sizeof apdu, kWnrLineFlag, answer);
    }
    default:
        return WNR_SCARD_E_UNKNOWN_READER;
    }
}

WNR_STATUS GenRandom(WNR_DEVICE_INFO* device, std::uint8_t* buffer, std::uint32_t length)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (length % 8 != 0)
        return 24;  // ERROR_BAD_LENGTH
    if (buffer == nullptr && length != 0)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    if (family.kind == WnrFamilyKind::Other)
        return WNR_SCARD_E_UNKNOWN_READER;
    // The whole request is filled, a command at a time: 8 bytes on the maker family, as
    // much as a session frame carries on the display family.
    const std::uint32_t chunk = family.maker ? 8 : kDisplayRandomChunk;
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = length - done < chunk ? length - done : chunk;
        const std::uint8_t apdu[5] = {0x00, 0x84, 0x00, 0x00, static_cast<std::uint8_t>(n)};
        CCardAnswer answer;
        const WNR_STATUS status = Send(device, apdu, sizeof apdu, family.maker ? 0 : kWnrLineFlag, answer);
        if (status != WNR_OK)
            return status;
        if (answer.dataLength() < n)
            return WNR_SCARD_E_UNEXPECTED;  // fewer bytes than asked for
        std::memcpy(buffer + done, answer.data(), n);
        done += n;
    }
    return WNR_OK;
}

// One 128-byte block of the label file.
WNR_STATUS ReadLabelBlock(WNR_DEVICE_INFO* device, std::uint32_t offset, std::uint8_t* block)
{
    return wnrTokenReadBinary(device, offset, kBlock, block);
}

std::uint32_t TextLength(const std::uint8_t* block, std::uint32_t limit)
{
    const void* zero = std::memchr(block, 0, limit);
    return zero != nullptr ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) - block) : limit;
}

WNR_STATUS GetLabel(WNR_DEVICE_INFO* device, char* label, std::uint32_t* labelLength)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (labelLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    if (family.maker) {
        WNR_STATUS status = wnrTokenSelectEF(device, kWnrLabelFile);
        if (status != WNR_OK)
            return status;
        std::uint8_t block[kBlock];
        status = ReadLabelBlock(device, 0, block);
        if (status != WNR_OK)
            return status;
        return wnrCopyText(block, TextLength(block, kBlock), label, labelLength);
    }
    if (!family.deviceLabel)
        return WNR_SCARD_E_UNKNOWN_READER;
    return DeviceDataText(device, DeviceText::Label, label, labelLength);
}

WNR_STATUS WriteBlock(WNR_DEVICE_INFO* device, std::uint32_t offset, const char* text, std::uint32_t length)
{
    std::uint8_t block[kBlock] = {};
    if (length != 0)
        std::memcpy(block, text, length);
    return wnrTokenUpdateBinary(device, offset, kBlock, block);
}

WNR_STATUS ModifyLabel(WNR_DEVICE_INFO* device, const char* label, std::uint32_t length)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WNR_STATUS status = wnrTokenSelectEF(device, kWnrLabelFile);
    if (status != WNR_OK)
        return status;
    if (length > kBlock)
        return WNR_SCARD_E_WRITE_TOO_MANY;
    if (label == nullptr && length != 0)
        return WNR_SCARD_E_INVALID_PARAMETER;
    return WriteBlock(device, 0, label, length);
}

WNR_STATUS ModifyConfig(WNR_DEVICE_INFO* device, const char* text1, std::uint32_t length1, const char* text2,
                        std::uint32_t length2, std::uint32_t value)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    WNR_STATUS status = wnrTokenSelectEF(device, kWnrLabelFile);
    if (status != WNR_OK)
        return status;
    if (text1 != nullptr) {
        if (length1 > kBlock)
            return WNR_SCARD_E_WRITE_TOO_MANY;
        status = WriteBlock(device, 0, text1, length1);
        if (status != WNR_OK)
            return status;
    }
    if (text2 != nullptr) {
        if (length2 > kBlock)
            return WNR_SCARD_E_WRITE_TOO_MANY;
        status = WriteBlock(device, kBlock, text2, length2);
        if (status != WNR_OK && status != 0x6A86)  // a file without the second block
            return status;
    }
    std::uint8_t block[kBlock] = {kConfigTag, 0};
    if (value != 0) {
        const std::uint8_t entry[6] = {kValueTag, 4, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        block[1] = sizeof entry;
        std::memcpy(block + 2, entry, sizeof entry);
    }
    status = wnrTokenUpdateBinary(device, 2 * kBlock, kBlock, block);
    return status == 0x6A86 ? WNR_OK : status;  // a file without the configuration block
}

// A text result of the configuration call: skipped for a null buffer with a null or zero
// length, else the caller-buffer rule (the needed length alone for a null buffer).
WNR_STATUS PutConfigText(const std::uint8_t* block, std::uint32_t length, char* out, std::uint32_t* outLength)
{
    if (out == nullptr && (outLength == nullptr || *outLength == 0))
        return WNR_OK;
    if (outLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (out == nullptr) {
        const std::uint32_t needed = length + 1;
        const bool fits = *outLength >= needed;
        *outLength = needed;
        return fits ? WNR_OK : WNR_ERROR_MORE_DATA;
    }
    return wnrCopyText(block, length, out, outLength);
}

WNR_STATUS GetConfig(WNR_DEVICE_INFO* device, char* text1, std::uint32_t* length1, char* text2, std::uint32_t* length2,
                     std::uint32_t* value)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    std::uint8_t blocks[3][kBlock] = {};
    std::uint32_t textLength[2] = {0, 0};
    if (family.maker) {
        WNR_STATUS status = wnrTokenSelectEF(device, kWnrLabelFile);
        if (status != WNR_OK)
            return status;
        for (std::uint32_t i = 0; i < 3; ++i) {
            status = ReadLabelBlock(device, i * kBlock, blocks[i]);
            if (status == 0x6A86 && i != 0) {
                std::memset(blocks[i], 0, kBlock);  // a file that ends before this block
                continue;
            }
            if (status != WNR_OK)
                return status;
        }
        textLength[0] = TextLength(blocks[0], kBlock);
        textLength[1] = TextLength(blocks[1], kBlock);
    } else if (family.deviceLabel) {
        CCardAnswer answer;
        const std::uint8_t* label = nullptr;
        std::size_t length = 0;
        const WNR_STATUS status = DeviceDataEntry(device, 'N', answer, label, length);
        if (status != WNR_OK)
            return status;
        const std::uint32_t n = static_cast<std::uint32_t>(length < kBlock ? length : kBlock);
        std::memcpy(blocks[0], label, n);
        textLength[0] = TextLength(blocks[0], n);
    } else {
        return WNR_SCARD_E_UNKNOWN_READER;
    }
    WNR_STATUS status = PutConfigText(blocks[0], textLength[0], text1, length1);
    if (status == WNR_OK)
        status = PutConfigText(blocks[1], textLength[1], text2, length2);
    if (status != WNR_OK)
        return status;
    std::uint32_t found = 0;
    if (value != nullptr && wnrConfigValue(blocks[2], kBlock, found))
        *value = found;
    return WNR_OK;
}

WNR_STATUS SetString(WNR_DEVICE_INFO* device, const char* text)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (text == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    std::uint32_t length = 0;
    while (length <= kMaxStringText && text[length] != '\0')
        ++length;
    if (length > kMaxStringText)
        return WNR_SCARD_E_WRITE_TOO_MANY;
    // 00 72 00 00, an extended Lc, then the text as one item 6F with a two-byte length.
    std::uint8_t apdu[10 + kMaxStringText];
    const std::uint32_t lc = length + 3;
    const std::uint8_t head[10] = {0x00, 0x72, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(lc >> 8),
                                   static_cast<std::uint8_t>(lc), 0x6F, static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length)};
    std::memcpy(apdu, head, sizeof head);
    std::memcpy(apdu + sizeof head, text, length);
    CCardAnswer answer;
    return Send(device, apdu, sizeof head + length, 0, answer);
}

}  // namespace

std::uint32_t wnrFormatSerial(const std::uint8_t* answer, std::uint32_t length, char* out) noexcept
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::uint32_t written = 0;
    auto put = [&](char c) {
        if (written < kWnrMaxSerialText)
            out[written++] = c;
    };
    bool textPart = true;
    for (std::uint32_t at = 0; answer != nullptr && at < length;) {
        const std::uint32_t n = answer[at];
        if (n == 0xFF || n > length - at - 1)
            break;
        const std::uint8_t* part = answer + at + 1;
        if (textPart) {
            for (std::uint32_t i = 0; i < n; ++i)
                put(static_cast<char>(part[i]));
        } else {
            for (std::uint32_t i = 0; i < n; ++i) {
                put(kDigits[part[i] >> 4]);
                // The last nibble F is a filler, not a digit.
                if (i + 1 < n || (part[i] & 0x0F) != 0x0F)
                    put(kDigits[part[i] & 0x0F]);
            }
        }
        at += 1 + n;
        textPart = !textPart;
    }
    out[written] = '\0';
    return written;
}

bool wnrConfigValue(const std::uint8_t* block, std::uint32_t length, std::uint32_t& value) noexcept
{
    if (block == nullptr || length < 2 || block[0] != kConfigTag)
        return false;
    const std::uint32_t end = 2u + block[1] < length ? 2u + block[1] : length;
    CEntryReader entries(block + 2, end - 2);
    std::uint8_t tag = 0;
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    while (entries.Next(tag, v, n))
        if (tag == kValueTag && n == 4) {
            value = std::uint32_t{v[0]} | std::uint32_t{v[1]} << 8 | std::uint32_t{v[2]} << 16 |
                    std::uint32_t{v[3]} << 24;
            return true;
        }
    return false;
}

extern "C" WNR_STATUS wnrTokenGetSn(WNR_DEVICE_INFO* device, char* serial, uint32_t* serialLen) noexcept
{
    wnrLogLine("wnrTokenGetSn  start...");
    const WNR_STATUS status = wnrGuard([&] { return GetSn(device, serial, serialLen); });
    wnrLogLine("wnrTokenGetSn  end...");
    return status;
}

extern "C" WNR_STATUS wnrTokenGetCosVersion(WNR_DEVICE_INFO* device, char* version, uint32_t* versionLen) noexcept
{
    return wnrGuard([&] { return GetCosVersion(device, version, versionLen); });
}

extern "C" WNR_STATUS wnrTokenGetDeviceInfo(WNR_DEVICE_INFO* device, uint32_t* value1, uint8_t* value2,
                                            uint8_t* value3, uint32_t* value4) noexcept
{
    return wnrGuard([&] { return GetDeviceInfo(device, value1, value2, value3, value4); });
}

extern "C" WNR_STATUS wnrTokenSetLanguage(WNR_DEVICE_INFO* device, uint32_t languageId) noexcept
{
    return wnrGuard([&] { return SetLanguage(device, languageId); });
}

extern "C" WNR_STATUS wnrTokenGenRandom(WNR_DEVICE_INFO* device, uint8_t* buffer, uint32_t length) noexcept
{
    return wnrGuard([&] { return GenRandom(device, buffer, length); });
}

extern "C" WNR_STATUS wnrTokenGetDeviceLabel(WNR_DEVICE_INFO* device, char* label, uint32_t* labelLen) noexcept
{
    return wnrGuard([&] { return GetLabel(device, label, labelLen); });
}

extern "C" WNR_STATUS wnrTokenModifyDeviceLabel(WNR_DEVICE_INFO* device, const char* label, uint32_t labelLen) noexcept
{
    return wnrGuard([&] { return ModifyLabel(device, label, labelLen); });
}

extern "C" WNR_STATUS wnrTokenGetDeviceConfigInfo(WNR_DEVICE_INFO* device, char* text1, uint32_t* text1Len,
                                                  char* text2, uint32_t* text2Len, uint32_t* value) noexcept
{
    return wnrGuard([&] { return GetConfig(device, text1, text1Len, text2, text2Len, value); });
}

extern "C" WNR_STATUS wnrTokenModifyDeviceConfigInfo(WNR_DEVICE_INFO* device, const char* text1, uint32_t text1Len,
                                                     const char* text2, uint32_t text2Len, uint32_t value) noexcept
{
    return wnrGuard([&] { return ModifyConfig(device, text1, text1Len, text2, text2Len, value); });
}

extern "C" WNR_STATUS wnrTokenSetString(WNR_DEVICE_INFO* device, const char* text) noexcept
{
    return wnrGuard([&] { return SetString(device, text); });
}
