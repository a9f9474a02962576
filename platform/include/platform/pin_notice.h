// Notices of user-PIN changes, shared by every program of the user on the machine.
//
// A program that caches a user PIN must not send it once the PIN has changed: a stale PIN
// costs a try on the key, and three programs each sending theirs can block it though
// nobody typed a PIN wrong. So every change or unblock of the user PIN made through the
// system's programs leaves a notice for that key, found by its serial number: a fresh
// random stamp. A program keeps the stamp it read when it cached the PIN (read before the
// PIN was verified) and, before sending the cached PIN, reads the stamp again: when it
// differs, or cannot be read, the cached PIN is forgotten and never sent. A program whose
// cached PIN the key refuses leaves a notice too, so that a change made by another
// maker's tool costs one try in all.
//
// Nothing secret is in a notice: the stamp is random and says only that the PIN changed.
// Read and leave notices while holding the device mutex, so that a change and a use of
// the cached PIN on one key never overlap.
//
// Linux: one file a key in the device lock's folder (the user's own; see device_mutex.h).
// Windows: one value a key under a volatile key of the user's registry that low-integrity
// programs may write too (HKEY_CURRENT_USER\Software\AppDataLow\ZE MALVEK IT Co.,Ltd.\UKey
// PIN Notices), shared by the 32- and 64-bit programs and gone at the next start of the
// system, as every cached PIN is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The stamp of a key that never had a notice.
constexpr std::uint64_t kNoPinNotice = 0;

// The longest serial number a notice is kept for, in bytes. A serial counts up to its first
// NUL: the text the key answers, with or without its closing NUL, names one notice.
constexpr std::size_t kPinNoticeSerialMax = 64;

// The key's current stamp in stamp. False when it cannot be read (a serial that is empty
// or too long, a notice that cannot be opened or is malformed): then stamp is unusable
// and a cached PIN must not be sent.
bool ReadPinNotice(const char* serial, std::size_t serialLength, std::uint64_t& stamp) noexcept;

// Leaves a notice for the key: a new random stamp, returned for the changing program's own
// cache. False when it could not be written.
bool LeavePinNotice(const char* serial, std::size_t serialLength, std::uint64_t& stamp) noexcept;

// True only when the key's notice can be read and is still the stamp a cached PIN was kept
// with: the one check before a cached PIN is sent.
bool PinNoticeUnchanged(const char* serial, std::size_t serialLength, std::uint64_t cachedStamp) noexcept;

}  // namespace platform
