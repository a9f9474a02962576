// 10X framing and its line encryption. Every length is checked against the buffer it
// describes before a byte is read or written; an answer's length field is checked
// against what was actually deciphered.
#include "tenx_frame.h"

#include "cipher_wrappers.h"
#include "line_key.h"
#include "secret_buffer.h"

#include "crypto/des.h"

#include <cstring>

namespace {

// The flag is compared for equality with this value in both directions, so a flag with other bits
// set as well takes the clear path.
constexpr std::uint8_t kLineFlag = 0x80;

// What follows the data decides Le: nothing, one byte, or 00 Lh Ll.
WNR_STATUS TakeLe(const std::uint8_t* rest, std::uint32_t remaining, WnrApduParts& parts)
{
    if (remaining == 0)
        return WNR_OK;
    if (remaining == 1) {
        parts.hasLe = true;
        parts.le = rest[0];
        return WNR_OK;
    }
    if (remaining == 3) {
        parts.hasLe = true;
        parts.le = std::uint32_t{rest[1]} << 8 | rest[2];
        return WNR_OK;
    }
    return WNR_STATUS_APDU_SIZE;
}

// A length field: one byte up to 254, else 00 Lh Ll. Returns its size.
std::uint32_t PutLength(std::uint32_t value, std::uint8_t* out)
{
    // 254 gives FE, 255 gives 00 00 FF and 256 gives 00 01 00. Zero takes the single byte 00.
    if (value <= 254) {
        out[0] = static_cast<std::uint8_t>(value);
        return 1;
    }
    out[0] = 0;
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value);
    return 3;
}

}  // namespace

// Splits a command without copying it: parts.data points into apdu, so apdu must outlive parts. On
// failure parts may already hold the header bytes, so the status has to be looked at first.
WNR_STATUS wnrParseApdu(const std::uint8_t* apdu, std::uint32_t length, WnrApduParts& parts) noexcept
{
    parts = WnrApduParts{};
    if (apdu == nullptr || length < 5)
        return WNR_STATUS_APDU_SIZE;
    parts.cla = apdu[0];
    parts.ins = apdu[1];
    parts.p1 = apdu[2];
    parts.p2 = apdu[3];
    const std::uint8_t p3 = apdu[4];

    // A zero fifth byte opens a three-byte length only when two more bytes follow. With 6 bytes
    // and P3 00 the command has no data and its last byte is Le.
    if (p3 != 0 || length < 7) {
        if (length == 5) {
            parts.hasLe = true;
            parts.le = p3;
            return WNR_OK;
        }
        const std::uint32_t lc = p3;
        // length is at least 5 here, so the subtraction cannot wrap; adding 5 to lc is avoided in
        // the same way below.
        if (length - 5 < lc)
            return WNR_STATUS_APDU_SIZE;
        parts.lc = lc;
        parts.data = lc != 0 ? apdu + 5 : nullptr;
        return TakeLe(apdu + 5 + lc, length - 5 - lc, parts);
    }

    const std::uint32_t two = std::uint32_t{apdu[5]} << 8 | apdu[6];
    if (length == 7) {
        parts.hasLe = true;
        parts.le = two;
        return WNR_OK;
    }
    if (length - 7 < two)
        return WNR_STATUS_APDU_SIZE;
    parts.lc = two;
    parts.data = two != 0 ? apdu + 7 : nullptr;
    return TakeLe(apdu + 7 + two, length - 7 - two, parts);
}

// frameLength holds the capacity on entry and the frame's size on return.
WNR_STATUS Gen10XSendbuf(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* frame,
                         std::uint32_t* frameLength, std::uint8_t flag) noexcept
{
    if (frame == nullptr || frameLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (apdu == nullptr || length < 5 || length > kWnrTenXMaxApdu)
        return WNR_STATUS_APDU_SIZE;
    WnrApduParts parts;
    const WNR_STATUS parsed = wnrParseApdu(apdu, length, parts);
    if (parsed != WNR_OK)
        return parsed;

    // The data part as sent: in clear, or the ciphertext of length field, data, padding.
    CWipedBuffer<kWnrTenXBuffer> sealed;
    const std::uint8_t* data = parts.data;
    std::uint32_t dataLength = parts.lc;
    // A command without data has nothing to encipher, but its class byte still becomes 80 below.
    if (flag == kLineFlag && dataLength != 0) {
        CWipedBuffer<kWnrTenXBuffer> plain;
        std::uint32_t plainLength = PutLength(dataLength, plain.data());
        std::memcpy(plain.data() + plainLength, data, dataLength);
        plainLength += dataLength;
        // Padding is added only to a partial block: 5 data bytes make 05 plus data, 6 bytes, then
        // 80 00; 7 data bytes already fill 8 and get none. The length field in front marks where
        // the data end.
        if (plainLength % 8 != 0) {
            plain.data()[plainLength++] = 0x80;
            while (plainLength % 8 != 0)
                plain.data()[plainLength++] = 0;
        }
        std::uint32_t sealedLength = 0;
        const WNR_STATUS status = wnr3DesEncryptBuffer(plain.data(), plainLength, wnrLineKey(), kWnrLineKeyLength,
                                                       nullptr, WNR_DES_MODE_ECB, sealed.data(), &sealedLength);
        if (status != WNR_OK)
            return status;
        // data now points into sealed, which is therefore declared outside this block and lives
        // until the copy into the frame.
        data = sealed.data();
        dataLength = sealedLength;
    }

    // The caller's class byte is not sent. There is one length field: the size of the data as
    // sent, or Le when there are none, so Le is dropped from a command with data.
    std::uint8_t head[7] = {static_cast<std::uint8_t>(flag == kLineFlag ? 0x80 : 0x00), parts.ins, parts.p1, parts.p2};
    std::uint32_t headLength = 4;
    headLength += PutLength(dataLength != 0 ? dataLength : parts.le, head + 4);
    const std::uint32_t needed = headLength + dataLength;
    // Nothing has been written to frame yet, so the caller can retry with the size reported here.
    if (*frameLength < needed) {
        *frameLength = needed;
        return WNR_ERROR_MORE_DATA;
    }
    std::memcpy(frame, head, headLength);
    if (dataLength != 0)
        std::memcpy(frame + headLength, data, dataLength);
    *frameLength = needed;
    return WNR_OK;
}

// Drops the two leading bytes of the frame and returns data followed by the status word;
// answerLength is the capacity on entry and counts those two status bytes.
WNR_STATUS Parse10XRecvbuf(const std::uint8_t* frame, std::uint32_t length, std::uint8_t* answer,
                           std::uint32_t* answerLength, std::uint8_t flag) noexcept
{
    if (answer == nullptr || answerLength == nullptr || (frame == nullptr && length != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (length < 4)
        return WNR_STATUS_FRAME_LENGTH;
    const std::uint32_t capacity = *answerLength;
    // Four bytes are the two leading ones and a bare status word, so there is nothing to decipher
    // even with the flag set.
    if (flag != kLineFlag || length == 4) {
        if (length - 2 > capacity)
            return WNR_STATUS_ANSWER_TOO_LONG;
        // memmove allows answer to overlap frame.
        std::memmove(answer, frame + 2, length - 2);
        *answerLength = length - 2;
        return WNR_OK;
    }

    // The status word travels in clear behind the ciphertext. A frame of 20 bytes has a body of
    // 16, two DES blocks.
    const std::uint32_t body = length - 4;
    if (body % 8 != 0)
        return WNR_STATUS_FRAME_LENGTH;
    if (body > kWnrTenXBuffer)
        return WNR_ERROR_INVALID_DATA;
    const std::uint8_t sw1 = frame[length - 2];
    const std::uint8_t sw2 = frame[length - 1];
    CWipedBuffer<kWnrTenXBuffer> plain;
    std::uint32_t plainLength = 0;
    const WNR_STATUS status = wnr3DesDecryptBuffer(frame + 2, body, wnrLineKey(), kWnrLineKeyLength, nullptr,
                                                   WNR_DES_MODE_ECB, plain.data(), &plainLength);
    if (status != WNR_OK)
        return status;
    std::uint32_t head = 0;
    std::uint32_t dataLength = 0;
    wnrLineAnswerLength(plain.data(), body, head, dataLength);
    // The length comes from the deciphered bytes, so it is held against what follows its own field
    // before the copy; padding behind the data is left out.
    if (dataLength > body - head)
        return WNR_ERROR_INVALID_DATA;
    if (dataLength + 2 > capacity)
        return WNR_STATUS_ANSWER_TOO_LONG;
    std::memcpy(answer, plain.data() + head, dataLength);
    answer[dataLength] = sw1;
    answer[dataLength + 1] = sw2;
    *answerLength = dataLength + 2;
    return WNR_OK;
}
