// The PIN-change notices (platform/pin_notice.h) as the provider's PIN cache keeps to them.
// A PIN is cached with the stamp its key's notice had before the PIN was verified, and the
// cached PIN is sent only while the notice still has that stamp: another program that
// changed the PIN has left a new one. A cached PIN the key refuses, and every change of the
// user PIN the provider makes, leave a new notice in turn.
//
// The stamp sits beside the cached PIN in the caller area of the device record (after the
// cache key), so it goes wherever the token library carries the PIN. The key's serial,
// which names the notice and does not fit there, is read once when a PIN is cached and
// kept by the provider for the key's device path, which is what the library carries the
// caller area by. All expect the device mutex held.
#pragma once

#include "wnr_token.h"

#include "platform/pin_notice.h"

#include <cstdint>

// A key's serial and the stamp read for it before a PIN that may be cached is verified.
struct CPinNoticeMark {
    char serial[platform::kPinNoticeSerialMax] = {};
    std::uint32_t serialLength = 0;
    std::uint64_t stamp = platform::kNoPinNotice;
    bool stamped = false;  // serial and stamp read: a PIN verified now may be cached
};

// Reads the key's serial (one command to the key): false when it cannot be read.
bool CspReadKeySerial(WNR_DEVICE_INFO* device, CPinNoticeMark& mark);
// Reads the stamp of mark's key now, just before a verification; mark.stamped tells
// whether the PIN may then be cached.
void CspReadPinNotice(CPinNoticeMark& mark);
// Keeps mark with the PIN just cached in device's caller area.
void CspKeepPinNotice(WNR_DEVICE_INFO* device, const CPinNoticeMark& mark);
// True only when device's cached PIN may be sent: its key's serial is known and its
// notice still has the stamp kept with the PIN.
bool CspCachedPinCurrent(const WNR_DEVICE_INFO* device);
// The key refused device's cached PIN: leaves a notice for that key, so that no other
// program sends the same stale PIN. False when none could be left.
bool CspNoticeCachedPinRefused(const WNR_DEVICE_INFO* device);
// The provider changed the key's user PIN: leaves a notice for it (reading its serial).
// False when none could be left.
bool CspNoticePinChanged(WNR_DEVICE_INFO* device);
