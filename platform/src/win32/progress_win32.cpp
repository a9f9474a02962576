// Progress reports on Windows: messages sent to the caller's progress-bar window. The
// send is synchronous; a window that is gone makes SendMessageW fail, which the report
// ignores, as a progress bar is no reason to stop a personalisation.
#include "platform/progress.h"

#include <windows.h>

namespace platform {

void SendProgress(void* window, std::uint32_t message, std::uintptr_t value) noexcept
{
    if (window != nullptr)
        SendMessageW(static_cast<HWND>(window), message, static_cast<WPARAM>(value), 0);
}

}  // namespace platform
