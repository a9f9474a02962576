// A blocking client of the virtual key's daemon: one TCP connection to 127.0.0.1, one
// request and its answer at a time. The CLI drives keys with it, and the tests use it
// both natively and under Wine (so it speaks BSD sockets and Winsock alike).
#pragma once

#include "vkey/protocol/vkey_protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vkey::protocol {

struct KeyInfo {
    std::string serial;
    std::uint8_t type = 0;
    std::string model;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string inquiryText;
    std::string path;
};

struct TraceRecord {
    std::string kind;
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> clear;
};

class CClient {
public:
    CClient() = default;
    ~CClient();
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    bool Connect(std::uint16_t port, std::string& error);
    void Disconnect();
    bool Connected() const { return m_socket != kNoSocket; }

    // One request body out, one answer body in. False when the connection fails (it is
    // then closed).
    bool Exchange(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& answer);
    // Raw bytes out and one length-prefixed answer in, for tests of malformed input.
    bool SendRaw(const std::uint8_t* data, std::size_t length);
    bool ReceiveAnswer(std::vector<std::uint8_t>& answer);
    // True when the daemon has closed the connection (a read sees its end).
    bool PeerClosed();

    // Sends request and splits the answer: returns its status, leaves the result fields
    // in result and, for a failure, the daemon's text in LastMessage(). A connection
    // failure answers kStatusGenFailure.
    std::uint32_t Call(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& result);
    const std::string& LastMessage() const { return m_message; }

    // Control side.
    std::uint32_t Insert(std::uint8_t type, const std::string& model, const std::string& serial,
                         Layout layout, std::string& assignedSerial);
    // formatted: Layout::Formatted, else Layout::Blank.
    std::uint32_t Insert(std::uint8_t type, const std::string& model, const std::string& serial,
                         bool formatted, std::string& assignedSerial);
    std::uint32_t Remove(const std::string& serial);
    std::uint32_t ListKeys(std::vector<KeyInfo>& keys);
    std::uint32_t Person(Op op, const std::string& serial);  // Press, Confirm, Cancel, Timeout
    std::uint32_t Keypad(const std::string& serial, const std::string& pin);
    std::uint32_t Script(const std::string& serial, ScriptKind kind, std::uint32_t n, std::uint16_t sw);
    std::uint32_t Trace(const std::string& serial, bool clear, std::vector<TraceRecord>& records);

private:
    static constexpr std::uintptr_t kNoSocket = ~std::uintptr_t{0};
    bool SendAll(const std::uint8_t* data, std::size_t length);
    bool ReceiveAll(std::uint8_t* data, std::size_t length);

    std::uintptr_t m_socket = kNoSocket;
    std::string m_message;
};

}  // namespace vkey::protocol
