// The daemon client's socket work and the control-side requests. Winsock and BSD sockets
// differ only in start-up, the socket type and the close call, kept in the few lines
// below; everything else is the protocol.
#include "vkey/protocol/vkey_client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mutex>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace vkey::protocol {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
bool StartSockets()
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}
void CloseNative(NativeSocket s) { closesocket(s); }
#else
using NativeSocket = int;
bool StartSockets() { return true; }
void CloseNative(NativeSocket s) { close(s); }
#endif

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// A stalled daemon must not stall a test or a person's shell for ever.
constexpr int kReceiveLimitSeconds = 60;

}  // namespace

CClient::~CClient() { Disconnect(); }

bool CClient::Connect(std::uint16_t port, std::string& error)
{
    Disconnect();
    if (!StartSockets()) {
        error = "sockets cannot be started";
        return false;
    }
    NativeSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
    if (s == INVALID_SOCKET) {
#else
    if (s < 0) {
#endif
        error = "no socket";
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        CloseNative(s);
        error = "cannot connect to 127.0.0.1:" + std::to_string(port);
        return false;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef _WIN32
    DWORD limit = kReceiveLimitSeconds * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
#else
    timeval limit{kReceiveLimitSeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
    m_socket = static_cast<std::uintptr_t>(s);
    return true;
}

void CClient::Disconnect()
{
    if (m_socket != kNoSocket)
        CloseNative(static_cast<NativeSocket>(m_socket));
    m_socket = kNoSocket;
}

bool CClient::SendAll(const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const int chunk = length > 0x100000 ? 0x100000 : static_cast<int>(length);
        const auto sent = send(static_cast<NativeSocket>(m_socket),
                               reinterpret_cast<const char*>(data), chunk, kSendFlags);
        if (sent <= 0) {
            Disconnect();
            return false;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool CClient::ReceiveAll(std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const int chunk = length > 0x100000 ? 0x100000 : static_cast<int>(length);
        const auto got = recv(static_cast<NativeSocket>(m_socket), reinterpret_cast<char*>(data), chunk, 0);
        if (got <= 0) {
            Disconnect();
            return false;
        }
        data += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool CClient::SendRaw(const std::uint8_t* data, std::size_t length)
{
    return m_socket != kNoSocket && SendAll(data, length);
}

bool CClient::ReceiveAnswer(std::vector<std::uint8_t>& answer)
{
    std::uint8_t head[4];
    if (m_socket == kNoSocket || !ReceiveAll(head, sizeof head))
        return false;
    const std::uint32_t length = GetLength(head);
    if (length < 4 || length > kMaxAnswerBody) {
        Disconnect();
        return false;
    }
    answer.resize(length);
    return ReceiveAll(answer.data(), length);
}

bool CClient::PeerClosed()
{
    if (m_socket == kNoSocket)
        return true;
    std::uint8_t byte;
    const auto got = recv(static_cast<NativeSocket>(m_socket), reinterpret_cast<char*>(&byte), 1, 0);
    if (got == 0) {
        Disconnect();
        return true;
    }
    return false;
}

bool CClient::Exchange(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& answer)
{
    std::uint8_t head[4];
    PutLength(static_cast<std::uint32_t>(request.size()), head);
    return SendRaw(head, sizeof head) && SendAll(request.data(), request.size()) && ReceiveAnswer(answer);
}

std::uint32_t CClient::Call(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& result)
{
    m_message.clear();
    result.clear();
    std::vector<std::uint8_t> answer;
    if (!Exchange(request, answer)) {
        m_message = "connection to the daemon lost";
        return kStatusGenFailure;
    }
    CReader r(answer);
    std::uint32_t status = kStatusGenFailure;
    r.U32(status);
    if (status != kStatusOk) {
        if (!r.Str(m_message, kMaxText))
            m_message = "(no text)";
        return status;
    }
    result.assign(answer.begin() + 4, answer.end());
    return kStatusOk;
}

std::uint32_t CClient::Insert(std::uint8_t type, const std::string& model, const std::string& serial,
                              bool formatted, std::string& assignedSerial)
{
    return Insert(type, model, serial, formatted ? Layout::Formatted : Layout::Blank, assignedSerial);
}

std::uint32_t CClient::Insert(std::uint8_t type, const std::string& model, const std::string& serial,
                              Layout layout, std::string& assignedSerial)
{
    std::vector<std::uint8_t> result;
    const std::uint32_t status = Call(
        CWriter::Request(Op::Insert).U8(type).Str(model).Str(serial).U8(static_cast<std::uint8_t>(layout)).Take(),
        result);
    if (status != kStatusOk)
        return status;
    CReader r(result);
    if (!r.Str(assignedSerial, kMaxText) || !r.Done()) {
        m_message = "malformed answer";
        return kStatusBadFormat;
    }
    return kStatusOk;
}

std::uint32_t CClient::Remove(const std::string& serial)
{
    std::vector<std::uint8_t> result;
    return Call(CWriter::Request(Op::Remove).Str(serial).Take(), result);
}

std::uint32_t CClient::ListKeys(std::vector<KeyInfo>& keys)
{
    keys.clear();
    std::vector<std::uint8_t> result;
    const std::uint32_t status = Call(CWriter::Request(Op::ListKeys).Take(), result);
    if (status != kStatusOk)
        return status;
    CReader r(result);
    std::uint16_t count = 0;
    r.U16(count);
    for (std::uint16_t i = 0; i < count && r.Ok(); ++i) {
        KeyInfo k;
        r.Str(k.serial, kMaxText);
        r.U8(k.type);
        r.Str(k.model, kMaxText);
        r.U16(k.vendorId);
        r.U16(k.productId);
        r.Str(k.inquiryText, kMaxText);
        r.Str(k.path, kMaxPath);
        keys.push_back(std::move(k));
    }
    if (!r.Done()) {
        keys.clear();
        m_message = "malformed answer";
        return kStatusBadFormat;
    }
    return kStatusOk;
}

std::uint32_t CClient::Person(Op op, const std::string& serial)
{
    std::vector<std::uint8_t> result;
    return Call(CWriter::Request(op).Str(serial).Take(), result);
}

std::uint32_t CClient::Keypad(const std::string& serial, const std::string& pin)
{
    std::vector<std::uint8_t> result;
    return Call(CWriter::Request(Op::Keypad).Str(serial).Str(pin).Take(), result);
}

std::uint32_t CClient::Script(const std::string& serial, ScriptKind kind, std::uint32_t n, std::uint16_t sw)
{
    std::vector<std::uint8_t> result;
    return Call(CWriter::Request(Op::Script)
                    .Str(serial)
                    .U8(static_cast<std::uint8_t>(kind))
                    .U32(n)
                    .U16(sw)
                    .Take(),
                result);
}

std::uint32_t CClient::Trace(const std::string& serial, bool clear, std::vector<TraceRecord>& records)
{
    records.clear();
    std::vector<std::uint8_t> result;
    const std::uint32_t status = Call(CWriter::Request(Op::Trace).Str(serial).U8(clear ? 1 : 0).Take(), result);
    if (status != kStatusOk)
        return status;
    CReader r(result);
    std::uint32_t count = 0;
    r.U32(count);
    for (std::uint32_t i = 0; i < count && r.Ok(); ++i) {
        TraceRecord t;
        r.Str(t.kind, kMaxText);
        r.Bytes(t.wire, kMaxAnswerBody);
        r.Bytes(t.clear, kMaxAnswerBody);
        records.push_back(std::move(t));
    }
    if (!r.Done()) {
        records.clear();
        m_message = "malformed answer";
        return kStatusBadFormat;
    }
    return kStatusOk;
}

}  // namespace vkey::protocol
