// The card-command groups' way down to the transport, and their answer helpers.
#include "card_command.h"

#include <cstring>

namespace {

// Sends one card command down to the transport, repeating it on failure, and helps the command
// groups take answers apart: a walk over tag-length-value entries and a copy of text to the
// caller. wnrCardSend reads this process-wide pointer on each try, and null means
// wnrTransmitCommand. It is a plain pointer, so it must not change while another thread sends.
WnrCardTransmit g_transmit = nullptr;

}  // namespace

void wnrCardSetTransmit(WnrCardTransmit transmit) noexcept
{
    g_transmit = transmit;
}

WNR_STATUS wnrCardSend(WNR_DEVICE_INFO* device, const std::uint8_t* apdu, std::uint32_t length,
                       const WnrCardCall& call, CCardAnswer& answer) noexcept
{
    WnrCommand command;
    command.apdu = apdu;
    command.length = length;
    command.timeout = call.timeout;
    command.autoGetResponse = call.autoGetResponse ? 1 : 0;
    command.lineFlag = call.lineFlag;
    command.secrets = call.secrets;
    WNR_STATUS status = WNR_SCARD_E_UNEXPECTED;
    // Zero counts as one try, otherwise nothing would be sent.
    const std::uint32_t tries = call.tries == 0 ? 1 : call.tries;
    for (std::uint32_t i = 0; i < tries; ++i) {
        // The length goes in as capacity and comes back as answer length, so each try must offer
        // the full buffer again.
        answer.length() = answer.capacity();
        status = g_transmit != nullptr ? g_transmit(device, command, answer.data(), &answer.length())
                                       : wnrTransmitCommand(device, command, answer.data(), &answer.length());
        // Any other status, a card's status word included, leads to a resend, so only repeatable
        // commands should ask for several tries.
        if (status == WNR_OK)
            break;
    }
    if (status == WNR_ERROR_MORE_DATA || answer.length() > answer.capacity()) {
        // No card command has an answer longer than the command layer's buffer: one that
        // claims such a length is malformed, not a caller's buffer too small.
        answer.length() = 0;
        return WNR_SCARD_E_UNEXPECTED;
    }
    return status;
}

// Sets the outputs only when it returns true; value points into the walked buffer and lives no
// longer than it.
bool CEntryReader::Next(std::uint8_t& tag, const std::uint8_t*& value, std::size_t& length)
{
    if (m_end - m_p < 2)
        return false;
    const std::size_t n = m_p[1];
    if (static_cast<std::size_t>(m_end - m_p - 2) < n) {
        m_p = m_end;  // an entry running past the answer ends the walk
        return false;
    }
    tag = m_p[0];
    value = m_p + 2;
    length = n;
    m_p += 2 + n;
    return true;
}

bool CEntryReader::Find(const std::uint8_t* p, std::size_t length, std::uint8_t tag, const std::uint8_t*& value,
                        std::size_t& valueLength)
{
    CEntryReader reader(p, length);
    std::uint8_t t = 0;
    const std::uint8_t* v = nullptr;
    std::size_t n = 0;
    // The first of duplicate tags wins, and a tag nested inside another entry's value is stepped
    // over.
    while (reader.Next(t, v, n))
        if (t == tag) {
            value = v;
            valueLength = n;
            return true;
        }
    return false;
}

WNR_STATUS wnrCopyText(const std::uint8_t* text, std::uint32_t textLength, char* out, std::uint32_t* outLength) noexcept
{
    if (outLength == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint32_t needed = textLength + 1;
    // Checked before out, so a null out with capacity 0 asks for the size: 5 characters give 6.
    if (*outLength < needed) {
        *outLength = needed;
        return WNR_ERROR_MORE_DATA;
    }
    if (out == nullptr)
        return WNR_SCARD_E_INVALID_PARAMETER;
    if (textLength != 0)
        std::memcpy(out, text, textLength);
    out[textLength] = '\0';
    *outLength = needed;
    return WNR_OK;
}
