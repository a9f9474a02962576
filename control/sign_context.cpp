// Signing by device type, and the worker of a button-confirmed signature.
//
// A key with a confirm button signs in steps (the token library's pending-signature
// protocol): the signing call with confirmation mode 1 answers 21 while the key waits for
// its button, the finishing call is polled every 100 ms until it answers otherwise, and the
// cancel call drops the pending signature. The worker makes these calls while the host's
// thread runs the button dialog; it is started from the dialog's WM_INITDIALOG, so its
// report always finds the dialog's window, and the host's thread waits for it to end
// before the signature's context goes, pumping the messages sent to its windows meanwhile.
#include "control/sign_context.h"

#include "control/ctrl_log.h"
#include "control/dialogs.h"
#include "control/error_table.h"
#include "platform/secure_wipe.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr DWORD kPollInterval = 100;

// One button-confirmed signature at a time in the process: its context and its worker. The
// worker reports to the button dialog's window (ButtonDialogWindow).
SignContext* g_current = nullptr;
HANDLE g_worker = nullptr;

std::int32_t SignAtOnce(SignContext& context, std::uint32_t keyPair, const std::uint8_t* data, std::uint32_t length,
                        std::uint8_t* out, std::uint32_t* outLength)
{
    const WNR_STATUS status = wnrTokenRsaPriEncrypt(&context.device, &context.container, data, length, out,
                                                    outLength, keyPair, 0);
    if (status == WNR_OK)
        return kCtrlOk;
    LogText("--->wnrTokenRsaPriEncrypt.ret is ");
    LogCode(static_cast<std::int32_t>(status));
    return kCtrlSignFailed;
}

// Waits for the worker to end while answering the messages it sends to this thread's
// windows, so that a report sent as the dialog ends never blocks it.
DWORD WaitForWorker(HANDLE worker)
{
    for (;;) {
        const DWORD wait = MsgWaitForMultipleObjects(1, &worker, FALSE, INFINITE, QS_SENDMESSAGE);
        if (wait != WAIT_OBJECT_0 + 1)
            break;
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    DWORD exitCode = kCtrlButtonSignFailed;
    GetExitCodeThread(worker, &exitCode);
    return exitCode;
}

std::int32_t SignWithButton(SignContext& context, std::uint32_t keyPair, const std::uint8_t* data,
                            std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength)
{
    if (g_current != nullptr || length > sizeof context.input)
        return kCtrlButtonSignFailed;
    context.keyPair = keyPair;
    context.inputLen = length;
    std::memcpy(context.input, data, length);
    context.outputLen = std::min<std::uint32_t>(*outLength, sizeof context.output);
    g_current = &context;
    g_worker = nullptr;
    const std::int32_t result = RunButtonDialog(context.owner);
    DWORD workerResult = kCtrlButtonSignFailed;
    if (g_worker != nullptr) {
        workerResult = WaitForWorker(g_worker);
        CloseHandle(g_worker);
        g_worker = nullptr;
    }
    g_current = nullptr;
    if (result == kCtrlSignCancelled)
        return kCtrlSignCancelled;
    // The dialog's 0 is the worker's report of success; the worker's own end confirms it.
    if (result != 0 || workerResult != 0 || context.outputLen > *outLength)
        return kCtrlButtonSignFailed;
    std::memcpy(out, context.output, context.outputLen);
    *outLength = context.outputLen;
    return kCtrlOk;
}

}  // namespace

SignContext::~SignContext()
{
    platform::SecureWipe(&device, sizeof device);
    platform::SecureWipe(&container, sizeof container);
    platform::SecureWipe(input, sizeof input);
    platform::SecureWipe(output, sizeof output);
}

void InitSignContext(SignContext& context, HWND owner, const WNR_DEVICE_INFO& device,
                     const WNR_CONTAINER_INFO& container)
{
    context.owner = owner;
    context.device = device;
    context.container = container;
    platform::SecureWipe(context.input, sizeof context.input);
    context.inputLen = 0;
    context.cancel = 0;
}

std::int32_t SignWithKey(SignContext& context, std::uint32_t keyPair, const std::uint8_t* data,
                         std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength)
{
    switch (context.device.type) {
    case WNR_DEVICE_TYPE_READER_DISPLAY:
    case WNR_DEVICE_TYPE_HID_OTHER_17:
    case WNR_DEVICE_TYPE_HID_OTHER_18:
    case WNR_DEVICE_TYPE_HID:
    case WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER:
    case WNR_DEVICE_TYPE_MASS_DISPLAY:
    case WNR_DEVICE_TYPE_MASS_519:   // the library signs it at once, like its 520 sibling
    case WNR_DEVICE_TYPE_MASS_520:
        return SignAtOnce(context, keyPair, data, length, out, outLength);
    case WNR_DEVICE_TYPE_HID_BUTTON:
    case WNR_DEVICE_TYPE_MASS_519_BUTTON:
    case WNR_DEVICE_TYPE_MASS_520_BUTTON:
        return SignWithButton(context, keyPair, data, length, out, outLength);
    default:
        // The transaction-display key (39) wants its text and finishing command in a form
        // this control does not speak; other types have no signing path. Nothing is sent.
        return kCtrlButtonSignFailed;
    }
}

DWORD WINAPI SignWorkerThread(void* start)
{
    SignContext& context = *static_cast<SignContext*>(start);
    HWND dialog = ButtonDialogWindow();
    const std::uint32_t room = context.outputLen;
    WNR_STATUS status = wnrTokenRsaPriEncrypt(&context.device, &context.container, context.input, context.inputLen,
                                              context.output, &context.outputLen, context.keyPair, 1);
    while (status == WNR_ERROR_NOT_READY) {
        Sleep(kPollInterval);
        if (context.cancel.load() != 0) {
            wnrTokenRsaPriEncryptCancel(&context.device);
            return static_cast<DWORD>(kCtrlSignCancelled);
        }
        context.outputLen = room;
        status = wnrTokenRsaPriEncryptFinal(&context.device, context.output, &context.outputLen, 0);
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(kSignReport, 0), static_cast<LPARAM>(status));
    return status;
}

SignContext* CurrentSignContext()
{
    return g_current;
}

bool StartSignWorker()
{
    if (g_current == nullptr || g_worker != nullptr)
        return false;
    g_worker = CreateThread(nullptr, 0, SignWorkerThread, g_current, 0, nullptr);
    return g_worker != nullptr;
}

bool SignatureInProgress()
{
    return g_current != nullptr;
}
