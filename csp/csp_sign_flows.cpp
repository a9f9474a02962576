// wnrCspRSASign: the signature with each model's confirmation. Keys that sign at once
// get the PIN and the command; button keys answer 21 and are polled from the calling
// thread while a prompt runs on a thread of its own; the display model signs while its list shows the lines the
// key displays; the display family takes the PIN and the confirmation on the key itself.
// The token library's pending-signature protocol (21, the finishing call, the cancel
// call) is driven from here.
#include "csp_display.h"
#include "csp_dialogs.h"
#include "csp_log.h"
#include "csp_messages.h"
#include "csp_pin.h"
#include "csp_sign.h"
#include "csp_sign_dialogs.h"
#include "csp_token_layer.h"

#include <atomic>

namespace {

constexpr DWORD kPollInterval = 100;
constexpr DWORD kDialogThreadWait = 10000;

// The button flow: the prompt's thread publishes its window (or why there is none) before
// the polls start asking the key.
struct ButtonPoll {
    WNR_DEVICE_INFO* device;
    BYTE* out;
    DWORD* outLen;
    HANDLE windowKnown;
    HWND window;
    DWORD dialogError;
};

// What the display model's signing thread takes and hands back: the signing parameters
// and the status. It lives in the signing call, which outlasts the thread, so no
// signature of another thread can overwrite or read it.
struct DisplaySign {
    WNR_DEVICE_INFO* device;
    WNR_CONTAINER_INFO* container;
    const BYTE* data;
    DWORD length;
    BYTE* out;
    DWORD* outLen;
    DWORD pair;
    BYTE mode;
    std::atomic<bool> dialogFailed;
    DWORD status;
};

DWORD WINAPI PressButtonThreadProc(LPVOID parameter)
{
    auto* poll = static_cast<ButtonPoll*>(parameter);
    HWND window = CspOpenPressButtonWindow();
    if (window == nullptr) {
        const DWORD error = GetLastError();
        poll->dialogError = error != 0 ? error : static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE);
    }
    poll->window = window;
    SetEvent(poll->windowKnown);
    if (window == nullptr)
        return poll->dialogError;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (IsWindow(window) && IsDialogMessageW(window, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

DWORD PollForButton(ButtonPoll* poll)
{
    WaitForSingleObject(poll->windowKnown, INFINITE);
    if (poll->window == nullptr) {
        // Nobody could be asked: the key must not go on waiting for its button.
        wnrTokenRsaPriEncryptCancel(poll->device);
        return poll->dialogError;
    }
    DWORD status = WNR_ERROR_NOT_READY;
    for (;;) {
        Sleep(kPollInterval);
        if (InterlockedCompareExchange(&g_CancelFlag, 0, 0) != 0) {
            wnrTokenRsaPriEncryptCancel(poll->device);
            return static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);
        }
        std::uint32_t length = *poll->outLen;
        status = wnrTokenRsaPriEncryptFinal(poll->device, poll->out, &length, 0);
        if (status != WNR_ERROR_NOT_READY) {
            *poll->outLen = length;
            break;
        }
    }
    SendMessageW(poll->window, WM_COMMAND, kSignDone, static_cast<LPARAM>(status));
    return status;
}

DWORD SignAtOnce(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const BYTE* data, DWORD length, BYTE* out,
                 DWORD* outLen, DWORD pair, BYTE mode)
{
    std::uint32_t signatureLen = *outLen;
    const DWORD status = wnrTokenRsaPriEncrypt(device, container, data, length, out, &signatureLen, pair, mode);
    *outLen = signatureLen;
    return status;
}

DWORD SignWithButton(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const BYTE* data, DWORD length,
                     BYTE* out, DWORD* outLen, DWORD pair, BYTE mode)
{
    const DWORD capacity = *outLen;
    DWORD status = SignAtOnce(device, container, data, length, out, outLen, pair, mode);
    if (status != WNR_ERROR_NOT_READY)
        return status;
    *outLen = capacity;
    InterlockedExchange(&g_CancelFlag, 0);
    ButtonPoll poll = {device, out, outLen, CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr, 0};
    if (poll.windowKnown == nullptr) {
        wnrTokenRsaPriEncryptCancel(device);
        return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    }
    HANDLE dialogThread = CreateThread(nullptr, 0, PressButtonThreadProc, &poll, 0, nullptr);
    if (dialogThread == nullptr) {
        poll.dialogError = GetLastError();
        SetEvent(poll.windowKnown);
    }
    // The polls run on the calling thread, which holds the device mutex: the 32-bit
    // library's turn at the device service's bridge waits for a mutex of the same name,
    // which a thread of its own would wait for in vain.
    status = PollForButton(&poll);
    if (dialogThread != nullptr) {
        // The prompt is gone or going: its thread ends with its message loop.
        WaitForSingleObject(dialogThread, kDialogThreadWait);
        CloseHandle(dialogThread);
    }
    CloseHandle(poll.windowKnown);
    return status;
}

DWORD WINAPI SignProc372(LPVOID parameter)
{
    auto* job = static_cast<DisplaySign*>(parameter);
    while (g_ConfirmWnd == nullptr) {
        if (job->dialogFailed)
            return 0;
        Sleep(kPollInterval);
    }
    std::uint32_t length = *job->outLen;
    job->status =
        wnrTokenRsaPriEncrypt(job->device, job->container, job->data, job->length, job->out, &length, job->pair,
                              job->mode);
    *job->outLen = length;
    CspLogText("SignProc372 status");
    CspLogValue(job->status);
    SendMessageW(g_ConfirmWnd, WM_COMMAND, kSignDone, 0);
    CspLogText("------>End SignProc372......");
    return 0;
}

DWORD SignWithList(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const BYTE* data, DWORD length,
                   BYTE* out, DWORD* outLen, DWORD pair, int shown)
{
    // The frame is logged by its length alone: it is the customer's transaction.
    CspLogText("pbPlainData Data:");
    CspLogValue(length);
    DisplaySign job;
    job.device = device;
    job.container = container;
    job.data = data;
    job.length = length;
    job.out = out;
    job.outLen = outLen;
    job.pair = pair;
    job.mode = static_cast<BYTE>(shown);
    job.dialogFailed = false;
    job.status = static_cast<DWORD>(NTE_BAD_SIGNATURE);
    g_ConfirmWnd = nullptr;
    HANDLE thread = CreateThread(nullptr, 0, SignProc372, &job, 0, nullptr);
    if (thread == nullptr)
        return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    if (CspShowConfirmList() == -1) {
        // Nothing was sent yet: the thread waits for the list before it signs.
        job.dialogFailed = true;
        job.status = GetLastError() != 0 ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE);
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CspLogText("g_SignResult is ");
    CspLogValue(job.status);
    switch (job.status) {
    case 0x6701:
    case 0x6702:
        CspShowMessage(kMsgDisplayTooLong);
        break;
    case 0x69F5:
        CspShowMessage(kMsgDeviceTimeout);
        break;
    case 0x69F0:
        CspShowMessage(kMsgTransactionCancel);
        break;
    default:
        break;
    }
    return job.status;
}

DWORD SignOnDisplayModel(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const BYTE* data, DWORD length,
                         BYTE* out, DWORD* outLen, DWORD pair, BYTE mode, bool displayFrame)
{
    DWORD status = wnrCspVerifyUserPin(device, mode != 0);
    if (status != 0)
        return status;
    int shown = 0;
    if (displayFrame) {
        DWORD textLen = sizeof g_DisplayText;
        shown = BuildDisplayString(data, length, g_DisplayText, &textLen);
        CspLogText("dwDisstrlen is");
        CspLogValue(textLen);
    }
    if (shown == 0)
        return SignAtOnce(device, container, data, length, out, outLen, pair, 0);
    return SignWithList(device, container, data, length, out, outLen, pair, shown);
}

DWORD SignOnDisplayFamily(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const BYTE* data, DWORD length,
                          BYTE* out, DWORD* outLen, DWORD pair, BYTE mode)
{
    if (mode != 0)
        device->pinCached = 0;
    DWORD status = wnrCspVerifyUserPin(device, mode != 0);
    if (status != 0)
        return status;
    // The first answer may be the key's bare status word: each call gets the full room.
    const DWORD capacity = *outLen;
    for (;;) {
        HWND notice = mode != 0 ? CspOpenConfirmTransWindow() : nullptr;
        g_ConfirmWnd = notice;
        *outLen = capacity;
        status = SignAtOnce(device, container, data, length, out, outLen, pair, mode);
        g_ConfirmWnd = nullptr;
        CspCloseWindow(notice);
        if (status != static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER) || !CspAskContinueTransaction())
            break;
    }
    if (status == WNR_ERROR_NOT_READY) {
        HWND notice = CspOpenKeypadPinWindow();
        g_ConfirmWnd = notice;
        std::uint32_t signatureLen = capacity;
        status = wnrTokenRsaPriEncryptFinal(device, out, &signatureLen, 0);
        *outLen = signatureLen;
        g_ConfirmWnd = nullptr;
        CspCloseWindow(notice);
        if (status == 0)
            status = wnrTokenReconnect(device, 1);
    }
    if (status == 0)
        wnrTokenResetUserPinVerifyFlag(device);
    return status;
}

}  // namespace

DWORD wnrCspRSASign(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const BYTE* data, DWORD length,
                    BYTE* out, DWORD* outLen, DWORD pair, BYTE mode, bool displayFrame)
{
    DWORD status = CspRunTokenPrologue(device);
    if (status != 0)
        return status;
    switch (device->type) {
    case 20:
    case 36:
    case 38:
        status = wnrCspVerifyUserPin(device, mode != 0);
        return status != 0 ? status : SignAtOnce(device, container, data, length, out, outLen, pair, mode);
    case 21:
    case 35:
    case 37:
        status = wnrCspVerifyUserPin(device, mode != 0);
        return status != 0 ? status : SignWithButton(device, container, data, length, out, outLen, pair, mode);
    case kDisplayModelType:
        return SignOnDisplayModel(device, container, data, length, out, outLen, pair, mode, displayFrame);
    default:
        return SignOnDisplayFamily(device, container, data, length, out, outLen, pair, mode);
    }
}
