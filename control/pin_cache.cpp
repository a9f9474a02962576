// PIN cache in the device record's caller area; see pin_cache.h. keyArea holds the mask
// in its first bytes (keyAreaLen of them, the PIN's length) and the notice stamp after
// the room of the longest PIN.
#include "control/pin_cache.h"

#include "platform/random.h"
#include "platform/secure_wipe.h"

#include <cstddef>

namespace {

// Runs from pinCached to the end of the record, so one wipe covers the masked PIN, its mask, the
// stamp and both lengths.
constexpr std::size_t kCallerArea = sizeof(WNR_DEVICE_INFO) - offsetof(WNR_DEVICE_INFO, pinCached);
// A fixed offset, so the stamp's place does not depend on the PIN's length.
constexpr std::size_t kStampAt = kMaxCachedPinBytes;

static_assert(sizeof(WNR_DEVICE_INFO{}.pin) == kMaxCachedPinBytes, "the PIN field holds the longest cached PIN");
static_assert(sizeof(WNR_DEVICE_INFO{}.keyArea) >= kStampAt + sizeof(std::uint64_t), "room for the stamp");

// Both lengths must agree and lie within 1 to 8; a wiped record has zeros there and counts as
// empty.
bool PinCached(const WNR_DEVICE_INFO& device)
{
    const std::uint32_t length = device.pinLen;
    return length != 0 && length <= kMaxCachedPinBytes && device.keyAreaLen == length;
}

// Reads the highest byte first, matching SetStamp: bytes ending in 01 02 after zeros give 0x0102.
std::uint64_t Stamp(const WNR_DEVICE_INFO& device)
{
    std::uint64_t stamp = 0;
    for (std::size_t i = 0; i < sizeof stamp; ++i)
        stamp = (stamp << 8) | device.keyArea[kStampAt + i];
    return stamp;
}

// The shift falls from 56 for the first byte to 0 for the eighth.
void SetStamp(WNR_DEVICE_INFO& device, std::uint64_t stamp)
{
    for (std::size_t i = 0; i < sizeof stamp; ++i)
        device.keyArea[kStampAt + i] = static_cast<std::uint8_t>(stamp >> (8 * (sizeof stamp - 1 - i)));
}

}  // namespace

void DropCachedPin(WNR_DEVICE_INFO& device)
{
    platform::SecureWipe(reinterpret_cast<std::uint8_t*>(&device) + offsetof(WNR_DEVICE_INFO, pinCached),
                         kCallerArea);
}

void CachePin(WNR_DEVICE_INFO& device, const std::uint8_t* pin, std::uint32_t length, std::uint64_t stamp)
{
    DropCachedPin(device);
    if (pin == nullptr || length == 0 || length > kMaxCachedPinBytes)
        return;
    // The mask may be partly written when the draw fails, so the area is wiped again.
    if (platform::OsRandomBytes(device.keyArea, length) != 0) {
        DropCachedPin(device);
        return;
    }
    for (std::uint32_t i = 0; i < length; ++i)
        device.pin[i] = static_cast<std::uint8_t>(pin[i] ^ device.keyArea[i]);
    SetStamp(device, stamp);
    // The lengths come last: until both are set, PinCached reports no PIN.
    device.keyAreaLen = static_cast<std::uint8_t>(length);
    device.pinLen = static_cast<std::uint8_t>(length);
}

bool CachedPinIsCurrent(const WNR_DEVICE_INFO& device, const KeySerial& serial)
{
    return PinCached(device) && platform::PinNoticeUnchanged(serial.bytes, serial.length, Stamp(device));
}

// Applying the same mask twice restores the byte: 0x31 masked with 0x5A is stored as 0x6B, and
// 0x6B with 0x5A gives 0x31. When 0 is returned, out is left untouched. The caller must wipe out
// after use.
std::uint32_t CurrentCachedPin(WNR_DEVICE_INFO& device, const KeySerial& serial, std::uint8_t* out)
{
    if (!CachedPinIsCurrent(device, serial)) {
        DropCachedPin(device);
        return 0;
    }
    const std::uint32_t length = device.pinLen;
    for (std::uint32_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(device.pin[i] ^ device.keyArea[i]);
    return length;
}

// The PIN and its mask stay as they are; with nothing cached the stamp is not written.
void RestampCachedPin(WNR_DEVICE_INFO& device, std::uint64_t stamp)
{
    if (PinCached(device))
        SetStamp(device, stamp);
}
