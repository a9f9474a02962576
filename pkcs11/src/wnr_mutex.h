// The module frame: process-wide state, the choice of locking made in C_Initialize, the
// run log "wnr_pkcs11.log" and the tracked allocator every record of the module comes
// from. Every export runs inside CI_Frame: lock, start line, initialisation check, the
// work, completion line, unlock.
#pragma once

#include "CI_device_lock.h"
#include "ci_pkcs11.h"

#include "platform/secure_wipe.h"

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>

// ---- Run log: opened and closed for every line; nothing is written while the log
// folder is missing. PINs and keys are never passed here.
void CI_LogText(const char* text);
void CI_LogValue(std::uint32_t value);
void CI_LogHex(const void* bytes, std::size_t length);
// The line, then a handle's four bytes as they lie in memory on the key's platforms
// (lowest first).
void CI_LogHandleBytes(const char* line, std::uint32_t handle);
// "------>" + step when rv is a failure; returns rv.
CK_RV CI_Failed(const char* step, CK_RV rv);
// A failure on the key: the line and the status logged, the status kept in deviceError (a
// session's device-error field), and its PKCS#11 answer returned (CI_DeviceErrorOf).
CK_RV CI_DeviceFailure(CK_ULONG& deviceError, const char* line, std::uint32_t status);

// ---- Tracked allocator. Blocks are wiped when freed, since they hold PINs, keys and
// values of sensitive objects; a block the table does not know is logged and left alone.
void* wnr_malloc(const char* source, int line, std::size_t size);
void wnr_free(void* block);
#define WNR_MALLOC(size) wnr_malloc(kSourceName, __LINE__, (size))
// Live blocks (for the tests' leak checks).
std::size_t CI_AllocatedBlocks();

// Key material on the stack, wiped when it goes.
template <std::size_t N>
struct CWipedBuffer {
    std::uint8_t bytes[N] = {};
    CWipedBuffer() = default;
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;
    ~CWipedBuffer() { platform::SecureWipe(bytes, N); }
};

// ---- Locking and state.
CK_RV CI_ThreadCreateMutex();
CK_RV CI_ThreadDestroyMutex();
CK_RV CI_ThreadLockMutex();
CK_RV CI_ThreadUnlockMutex();
CK_RV CI_CheckInitialized();
// False when the application initialised the module with CKF_LIBRARY_CANT_CREATE_OS_THREADS:
// the module then starts no thread of its own (the button confirmation shows no dialog).
bool CI_MayStartThreads();

namespace ci_detail {
// A reader-writer lock whose exclusive side goes first once it waits: a thread that asks
// for it shared while an exclusive holder waits queues behind that one. The system's
// reader-writer locks promise no order (glibc's lets readers in for as long as any reader
// holds it), so threads that call without pause could keep the exclusive side out for
// as long as they run. Not recursive on either side.
class CWriterFirstLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    std::mutex m_state;
    std::condition_variable m_changed;
    unsigned m_readers = 0;
    unsigned m_writersWaiting = 0;
    bool m_writing = false;
};

// Held shared by every export for its whole call and exclusively by C_Initialize and
// C_Finalize, so that these never finalise the state or destroy the application's mutex
// while another thread is inside the module, waiting on that mutex or holding it.
CWriterFirstLock& LifeLock();
CK_RV Finish(const char* exportName, CK_RV rv);
void Start(const char* exportName);
// The answer of an export whose sequence was refused the device mutex: CKR_DEVICE_ERROR,
// with the refusal's status in the device-error field of the session the export named,
// where that session is still open.
CK_RV AnswerDeviceRefused();
// The answer of an export that dropped a cached PIN because the key's PIN changed
// (CI_NoteLoginEnded): CKR_USER_NOT_LOGGED_IN, with the key's slot logged out.
CK_RV AnswerLoginEnded();
}  // namespace ci_detail

// The frame of an export: work runs under the global lock once the module is found
// initialised (unless checkInit is false) and returns CKR_OK or the failure it logged.
template <typename Work>
CK_RV CI_Frame(const char* exportName, Work&& work, bool checkInit = true) noexcept
{
    try {
        std::shared_lock<ci_detail::CWriterFirstLock> life(ci_detail::LifeLock());
        if (CI_ThreadLockMutex() != CKR_OK) {
            CI_LogText("------>thread lock");
            return CKR_GENERAL_ERROR;
        }
        ci_detail::Start(exportName);
        CK_RV rv = checkInit ? CI_CheckInitialized() : CKR_OK;
        if (rv != CKR_OK) {
            CI_LogText("------>CI_CheckInitialized");
        } else {
            CI_DeviceSequence sequence;  // the device mutex, if the work takes it, ends here
            rv = work();
            if (CI_DeviceRefused())
                rv = ci_detail::AnswerDeviceRefused();
            else if (CI_AnyLoginEnded())
                rv = ci_detail::AnswerLoginEnded();
        }
        return ci_detail::Finish(exportName, rv);
    } catch (...) {
        CI_LogText("------>exception");
        CI_ThreadUnlockMutex();
        return CKR_GENERAL_ERROR;
    }
}
