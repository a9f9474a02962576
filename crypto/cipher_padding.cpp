// PKCS#5 padding over 8-byte blocks. The check is written without branches or early exits
// on the padding bytes: a decryptor whose timing told which byte was wrong would be a
// padding oracle for whoever feeds it ciphertexts.
#include "crypto/cipher_padding.h"

#include <cstring>

namespace {

constexpr uint32_t kBlock = 8;

// 1 when a < b, else 0; both below 2^31.
uint32_t CtLess(uint32_t a, uint32_t b) { return (a - b) >> 31; }
// 1 when x != 0, else 0; x below 2^31.
uint32_t CtNonZero(uint32_t x) { return (x | (0u - x)) >> 31; }

}  // namespace

WNR_CIPHER_STATUS wnrPadPkcs5(uint8_t* buffer, uint32_t len, uint32_t* outLen)
{
    if (buffer == nullptr || outLen == nullptr)
        return WNR_MODE_ERR_ARGUMENT;
    const uint32_t n = kBlock - len % kBlock;
    if (len > UINT32_MAX - n)
        return WNR_MODE_ERR_LENGTH;
    std::memset(buffer + len, static_cast<int>(n), n);
    *outLen = len + n;
    return WNR_MODE_OK;
}

WNR_CIPHER_STATUS wnrUnpadPkcs5(const uint8_t* buffer, uint32_t len, uint32_t* outLen)
{
    if (outLen == nullptr || (buffer == nullptr && len != 0))
        return WNR_MODE_ERR_ARGUMENT;
    // Nothing to strip and no byte before the buffer to read.
    if (len == 0)
        return WNR_MODE_ERR_PADDING;
    // The whole last block (or the whole buffer, if shorter) is read whatever v says, so
    // only the length, which is public, decides how much is read.
    const uint32_t window = len < kBlock ? len : kBlock;
    const uint32_t v = buffer[len - 1];
    uint32_t bad = (1u ^ CtNonZero(v)) | CtLess(window, v);
    for (uint32_t k = 0; k < window; ++k) {
        const uint32_t inPadding = CtLess(k, v);
        bad |= inPadding & CtNonZero(static_cast<uint32_t>(buffer[len - 1 - k]) ^ v);
    }
    if (bad != 0)
        return WNR_MODE_ERR_PADDING;
    *outLen = len - v;
    return WNR_MODE_OK;
}
