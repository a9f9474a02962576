// HID line encryption and framing. Every length is checked against the buffer it
// describes before a byte is read or written; an answer's length field is checked against
// what was actually deciphered.
#include "hid_frame.h"

#include "cipher_wrappers.h"
#include "line_key.h"
#include "secret_buffer.h"

#include "crypto/des.h"

#include <cstring>

namespace {

// A command reduced to its case, with its data or Le.
struct CommandShape {
    int iso7816Case = 0;             // 1, 2 or 3
    std::uint8_t le = 0;             // case 2: Le as sent in the short form (00 for 256)
    // Points into the classified APDU rather than at a copy, so that buffer must stay unchanged
    // while the shape is in use. Null for cases 1 and 2.
    const std::uint8_t* data = nullptr;
    std::uint32_t dataLength = 0;    // case 3
};

// Decides by total length first and by the fifth byte only when more than five bytes are present.
// Short and extended forms end up in the same shape, so the callers need not know which one came
// in.
WNR_STATUS Classify(const std::uint8_t* apdu, std::uint32_t length, CommandShape& shape)
{
    if (length < 4)
        return WNR_STATUS_FRAME_LENGTH;
    if (length > kWnrMaxApdu)
        return WNR_STATUS_APDU_SIZE;
    if (length == 4) {
        shape.iso7816Case = 1;
        return WNR_OK;
    }
    // With exactly five bytes the last can only be Le, so 00 here is a short Le and not the start
    // of an extended length.
    if (length == 5) {
        shape.iso7816Case = 2;
        shape.le = apdu[4];
        return WNR_OK;
    }
    if (apdu[4] != 0) {  // short case 3: the length must be Lc + 5 exactly (case 4 has one more)
        // For example, Lc 03 requires a length of 8. A ninth byte would be the Le of case 4, and
        // is refused.
        if (length != 5u + apdu[4])
            return WNR_STATUS_APDU_LENGTH;
        shape.iso7816Case = 3;
        shape.data = apdu + 5;
        shape.dataLength = apdu[4];
        return WNR_OK;
    }
    // P3 00 and more than 5 bytes: an extended APDU, 00 Lh Ll after the header.
    if (length < 7)
        return WNR_STATUS_APDU_LENGTH;
    const std::uint32_t extended = std::uint32_t{apdu[5]} << 8 | apdu[6];
    if (length == 7) {  // case 2E: Le 0000 means 65536
        const std::uint32_t le = extended == 0 ? 65536 : extended;
        // The short form can express 256 at most: 01 00 is kept as Le 00, while 01 01 (257) is
        // refused.
        if (le > 256)
            return WNR_STATUS_APDU_LENGTH;
        shape.iso7816Case = 2;
        shape.le = static_cast<std::uint8_t>(le);  // 256 as 00
        return WNR_OK;
    }
    // For example, 00 01 2C announces 300 data bytes and requires a length of 307.
    if (extended == 0 || length != 7 + extended)  // Lc 0000 is no APDU; 3E with Le is case 4E
        return WNR_STATUS_APDU_LENGTH;
    shape.iso7816Case = 3;
    shape.data = apdu + 7;
    shape.dataLength = extended;
    return WNR_OK;
}

// The case-3 header for data of dataLength bytes: short (P3 = length) or long.
std::uint32_t WriteCase3Header(const std::uint8_t* apdu, std::uint8_t cla, std::uint32_t dataLength,
                               std::uint8_t* out)
{
    out[0] = cla;
    std::memcpy(out + 1, apdu + 1, 3);
    if (dataLength <= 255) {
        out[4] = static_cast<std::uint8_t>(dataLength);
        return 5;
    }
    // 300 bytes give 00 01 2C.
    out[4] = 0;
    out[5] = static_cast<std::uint8_t>(dataLength >> 8);
    out[6] = static_cast<std::uint8_t>(dataLength);
    return 7;
}

// On entry *outputLength is the capacity of output; on success it becomes the bytes written, and
// on WNR_ERROR_MORE_DATA the bytes needed. Classification comes first, so a malformed command is
// refused before output is touched.
WNR_STATUS WrapCommand(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* output,
                       std::uint32_t* outputLength, std::uint8_t lineFlag)
{
    CommandShape shape;
    const WNR_STATUS shapeStatus = Classify(apdu, length, shape);
    if (shapeStatus != WNR_OK)
        return shapeStatus;
    const bool encrypt = wnrLineEncrypted(lineFlag);
    const std::uint8_t cla = encrypt ? static_cast<std::uint8_t>(apdu[0] | 0x80) : apdu[0];
    const std::uint32_t capacity = *outputLength;

    // Without data there is nothing to encipher: under line encryption these commands differ only
    // in the CLA bit.
    if (shape.iso7816Case != 3) {
        const std::uint32_t needed = shape.iso7816Case == 1 ? 4 : 5;
        if (capacity < needed) {
            *outputLength = needed;
            return WNR_ERROR_MORE_DATA;
        }
        output[0] = cla;
        std::memcpy(output + 1, apdu + 1, 3);
        if (shape.iso7816Case == 2)
            output[4] = shape.le;
        *outputLength = needed;
        return WNR_OK;
    }

    if (!encrypt) {
        // The header follows the data length, not the form received: an extended APDU with 10 data
        // bytes comes in as 17 bytes and leaves as 15.
        const std::uint32_t header = shape.dataLength <= 255 ? 5 : 7;
        if (capacity < header + shape.dataLength) {
            *outputLength = header + shape.dataLength;
            return WNR_ERROR_MORE_DATA;
        }
        // The data may sit in the caller's APDU at another offset: move, not copy.
        std::memmove(output + header, shape.data, shape.dataLength);
        WriteCase3Header(apdu, cla, shape.dataLength, output);
        *outputLength = header + shape.dataLength;
        return WNR_OK;
    }

    // Plaintext: length field, data, and 80 00.. up to a whole block unless already whole.
    CWipedBuffer<kWnrMaxApdu + 8> plain;
    // The work area suffices because the data are at least five bytes shorter than the APDU, while
    // the length field adds at most three bytes and the padding at most seven.
    std::uint32_t plainLength = 0;
    // The limit is 254 here but 255 in the command header: 255 data bytes are announced as 00 00
    // FF.
    if (shape.dataLength <= 254) {
        plain.data()[plainLength++] = static_cast<std::uint8_t>(shape.dataLength);
    } else {
        plain.data()[plainLength++] = 0;
        plain.data()[plainLength++] = static_cast<std::uint8_t>(shape.dataLength >> 8);
        plain.data()[plainLength++] = static_cast<std::uint8_t>(shape.dataLength);
    }
    std::memcpy(plain.data() + plainLength, shape.data, shape.dataLength);
    plainLength += shape.dataLength;
    // Three data bytes make 03 and the data, four bytes, then 80 00 00 00. Seven data bytes
    // already fill a block with their length byte and get no padding, so a reader has to go by the
    // length field and not look for 80.
    if (plainLength % 8 != 0) {
        plain.data()[plainLength++] = 0x80;
        while (plainLength % 8 != 0)
            plain.data()[plainLength++] = 0;
    }
    // The ciphertext length decides the form, not the data length: 250 data bytes grow to 251 with
    // the length byte and to 256 with padding, so they need the long header although the plain
    // command would take the short one.
    const std::uint32_t header = plainLength <= 255 ? 5 : 7;
    if (capacity < header + plainLength) {
        *outputLength = header + plainLength;
        return WNR_ERROR_MORE_DATA;
    }
    // Built aside and copied in only after the encipherment has succeeded, so a cipher failure
    // leaves no new header in output.
    std::uint8_t head[7];
    WriteCase3Header(apdu, cla, plainLength, head);
    std::uint32_t cipherLength = 0;
    const WNR_STATUS cipherStatus = wnr3DesEncryptBuffer(plain.data(), plainLength, wnrLineKey(), kWnrLineKeyLength,
                                                         nullptr, WNR_DES_MODE_ECB, output + header, &cipherLength);
    if (cipherStatus != WNR_OK)
        return cipherStatus;
    std::memcpy(output, head, header);
    *outputLength = header + plainLength;
    return WNR_OK;
}

// Reverses the data layout of WrapCommand for an answer, using *outputLength in the same way.
// Deciphering goes to a work area, so the caller's buffer is written only after the length field
// and the capacity have been checked.
WNR_STATUS UnwrapAnswer(const std::uint8_t* answer, std::uint32_t length, std::uint8_t* output,
                        std::uint32_t* outputLength, std::uint8_t lineFlag)
{
    const std::uint32_t capacity = *outputLength;
    // Two bytes or fewer hold no enciphered body, so they pass through unchanged even with line
    // encryption. The copy tolerates output being the answer buffer itself.
    if (!wnrLineEncrypted(lineFlag) || length <= 2) {
        if (capacity < length) {
            *outputLength = length;
            return WNR_ERROR_MORE_DATA;
        }
        std::memmove(output, answer, length);
        *outputLength = length;
        return WNR_OK;
    }
    // Cannot wrap, since length is above 2 here. Together with the whole-block test below it means
    // at least eight bytes are deciphered, enough to hold a complete length field.
    const std::uint32_t body = length - 2;
    if (body % 8 != 0 || body > kWnrMaxEncipheredBody)
        return WNR_ERROR_INVALID_DATA;
    const std::uint8_t sw1 = answer[length - 2];
    const std::uint8_t sw2 = answer[length - 1];
    CWipedBuffer<kWnrMaxEncipheredBody> plain;
    std::uint32_t plainLength = 0;
    const WNR_STATUS cipherStatus = wnr3DesDecryptBuffer(answer, body, wnrLineKey(), kWnrLineKeyLength, nullptr,
                                                         WNR_DES_MODE_ECB, plain.data(), &plainLength);
    if (cipherStatus != WNR_OK)
        return cipherStatus;
    std::uint32_t head = 0;
    std::uint32_t dataLength = 0;
    wnrLineAnswerLength(plain.data(), body, head, dataLength);
    // What follows the announced data is dropped as padding. With a body of 16 and a one-byte
    // length field of 0A, ten data bytes are kept, five are dropped and the output is 12 bytes
    // with the status word.
    if (dataLength > body - head)
        return WNR_ERROR_INVALID_DATA;
    if (capacity < dataLength + 2) {
        *outputLength = dataLength + 2;
        return WNR_ERROR_MORE_DATA;
    }
    std::memcpy(output, plain.data() + head, dataLength);
    output[dataLength] = sw1;
    output[dataLength + 1] = sw2;
    *outputLength = dataLength + 2;
    return WNR_OK;
}

}  // namespace

WNR_STATUS wnrHidWrapApdu(const std::uint8_t* buffer, std::uint32_t length, std::uint8_t* output,
                          std::uint32_t* outputLength, std::uint8_t lineFlag, std::uint32_t direction) noexcept
{
    // A null buffer is accepted only with length 0; as a command that then ends in
    // WNR_STATUS_FRAME_LENGTH from Classify.
    if ((buffer == nullptr && length != 0) || output == nullptr || outputLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (direction == kWnrWrapCommand)
        return WrapCommand(buffer, length, output, outputLength, lineFlag);
    if (direction == kWnrWrapAnswer)
        return UnwrapAnswer(buffer, length, output, outputLength, lineFlag);
    return WNR_SCARD_E_INVALID_PARAMETER;
}

WNR_STATUS wnrHidBuildFrame(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* frame,
                            std::uint32_t* frameLength) noexcept
{
    if ((apdu == nullptr && length != 0) || frame == nullptr || frameLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint32_t capacity = *frameLength;
    // Guarantees room for the frame header, and so also for the two-byte frame written for a
    // command that is too short.
    if (capacity < 8)
        return WNR_ERROR_MORE_DATA;
    if (length < 4) {
        frame[0] = 0x67;
        frame[1] = 0x00;
        *frameLength = 2;
        return WNR_STATUS_FRAME_LENGTH;
    }
    // Starts as the frame of a case 1 command, with P3 and the length bytes zero; the branches
    // below fill in what the other forms need. The last byte stays 0.
    std::uint8_t header[8] = {apdu[0], apdu[1], apdu[2], apdu[3], 0, 0, 0, 0};
    const std::uint8_t* data = nullptr;
    std::uint32_t dataLength = 0;
    if (length == 5) {
        header[4] = apdu[4];  // Le
    } else if (length > 5 && apdu[4] != 0 && length == 5u + apdu[4]) {
        // A command with P3 08 and eight data bytes, 13 in all, becomes a 16-byte frame with 08 in
        // both header bytes 4 and 6.
        dataLength = apdu[4];
        header[4] = apdu[4];
        header[6] = apdu[4];
        data = apdu + 5;
    } else if (length > 7 && apdu[4] == 0 && length == 7 + (std::uint32_t{apdu[5]} << 8 | apdu[6])) {
        // P3 stays 00 to mark the long form, and the length bytes are carried over as they stand.
        dataLength = length - 7;
        header[5] = apdu[5];
        header[6] = apdu[6];
        data = apdu + 7;
    } else if (length != 4) {
        return WNR_STATUS_APDU_LENGTH;
    }
    if (capacity < 8 + dataLength) {
        *frameLength = 8 + dataLength;
        return WNR_ERROR_MORE_DATA;
    }
    // Data go before the header: if frame and apdu share a buffer, writing eight header bytes
    // first would overwrite short-form data, which start at offset 5.
    if (dataLength != 0)
        std::memmove(frame + 8, data, dataLength);
    std::memcpy(frame, header, 8);
    *frameLength = 8 + dataLength;
    return WNR_OK;
}
