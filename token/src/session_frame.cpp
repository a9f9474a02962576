// Session framing and its encryption. The plaintext of an enciphered frame lives in a
// wiped work area; an answer's length field is checked against what arrived.
#include "session_frame.h"

#include "cipher_wrappers.h"
#include "secret_buffer.h"

#include "crypto/des.h"

#include <cstring>

namespace {

// The session key reaches this code as a bare pointer, so the caller must supply 16 readable bytes
// whenever it is not null.
constexpr std::uint32_t kKeyLength = 16;

// The low nibble is ignored: 0x80 and 0x8F both encipher. UnframeAnswer repeats this test on its
// own, so a change here must be made there too.
bool Enciphered(std::uint8_t flag, const std::uint8_t* key)
{
    return key != nullptr && flag != 0 && (flag & 0xF0) == 0x80;
}

WNR_STATUS FrameCommand(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* output,
                        std::uint32_t* outputLength, std::uint8_t flag, const std::uint8_t* key)
{
    const std::uint32_t capacity = *outputLength;
    if (length < 4) {
        // With room for fewer than two bytes nothing is written and outputLength keeps the
        // caller's capacity; the result is the same either way.
        if (capacity >= 2) {
            output[0] = 0x67;
            output[1] = 0x00;
            *outputLength = 2;
        }
        return WNR_STATUS_FRAME_LENGTH;
    }
    std::uint32_t lc = 0;
    std::uint8_t le = 0;
    if (length == 5) {
        le = apdu[4];
    } else if (length > 5) {
        lc = apdu[4];
        // With Lc 16, 22 bytes end in Le, 21 bytes carry none and leave it 0, and any other length
        // is refused before the data is copied.
        if (length == lc + 6)
            le = apdu[length - 1];
        else if (length != lc + 5)
            return WNR_STATUS_APDU_LENGTH;
    }

    // B, then CLA INS P1 P2 00 00 Lc data 00 00 Le: at most 2 + 265 bytes, then padding.
    CWipedBuffer<kWnrSessionWork> plain;
    std::uint8_t* f = plain.data();
    // The ten are four header bytes, 00 00, Lc, 00 00 and Le; the length field itself is not
    // counted. Lc 16 gives a body of 26 (00 1A) and a frame of 28.
    const std::uint32_t body = lc + 10;
    f[0] = static_cast<std::uint8_t>(body >> 8);
    f[1] = static_cast<std::uint8_t>(body);
    std::memcpy(f + 2, apdu, 4);
    f[6] = 0;
    f[7] = 0;
    f[8] = static_cast<std::uint8_t>(lc);
    if (lc != 0)
        std::memcpy(f + 9, apdu + 5, lc);
    f[9 + lc] = 0;
    f[10 + lc] = 0;
    f[11 + lc] = le;
    std::uint32_t frameLength = body + 2;

    const bool encipher = Enciphered(flag, key);
    // A frame of 28 bytes gains 80 00 00 00 and becomes 32; one of 16 (Lc 4) gains nothing.
    if (encipher && frameLength % 8 != 0) {
        f[frameLength++] = 0x80;
        while (frameLength % 8 != 0)
            f[frameLength++] = 0;
    }
    if (encipher && frameLength > kWnrSessionWork)
        return WNR_ERROR_INVALID_DATA;
    // Checked after padding, because the ciphertext is as long as the padded frame. With a
    // 255-byte buffer, Lc can reach 243 in clear but only 236 enciphered, since 237 pads to 256.
    if (frameLength > capacity) {
        *outputLength = frameLength;
        return WNR_ERROR_MORE_DATA;
    }
    if (!encipher) {
        std::memcpy(output, f, frameLength);
        *outputLength = frameLength;
        return WNR_OK;
    }
    std::uint32_t written = 0;
    const WNR_STATUS status =
        wnr3DesEncryptBuffer(f, frameLength, key, kKeyLength, nullptr, WNR_DES_MODE_ECB, output, &written);
    if (status != WNR_OK)
        return status;
    *outputLength = frameLength;
    return WNR_OK;
}

// An enciphered answer opens only as the key seals one: the length field, L bytes, and
// the padding when those are not whole blocks. Anything else was sealed under another key
// or damaged on the way, and its L is no length to report.
bool SealedAsTheKeySeals(const std::uint8_t* plain, std::uint32_t length)
{
    // Needs two readable bytes, which UnframeAnswer checks first. The answer 00 02 90 00 80 00 00
    // 00 gives 4 used bytes in one block.
    const std::uint32_t used = 2 + (std::uint32_t{plain[0]} << 8 | plain[1]);
    if (used % 8 == 0)
        return length == used;
    // The length comparison comes first: it proves that used lies inside the buffer before
    // plain[used] is read.
    if (length != (used / 8 + 1) * 8 || plain[used] != 0x80)
        return false;
    for (std::uint32_t i = used + 1; i < length; ++i)
        if (plain[i] != 0)
            return false;
    return true;
}

WNR_STATUS UnframeAnswer(const std::uint8_t* answer, std::uint32_t length, std::uint8_t* output,
                         std::uint32_t* outputLength, std::uint8_t flag, const std::uint8_t* key)
{
    const std::uint32_t capacity = *outputLength;
    const bool decipher = key != nullptr && (flag & 0xF0) == 0x80;
    CWipedBuffer<kWnrSessionWork> plain;
    const std::uint8_t* f = answer;
    if (decipher) {
        // The upper bound must hold before deciphering, which writes into the fixed work area.
        if (length % 8 != 0 || length > kWnrSessionWork)
            return WNR_ERROR_INVALID_DATA;
        std::uint32_t written = 0;
        const WNR_STATUS status =
            wnr3DesDecryptBuffer(answer, length, key, kKeyLength, nullptr, WNR_DES_MODE_ECB, plain.data(), &written);
        if (status != WNR_OK)
            return status;
        f = plain.data();
    }
    if (length < 2)
        return WNR_STATUS_FRAME_LENGTH;
    // Must precede any use of L. A wrong key yields a random L, which could return
    // WNR_ERROR_MORE_DATA, and Judge in the transport counts that as an opened answer.
    if (decipher && !SealedAsTheKeySeals(f, length))
        return WNR_ERROR_INVALID_DATA;
    const std::uint32_t l = std::uint32_t{f[0]} << 8 | f[1];
    if (l > kWnrSessionWork)
        return WNR_ERROR_INVALID_DATA;
    if (l > capacity) {
        *outputLength = l;
        return WNR_ERROR_MORE_DATA;
    }
    // The subtraction cannot wrap, as length is at least 2 here. Extra bytes after L are ignored
    // in a clear answer.
    if (l > length - 2)
        return WNR_ERROR_INVALID_DATA;
    if (l != 0)
        std::memcpy(output, f + 2, l);
    *outputLength = l;
    return WNR_OK;
}

}  // namespace

WNR_STATUS wnrSessionFrame(const std::uint8_t* buffer, std::uint32_t length, std::uint8_t* output,
                           std::uint32_t* outputLength, std::uint8_t flag, std::uint32_t direction,
                           const std::uint8_t* sessionKey) noexcept
{
    if ((buffer == nullptr && length != 0) || output == nullptr || outputLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (direction == kWnrSessionCommand)
        return FrameCommand(buffer, length, output, outputLength, flag, sessionKey);
    if (direction == kWnrSessionAnswer)
        return UnframeAnswer(buffer, length, output, outputLength, flag, sessionKey);
    return WNR_SCARD_E_INVALID_PARAMETER;
}
