// The module's turn at the keys. Every program of the system holds the shared device
// mutex around each sequence of device calls; here a sequence is one export: the mutex is
// taken at the export's first device call, inside the module's own lock (never the other
// way round), and given up when the export ends, whether or not the application asked for
// locking. Another program may have moved a key to another directory since the module's
// last export, so a key's PKI directory is selected again at the first call on it in each
// sequence.
#pragma once

#include "wnr_token.h"

#include <cstdint>

// The extent of one export; the mutex, if its work took it, is given up when the
// outermost scope of the thread ends.
class CI_DeviceSequence {
public:
    CI_DeviceSequence() noexcept;
    ~CI_DeviceSequence();
    CI_DeviceSequence(const CI_DeviceSequence&) = delete;
    CI_DeviceSequence& operator=(const CI_DeviceSequence&) = delete;
};

// Before the first command on a key in this sequence: takes the device mutex (the thread
// keeps it to the end of the sequence) and selects the key's PKI directory; device is null
// where nothing depends on the directory (a listing selects for itself). 0, or
// kDeviceNotEntered when the mutex was not had within the device wait (another program
// held it) or could not be opened; once refused, every later call of the sequence answers
// so at once, without a second wait.
constexpr std::uint32_t kDeviceNotEntered = WNR_SCARD_E_TIMEOUT;
std::uint32_t CI_EnterDevice(WNR_DEVICE_INFO* device);

// Whether this thread's sequence was refused the device mutex. The export frame then
// answers CKR_DEVICE_ERROR whatever its work made of the refusal, so that no caller can
// pass on the raw status or report work it could not do as done.
bool CI_DeviceRefused();

// A cached user PIN of the key was dropped in this sequence without being sent, because
// the key's PIN changed since it was cached (CI_VerifyCachedPin): the export frame then
// logs the key's slot out and answers CKR_USER_NOT_LOGGED_IN, as for any call that needs a
// login the slot no longer has. Outside an export nothing is noted.
void CI_NoteLoginEnded(const WNR_DEVICE_INFO* device);
bool CI_LoginEnded(const WNR_DEVICE_INFO* device);
bool CI_AnyLoginEnded();
