// Progress reports on Linux: the caller's handle points to its ProgressSink.
#include "platform/progress.h"

namespace platform {

void SendProgress(void* window, std::uint32_t message, std::uintptr_t value) noexcept
{
    const auto* sink = static_cast<const ProgressSink*>(window);
    if (sink != nullptr && sink->report != nullptr)
        sink->report(sink->context, message, value);
}

}  // namespace platform
