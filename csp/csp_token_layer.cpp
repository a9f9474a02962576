// The provider's token layer (see csp_token_layer.h).
#include "csp_token_layer.h"

#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_log.h"
#include "csp_messages.h"
#include "csp_pin.h"

#include <cstring>

namespace {

// Brings a key into a known state before each operation: connected, its PKI directory selected
// and, for container work, its container information selected. RunPrologue does this and repairs a
// lost selection by reconnecting; the other functions run it first and go to the token library
// only when it answers 0. A device that is no longer listed is refused before any command is sent.
constexpr std::size_t kContainerNameCut = 64;
// Size of one text slot; wnrCspGetDeviceInfo fills two of them, so its caller must provide 520
// bytes.
constexpr std::uint32_t kNameBuffer = 260;

}  // namespace

DWORD RunPrologue(WNR_DEVICE_INFO* device, Prologue steps, bool* reconnected)
{
    if (device == nullptr || !CspDeviceListed(device))
        return WNR_SCARD_E_UNKNOWN_READER;
    WNR_STATUS status = wnrTokenConnect(device, 1);
    // A key still on its factory PIN must get a new one before it can be used, then the connection
    // is made again. A failed change leaves through the test below.
    if (status == WNR_SW_FACTORY_PIN) {
        status = wnrCspChangeDefaultPin(device);
        if (status == WNR_OK)
            status = wnrTokenConnect(device, 1);
    }
    if (status != WNR_OK)
        return status;
    status = wnrTokenSelectPkiWorkDF(device, 0);
    if (status != WNR_OK || steps == Prologue::ConnectAndDf)
        return status;
    // A failed selection is answered with a reconnect and the directory again, but the container
    // information is not selected a second time here; reconnected tells the caller so.
    if (wnrTokenSelectContainerInfoEF(device) == WNR_OK)
        return WNR_OK;
    status = wnrTokenReconnect(device, 1);
    if (status == WNR_OK)
        status = wnrTokenSelectPkiWorkDF(device, 1);
    // Set only on success and never cleared, so the caller must start with false.
    if (status == WNR_OK && reconnected != nullptr)
        *reconnected = true;
    return status;
}

DWORD wnrCspGetDeviceInfo(WNR_DEVICE_INFO* device, char* info)
{
    if (info == nullptr)
        return ERROR_INVALID_PARAMETER;
    DWORD status = RunPrologue(device, Prologue::ConnectAndDf);
    if (status != 0)
        return status;
    std::uint32_t length = kNameBuffer;
    status = wnrTokenGetSn(device, info, &length);
    if (status != 0)
        return status;
    // The serial number fills bytes 0 to 259 and the label 260 to 519; the last byte of each slot
    // is forced to zero so both end as strings.
    info[kNameBuffer - 1] = '\0';
    length = kNameBuffer;
    status = wnrTokenGetDeviceLabel(device, info + kNameBuffer, &length);
    info[2 * kNameBuffer - 1] = '\0';
    return status;
}

DWORD CspRunTokenPrologue(WNR_DEVICE_INFO* device)
{
    bool reconnected = false;
    DWORD status = RunPrologue(device, Prologue::Full, &reconnected);
    // Makes up for the selection RunPrologue leaves out after a reconnect.
    if (status == 0 && reconnected)
        status = wnrTokenSelectContainerInfoEF(device);
    return status;
}

DWORD wnrCspListContainers(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* containers, std::uint32_t* count)
{
    const DWORD status = CspRunTokenPrologue(device);
    if (status != 0)
        return status;
    return wnrTokenListContainers(device, containers, count);
}

DWORD wnrCspNewContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container)
{
    if (container == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Cuts the name in the caller's own record: of 70 characters the first 64 stay and the rest of
    // the field is zeroed. The name must come terminated.
    if (std::strlen(container->name) > kContainerNameCut)
        std::memset(container->name + kContainerNameCut, 0, sizeof container->name - kContainerNameCut);
    DWORD status = RunPrologue(device, Prologue::Full);
    if (status != 0)
        return status;
    status = wnrTokenNewContainer(device, container);
    // Only a full key is reported to the user here; the status goes back to the caller in either
    // case.
    if (status == WNR_ERROR_DISK_FULL)
        CspShowMessage(kMsgDeviceFull);
    return status;
}

DWORD wnrCspDeleteContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container)
{
    const DWORD status = RunPrologue(device, Prologue::Full);
    if (status != 0)
        return status;
    return wnrTokenDeleteContainer(device, container);
}

DWORD wnrCspSetProvPin(WNR_DEVICE_INFO* device, const char* pin, std::uint32_t length)
{
    DWORD status = RunPrologue(device, Prologue::ConnectAndDf);
    if (status != 0)
        return status;
    status = wnrCspVerifyCallerPin(device, pin, length);
    if (status != 0)
        return status;
    // The PIN is only checked: the verified state is reset at once, and the reset's status is the
    // answer.
    return wnrTokenResetUserPinVerifyFlag(device);
}
