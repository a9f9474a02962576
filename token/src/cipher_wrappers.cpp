// The cipher wrappers. Contexts hold key schedules, so each is wiped before the call
// returns, whatever the outcome.
#include "cipher_wrappers.h"

#include "crypto/des.h"
#include "platform/secure_wipe.h"

namespace {

// Runs one whole-buffer DES or triple-DES operation per call on a context that lives only on the
// stack. The two triple-DES entry points pass through to TripleDes with a fixed direction, while
// single DES takes no key length and builds its own context. Either way the order is set-up,
// length report, cipher, wipe, and only then the return of the cipher's status.
WNR_STATUS TripleDes(std::uint32_t direction, const std::uint8_t* in, std::uint32_t len, const std::uint8_t* key,
                     std::uint32_t keyLen, const std::uint8_t* iv, std::uint32_t mode, std::uint8_t* out,
                     std::uint32_t* outLen) noexcept
{
    WNR_3DES_CTX ctx{};  // zeroed, so a set-up refused for want of a key leaves no stale schedule
    // A length such as 8 leaves before outLen is written and while the context is still all zero,
    // so that early return has no schedule to wipe.
    if (keyLen == 24)
        wnr3DesInit(&ctx, direction, key, mode, iv);
    else if (keyLen == 16)
        wnr3DesInit2Key(&ctx, direction, key, mode, iv);
    else
        return WNR_ERROR_BAD_KEY_LENGTH;
    // Set before the cipher runs, so a failed call also leaves len here and callers must go by the
    // status.
    if (outLen != nullptr)
        *outLen = len;
    const WNR_STATUS status = direction == WNR_DES_ENCRYPT ? wnr3DesEncrypt(&ctx, in, len, out)
                                                           : wnr3DesDecrypt(&ctx, in, len, out);
    platform::SecureWipe(&ctx, sizeof ctx);
    return status;
}

}  // namespace

WNR_STATUS wnrDesDecryptBuffer(const std::uint8_t* in, std::uint32_t len, const std::uint8_t* key,
                               const std::uint8_t* iv, std::uint32_t mode, std::uint8_t* out,
                               std::uint32_t* outLen) noexcept
{
    WNR_DES_CTX ctx{};
    wnrDesInit(&ctx, WNR_DES_DECRYPT, key, mode, iv);
    if (outLen != nullptr)
        *outLen = len;
    // Kept in a local so that the wipe can come between the cipher and the return.
    const WNR_STATUS status = wnrDesDecrypt(&ctx, in, len, out);
    platform::SecureWipe(&ctx, sizeof ctx);
    return status;
}

WNR_STATUS wnr3DesDecryptBuffer(const std::uint8_t* in, std::uint32_t len, const std::uint8_t* key,
                                std::uint32_t keyLen, const std::uint8_t* iv, std::uint32_t mode,
                                std::uint8_t* out, std::uint32_t* outLen) noexcept
{
    return TripleDes(WNR_DES_DECRYPT, in, len, key, keyLen, iv, mode, out, outLen);
}

WNR_STATUS wnr3DesEncryptBuffer(const std::uint8_t* in, std::uint32_t len, const std::uint8_t* key,
                                std::uint32_t keyLen, const std::uint8_t* iv, std::uint32_t mode,
                                std::uint8_t* out, std::uint32_t* outLen) noexcept
{
    return TripleDes(WNR_DES_ENCRYPT, in, len, key, keyLen, iv, mode, out, outLen);
}
