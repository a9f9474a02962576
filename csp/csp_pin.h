// The user PIN: verification before private-key operations (cache first, then the PIN
// dialog for up to 15 rounds), the PIN an application hands over, the enciphered cache
// in the caller area of the key's device record, and the change of a factory PIN on
// the key's own keypad. All expect the device mutex held.
#pragma once

#include "wnr_token.h"

#include <windows.h>

#include <cstdint>

// 0 once the user PIN is verified; the token status or 0x90001001 (cancelled) otherwise.
// force skips the cache.
DWORD wnrCspVerifyUserPin(WNR_DEVICE_INFO* device, BOOL force);
// A PIN given by the application: verified, then cached (with its key's PIN-change notice).
DWORD wnrCspVerifyCallerPin(WNR_DEVICE_INFO* device, const char* pin, std::uint32_t length);
// The factory-PIN change: 0, the token status, or SCARD_W_CANCELLED_BY_USER on Abort. A
// change the key took empties the key's cache and leaves a PIN-change notice for it.
DWORD wnrCspChangeDefaultPin(WNR_DEVICE_INFO* device);
// Empties a key's PIN cache.
void CspClearPinCache(WNR_DEVICE_INFO* device);
