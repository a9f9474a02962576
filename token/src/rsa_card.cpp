// The RSA calls' shared pieces: key-pair choice, command building, PKCS#1 v1.5 blocks,
// checked copies to callers' buffers and the display family's key and certificate files.
#include "rsa_card.h"

#include "platform/random.h"
#include "platform/secure_wipe.h"

#include <cstring>

namespace {

// Common ground for the RSA calls, running from key-pair choice to the answer copy. A container
// record is first reduced to one pair with its file identifiers and modulus size. A command is
// then assembled whole in a CRsaApdu and goes out through wnrRsaSend, which refuses one the
// constructor left at length 0. The padding and unpadding functions work only in the caller's
// memory and send nothing, while file creation and the security environment talk to the key.
constexpr std::uint8_t kPair1 = 0x01, kPair2 = 0x02;
constexpr std::uint32_t kMinFiller = 8;
constexpr std::uint32_t kCertificateKind = 1;

std::uint32_t SizeOf(std::uint8_t code)
{
    return code == 1 ? 128 : code == 2 ? 256 : 0;
}

WnrKeyPair PairOf(const WNR_CONTAINER_INFO* c, bool first)
{
    // The identifiers are pointers, not copies, so the container's identifiers must outlive the
    // pair.
    WnrKeyPair pair;
    pair.pubFid = first ? c->pubFid1 : c->pubFid2;
    pair.priFid = first ? c->priFid1 : c->priFid2;
    pair.certFid = first ? c->certFid1 : c->certFid2;
    pair.sizeCode = first ? c->keySize1 : c->keySize2;
    pair.k = SizeOf(pair.sizeCode);
    return pair;
}

}  // namespace

WNR_STATUS wnrChooseKeyPair(const WNR_CONTAINER_INFO* container, std::uint32_t keyPair, bool needSize,
                            WnrKeyPair& pair) noexcept
{
    if (container == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (keyPair != kPair1 && keyPair != kPair2)
        return WNR_NTE_BAD_KEY;
    pair = PairOf(container, keyPair == kPair1);
    // The pair is filled in even when its size code is refused; without needSize, k may be 0.
    return needSize && pair.k == 0 ? WNR_NTE_BAD_KEY : WNR_OK;
}

WnrKeyPair wnrKeyPairOrSecond(const WNR_CONTAINER_INFO* container, std::uint32_t keyPair) noexcept
{
    // Unlike wnrChooseKeyPair, container must not be null here, and a pair number such as 0 or 7
    // selects pair 2.
    return PairOf(container, keyPair == kPair1);
}

CRsaApdu::CRsaApdu(const std::uint8_t head[4], const std::uint8_t* data, std::uint32_t dataLength,
                   std::uint32_t le, bool extended)
{
    // The total is worked out before any byte is written, so the bounds check covers the whole
    // command. Extended, 256 data bytes with Le 256 give 4 + 3 + 256 + 2 = 265; short, 7 data
    // bytes without Le give 4 + 1 + 7 = 12.
    const std::uint32_t total = 4 + (dataLength != 0 ? (extended ? 3 : 1) + dataLength : 0) +
                                (le != 0 ? (extended ? (dataLength != 0 ? 2 : 3) : 1) : 0);
    if (total > m_buffer.size() || (!extended && (dataLength > 255 || le > 256)))
        return;   // length 0: refused by wnrRsaSend
    std::uint8_t* p = m_buffer.data();
    std::memcpy(p, head, 4);
    p += 4;
    if (dataLength != 0) {
        if (extended) {
            *p++ = 0x00;
            *p++ = static_cast<std::uint8_t>(dataLength >> 8);
        }
        *p++ = static_cast<std::uint8_t>(dataLength);
        std::memcpy(p, data, dataLength);
        p += dataLength;
    }
    if (le != 0) {
        if (extended) {
            // The 00 that marks the extended form appears once: after data, Lc has already carried
            // it.
            if (dataLength == 0)
                *p++ = 0x00;
            *p++ = static_cast<std::uint8_t>(le >> 8);
        }
        *p++ = static_cast<std::uint8_t>(le);   // 256 goes as 00
    }
    m_length = total;
}

WNR_STATUS wnrRsaSend(WNR_DEVICE_INFO* device, const CRsaApdu& apdu, std::uint8_t lineFlag, bool autoGetResponse,
                      std::uint32_t timeout, std::uint8_t secrets, CCardAnswer& answer) noexcept
{
    if (apdu.length() == 0)
        return WNR_NTE_BAD_LEN;
    WnrCardCall call;
    call.lineFlag = lineFlag;
    call.autoGetResponse = autoGetResponse;
    call.timeout = timeout;
    call.secrets = secrets;
    return wnrCardSend(device, apdu.data(), apdu.length(), call, answer);
}

WNR_STATUS wnrPadPkcs1(std::uint8_t type, const std::uint8_t* data, std::uint32_t length, std::uint32_t k,
                       std::uint8_t* block) noexcept
{
    if (length + 11 > k)
        return kWnrDataTooLong;
    // Three bytes go to the leading 00, the type and the separator. With k 128 and 20 data bytes
    // the filler is 105 long, the separator sits at index 107 and the data fills 108 to 127.
    const std::uint32_t filler = k - length - 3;
    block[0] = 0x00;
    block[1] = type;
    std::memset(block + 2, 0xFF, filler);
    if (type == 2) {
        // Random non-zero filler: a fixed one would make equal messages encrypt equally.
        for (std::uint32_t i = 0; i < filler; ++i) {
            std::uint8_t b = 0;
            // A zero is drawn again, because wnrUnpadPkcs1 takes the first zero after the type as
            // the separator.
            while (b == 0) {
                const std::uint32_t status = platform::OsRandomBytes(&b, 1);
                if (status != 0) {
                    platform::SecureWipe(block, k);
                    return status;
                }
            }
            block[2 + i] = b;
        }
    }
    block[2 + filler] = 0x00;
    if (length != 0)
        std::memcpy(block + 3 + filler, data, length);
    return WNR_OK;
}

WNR_STATUS wnrUnpadPkcs1(std::uint8_t type, const std::uint8_t* block, std::uint32_t length,
                         const std::uint8_t*& message, std::uint32_t& messageLength) noexcept
{
    if (length < 3 || block[0] != 0x00 || block[1] != type)
        return kWnrBadBlock;
    std::uint32_t i = 2;
    while (i < length && block[i] != 0x00) {
        if (type == 1 && block[i] != 0xFF)
            return kWnrBadBlock;
        ++i;
    }
    // Reaching the end means no separator was found; i - 2 is the filler length. The earliest
    // valid separator is at index 10, and a block ending right there yields an empty message.
    if (i == length || i - 2 < kMinFiller)
        return kWnrBadBlock;
    // The message points into block, so it is valid only as long as the block is.
    message = block + i + 1;
    messageLength = length - i - 1;
    return WNR_OK;
}

WNR_STATUS wnrCopyOut(const std::uint8_t* bytes, std::uint32_t length, std::uint8_t* out,
                      std::uint32_t* outLength) noexcept
{
    if (outLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    // Checked before out, so a null out with *outLength 0 works as a size query.
    if (*outLength < length) {
        *outLength = length;
        return WNR_ERROR_MORE_DATA;
    }
    if (out == nullptr && length != 0)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (length != 0)
        std::memcpy(out, bytes, length);
    *outLength = length;
    return WNR_OK;
}

WNR_STATUS wnrCreateDisplayFile(WNR_DEVICE_INFO* device, const std::uint8_t fid[2], std::uint32_t kind) noexcept
{
    WNR_STATUS status = wnrTokenCreateEF(device, fid, kind);
    // Only 6A89, file already exists, goes on; success and other errors return at once.
    if (status != 0x6A89)
        return status;
    if (device->type == WNR_DEVICE_TYPE_MASS_DISPLAY)
        return kind == kCertificateKind ? WNR_OK : WNR_NTE_EXISTS;
    status = wnrTokenDeleteEF(device, fid);
    if (status != WNR_OK)
        return status;
    return wnrTokenCreateEF(device, fid, kind);
}

WNR_STATUS wnrSetSecurityEnv(WNR_DEVICE_INFO* device, std::uint8_t p1, std::uint8_t tag, const std::uint8_t fid[2],
                             std::uint8_t lineFlag) noexcept
{
    const std::uint8_t head[4] = {0x00, 0x22, p1, tag};
    const std::uint8_t data[7] = {0x80, 0x01, 0x11, 0x81, 0x02, fid[0], fid[1]};
    CCardAnswer answer;
    return wnrRsaSend(device, CRsaApdu(head, data, sizeof data, 0, false), lineFlag, false, kWnrUserTimeout,
                      kWnrSecretNone, answer);
}
