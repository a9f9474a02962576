// RSA signing on the key and the pending-signature protocol.
//
//   types 20, 36, 38           00 4A ref 00 80 <block>, or 00 4A ref 00 00 01 00 <block> for
//                              a 2048-bit key: the key signs the type-1 block at once
//   types 21, 35, 37 (and 39   00 4A ref mode 00 kHi kLo <block>: with a mode the key waits for
//   with mode 0)               its button and answers a bare status word (result 21); the
//                              finishing call polls 00 50 ref 00 Le (6988: not pressed yet,
//                              6986: the key's time-out passed); 00 52 00 00 00 cancels
//   type 39 with a mode        the text after the caller's 3-byte head goes in chunks:
//                              00 4A P1|04 P2 00 01 03 6F 01 00 <256> while more follow, then
//                              00 4A P1 P2 00 hi lo 6F 00 r <r>; the last answer is the
//                              signature, once the holder confirmed on the key
//   display family             00 22 41 B6 07 80 01 11 81 02 fid, then with mode 0
//                              00 2A 9E 9A n <data> (the key pads), else D0 34 00 mode n
//                              <data> (result 21) and the finishing call D0 51 P1 mode 80
//                              (69F0 cancelled, 69F5 timed out); D0 53 00 00 00 cancels
// The key reference and the mode of the last waiting signature are process-wide: the
// finishing and cancel calls send what the last signing call of the process left.
// Every answer is checked against the caller's capacity before it is copied.
#include "rsa_card.h"

#include "export_guard.h"
#include "platform/secure_wipe.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<std::uint8_t> g_lastRef{0};
std::atomic<std::uint32_t> g_lastMode{0};

constexpr std::uint32_t kChunk = 256;
constexpr std::uint8_t kMoreChunks = 0x04;
constexpr std::uint8_t kXmlLines = 0x02;
constexpr std::uint32_t kCancelTimeout = 30;
constexpr std::uint32_t kMaxLzbData = 135;
constexpr std::uint32_t kLzbSignature = 128;

bool SignsAtOnce(std::uint8_t type)
{
    return type == WNR_DEVICE_TYPE_HID || type == WNR_DEVICE_TYPE_MASS_519 || type == WNR_DEVICE_TYPE_MASS_520;
}

bool HasButton(std::uint8_t type)
{
    return type == WNR_DEVICE_TYPE_HID_BUTTON || type == WNR_DEVICE_TYPE_MASS_519_BUTTON ||
           type == WNR_DEVICE_TYPE_MASS_520_BUTTON;
}

bool IsDisplayKey(std::uint8_t type)
{
    return type == WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER || type == WNR_DEVICE_TYPE_MASS_DISPLAY;
}

WNR_STATUS MapDisplayStatus(WNR_STATUS status)
{
    if (status == 0x69F0)
        return WNR_SCARD_W_CANCELLED_BY_USER;
    if (status == 0x69F5)
        return WNR_SCARD_E_TIMEOUT;
    return status;
}

// A signature answer: exactly k data bytes, copied when the caller's buffer holds them.
WNR_STATUS CopySignature(const CCardAnswer& answer, std::uint32_t k, std::uint8_t* out, std::uint32_t* outLength)
{
    if (answer.dataLength() != k)
        return WNR_SCARD_E_UNEXPECTED;   // a key that answers success without a signature
    return wnrCopyOut(answer.data(), k, out, outLength);
}

WNR_STATUS SignTextChunks(WNR_DEVICE_INFO* device, std::uint8_t ref, const std::uint8_t* data, std::uint32_t length,
                          std::uint32_t k, std::uint8_t mode, std::uint8_t* out, std::uint32_t* outLength)
{
    if (length < 3)
        return WNR_NTE_BAD_LEN;   // no room for the head the callers put before the text
    std::uint8_t p1 = ref;
    g_lastRef = ref;
    std::uint8_t p2 = mode;
    if (mode == 2) {
        p2 = 1;
        p1 |= kXmlLines;
    }
    const std::uint8_t* text = data + 3;
    const std::uint32_t textLength = length - 3;
    std::uint8_t body[3 + kChunk];
    CCardAnswer answer;
    std::uint32_t at = 0;
    for (; textLength - at >= kChunk; at += kChunk) {
        const std::uint8_t head[4] = {0x00, 0x4A, static_cast<std::uint8_t>(p1 | kMoreChunks), p2};
        body[0] = 0x6F;
        body[1] = 0x01;
        body[2] = 0x00;
        std::memcpy(body + 3, text + at, kChunk);
        const WNR_STATUS status = wnrRsaSend(device, CRsaApdu(head, body, 3 + kChunk, 0, true), 0, true,
                                             kWnrUserTimeout, kWnrSecretNone, answer);
        if (status != WNR_OK)
            return status;
    }
    const std::uint32_t rest = textLength - at;
    const std::uint8_t head[4] = {0x00, 0x4A, p1, p2};
    body[0] = 0x6F;
    body[1] = 0x00;
    body[2] = static_cast<std::uint8_t>(rest);
    if (rest != 0)
        std::memcpy(body + 3, text + at, rest);
    const WNR_STATUS status =
        wnrRsaSend(device, CRsaApdu(head, body, 3 + rest, 0, true), 0, true, kWnrUserTimeout, kWnrSecretNone, answer);
    if (status != WNR_OK)
        return status;
    return CopySignature(answer, k, out, outLength);
}

WNR_STATUS Sign(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* data,
                std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength, std::uint32_t keyPair,
                std::uint8_t mode)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (outLength == nullptr || (data == nullptr && length != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    WnrKeyPair pair;
    WNR_STATUS status = wnrChooseKeyPair(container, keyPair, true, pair);
    if (status != WNR_OK)
        return status;
    const std::uint8_t type = device->type;
    const std::uint8_t ref = wnrKeyRef(pair.priFid, pair.k == 256);
    if (type == WNR_DEVICE_TYPE_MASS_372_DISPLAY && mode != 0)
        return SignTextChunks(device, ref, data, length, pair.k, mode, out, outLength);
    if (length + 11 > pair.k)
        return kWnrDataTooLong;
    CWipedBuffer<256> block;
    status = wnrPadPkcs1(1, data, length, pair.k, block.data());
    if (status != WNR_OK)
        return status;
    CCardAnswer answer;
    if (SignsAtOnce(type)) {
        const std::uint8_t head[4] = {0x00, 0x4A, ref, 0x00};
        status = wnrRsaSend(device, CRsaApdu(head, block.data(), pair.k, 0, pair.k == 256), 0, true, kWnrUserTimeout,
                            kWnrSecretNone, answer);
        return status != WNR_OK ? status : CopySignature(answer, pair.k, out, outLength);
    }
    if (HasButton(type) || type == WNR_DEVICE_TYPE_MASS_372_DISPLAY) {
        g_lastRef = ref;
        const std::uint8_t head[4] = {0x00, 0x4A, ref, mode};
        status = wnrRsaSend(device, CRsaApdu(head, block.data(), pair.k, 0, true), 0, true, kWnrUserTimeout,
                            kWnrSecretNone, answer);
        if (status != WNR_OK)
            return status;
        if (answer.dataLength() == 0)
            return WNR_ERROR_NOT_READY;   // the key waits for its button; the output stays as it was
        return CopySignature(answer, pair.k, out, outLength);
    }
    status = wnrSetSecurityEnv(device, 0x41, 0xB6, pair.priFid, 0);
    if (status != WNR_OK)
        return status;
    if (mode == 0) {
        const std::uint8_t head[4] = {0x00, 0x2A, 0x9E, 0x9A};
        status = wnrRsaSend(device, CRsaApdu(head, data, length, 0, false), 0, true, kWnrQuickTimeout,
                            kWnrSecretNone, answer);
        return status != WNR_OK ? status : CopySignature(answer, pair.k, out, outLength);
    }
    g_lastMode = mode;
    const std::uint8_t head[4] = {0xD0, 0x34, 0x00, static_cast<std::uint8_t>(mode & 0x0F)};
    status = wnrRsaSend(device, CRsaApdu(head, data, length, 0, false), 0, true, kWnrUserTimeout, kWnrSecretNone,
                        answer);
    if (status != WNR_OK)
        return MapDisplayStatus(status);
    // The whole answer, status word included; the signature comes with the finishing call.
    status = wnrCopyOut(answer.data(), answer.length(), out, outLength);
    return status != WNR_OK ? status : WNR_ERROR_NOT_READY;
}

WNR_STATUS Finish(WNR_DEVICE_INFO* device, std::uint8_t* out, std::uint32_t* outLength, std::uint32_t flag)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (outLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    CCardAnswer answer;
    if (HasButton(device->type)) {
        const std::uint8_t ref = g_lastRef;
        const std::uint32_t k = (ref & 0x01) ? 256 : 128;
        const std::uint8_t head[4] = {0x00, 0x50, ref, 0x00};
        WNR_STATUS status =
            wnrRsaSend(device, CRsaApdu(head, nullptr, 0, k, k == 256), 0, true, kWnrUserTimeout, kWnrSecretNone, answer);
        if (status == 0x6988)
            return WNR_ERROR_NOT_READY;
        if (status == 0x6986)
            return WNR_SCARD_E_TIMEOUT;
        if (status != WNR_OK)
            return status;
        if (answer.dataLength() < k)
            return WNR_SCARD_E_UNEXPECTED;
        return wnrCopyOut(answer.data(), k, out, outLength);
    }
    if (IsDisplayKey(device->type)) {
        const std::uint8_t head[4] = {0xD0, 0x51, static_cast<std::uint8_t>(flag != 0 ? 2 : 1),
                                      static_cast<std::uint8_t>(g_lastMode & 0x0F)};
        const WNR_STATUS status =
            wnrRsaSend(device, CRsaApdu(head, nullptr, 0, 0x80, false), 0, true, kWnrUserTimeout, kWnrSecretNone, answer);
        if (status != WNR_OK)
            return MapDisplayStatus(status);
        if (answer.dataLength() < 128)
            return WNR_SCARD_E_UNEXPECTED;
        return wnrCopyOut(answer.data(), 128, out, outLength);
    }
    *outLength = 0;
    return WNR_OK;
}

WNR_STATUS Cancel(WNR_DEVICE_INFO* device)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    static const std::uint8_t kButtonCancel[4] = {0x00, 0x52, 0x00, 0x00};
    static const std::uint8_t kDisplayCancel[4] = {0xD0, 0x53, 0x00, 0x00};
    const bool button = HasButton(device->type) || device->type == WNR_DEVICE_TYPE_MASS_372_DISPLAY;
    if (!button && !IsDisplayKey(device->type))
        return WNR_OK;
    CCardAnswer answer;
    return wnrRsaSend(device, CRsaApdu(button ? kButtonCancel : kDisplayCancel, nullptr, 0, 256, false), 0, true,
                      button ? kCancelTimeout : kWnrUserTimeout, kWnrSecretNone, answer);
}

WNR_STATUS SignLzb(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* data,
                   std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength, std::uint32_t keyPair,
                   std::uint8_t p2, std::uint8_t p1)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (outLength == nullptr || (data == nullptr && length != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    WnrKeyPair pair;
    WNR_STATUS status = wnrChooseKeyPair(container, keyPair, false, pair);
    if (status != WNR_OK)
        return status;
    if (length > kMaxLzbData)
        return WNR_NTE_BAD_LEN;
    status = wnrSetSecurityEnv(device, 0x41, 0xB6, pair.priFid, kWnrLineFlag);
    if (status == WNR_OK) {
        const std::uint8_t head[4] = {0xD0, 0x36, p1, p2};
        CCardAnswer answer;
        status = wnrRsaSend(device, CRsaApdu(head, data, length, 0, false), kWnrLineFlag, true, kWnrUserTimeout,
                            kWnrSecretNone, answer);
        if (status == WNR_OK)
            return answer.dataLength() == kLzbSignature ? wnrCopyOut(answer.data(), kLzbSignature, out, outLength)
                                                        : WNR_NTE_BAD_SIGNATURE;
    }
    if (status == 0x6A80)
        return WNR_NTE_BAD_DATA;
    return MapDisplayStatus(status);
}

WNR_STATUS UserInputLzb(WNR_DEVICE_INFO* device, std::uint32_t mode, const std::uint8_t* data, std::uint32_t length,
                        std::uint8_t* out, std::uint32_t* outLength)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (outLength == nullptr || (mode == 3 && data == nullptr && length != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (mode == 3 && length > kMaxLzbData)
        return WNR_NTE_BAD_LEN;
    const std::uint8_t head[4] = {0xD0, 0x49, static_cast<std::uint8_t>(mode), 0x00};
    CCardAnswer answer;
    // Mode 3 carries the data; every other mode asks with Le 00.
    const WNR_STATUS status =
        wnrRsaSend(device, mode == 3 ? CRsaApdu(head, data, length, 0, false) : CRsaApdu(head, nullptr, 0, 256, false),
                   kWnrLineFlag, true, kWnrUserTimeout, kWnrSecretNone, answer);
    if (status != WNR_OK) {
        const std::uint8_t type = device->type;
        return IsDisplayKey(type) || type == WNR_DEVICE_TYPE_READER_DISPLAY ? MapDisplayStatus(status) : status;
    }
    return wnrCopyOut(answer.data(), answer.dataLength(), out, outLength);
}

}  // namespace

extern "C" WNR_STATUS wnrTokenRsaPriEncrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                            const uint8_t* data, uint32_t dataLen, uint8_t* signature,
                                            uint32_t* signatureLen, uint32_t keyPair, uint8_t confirmMode) noexcept
{
    return wnrGuard([&] { return Sign(device, container, data, dataLen, signature, signatureLen, keyPair, confirmMode); });
}

extern "C" WNR_STATUS wnrTokenRsaPriEncryptFinal(WNR_DEVICE_INFO* device, uint8_t* signature, uint32_t* signatureLen,
                                                 uint32_t flag) noexcept
{
    return wnrGuard([&] { return Finish(device, signature, signatureLen, flag); });
}

extern "C" WNR_STATUS wnrTokenRsaPriEncryptCancel(WNR_DEVICE_INFO* device) noexcept
{
    return wnrGuard([&] { return Cancel(device); });
}

extern "C" WNR_STATUS wnrTokenRsaPriEncrypt4LZB(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                                const uint8_t* data, uint32_t dataLen, uint8_t* output,
                                                uint32_t* outputLen, uint32_t keyPair, uint8_t p2, uint8_t p1) noexcept
{
    return wnrGuard([&] { return SignLzb(device, container, data, dataLen, output, outputLen, keyPair, p2, p1); });
}

extern "C" WNR_STATUS wnrTokenGetUserInputData4LZB(WNR_DEVICE_INFO* device, uint32_t mode, const uint8_t* data,
                                                   uint32_t dataLen, uint8_t* output, uint32_t* outputLen) noexcept
{
    return wnrGuard([&] { return UserInputLzb(device, mode, data, dataLen, output, outputLen); });
}
