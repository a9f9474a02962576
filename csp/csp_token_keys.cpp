// The token layer of the key objects (see csp_token_keys.h).
#include "csp_token_keys.h"

#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_log.h"
#include "csp_pin.h"
#include "csp_token_layer.h"

#include <cstring>

namespace {

// Carries out operations on a container's keys and certificate as steps behind the token layer's
// prologue, which must succeed before the key is asked for anything. Private-key steps also pass
// through a PIN request and end with a reset of the verified state; public-key steps and
// certificate reads need the prologue alone. Writing a certificate has its own sequence, because
// the other containers are deleted after it. No state is kept here between calls.
constexpr std::uint32_t kContainersPerKey = 4;

// Full prologue, the PIN asked for, then the private-key step; the key's verified state
// is reset whatever the step answered, so the next private-key use asks again.
template <typename Step>
DWORD WithForcedPin(WNR_DEVICE_INFO* device, Prologue steps, Step step)
{
    // Full goes through CspRunTokenPrologue, which selects the container information again after a
    // reconnect; RunPrologue alone would leave that to the caller.
    DWORD status = steps == Prologue::Full ? CspRunTokenPrologue(device) : RunPrologue(device, steps);
    if (status != 0)
        return status;
    // TRUE forces the request. If it fails, neither the step nor the reset below runs.
    status = wnrCspVerifyUserPin(device, TRUE);
    if (status != 0)
        return status;
    status = step();
    // The reset's own status is dropped, so the caller gets the step's answer.
    wnrTokenResetUserPinVerifyFlag(device);
    return status;
}

// Full prologue, then a step that needs no PIN.
template <typename Step>
DWORD AfterPrologue(WNR_DEVICE_INFO* device, Step step)
{
    const DWORD status = CspRunTokenPrologue(device);
    return status != 0 ? status : step();
}

// Deletes every container of the key but the one named; the first failure ends it.
DWORD DeleteOtherContainers(WNR_DEVICE_INFO* device, const char* keep)
{
    WNR_CONTAINER_INFO containers[kContainersPerKey] = {};
    // Capacity on the way in, number of containers on the way out.
    std::uint32_t count = kContainersPerKey;
    DWORD status = wnrTokenListContainers(device, containers, &count);
    if (status != 0)
        return status;
    // A larger count would take the loop past the four records of the array.
    if (count > kContainersPerKey)
        count = kContainersPerKey;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The bound is the size of the name field, so a name that fills it without a terminator is
        // not read past its end.
        if (std::strncmp(containers[i].name, keep, sizeof containers[i].name) == 0)
            continue;
        // The loop walks the list taken beforehand, so deletions do not shift it. With A, B and C
        // on the key and B kept, A and C go; if A fails, C stays too.
        status = wnrTokenDeleteContainer(device, &containers[i]);
        if (status != 0)
            return status;
    }
    return 0;
}

}  // namespace

DWORD wnrCspGenKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t pair)
{
    return WithForcedPin(device, Prologue::Full, [&] {
        // The step runs only after the PIN was accepted, so the wait window does not appear
        // together with the PIN request. It is closed before the status is looked at, whether or
        // not the generation succeeded.
        HWND wait = CspOpenGenKeyWindow();
        const DWORD status = wnrTokenGenRsaKeyPair(device, container, pair);
        CspCloseWindow(wait);
        return status;
    });
}

DWORD wnrCspWriteKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                         const WNR_RSA_PUBLIC_KEY* publicKey, const WNR_RSA_PRIVATE_KEY* privateKey,
                         std::uint32_t pair)
{
    // The import stops the prologue at the directory and does not select the container
    // information, unlike generation and decryption.
    return WithForcedPin(device, Prologue::ConnectAndDf, [&] {
        return static_cast<DWORD>(wnrTokenWriteRsaKeyPair(device, container, publicKey, privateKey, pair));
    });
}

DWORD wnrCspRSADecrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* in,
                       std::uint32_t length, std::uint8_t* out, std::uint32_t* outLen, std::uint32_t pair)
{
    return WithForcedPin(device, Prologue::Full, [&] {
        return static_cast<DWORD>(wnrTokenRsaPriDecrypt(device, container, in, length, out, outLen, pair));
    });
}

DWORD wnrCspRSAEncrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* in,
                       std::uint32_t length, std::uint8_t* out, std::uint32_t* outLen, std::uint32_t pair)
{
    return AfterPrologue(device, [&] { return static_cast<DWORD>(wnrTokenRsaPubEncrypt(device, container, in, length, out, outLen, pair)); });
}

DWORD wnrCspRSAVerify(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* signature,
                      std::uint32_t length, std::uint8_t* out, std::uint32_t* outLen, std::uint32_t pair)
{
    // Applies the public key to the signature and hands back the block it recovers. Nothing is
    // compared here: 0 means that the operation ran, and the caller has to check the block against
    // the expected hash.
    return AfterPrologue(device, [&] { return static_cast<DWORD>(wnrTokenRsaPubDecrypt(device, container, signature, length, out, outLen, pair)); });
}

DWORD wnrCspReadRSAPubKey(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, WNR_RSA_PUBLIC_KEY* publicKey,
                          std::uint32_t pair)
{
    return AfterPrologue(device, [&] { return static_cast<DWORD>(wnrTokenReadRsaPubKey(device, container, publicKey, pair)); });
}

DWORD wnrCspReadCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint8_t* certificate,
                     std::uint32_t* length, std::uint32_t pair)
{
    return AfterPrologue(device, [&] { return static_cast<DWORD>(wnrTokenReadCert(device, container, certificate, length, pair)); });
}

DWORD wnrCspWriteCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* certificate,
                      std::uint32_t length, std::uint32_t pair)
{
    // Tested before the key is touched: 4096 bytes pass, 4097 are refused.
    if (length > kCspCertMax)
        return kCspCertTooLong;
    DWORD status = CspRunTokenPrologue(device);
    if (status != 0)
        return status;
    status = wnrTokenWriteCert(device, container, certificate, length, pair);
    if (status != 0)
        return status;
    // The order matters: the others are deleted only once the new certificate is stored, so a
    // failed write leaves them in place.
    const DWORD cleanUp = DeleteOtherContainers(device, container->name);
    if (cleanUp != 0) {
        CspLogText("---->Delete other containers Error. Code is :");
        CspLogValue(cleanUp);
    }
    return 0;
}

// wnrCspWriteCert does not call this; its caller has to once the change should be known. Without
// an event nothing happens.
void SignalCertChange()
{
    HANDLE event = CspCertChangeEvent();
    if (event != nullptr)
        SetEvent(event);
}
