// The module's private-key operation and the caller side of the key's pending-signature
// protocol: a first answer of 21 means the key waits for its button, and the finishing
// call is polled every 100 ms until it answers otherwise or the user cancels.
#include "CI_confirm.h"

#include "CI_dispatch.h"
#include "CI_interface.h"
#include "wnr_mutex.h"

#include "platform/secure_wipe.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr std::uint32_t kStatusWaiting = 21;
constexpr std::uint32_t kExitCancelled = 1;

// One confirmation at a time in the process, whatever locking the application chose.
std::mutex g_confirmLock;
std::atomic<int> g_cancel{0};
std::atomic<bool> g_pending{false};

enum class Family { plain, button, display39, none };

Family FamilyOf(std::uint8_t type)
{
    switch (type) {
    case 1: case 17: case 18: case 20: case 33: case 34: case 36: case 38: return Family::plain;
    case 21: case 35: case 37: return Family::button;
    case 39: return Family::display39;
    default: return Family::none;
    }
}

// The polls, until the key answers otherwise than 21 or the user cancels: the outcome of
// the confirmation (the exit code of the polling work).
std::uint32_t CI_ConfirmPollThread(WNR_DEVICE_INFO* device)
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (g_cancel.load() != 0) {
            wnrTokenRsaPriEncryptCancel(device);
            return kExitCancelled;
        }
        CI_ConfirmSignature.length = sizeof CI_ConfirmSignature.bytes;
        const std::uint32_t status =
            wnrTokenRsaPriEncryptFinal(device, CI_ConfirmSignature.bytes, &CI_ConfirmSignature.length, 0);
        if (status == kStatusWaiting)
            continue;
        CI_ConfirmDialogClose(status);
        return status;
    }
}

std::uint32_t ConfirmOnKey(WNR_DEVICE_INFO* device, std::uint8_t* out, std::uint32_t& outLen)
{
    g_cancel.store(0);
    g_pending.store(true);
    // An application that forbade the module threads of its own gets no dialog (it lives
    // on a thread of its own): the key's button alone confirms, and the key's own time-out
    // ends a wait nobody answers.
    if (CI_MayStartThreads())
        CI_ConfirmDialogOpen();
    // The polls run on the calling thread, which holds the device mutex: the 32-bit
    // library's turn at the device service's bridge waits for a mutex of the same name,
    // which a thread of its own would wait for in vain.
    const std::uint32_t exitCode = CI_ConfirmPollThread(device);
    g_pending.store(false);
    if (exitCode == 0 && CI_ConfirmSignature.length <= outLen) {
        std::memcpy(out, CI_ConfirmSignature.bytes, CI_ConfirmSignature.length);
        outLen = CI_ConfirmSignature.length;
        return 0;
    }
    outLen = 0;
    CI_LogText("exitcode is :");
    CI_LogValue(exitCode == 0 ? WNR_ERROR_MORE_DATA : exitCode);
    return exitCode == 0 ? WNR_ERROR_MORE_DATA : exitCode;
}

}  // namespace

CI_CONFIRM_SIGNATURE CI_ConfirmSignature;

namespace {

// The signature of the key, by family: the button family waits for the press.
std::uint32_t SignOnKey(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO& record, std::uint32_t pair,
                        const std::uint8_t* data, std::uint32_t dataLen, std::uint8_t* out, std::uint32_t& outLen,
                        std::uint8_t confirmMode)
{
    switch (FamilyOf(device->type)) {
    case Family::plain:
        return wnrTokenRsaPriEncrypt(device, &record, data, dataLen, out, &outLen, pair, 0);
    case Family::button: {
        std::lock_guard<std::mutex> guard(g_confirmLock);
        const std::uint32_t status =
            wnrTokenRsaPriEncrypt(device, &record, data, dataLen, out, &outLen, pair, confirmMode);
        if (status != kStatusWaiting)
            return status;
        return ConfirmOnKey(device, out, outLen);
    }
    case Family::display39: {
        const std::uint32_t status = wnrTokenRsaPriEncrypt(device, &record, data, dataLen, out, &outLen, pair, 0);
        if (status != 0) {
            CI_LogText("wnrTokenRsaPriEncrypt error ");
            CI_LogValue(status);
        }
        return status;
    }
    case Family::none:
        break;
    }
    return WNR_SCARD_E_UNKNOWN_READER;
}

// Whether the signature opens, under the public key the object records, to a type-1 block
// of data: the pair that signed is the object's.
bool SignedByRecordedKey(const CI_RSA_KEY_REF& key, const std::uint8_t* data, std::uint32_t dataLen,
                         const std::uint8_t* signature, std::uint32_t signatureLen)
{
    std::uint8_t recovered[256];
    std::uint32_t recoveredLen = sizeof recovered;
    return CI_RSA_PubKeyDec(signature, signatureLen, recovered, recoveredLen, &key.publicKey) == 0 &&
           recoveredLen == dataLen && CI_EqualConstantTime(recovered, data, dataLen);
}

}  // namespace

std::uint32_t CI_RSA_PriKeyEnc(WNR_DEVICE_INFO* device, const CI_RSA_KEY_REF& key, const std::uint8_t* data,
                               std::uint32_t dataLen, std::uint8_t* out, std::uint32_t& outLen,
                               std::uint8_t confirmMode)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    if (key.containerLen == 0) {
        CI_LogText("------>ARG Error");
        return CKR_GENERAL_ERROR;
    }
    std::uint32_t status = wnrTokenConnect(device, 1);
    if (status != 0) {
        CI_LogText("------>wnrTokenConnect error ");
        return status;
    }
    if ((status = CI_VerifyCachedPin(device)) != 0)
        return status;
    WNR_CONTAINER_INFO record;
    std::memset(&record, 0, sizeof record);
    if ((status = CI_I_KeyPairContainer(device, key, false, record)) != 0) {
        CI_LogText("------>CI_I_GetContainerByID error ");
        return status;
    }
    const std::uint32_t room = outLen;
    status = SignOnKey(device, record, key.pair, data, dataLen, out, outLen, confirmMode);
    if (status != 0 || SignedByRecordedKey(key, data, dataLen, out, outLen))
        return status;
    platform::SecureWipe(out, room);
    outLen = 0;
    CI_LogText("------>the signature does not check out with the key pair's public key ");
    status = CI_I_KeyPairContainer(device, key, true, record);
    return status != 0 ? status : WNR_NTE_BAD_SIGNATURE;
}

void CI_ConfirmCancel()
{
    g_cancel.store(1);
}

bool CI_ConfirmPending()
{
    return g_pending.load();
}
