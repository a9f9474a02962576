// The PIN cache's notices (see csp_pin_notice.h).
#include "csp_pin_notice.h"

#include "csp_log.h"

#include <cstring>

namespace {

// The stamp's place in the caller area: after the 16-byte cache key.
constexpr std::size_t kStampAt = 16;
static_assert(kStampAt + sizeof(std::uint64_t) <= sizeof(WNR_DEVICE_INFO::keyArea), "the stamp fits the key area");
// As much room as the token library may answer a serial in.
constexpr std::uint32_t kSerialText = 260;

// The serial read for a key when a PIN was last cached on it, found by the key's path.
struct CKeptSerial {
    char path[sizeof(WNR_DEVICE_INFO::path)];
    char serial[platform::kPinNoticeSerialMax];
    std::uint32_t length;  // 0: a free entry
    std::uint64_t keptAt;  // when a PIN was last cached on the key, in cachings
};

// One entry a key, as no more keys are ever listed at once. Past that, a new key takes
// the entry of the key whose PIN was cached longest ago; that key's cached PIN then finds
// no serial and is not sent.
CKeptSerial g_Serials[WNR_MAX_DEVICES];
std::uint64_t g_Cachings = 0;

CKeptSerial* KeptSerial(const WNR_DEVICE_INFO* device)
{
    for (CKeptSerial& kept : g_Serials)
        if (kept.length != 0 && std::strncmp(kept.path, device->path, sizeof kept.path) == 0)
            return &kept;
    return nullptr;
}

// The key's entry, else the one of the key whose PIN was cached longest ago (an unused
// one first: it was never kept).
CKeptSerial* EntryFor(const WNR_DEVICE_INFO* device)
{
    if (CKeptSerial* kept = KeptSerial(device))
        return kept;
    CKeptSerial* oldest = &g_Serials[0];
    for (CKeptSerial& entry : g_Serials)
        if (entry.keptAt < oldest->keptAt)
            oldest = &entry;
    return oldest;
}

bool LeaveNotice(const char* serial, std::uint32_t length)
{
    std::uint64_t stamp = platform::kNoPinNotice;
    return platform::LeavePinNotice(serial, length, stamp);
}

// The change stands without a notice: other programs' stale PINs may cost a try each.
bool NoticeLeft(bool left)
{
    if (!left)
        CspLogText("no PIN-change notice could be left");
    return left;
}

}  // namespace

bool CspReadKeySerial(WNR_DEVICE_INFO* device, CPinNoticeMark& mark)
{
    mark = CPinNoticeMark();
    char text[kSerialText] = {};
    std::uint32_t length = sizeof text;
    if (wnrTokenGetSn(device, text, &length) != WNR_OK || text[0] == '\0' || length > sizeof mark.serial) {
        CspLogText("the key's serial for its PIN-change notice cannot be read");
        return false;
    }
    // The bytes and the length as the library answers them, its NUL included: every
    // program names a key's notice alike.
    std::memcpy(mark.serial, text, length);
    mark.serialLength = length;
    return true;
}

void CspReadPinNotice(CPinNoticeMark& mark)
{
    mark.stamped = mark.serialLength != 0 && platform::ReadPinNotice(mark.serial, mark.serialLength, mark.stamp);
    if (mark.serialLength != 0 && !mark.stamped)
        CspLogText("the key's PIN-change notice cannot be read: its PIN is not cached");
}

void CspKeepPinNotice(WNR_DEVICE_INFO* device, const CPinNoticeMark& mark)
{
    CKeptSerial* kept = EntryFor(device);
    std::memcpy(kept->path, device->path, sizeof kept->path);
    std::memcpy(kept->serial, mark.serial, mark.serialLength);
    kept->length = mark.serialLength;
    kept->keptAt = ++g_Cachings;
    std::memcpy(device->keyArea + kStampAt, &mark.stamp, sizeof mark.stamp);
}

bool CspCachedPinCurrent(const WNR_DEVICE_INFO* device)
{
    const CKeptSerial* kept = KeptSerial(device);
    if (kept == nullptr)
        return false;
    std::uint64_t stamp = platform::kNoPinNotice;
    std::memcpy(&stamp, device->keyArea + kStampAt, sizeof stamp);
    return platform::PinNoticeUnchanged(kept->serial, kept->length, stamp);
}

bool CspNoticeCachedPinRefused(const WNR_DEVICE_INFO* device)
{
    const CKeptSerial* kept = KeptSerial(device);
    return NoticeLeft(kept != nullptr && LeaveNotice(kept->serial, kept->length));
}

bool CspNoticePinChanged(WNR_DEVICE_INFO* device)
{
    CPinNoticeMark mark;
    return NoticeLeft(CspReadKeySerial(device, mark) && LeaveNotice(mark.serial, mark.serialLength));
}
