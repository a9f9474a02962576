// Progress reports of a long operation (a key's personalisation) to the caller's progress
// bar. On Windows the caller passes its progress-bar window and each report is a window
// message sent to it (SendMessageW), so the window must belong to a thread that pumps
// messages, or to the calling thread. On Linux, which has no such window, the caller
// passes a ProgressSink and each report is a call of its function. A null handle drops
// every report.
#pragma once

#include <cstdint>

namespace platform {

// The progress-bar control's messages: set the position (value 0 to 100), and advance by
// the bar's step (value unused).
constexpr std::uint32_t kProgressSetPos = 1026;  // PBM_SETPOS
constexpr std::uint32_t kProgressStepIt = 1029;  // PBM_STEPIT

// What a Linux caller passes as its progress window.
struct ProgressSink {
    void (*report)(void* context, std::uint32_t message, std::uintptr_t value);
    void* context;
};

// Sends one report to the caller's window (or sink); a null window does nothing.
void SendProgress(void* window, std::uint32_t message, std::uintptr_t value) noexcept;

}  // namespace platform
