// The command layer of the card-command groups (files and containers, PINs, device
// information): one card command sent with the options its group fixes (line-encryption
// flag, automatic GET RESPONSE, the secret marks of commands that carry a PIN, retries),
// its answer split into data and status word, and the bounded walk over the answers'
// tag-length-value entries. Everything goes down through wnrTransmitCommand, so the
// transport of the key's type carries it and the run log never sees a marked command.
#pragma once

#include "command.h"
#include "secret_buffer.h"
#include "wnr_token.h"

#include <cstddef>
#include <cstdint>

// How one card command is sent. tries: the command is sent again while it fails, at
// most this many times in all, and the last status counts.
struct WnrCardCall {
    std::uint8_t lineFlag = 0;
    bool autoGetResponse = false;
    std::uint8_t secrets = kWnrSecretNone;
    std::uint32_t tries = 1;
    std::uint32_t timeout = kWnrDefaultTimeout;   // ms the key may take (the HID path ignores it)
};

// An answer: the data and the status word the key sent, in a wiped buffer.
class CCardAnswer {
public:
    std::uint8_t* data() { return m_buffer.data(); }
    const std::uint8_t* data() const { return m_buffer.data(); }
    // The answer's data bytes (without the status word).
    std::uint32_t dataLength() const { return m_length >= 2 ? m_length - 2 : 0; }
    std::uint32_t& length() { return m_length; }
    static constexpr std::uint32_t capacity() { return kWnrMaxApdu; }

private:
    CWipedBuffer<kWnrMaxApdu> m_buffer;
    std::uint32_t m_length = 0;
};

// Sends the command and judges it as wnrTransmitCommand does (0 for 90 00, the status
// word, or a transport error); the answer keeps data and status word. An answer longer
// than kWnrMaxApdu bytes is malformed (SCARD_E_UNEXPECTED).
WNR_STATUS wnrCardSend(WNR_DEVICE_INFO* device, const std::uint8_t* apdu, std::uint32_t length,
                       const WnrCardCall& call, CCardAnswer& answer) noexcept;

// The path every card command takes down to the transport; tests put a card of their own
// in its place (nullptr puts wnrTransmitCommand back).
using WnrCardTransmit = WNR_STATUS (*)(WNR_DEVICE_INFO* device, const WnrCommand& command, std::uint8_t* answer,
                                       std::uint32_t* answerLength);
void wnrCardSetTransmit(WnrCardTransmit transmit) noexcept;

// A walk over entries of one tag byte, one length byte and the value, as the keys' answers
// carry them. Next gives the following whole entry; an entry whose value would run past
// the end ends the walk, as does the end itself.
class CEntryReader {
public:
    CEntryReader(const std::uint8_t* p, std::size_t length) : m_p(p), m_end(p + length) {}
    bool Next(std::uint8_t& tag, const std::uint8_t*& value, std::size_t& length);
    // The first entry with this tag, walking from the start.
    static bool Find(const std::uint8_t* p, std::size_t length, std::uint8_t tag, const std::uint8_t*& value,
                     std::size_t& valueLength);

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
};

// The caller-buffer rule for text results: needed = text length + 1 (its NUL); a capacity
// below that gives 234 with the needed length written back, else the text and its NUL are
// copied and the needed length is written.
WNR_STATUS wnrCopyText(const std::uint8_t* text, std::uint32_t textLength, char* out, std::uint32_t* outLength) noexcept;
