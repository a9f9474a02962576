/*
 * Fills a buffer from the kernel's random source, returning 0 or an errno value.
 */
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

std::uint32_t OsRandomBytes(std::uint8_t* out, std::size_t length) noexcept
{
    if (out == nullptr && length != 0)
        return EINVAL;
    while (length > 0) {
        // May deliver fewer bytes than asked, so the loop continues after those received.
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return static_cast<std::uint32_t>(errno);
        }
        out += got;
        length -= static_cast<std::size_t>(got);
    }
    return 0;
}

}  // namespace platform
