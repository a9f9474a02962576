// The file commands: SELECT of the MF (the display family's PKI applet), of a DF and of an
// EF, READ and UPDATE BINARY, and the display family's CREATE and DELETE FILE.
//
// Commands (ISO 7816-4; "3 tries": sent again while they fail, at most three times):
//   SELECT MF      maker: SELECT DF 3F00; display: 00 A4 04 00 10 <applet id>, one try
//   SELECT DF      00 A4 P1 00 02 fid, P1 00 maker / 01 display, 3 tries
//   SELECT EF      00 A4 P1 00 02 fid, P1 00 maker / 02 display, 3 tries
//   READ BINARY    00 B0 offHi offLo Le, automatic GET RESPONSE, 3 tries
//   UPDATE BINARY  00 D6 offHi offLo Lc data, 3 tries
//   CREATE FILE    00 E0 00 00 18 62 16 {82 02 kind X} {83 02 fid} {85 02 Y 00}
//                  {86 08 access}, display family, one try. Tag 85 is the file's size in
//                  bytes, as the applet reads it (the personalisation makes AA11 with
//                  04 00, EF01 with 00 40): Y 07 gives a certificate file of 0x0700 =
//                  1792 bytes, Y 04 a key file of 0x0400 = 1024 bytes, the size of the
//                  session pair's files. (85 02 00 Y would make files of 7 and 4 bytes.)
//   DELETE FILE    00 E4 02 00 02 fid, display family, one try
// Everything travels with the line-encryption flag but the maker's SELECT DF. File
// contents may be key material (the symmetric-key slots), so written data are marked
// secret and read answers too: the run log shows their lengths alone.
#include "card_files.h"

#include "card_command.h"
#include "card_family.h"
#include "export_guard.h"

#include <cstring>

namespace {

constexpr std::uint8_t kAppletId[16] = {0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x03, 0x03,
                                        0x00, 0x00, 0x00, 0xF1, 0x00, 0x00, 0x00, 0x02};
constexpr std::uint8_t kMasterFile[2] = {0x3F, 0x00};
constexpr std::uint32_t kFileTries = 3;

struct FileKind {
    std::uint32_t kind;
    std::uint8_t access[8];
};

// CREATE FILE's kinds: a certificate, a public key and the two private-key kinds.
constexpr FileKind kFileKinds[] = {
    {1, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    {18, {0x25, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}},
    {19, {0x25, 0x25, 0xFF, 0x25, 0xFF, 0x25, 0xFF, 0xFF}},
    {20, {0x25, 0x25, 0xFF, 0x25, 0xFF, 0x25, 0xFF, 0xFF}},
};

WNR_STATUS Select(WNR_DEVICE_INFO* device, std::uint8_t p1, const std::uint8_t fileId[2], std::uint8_t flag)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (fileId == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint8_t apdu[7] = {0x00, 0xA4, p1, 0x00, 0x02, fileId[0], fileId[1]};
    WnrCardCall call;
    call.lineFlag = flag;
    call.tries = kFileTries;
    CCardAnswer answer;
    return wnrCardSend(device, apdu, sizeof apdu, call, answer);
}

WNR_STATUS SelectDf(WNR_DEVICE_INFO* device, const std::uint8_t fileId[2])
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    return Select(device, family.selectDfP1, fileId, family.selectDfFlag);
}

WNR_STATUS SelectEf(WNR_DEVICE_INFO* device, const std::uint8_t fileId[2])
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    return Select(device, wnrCardFamilyOf(device->type).selectEfP1, fileId, kWnrLineFlag);
}

WNR_STATUS SelectMf(WNR_DEVICE_INFO* device)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (wnrCardFamilyOf(device->type).maker)
        return SelectDf(device, kMasterFile);
    std::uint8_t apdu[5 + sizeof kAppletId] = {0x00, 0xA4, 0x04, 0x00, sizeof kAppletId};
    std::memcpy(apdu + 5, kAppletId, sizeof kAppletId);
    WnrCardCall call;
    call.lineFlag = kWnrLineFlag;
    CCardAnswer answer;
    return wnrCardSend(device, apdu, sizeof apdu, call, answer);
}

WNR_STATUS SelectPkiWorkDf(WNR_DEVICE_INFO* device, std::uint32_t force)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WnrCardFamily& family = wnrCardFamilyOf(device->type);
    // The display key stands in its work DF already unless a caller has moved it.
    if (!family.maker && force == 0)
        return WNR_OK;
    const WNR_STATUS status = SelectMf(device);
    if (status != WNR_OK)
        return status;
    return SelectDf(device, family.pkiDf);
}

WNR_STATUS ReadBinary(WNR_DEVICE_INFO* device, std::uint32_t offset, std::uint32_t length, std::uint8_t* buffer)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (buffer == nullptr || length == 0 || length > kWnrReadBinaryMax || offset > kWnrMaxFileOffset)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint8_t apdu[5] = {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                  static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(length)};
    WnrCardCall call;
    call.lineFlag = kWnrLineFlag;
    call.autoGetResponse = true;
    call.secrets = kWnrSecretAnswer;
    call.tries = kFileTries;
    CCardAnswer answer;
    const WNR_STATUS status = wnrCardSend(device, apdu, sizeof apdu, call, answer);
    if (status != WNR_OK)
        return status;
    // A key that answers 90 00 with fewer bytes than asked for has not read them.
    if (answer.dataLength() < length)
        return WNR_SCARD_E_UNEXPECTED;
    std::memcpy(buffer, answer.data(), length);
    return WNR_OK;
}

WNR_STATUS UpdateBinary(WNR_DEVICE_INFO* device, std::uint32_t offset, std::uint32_t length, const std::uint8_t* data)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (data == nullptr || length == 0 || length > kWnrUpdateBinaryMax || offset > kWnrMaxFileOffset)
        return WNR_SCARD_E_INVALID_PARAMETER;
    CWipedBuffer<5 + kWnrUpdateBinaryMax> apdu;
    std::uint8_t* a = apdu.data();
    a[0] = 0x00;
    a[1] = 0xD6;
    a[2] = static_cast<std::uint8_t>(offset >> 8);
    a[3] = static_cast<std::uint8_t>(offset);
    a[4] = static_cast<std::uint8_t>(length);
    std::memcpy(a + 5, data, length);
    WnrCardCall call;
    call.lineFlag = kWnrLineFlag;
    call.secrets = kWnrSecretCommand;
    call.tries = kFileTries;
    CCardAnswer answer;
    return wnrCardSend(device, a, 5 + length, call, answer);
}

WNR_STATUS CreateEf(WNR_DEVICE_INFO* device, const std::uint8_t fileId[2], std::uint32_t kind)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (wnrCardFamilyOf(device->type).maker)
        return WNR_SCARD_E_UNSUPPORTED_FEATURE;  // the maker's file system is laid out whole at personalisation
    if (fileId == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const FileKind* found = nullptr;
    for (const FileKind& k : kFileKinds)
        if (k.kind == kind)
            found = &k;
    if (found == nullptr)
        return kWnrUnknownFileKind;
    // A certificate is a transparent file (descriptor 01, coding byte 01); key files keep
    // their kind as descriptor.
    const bool certificate = kind == 1;
    const std::uint32_t size = certificate ? kWnrDisplayCertFileSize : kWnrDisplayKeyFileSize;
    const std::uint8_t apdu[29] = {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16,
                                   0x82, 0x02, static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(certificate ? 0x01 : 0x00),
                                   0x83, 0x02, fileId[0], fileId[1],
                                   0x85, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                                   0x86, 0x08, found->access[0], found->access[1], found->access[2], found->access[3],
                                   found->access[4], found->access[5], found->access[6], found->access[7]};
    WnrCardCall call;
    call.lineFlag = kWnrLineFlag;
    CCardAnswer answer;
    return wnrCardSend(device, apdu, sizeof apdu, call, answer);
}

WNR_STATUS DeleteEf(WNR_DEVICE_INFO* device, const std::uint8_t fileId[2])
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (wnrCardFamilyOf(device->type).maker)
        return WNR_SCARD_E_UNSUPPORTED_FEATURE;
    if (fileId == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint8_t apdu[7] = {0x00, 0xE4, 0x02, 0x00, 0x02, fileId[0], fileId[1]};
    WnrCardCall call;
    call.lineFlag = kWnrLineFlag;
    CCardAnswer answer;
    return wnrCardSend(device, apdu, sizeof apdu, call, answer);
}

}  // namespace

WNR_STATUS wnrSelectSymKeyEF(WNR_DEVICE_INFO* device) noexcept
{
    return wnrGuard([&] { return SelectEf(device, kWnrSymKeyFile); });
}

extern "C" WNR_STATUS wnrTokenSelectMF(WNR_DEVICE_INFO* device) noexcept
{
    return wnrGuard([&] { return SelectMf(device); });
}

extern "C" WNR_STATUS wnrTokenSelectDF(WNR_DEVICE_INFO* device, const uint8_t fileId[2]) noexcept
{
    return wnrGuard([&] { return SelectDf(device, fileId); });
}

extern "C" WNR_STATUS wnrTokenSelectEF(WNR_DEVICE_INFO* device, const uint8_t fileId[2]) noexcept
{
    return wnrGuard([&] { return SelectEf(device, fileId); });
}

extern "C" WNR_STATUS wnrTokenSelectPkiWorkDF(WNR_DEVICE_INFO* device, uint32_t force) noexcept
{
    return wnrGuard([&] { return SelectPkiWorkDf(device, force); });
}

extern "C" WNR_STATUS wnrTokenSelectContainerInfoEF(WNR_DEVICE_INFO* device) noexcept
{
    return wnrGuard([&] { return SelectEf(device, kWnrContainerFile); });
}

extern "C" WNR_STATUS wnrTokenSelectObjectEF(WNR_DEVICE_INFO* device) noexcept
{
    return wnrGuard([&] { return SelectEf(device, kWnrObjectFile); });
}

extern "C" WNR_STATUS wnrTokenReadBinary(WNR_DEVICE_INFO* device, uint32_t offset, uint32_t length,
                                         uint8_t* buffer) noexcept
{
    return wnrGuard([&] { return ReadBinary(device, offset, length, buffer); });
}

extern "C" WNR_STATUS wnrTokenUpdateBinary(WNR_DEVICE_INFO* device, uint32_t offset, uint32_t length,
                                           const uint8_t* data) noexcept
{
    return wnrGuard([&] { return UpdateBinary(device, offset, length, data); });
}

extern "C" WNR_STATUS wnrTokenCreateEF(WNR_DEVICE_INFO* device, const uint8_t fileId[2], uint32_t kind) noexcept
{
    return wnrGuard([&] { return CreateEf(device, fileId, kind); });
}

extern "C" WNR_STATUS wnrTokenDeleteEF(WNR_DEVICE_INFO* device, const uint8_t fileId[2]) noexcept
{
    return wnrGuard([&] { return DeleteEf(device, fileId); });
}
