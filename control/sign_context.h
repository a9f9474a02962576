// One signature on the open key: the record that carries it between the host's thread,
// the worker that talks to a key with a confirm button, and the button dialog.
#pragma once

#include "wnr_token.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

struct SignContext {
    HWND owner = nullptr;            // the control's window, the button dialog's owner
    WNR_DEVICE_INFO device{};        // a copy of the open key's record
    WNR_CONTAINER_INFO container{};  // the container whose key signs
    std::uint8_t input[512] = {};
    std::uint8_t output[512] = {};
    std::uint32_t inputLen = 0;
    std::uint32_t outputLen = 0;     // in: room; out: the signature's length
    std::uint32_t keyPair = 0;       // 1 exchange, 2 signature
    std::atomic<std::uint32_t> cancel{0};   // set to 1 by the dialog's Cancel, read by the worker
    ~SignContext();
};

// Copies both records, zeroes the input and clears the cancel flag.
void InitSignContext(SignContext& context, HWND owner, const WNR_DEVICE_INFO& device,
                     const WNR_CONTAINER_INFO& container);

// The signature of data by the device type of the context's record: at once, or on a
// worker while the button dialog waits for the person at the key. outLength: in, the room
// of out; out, the signature's length. Returns 0 or an outcome code.
std::int32_t SignWithKey(SignContext& context, std::uint32_t keyPair, const std::uint8_t* data,
                         std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength);

// The worker of a button-confirmed signature (start: its SignContext); its exit code is
// its result. It reports to the button dialog by WM_COMMAND kSignReport with the result as
// lParam, unless the person cancelled.
DWORD WINAPI SignWorkerThread(void* start);

// The signing context of the button-confirmed signature under way in the process, or
// nullptr: the button dialog's Cancel sets its flag.
SignContext* CurrentSignContext();

// Called by the button dialog once its window exists and is kept as the report's target,
// so that no report of the worker can come before there is a window to take it. False
// when the worker could not start (the dialog then ends with a failure).
bool StartSignWorker();

// True while a button-confirmed signature runs: the host's thread may be called back into
// through the dialog's message loop, and must then leave the key alone.
bool SignatureInProgress();

// The identifier of the worker's report to the button dialog.
constexpr WORD kSignReport = 0x1111;
