// The user PIN cache of a login and the PIN-change notices it is checked against (see
// CI_pin_cache.h). The masked PIN lives in the device record's caller area; its stamp, which
// does not fit there, in a table of this file found by the record, one entry a cached PIN.
#include "CI_pin_cache.h"

#include "CI_device_lock.h"
#include "wnr_mutex.h"

#include "platform/random.h"
#include "platform/secure_wipe.h"

#include <cstring>

namespace {

// One entry a key with a cached PIN: no more keys are ever listed at once.
struct CStampedDevice {
    const WNR_DEVICE_INFO* device;  // null: a free entry
    CI_PIN_STAMP stamp;
};

CStampedDevice g_stamped[WNR_MAX_DEVICES];

CStampedDevice* StampedEntry(const WNR_DEVICE_INFO* device)
{
    for (CStampedDevice& entry : g_stamped)
        if (entry.device == device)
            return &entry;
    return nullptr;
}

// The key's serial into stamp, as the library answers it (its closing NUL names no other
// notice): 0, or the token status of the read.
std::uint32_t ReadSerial(WNR_DEVICE_INFO* device, CI_PIN_STAMP& stamp)
{
    std::uint32_t length = sizeof stamp.serial;
    std::uint32_t status = wnrTokenGetSn(device, stamp.serial, &length);
    if (status == 0 && (stamp.serial[0] == '\0' || length > sizeof stamp.serial))
        status = WNR_NTE_NOT_FOUND;
    if (status != 0) {
        CI_LogText("------>wnrTokenGetSn error.ret is ");
        CI_LogValue(status);
        return status;
    }
    stamp.serialLen = length;
    return 0;
}

bool LeaveNotice(CI_PIN_STAMP& stamp)
{
    if (platform::LeavePinNotice(stamp.serial, stamp.serialLen, stamp.stamp))
        return true;
    CI_LogText("------>no PIN-change notice could be left");
    return false;
}

}  // namespace

std::uint32_t CI_ReadPinStamp(WNR_DEVICE_INFO* device, CI_PIN_STAMP& stamp)
{
    std::memset(&stamp, 0, sizeof stamp);
    if (const std::uint32_t status = ReadSerial(device, stamp))
        return status;
    if (platform::ReadPinNotice(stamp.serial, stamp.serialLen, stamp.stamp))
        return 0;
    CI_LogText("------>the PIN-change notice cannot be read: a fresh one is left");
    return LeaveNotice(stamp) ? 0 : CKR_FUNCTION_FAILED;
}

bool CI_NoticePinChange(WNR_DEVICE_INFO* device, CI_PIN_STAMP& stamp)
{
    std::memset(&stamp, 0, sizeof stamp);
    return ReadSerial(device, stamp) == 0 && LeaveNotice(stamp);
}

void CI_CachePin(WNR_DEVICE_INFO* device, const std::uint8_t* pin, std::uint32_t pinLen, const CI_PIN_STAMP& stamp)
{
    CI_ForgetPin(device);
    if (pinLen > sizeof device->pin || pinLen > sizeof device->keyArea)
        return;  // verified, but too long to keep
    CStampedDevice* entry = StampedEntry(nullptr);
    if (entry == nullptr) {
        CI_LogText("------>no room for the PIN cache's stamp");
        return;
    }
    if (pinLen != 0 && platform::OsRandomBytes(device->keyArea, pinLen) != 0) {
        CI_LogText("------>no random pad for the PIN cache");
        return;
    }
    for (std::uint32_t i = 0; i < pinLen; ++i)
        device->pin[i] = static_cast<std::uint8_t>(pin[i] ^ device->keyArea[i]);
    device->pinLen = static_cast<std::uint8_t>(pinLen);
    device->keyAreaLen = static_cast<std::uint8_t>(pinLen);
    device->pinCached = 1;
    entry->device = device;
    entry->stamp = stamp;
}

bool CI_CachedPin(const WNR_DEVICE_INFO* device, std::uint8_t (&pin)[8], std::uint32_t& pinLen)
{
    pinLen = 0;
    if (device->pinCached != 1 || device->pinLen > sizeof pin || device->keyAreaLen != device->pinLen)
        return false;
    for (std::uint32_t i = 0; i < device->pinLen; ++i)
        pin[i] = static_cast<std::uint8_t>(device->pin[i] ^ device->keyArea[i]);
    pinLen = device->pinLen;
    return true;
}

void CI_ForgetPin(WNR_DEVICE_INFO* device)
{
    platform::SecureWipe(device->pin, sizeof device->pin);
    platform::SecureWipe(device->keyArea, sizeof device->keyArea);
    device->pinLen = 0;
    device->keyAreaLen = 0;
    device->pinCached = 0;
    if (CStampedDevice* entry = StampedEntry(device))
        std::memset(entry, 0, sizeof *entry);
}

std::uint32_t CI_VerifyCachedPin(WNR_DEVICE_INFO* device)
{
    std::uint8_t pin[8];
    std::uint32_t pinLen = 0;
    if (!CI_CachedPin(device, pin, pinLen))
        return CKR_USER_NOT_LOGGED_IN;
    // A record the library carried over from another listing has a PIN but no stamp.
    const CStampedDevice* entry = StampedEntry(device);
    CI_PIN_STAMP stamp{};
    if (entry != nullptr)
        stamp = entry->stamp;
    if (entry == nullptr || !platform::PinNoticeUnchanged(stamp.serial, stamp.serialLen, stamp.stamp)) {
        platform::SecureWipe(pin, sizeof pin);
        CI_ForgetPin(device);
        CI_LogText("------>cached PIN dropped unsent: the PIN changed");
        CI_NoteLoginEnded(device);
        return CKR_USER_NOT_LOGGED_IN;
    }
    std::uint8_t tries = 0;
    const std::uint32_t status = wnrTokenVerifyUserPin(device, pin, pinLen, &tries);
    platform::SecureWipe(pin, sizeof pin);
    if (status == 0)
        return 0;
    CI_LogText("------>wnrTokenVerifyUserPin error ");
    // Changed (or blocked) outside the system's programs: this program tells the others,
    // and neither it nor they send the stale PIN again.
    if (status == WNR_SCARD_W_WRONG_CHV || status == WNR_SCARD_W_CHV_BLOCKED)
        LeaveNotice(stamp);
    if (CI_IsPinStatus(status))
        CI_ForgetPin(device);
    return status;
}

bool CI_IsPinStatus(std::uint32_t status)
{
    return status == WNR_SCARD_W_WRONG_CHV || status == WNR_SCARD_W_CHV_BLOCKED || status == WNR_SW_FACTORY_PIN;
}
