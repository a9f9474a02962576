// A container's certificates: DER bytes in the certificate file of each pair, at most 4096
// bytes, read and written 128 bytes at a time. The stored length comes from the DER
// header: 30 L for short forms, 30 81 L and 30 82 Lh Ll for long ones (a certificate
// needs no more). A certificate longer than its file is refused before the first write,
// so the one stored stays whole: the key is asked for the new certificate's last byte,
// which a file too short for it does not have. On the display family, whose certificate
// files the library creates with 1792 bytes (card_files.h), a longer certificate is
// refused before any command, the file's creation included.
#include "rsa_card.h"

#include "card_files.h"
#include "containers.h"
#include "export_guard.h"

namespace {

constexpr std::uint32_t kMaxCertificate = 4096;
constexpr std::uint32_t kStep = 128;
constexpr std::uint32_t kCertificateKind = 1;
constexpr std::uint8_t kCert1 = 0x10, kCert2 = 0x20;

// The total length the DER header announces.
WNR_STATUS StoredLength(const std::uint8_t head[4], std::uint32_t& total)
{
    if ((head[1] & 0x80) == 0) {
        total = head[1] + 2u;
        return WNR_OK;
    }
    if (head[1] == 0x81)
        total = head[2] + 3u;
    else if (head[1] == 0x82)
        total = (std::uint32_t{head[2]} << 8 | head[3]) + 4u;
    else
        return WNR_CRYPT_E_ASN1_LARGE;   // a longer length field, or none
    return total > kMaxCertificate ? WNR_CRYPT_E_ASN1_LARGE : WNR_OK;
}

WNR_STATUS Read(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint8_t* out, std::uint32_t* outLength,
                std::uint32_t which)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr || outLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if ((container->flags & (which == 1 ? kCert1 : kCert2)) == 0)
        return WNR_NTE_NOT_FOUND;
    WNR_STATUS status = wnrTokenSelectEF(device, which == 1 ? container->certFid1 : container->certFid2);
    if (status != WNR_OK)
        return status;
    std::uint8_t head[16];
    status = wnrTokenReadBinary(device, 0, sizeof head, head);
    if (status != WNR_OK)
        return status;
    std::uint32_t total = 0;
    status = StoredLength(head, total);
    if (status != WNR_OK)
        return status;
    if (out == nullptr) {
        *outLength = total;
        return WNR_OK;
    }
    if (*outLength < total) {
        *outLength = total;
        return WNR_ERROR_MORE_DATA;
    }
    *outLength = total;
    for (std::uint32_t at = 0; at < total; at += kStep) {
        const std::uint32_t n = total - at < kStep ? total - at : kStep;
        status = wnrTokenReadBinary(device, at, n, out + at);
        if (status != WNR_OK)
            return status;
    }
    return WNR_OK;
}

// The statuses of a read past a file's end: the maker's OS (6A86), the display applet
// (6B00), ISO's end of file (6282).
bool PastEnd(WNR_STATUS status)
{
    return status == 0x6A86 || status == 0x6B00 || status == 0x6282;
}

WNR_STATUS Write(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* der,
                 std::uint32_t length, std::uint32_t which)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr || (der == nullptr && length != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (length > kMaxCertificate)
        return WNR_CRYPT_E_ASN1_LARGE;
    const bool display = !wnrCardFamilyOf(device->type).maker;
    if (display && length > kWnrDisplayCertFileSize)
        return WNR_NTE_BAD_LEN;   // what the file would be too short for, known before it exists
    const std::uint8_t* fid = which == 1 ? container->certFid1 : container->certFid2;
    WNR_STATUS status = WNR_OK;
    if (display)
        status = wnrCreateDisplayFile(device, fid, kCertificateKind);
    if (status == WNR_OK)
        status = wnrTokenSelectEF(device, fid);
    if (status != WNR_OK)
        return status;
    if (length != 0) {
        std::uint8_t last = 0;
        status = wnrTokenReadBinary(device, length - 1, 1, &last);
        if (PastEnd(status))
            return WNR_NTE_BAD_LEN;
        if (status != WNR_OK)
            return status;
    }
    std::uint32_t at = 0;
    for (; length - at > kStep; at += kStep) {
        status = wnrTokenUpdateBinary(device, at, kStep, der + at);
        if (status != WNR_OK)
            return status;
    }
    if (length - at != 0) {
        status = wnrTokenUpdateBinary(device, at, length - at, der + at);
        if (status != WNR_OK)
            return status;
    }
    return wnrSetContainerCertFlag(device, container->index, which, &container->flags);
}

}  // namespace

extern "C" WNR_STATUS wnrTokenReadCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, uint8_t* certificate,
                                       uint32_t* certificateLen, uint32_t certNumber) noexcept
{
    return wnrGuard([&] { return Read(device, container, certificate, certificateLen, certNumber); });
}

extern "C" WNR_STATUS wnrTokenWriteCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                        const uint8_t* certificate, uint32_t certificateLen,
                                        uint32_t certNumber) noexcept
{
    return wnrGuard([&] { return Write(device, container, certificate, certificateLen, certNumber); });
}
