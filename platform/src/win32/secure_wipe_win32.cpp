/*
 * Zeroes memory in a way the compiler may not drop; null or empty buffers are left alone.
 */
#include "platform/secure_wipe.h"

#include <windows.h>

namespace platform {

void SecureWipe(void* buffer, std::size_t length) noexcept
{
    if (buffer == nullptr || length == 0)
        return;
    SecureZeroMemory(buffer, length);
    asm volatile("" : : "r"(buffer) : "memory");
}

}  // namespace platform
