// The command layer's transmit: one command APDU to the transport of the key's device
// type, and the status-word rules every card command shares.
//   61xx  more data are waiting: with automatic GET RESPONSE, 00 C0 00 00 xx fetches them
//         (its answer replaces the first); without it, 61xx stays at the answer's end and
//         the result is 0.
//   6Cxx  wrong Le: the command is sent again with Le xx (HID and 10X transports).
// Each of these follow-ups is sent once; a 61xx or 6Cxx in its answer is the result.
// Any other status word but 90 00 is the result as it stands; a status word that ISO 7816
// does not define (SW1 not 6x or 9x) makes the answer malformed (SCARD_E_UNEXPECTED).
#include "command.h"

#include "export_guard.h"
#include "secret_buffer.h"
#include "transport_table.h"

#include <cstring>

namespace {

WNR_STATUS StatusOf(const std::uint8_t* answer, std::uint32_t length)
{
    if (length < 2)
        return WNR_STATUS_FRAME_LENGTH;  // no status word: a bad answer frame
    const std::uint32_t sw = std::uint32_t{answer[length - 2]} << 8 | answer[length - 1];
    if (sw == 0x9000)
        return WNR_OK;
    // ISO 7816-4 status words have SW1 6x (but 60) or 9x. Anything else is a malformed
    // answer, and as a status it could read as success (00 00) or as one of the library's
    // own codes (00 EA would be 234).
    const std::uint32_t sw1 = sw >> 8;
    if ((sw1 & 0xF0) == 0x90 || (sw1 > 0x60 && sw1 <= 0x6F))
        return sw;
    return WNR_SCARD_E_UNEXPECTED;
}

}  // namespace

WNR_STATUS wnrTransmitCommand(WNR_DEVICE_INFO* device, const WnrCommand& command, std::uint8_t* answer,
                              std::uint32_t* answerLength) noexcept
{
    return wnrGuard([&]() -> WNR_STATUS {
        if (device == nullptr)
            return WNR_SCARD_E_INVALID_HANDLE;
        if ((command.apdu == nullptr && command.length != 0) || answer == nullptr || answerLength == nullptr)
            return WNR_SCARD_E_INVALID_PARAMETER;
        if (command.length > kWnrMaxApdu)
            return WNR_STATUS_APDU_SIZE;
        const WnrTransport* transport = wnrTransportOf(device->type);
        if (transport == nullptr)
            return WNR_SCARD_E_UNKNOWN_READER;

        CWipedBuffer<kWnrMaxApdu> work;
        if (command.length != 0)
            std::memcpy(work.data(), command.apdu, command.length);
        WnrCommand sent = command;
        sent.apdu = work.data();
        const std::uint32_t capacity = *answerLength;
        const auto handle = reinterpret_cast<platform::DeviceHandle>(device->handle);

        WNR_STATUS status = transport->transmit(handle, sent, answer, answerLength);
        if (status != WNR_OK)
            return status;
        if (*answerLength < 2)
            return WNR_STATUS_FRAME_LENGTH;
        const std::uint8_t sw1 = answer[*answerLength - 2];
        const std::uint8_t sw2 = answer[*answerLength - 1];

        if (sw1 == 0x61) {
            if (command.autoGetResponse == 0)
                return WNR_OK;
            const std::uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, sw2};
            WnrCommand follow = sent;
            follow.apdu = getResponse;
            follow.length = sizeof getResponse;
            follow.timeout = kWnrDefaultTimeout;
            follow.secrets = command.secrets & kWnrSecretAnswer;  // GET RESPONSE itself carries nothing
            *answerLength = capacity;
            status = transport->transmit(handle, follow, answer, answerLength);
            return status != WNR_OK ? status : StatusOf(answer, *answerLength);
        }

        if (sw1 == 0x6C && transport->resendOnWrongLength) {
            std::uint32_t length = sent.length;
            // Case 1 gains its Le; an extended case-2 command (P3 00, Le in two bytes) is
            // sent in its short form, which the length the key asks for always fits.
            if (length == 4 || (length == 7 && work.data()[4] == 0))
                length = 5;
            if (length >= 5)
                work.data()[4] = sw2;
            sent.length = length;
            sent.timeout = kWnrDefaultTimeout;
            *answerLength = capacity;
            status = transport->transmit(handle, sent, answer, answerLength);
            return status != WNR_OK ? status : StatusOf(answer, *answerLength);
        }

        return StatusOf(answer, *answerLength);
    });
}

extern "C" WNR_STATUS wnrTokenTransmit(WNR_DEVICE_INFO* device, const uint8_t* apdu, uint32_t apduLen,
                                       uint8_t* answer, uint32_t* answerLen, uint32_t timeout,
                                       uint32_t autoGetResponse, uint8_t lineFlag) noexcept
{
    WnrCommand command;
    command.apdu = apdu;
    command.length = apduLen;
    command.timeout = timeout;
    command.autoGetResponse = autoGetResponse;
    command.lineFlag = lineFlag;
    // A caller's own command is not known to this layer; the family's rule is that the
    // commands carrying PINs or keys are the line-encrypted ones, so those are kept out of
    // the log whole.
    command.secrets = wnrLineEncrypted(lineFlag) ? kWnrSecretCommand | kWnrSecretAnswer : kWnrSecretNone;
    return wnrTransmitCommand(device, command, answer, answerLen);
}
