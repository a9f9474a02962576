/*
 * Zeroes a buffer so that the compiler cannot drop the writes as dead stores.
 */
#include "platform/secure_wipe.h"

#include <string.h>

namespace platform {

void SecureWipe(void* buffer, std::size_t length) noexcept
{
    if (buffer == nullptr || length == 0)
        return;
    explicit_bzero(buffer, length);
    asm volatile("" : : "r"(buffer) : "memory");
}

}  // namespace platform
