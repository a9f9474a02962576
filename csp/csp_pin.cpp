// PIN verification, cache and factory-PIN change (see csp_pin.h). The cache holds a PIN
// of at most 7 characters as one triple-DES block (ECB, PKCS#5 padding) under a 16-byte
// key drawn afresh for every caching and kept beside it; it lives in the caller area of
// the device record, which the token library carries over re-listings by device path.
// A cached PIN goes to the key only while its key's PIN-change notice says that no
// program changed the PIN since (csp_pin_notice.h).
#include "csp_pin.h"

#include "csp_dialogs.h"
#include "csp_log.h"
#include "csp_messages.h"
#include "csp_objects.h"
#include "csp_pin_notice.h"

#include "crypto/cipher_data.h"
#include "crypto/random.h"
#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr int kPinRounds = 15;
constexpr std::size_t kPinEntry = 200;
constexpr std::uint32_t kCacheKeyLen = 16;
constexpr std::uint32_t kCacheBlock = 8;

// A PIN in clear, wiped when it goes out of scope.
struct CPinText {
    char text[kPinEntry + kCacheBlock + 1] = {};
    CPinText() = default;
    CPinText(const CPinText&) = delete;
    CPinText& operator=(const CPinText&) = delete;
    ~CPinText() { platform::SecureWipe(text, sizeof text); }
    std::uint32_t Length() const { return static_cast<std::uint32_t>(strnlen(text, kPinEntry)); }
};

// Caches a verified PIN with the notice read before its verification; a PIN that does not
// fit one block, or whose notice could not be read, empties the cache instead, so no
// stale PIN is tried later.
void CachePin(WNR_DEVICE_INFO* device, const char* pin, std::uint32_t length, const CPinNoticeMark& notice)
{
    CspClearPinCache(device);
    if (length >= kCacheBlock || !notice.stamped)
        return;
    std::uint8_t key[kCacheKeyLen];
    std::uint8_t block[2 * kCacheBlock] = {};
    std::uint32_t blockLen = 0;
    if (wnrGenRandom(kCacheKeyLen, key) == 0 &&
        wnr3DesEncryptData(reinterpret_cast<const std::uint8_t*>(pin), length, key, kCacheKeyLen, nullptr,
                           WNR_PAD_PKCS5, WNR_MODE_ECB, 0, block, &blockLen) == WNR_MODE_OK &&
        blockLen == kCacheBlock) {
        std::memcpy(device->keyArea, key, kCacheKeyLen);
        device->keyAreaLen = kCacheKeyLen;
        std::memcpy(device->pin, block, kCacheBlock);
        device->pinLen = kCacheBlock;
        device->pinCached = 1;
        CspKeepPinNotice(device, notice);
    }
    platform::SecureWipe(key, sizeof key);
    platform::SecureWipe(block, sizeof block);
}

// The cached PIN in clear; false (and the cache emptied) when it does not decipher to a
// clean PIN.
bool CachedPin(WNR_DEVICE_INFO* device, CPinText& pin)
{
    std::uint32_t length = 0;
    const bool clean = device->pinLen == kCacheBlock && device->keyAreaLen == kCacheKeyLen &&
                       wnr3DesDecryptData(device->pin, kCacheBlock, device->keyArea, kCacheKeyLen, nullptr,
                                          WNR_PAD_PKCS5, WNR_MODE_ECB, 0, reinterpret_cast<std::uint8_t*>(pin.text),
                                          &length) == WNR_MODE_OK &&
                       length > 0 && length < kCacheBlock && std::memchr(pin.text, 0, length) == nullptr;
    if (!clean) {
        CspClearPinCache(device);
        return false;
    }
    pin.text[length] = '\0';
    return true;
}

WNR_STATUS Verify(WNR_DEVICE_INFO* device, const char* pin, std::uint32_t length, std::uint8_t& tries)
{
    return wnrTokenVerifyUserPin(device, reinterpret_cast<const std::uint8_t*>(pin), length, &tries);
}

// True once the cached PIN verified. A PIN that another program has changed since it was
// cached is dropped without being sent; one the key refuses (changed by software that
// leaves no notice) is dropped and noticed, so that it costs one try in all, not one in
// every program that cached it.
bool VerifyCachedPin(WNR_DEVICE_INFO* device)
{
    if (!CspCachedPinCurrent(device)) {
        CspLogText("cached PIN dropped: the PIN changed");
        CspClearPinCache(device);
        return false;
    }
    CPinText cached;
    if (!CachedPin(device, cached))
        return false;
    std::uint8_t tries = 0;
    const WNR_STATUS status = Verify(device, cached.text, cached.Length(), tries);
    if (status == WNR_OK)
        return true;
    if (status == WNR_SCARD_W_WRONG_CHV) {
        CspNoticeCachedPinRefused(device);
        CspLogText("cached PIN dropped: the key refused it");
        CspClearPinCache(device);
    }
    return false;
}

}  // namespace

void CspClearPinCache(WNR_DEVICE_INFO* device)
{
    if (device == nullptr)
        return;
    device->pinCached = 0;
    platform::SecureWipe(device->pin, sizeof device->pin);
    device->pinLen = 0;
    platform::SecureWipe(device->keyArea, sizeof device->keyArea);
    device->keyAreaLen = 0;
}

DWORD wnrCspVerifyUserPin(WNR_DEVICE_INFO* device, BOOL force)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (!force && device->pinLen != 0 && VerifyCachedPin(device))
        return 0;
    if (CspSilent())
        return static_cast<DWORD>(NTE_SILENT_CONTEXT);

    WNR_STATUS status = WNR_SCARD_W_WRONG_CHV;
    std::uint8_t tries = 0;
    CPinNoticeMark notice;
    for (int round = 0; round < kPinRounds; ++round) {
        CPinText entered;
        if (!CspAskPin(entered.text, kPinEntry + 1))
            return kCspPinCancelled;
        if (round == 0)
            CspReadKeySerial(device, notice);
        CspReadPinNotice(notice);
        const std::uint32_t length = entered.Length();
        status = Verify(device, entered.text, length, tries);
        if (status == WNR_OK) {
            CachePin(device, entered.text, length, notice);
            return 0;
        }
        if (round + 1 == kPinRounds)
            break;
        switch (status) {
        case WNR_SCARD_W_CHV_BLOCKED:
            CspShowMessage(kMsgLocked);
            return status;
        case WNR_SCARD_E_TIMEOUT:
            CspShowMessage(kMsgPinTimeout);
            return status;
        case WNR_SCARD_W_WRONG_CHV:
            if (!CspAskRetry(kMsgPinWrongBefore, tries))
                return status;
            break;
        case WNR_SCARD_W_CANCELLED_BY_USER:
            if (!CspAskRetry(kMsgCancelPinOnKey, tries))
                return status;
            break;
        default:
            if (!CspAskRetry(kMsgPinFail, tries))
                return status;
            break;
        }
    }
    return status;
}

DWORD wnrCspVerifyCallerPin(WNR_DEVICE_INFO* device, const char* pin, std::uint32_t length)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    switch (device->type) {
    case WNR_DEVICE_TYPE_HID:
    case WNR_DEVICE_TYPE_HID_BUTTON:
    case WNR_DEVICE_TYPE_MASS_519_BUTTON:
    case WNR_DEVICE_TYPE_MASS_519:
    case WNR_DEVICE_TYPE_MASS_520_BUTTON:
    case WNR_DEVICE_TYPE_MASS_520:
        break;
    default:
        return WNR_SCARD_E_UNSUPPORTED_FEATURE;
    }
    device->pinCached = 0;
    CPinNoticeMark notice;
    if (CspReadKeySerial(device, notice))
        CspReadPinNotice(notice);
    std::uint8_t tries = 0;
    const WNR_STATUS status = Verify(device, pin, length, tries);
    if (status != WNR_OK)
        return status;
    CachePin(device, pin, length, notice);
    return 0;
}

DWORD wnrCspChangeDefaultPin(WNR_DEVICE_INFO* device)
{
    if (CspSilent())
        return static_cast<DWORD>(NTE_SILENT_CONTEXT);
    if (!CspAskRetry(kMsgChangeDefaultPin, 0))
        return WNR_SCARD_W_CANCELLED_BY_USER;
    // The key takes the old and the new PIN on its own keypad.
    HWND notice = CspOpenSetPinWindow();
    const std::uint8_t none = 0;
    std::uint8_t tries = 0;
    const WNR_STATUS status = wnrTokenModifyUserPin(device, &none, 0, &none, 0, &tries);
    CspCloseWindow(notice);
    if (status == WNR_OK) {
        // The new PIN was typed on the key, so there is none to cache here; whatever any
        // program holds for this key is stale now.
        CspClearPinCache(device);
        CspNoticePinChanged(device);
    }
    return status;
}
