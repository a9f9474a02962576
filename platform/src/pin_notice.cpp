// What both sides of the PIN-change notices share: a key's notice is named by its serial
// in hex, as a card's serial is text from the key and may hold any byte, and a stamp is
// random and never kNoPinNotice.
#include "platform/pin_notice.h"

#include "platform/random.h"
#include "pin_notice_side.h"

#include <string>

namespace platform {

namespace {

// The serial counts up to its first NUL, so that a caller that keeps the serial as the key
// answers it (text and its closing NUL) and one that keeps the bare text name one notice.
bool NoticeName(const char* serial, std::size_t serialLength, std::string& name)
{
    if (serial == nullptr || serialLength > kPinNoticeSerialMax + 1)
        return false;
    for (std::size_t i = 0; i < serialLength; ++i) {
        if (serial[i] == '\0') {
            serialLength = i;
            break;
        }
    }
    if (serialLength == 0 || serialLength > kPinNoticeSerialMax)
        return false;
    static const char kDigits[] = "0123456789abcdef";
    name.clear();
    for (std::size_t i = 0; i < serialLength; ++i) {
        const auto byte = static_cast<unsigned char>(serial[i]);
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0x0F];
    }
    return true;
}

}  // namespace

bool ReadPinNotice(const char* serial, std::size_t serialLength, std::uint64_t& stamp) noexcept
{
    stamp = kNoPinNotice;
    try {
        std::string name;
        return NoticeName(serial, serialLength, name) && detail::ReadPinNoticeNamed(name, stamp);
    } catch (...) {
        return false;
    }
}

bool LeavePinNotice(const char* serial, std::size_t serialLength, std::uint64_t& stamp) noexcept
{
    stamp = kNoPinNotice;
    try {
        std::string name;
        if (!NoticeName(serial, serialLength, name))
            return false;
        std::uint64_t fresh = kNoPinNotice;
        while (fresh == kNoPinNotice) {
            if (OsRandomBytes(reinterpret_cast<std::uint8_t*>(&fresh), sizeof fresh) != 0)
                return false;
        }
        if (!detail::WritePinNoticeNamed(name, fresh))
            return false;
        stamp = fresh;
        return true;
    } catch (...) {
        return false;
    }
}

bool PinNoticeUnchanged(const char* serial, std::size_t serialLength, std::uint64_t cachedStamp) noexcept
{
    std::uint64_t stamp = kNoPinNotice;
    return ReadPinNotice(serial, serialLength, stamp) && stamp == cachedStamp;
}

}  // namespace platform
