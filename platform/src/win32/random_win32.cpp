// Random bytes from a verification-only context of the default PROV_RSA_FULL provider,
// acquired and released per request so no provider handle outlives the call.
#include "platform/random.h"

#include <windows.h>
#include <wincrypt.h>

namespace platform {

std::uint32_t OsRandomBytes(std::uint8_t* out, std::size_t length) noexcept
{
    if (out == nullptr && length != 0)
        return ERROR_INVALID_PARAMETER;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return GetLastError();
    std::uint32_t status = 0;
    while (length > 0) {
        const DWORD chunk = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
        if (!CryptGenRandom(provider, chunk, out)) {
            status = GetLastError();
            if (status == 0)
                status = static_cast<std::uint32_t>(NTE_FAIL);
            break;
        }
        out += chunk;
        length -= chunk;
    }
    CryptReleaseContext(provider, 0);
    return status;
}

}  // namespace platform
