// The maker family's cipher on the card, with a key of the slot directory, and the card's
// three-step hash.
//   MANAGE SECURITY ENVIRONMENT  00 22 P1 B8 Lc 80 m 83 s [87 iv]: P1 as the caller gives
//                                it, 81 enciphers and 41 deciphers (ISO 7816-8, as the
//                                PKCS#11 module passes it and as the display applet takes
//                                it); m the caller's mode (1 ECB, 2 CBC), plus 3 for
//                                an AES key; s the slot; the template's items carry no
//                                length bytes
//   cipher step                  00 2B 80 86 Lc data: the card chains CBC across steps
//   hash                         00 BA alg 5A 00 (start), 00 BA alg AB 00 Lh Ll data (add,
//                                extended length), 00 BA alg FF 00 (end: the digest)
// Cipher steps carry the caller's data and results in clear on the line (the card asks no
// line encryption of them) but are marked secret, so the run log shows lengths alone. The
// hash's algorithm is the process's, from its start to its end.
#include "secret_keys.h"

#include "card_command.h"
#include "card_family.h"
#include "containers.h"
#include "export_guard.h"
#include "secret_buffer.h"

#include <cstring>

namespace {

constexpr std::uint32_t kMaxIv = 51;
constexpr std::uint32_t kMaxStep = 255;
constexpr std::uint32_t kMaxHashData = 512;
constexpr std::uint32_t kMaxDigestAnswer = 512;
constexpr std::uint8_t kHashStart = 0x5A, kHashAdd = 0xAB, kHashEnd = 0xFF;

// The algorithm of the hash in progress (0, 1 or 2), from wnrTokenHashInit on.
std::uint8_t g_hashAlgorithm = 0;

bool Maker(const WNR_DEVICE_INFO* device)
{
    return wnrCardFamilyOf(device->type).maker;
}

WNR_STATUS SymInit(WNR_DEVICE_INFO* device, const WNR_SYMKEY_INFO* key, std::uint8_t p1, std::uint8_t mode,
                   const std::uint8_t* iv, std::uint8_t ivLength)
{
    const WNR_STATUS status = wnrSymCheckCall(device, key, true);
    if (status != WNR_OK)
        return status;
    const std::uint32_t ivBytes = iv != nullptr ? ivLength : 0;
    if (ivBytes > kMaxIv)
        return WNR_ERROR_BAD_ARGUMENTS;
    const WnrSymAlgorithm* algorithm = wnrSymAlgorithmOf(key->algorithm);
    const bool aes = algorithm != nullptr && algorithm->p1 == kWnrSymP1Aes;
    std::uint8_t apdu[5 + 5 + kMaxIv] = {0x00, 0x22, p1, 0xB8, 0x00,
                                         0x80, static_cast<std::uint8_t>(mode + (aes ? 3 : 0)), 0x83, key->slot};
    std::uint32_t length = 9;
    if (ivBytes != 0) {
        apdu[length++] = 0x87;
        std::memcpy(apdu + length, iv, ivBytes);
        length += ivBytes;
    }
    apdu[4] = static_cast<std::uint8_t>(length - 5);
    CCardAnswer answer;
    return wnrCardSend(device, apdu, length, WnrCardCall{}, answer);
}

WNR_STATUS SymUpdate(WNR_DEVICE_INFO* device, const std::uint8_t* input, std::uint32_t inputLength,
                     std::uint8_t* output, std::uint32_t* outputLength)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (outputLength == nullptr || (input == nullptr && inputLength != 0))
        return kWnrNullArgument;
    if (*outputLength < inputLength)
        return WNR_ERROR_MORE_DATA;
    if (inputLength > kMaxStep)
        return WNR_NTE_BAD_DATA;
    if (!Maker(device))
        return WNR_SCARD_E_UNSUPPORTED_FEATURE;
    CWipedBuffer<5 + kMaxStep> apdu;
    std::uint8_t* a = apdu.data();
    a[0] = 0x00;
    a[1] = 0x2B;
    a[2] = 0x80;
    a[3] = 0x86;
    a[4] = static_cast<std::uint8_t>(inputLength);
    if (inputLength != 0)
        std::memcpy(a + 5, input, inputLength);
    WnrCardCall call;
    call.autoGetResponse = true;
    call.secrets = kWnrSecretCommand | kWnrSecretAnswer;
    CCardAnswer answer;
    const WNR_STATUS status = wnrCardSend(device, a, 5 + inputLength, call, answer);
    if (status != WNR_OK)
        return status;
    if (*outputLength < answer.dataLength()) {
        *outputLength = answer.dataLength();
        return WNR_ERROR_MORE_DATA;
    }
    if (output == nullptr && answer.dataLength() != 0)
        return kWnrNullArgument;
    if (answer.dataLength() != 0)
        std::memcpy(output, answer.data(), answer.dataLength());
    *outputLength = answer.dataLength();
    return WNR_OK;
}

WNR_STATUS HashInit(WNR_DEVICE_INFO* device, std::uint32_t algorithm)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (algorithm > 2)
        return WNR_NTE_BAD_DATA;
    g_hashAlgorithm = static_cast<std::uint8_t>(algorithm);
    const std::uint8_t apdu[5] = {0x00, 0xBA, g_hashAlgorithm, kHashStart, 0x00};
    WnrCardCall call;
    call.autoGetResponse = true;
    CCardAnswer answer;
    return wnrCardSend(device, apdu, sizeof apdu, call, answer);
}

WNR_STATUS HashUpdate(WNR_DEVICE_INFO* device, const std::uint8_t* data, std::uint32_t length)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (length > kMaxHashData)
        return WNR_NTE_BAD_DATA;
    if (data == nullptr && length != 0)
        return kWnrNullArgument;
    CWipedBuffer<7 + kMaxHashData> apdu;
    std::uint8_t* a = apdu.data();
    a[0] = 0x00;
    a[1] = 0xBA;
    a[2] = g_hashAlgorithm;
    a[3] = kHashAdd;
    a[4] = 0x00;
    a[5] = static_cast<std::uint8_t>(length >> 8);
    a[6] = static_cast<std::uint8_t>(length);
    if (length != 0)
        std::memcpy(a + 7, data, length);
    WnrCardCall call;
    call.autoGetResponse = true;
    CCardAnswer answer;
    return wnrCardSend(device, a, 7 + length, call, answer);
}

WNR_STATUS HashFinal(WNR_DEVICE_INFO* device, std::uint8_t* digest, std::uint32_t* digestLength)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (digestLength == nullptr)
        return kWnrNullArgument;
    const std::uint8_t apdu[5] = {0x00, 0xBA, g_hashAlgorithm, kHashEnd, 0x00};
    WnrCardCall call;
    call.autoGetResponse = true;
    CCardAnswer answer;
    const WNR_STATUS status = wnrCardSend(device, apdu, sizeof apdu, call, answer);
    if (status != WNR_OK)
        return status;
    const std::uint32_t n = answer.dataLength();
    if (n > kMaxDigestAnswer)
        return WNR_SCARD_E_UNEXPECTED;
    if (*digestLength < n) {
        *digestLength = n;
        return WNR_ERROR_MORE_DATA;
    }
    if (digest == nullptr && n != 0)
        return kWnrNullArgument;
    if (n != 0)
        std::memcpy(digest, answer.data(), n);
    *digestLength = n;
    return WNR_OK;
}

}  // namespace

extern "C" WNR_STATUS wnrTokenSymInit(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey, uint8_t p1, uint8_t mode,
                                      const uint8_t* iv, uint8_t ivLen) noexcept
{
    return wnrGuard([&] { return SymInit(device, symKey, p1, mode, iv, ivLen); });
}

extern "C" WNR_STATUS wnrTokenSymUpdate(WNR_DEVICE_INFO* device, const uint8_t* input, uint32_t inputLen,
                                        uint8_t* output, uint32_t* outputLen) noexcept
{
    return wnrGuard([&] { return SymUpdate(device, input, inputLen, output, outputLen); });
}

extern "C" WNR_STATUS wnrTokenHashInit(WNR_DEVICE_INFO* device, uint32_t algorithm) noexcept
{
    return wnrGuard([&] { return HashInit(device, algorithm); });
}

extern "C" WNR_STATUS wnrTokenUpdate(WNR_DEVICE_INFO* device, const uint8_t* data, uint32_t dataLen) noexcept
{
    return wnrGuard([&] { return HashUpdate(device, data, dataLen); });
}

extern "C" WNR_STATUS wnrTokenHashFinal(WNR_DEVICE_INFO* device, uint8_t* digest, uint32_t* digestLen) noexcept
{
    return wnrGuard([&] { return HashFinal(device, digest, digestLen); });
}
