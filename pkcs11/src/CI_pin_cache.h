// The user PIN a login keeps for the commands that need it later (every private-key
// operation verifies it again first), and the notices by which the programs of the user
// learn that a key's user PIN changed (platform/pin_notice.h).
//
// A cached PIN belongs to a key and to the key's notice as it stood when the PIN was
// verified: the login reads the key's serial and its notice stamp first, in the same held
// device sequence. Before the cached PIN is sent again, the notice is read: when another
// program changed the PIN since (its notice moved on), or the notice cannot be read, the
// PIN is dropped unsent and the login ends, so a change costs no program a try. When the
// key refuses a cached PIN (a change made outside the system), this program leaves the
// notice itself, so that no other program sends the stale PIN: one try in all.
//
// The caller holds the device mutex (CI_EnterDevice) around a stamp's reading and the
// verification it is kept for, and around every use of the cache.
#pragma once

#include "wnr_token.h"

#include "platform/pin_notice.h"

#include <cstdint>

// The key a cached PIN belongs to and its notice stamp when it was cached: the serial as
// wnrTokenGetSn answers it (its bytes and length), and the stamp.
struct CI_PIN_STAMP {
    char serial[platform::kPinNoticeSerialMax + 1];
    std::uint32_t serialLen;
    std::uint64_t stamp;
};

// Before a user PIN is verified for the cache: the key's serial and its current stamp. A
// notice that cannot be read is replaced by a fresh one (no other program sends its cached
// PIN against an unreadable notice, so nobody loses anything). 0; the token status of a
// failed serial read (WNR_NTE_NOT_FOUND for a key without one); or CKR_FUNCTION_FAILED when
// the notice can be neither read nor left.
std::uint32_t CI_ReadPinStamp(WNR_DEVICE_INFO* device, CI_PIN_STAMP& stamp);
// After the key accepted a change or an unblock of its user PIN: reads the key's serial
// and leaves a notice for every other program; stamp receives the new stamp, for this
// program's own cache. False (logged) when the serial or the notice failed: the change
// stands all the same.
bool CI_NoticePinChange(WNR_DEVICE_INFO* device, CI_PIN_STAMP& stamp);

// Caches a PIN the key has just verified, kept with the stamp read before it. The PIN is
// kept XORed with a random pad of its length in the device record's key area, so that the
// record never holds it in clear. A PIN too long for the record is not cached.
void CI_CachePin(WNR_DEVICE_INFO* device, const std::uint8_t* pin, std::uint32_t pinLen, const CI_PIN_STAMP& stamp);
// The cached PIN in clear (the caller wipes it); false when none is cached.
bool CI_CachedPin(const WNR_DEVICE_INFO* device, std::uint8_t (&pin)[8], std::uint32_t& pinLen);
// Wipes the cached PIN and forgets its stamp.
void CI_ForgetPin(WNR_DEVICE_INFO* device);
// Verifies the cached PIN with the key, in the caller's device sequence, so that the
// private-key command that follows in it runs under this process's own login whatever
// another program left verified on the key. 0; CKR_USER_NOT_LOGGED_IN without a cached
// PIN, or when the key's notice moved on or cannot be read (the PIN dropped unsent, and the
// export's login ended: CI_NoteLoginEnded); or the token status. A PIN status drops the
// cache; a wrong or blocked PIN also leaves a notice.
std::uint32_t CI_VerifyCachedPin(WNR_DEVICE_INFO* device);
// True for the token statuses that say the cached PIN no longer opens the key.
bool CI_IsPinStatus(std::uint32_t status);
