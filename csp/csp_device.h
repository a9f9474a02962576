// The keys the provider sees and the device mutex that serialises its token calls: the
// process-wide device table, the named mutex and certificate-change event, the token
// library's context and the choice of a key (with the device selection dialog).
#pragma once

#include "wnr_token.h"

#include <windows.h>

#include <cstdint>

extern WNR_DEVICE_INFO g_Devices[WNR_MAX_DEVICES];

// Load and unload: the mutex and the event, each TRUE when its handle was obtained.
BOOL CspCreateDeviceMutex();
BOOL CspCreateCertChangeEvent();
void CspCloseDeviceObjects();
HANDLE CspCertChangeEvent();

// The status of a call that did not get the device mutex: the device did not answer in time.
constexpr DWORD kCspDeviceBusy = static_cast<DWORD>(SCARD_E_TIMEOUT);

namespace cspdevice {
// The device mutex that every program of the system shares, recursive per thread, waited
// for at most the device wait (platform::DeviceWaitMilliseconds): another program's PIN
// dialog may hold it for as long as a person leaves it open. FALSE, with a run-log line
// that says why, when it was not had. Taken only through CspWithDevice.
BOOL LockDevice();
void UnlockDevice();
struct CUnlockAtExit {
    ~CUnlockAtExit() { UnlockDevice(); }
};
}  // namespace cspdevice

// Runs one sequence of device calls holding the device mutex: the sequence's status, or
// kCspDeviceBusy without running it when the mutex was not had. The provider takes the
// mutex nowhere else, so no sequence can go on without it. A caller that maps the
// sequence's status to one of its own keeps kCspDeviceBusy as it is.
template <typename Sequence>
DWORD CspWithDevice(Sequence&& sequence)
{
    if (!cspdevice::LockDevice())
        return kCspDeviceBusy;
    cspdevice::CUnlockAtExit unlock;
    return static_cast<DWORD>(sequence());
}

// Chooses the language, then sets up the token library's context.
WNR_STATUS wnrCspEstablishContext();

// Expects the device mutex held. Lists the keys again when relist is set (records of
// keys still present keep their place and PIN cache), then chooses one: 0 with the
// record, or SCARD_E_NO_READERS_AVAILABLE; with CRYPT_VERIFYCONTEXT and no key, 0 with
// device left null.
DWORD wnrCspGetDevice(WNR_DEVICE_INFO** device, DWORD flags, BOOL relist);

// The listed keys in listing order (expects the device mutex held).
std::uint32_t CspListedCount();
WNR_DEVICE_INFO* CspListedDevice(std::uint32_t position);
// False for a record whose key was not in the last listing: a context on it must not
// reach another key that took its place.
bool CspDeviceListed(const WNR_DEVICE_INFO* device);

// Lists a key's containers under the device mutex, without dialogs when silent: the
// token status, with count no larger than the array whatever the key answered, or
// kCspDeviceBusy with count 0.
constexpr std::uint32_t kContainersPerKey = 4;
DWORD CspListContainers(WNR_DEVICE_INFO* device, bool silent, WNR_CONTAINER_INFO (&containers)[kContainersPerKey],
                        std::uint32_t& count);

// The module's handle, for dialogs and resources.
extern HINSTANCE g_Module;
