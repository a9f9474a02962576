// Socket work of the virtual side: Winsock on Windows (also under Wine), BSD sockets on
// Linux. Messages are a 4-byte big-endian body length and the body; an answer body starts
// with its 4-byte status.
#include "vkey_link.h"

#include "../device_io_sides.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace platform::detail::virt {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
const NativeSocket kNoSocket = INVALID_SOCKET;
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
const NativeSocket kNoSocket = -1;
bool StartSockets() { return true; }
void CloseNative(NativeSocket s) { close(s); }
#endif

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Device-side answers are small (a listing, one report, at most 64 KiB of SCSI data).
constexpr std::uint32_t kMaxAnswerBody = 1024 * 1024;
// A daemon that stops answering fails the call instead of hanging the caller.
constexpr int kReceiveLimitSeconds = 30;

struct Link {
    std::mutex mutex;
    std::string address;          // as named by ZEUK_VKEY
    NativeSocket socket = kNoSocket;
};

Link& TheLink()
{
    static Link* link = new Link;  // never destroyed: device calls may come from static destructors
    return *link;
}

// "a.b.c.d:port" with a decimal IPv4 address and a port of 1 to 65535.
bool ParseAddress(const std::string& text, sockaddr_in& out)
{
    std::uint32_t parts[5] = {};
    std::size_t part = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
            if (++digits > 5 || parts[part] > 65535)
                return false;
        } else if ((c == '.' && part < 3) || (c == ':' && part == 3)) {
            if (digits == 0)
                return false;
            ++part;
            digits = 0;
        } else {
            return false;
        }
    }
    if (part != 4 || digits == 0 || parts[4] == 0)
        return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (parts[i] > 255)
            return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(parts[4]));
    out.sin_addr.s_addr = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
    return true;
}

void Drop(Link& link)
{
    if (link.socket != kNoSocket)
        CloseNative(link.socket);
    link.socket = kNoSocket;
}

// 0, or why no connection could be made. Expects link.mutex held.
DeviceStatus Open(Link& link)
{
    if (link.socket != kNoSocket)
        return 0;
    sockaddr_in address;
    if (!ParseAddress(link.address, address))
        return kDeviceBadAddress;
    if (!StartSockets())
        return kDeviceGenFailure;
    NativeSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket)
        return kDeviceGenFailure;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        CloseNative(s);
        return kDeviceNoDaemon;
    }
    // Requests are small and answered at once: without this, each report would wait for
    // the delayed acknowledgement.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef _WIN32
    DWORD limit = kReceiveLimitSeconds * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
#else
    timeval limit{kReceiveLimitSeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
    link.socket = s;
    return 0;
}

bool SendAll(NativeSocket s, const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
        const auto sent = send(s, reinterpret_cast<const char*>(data), chunk, kSendFlags);
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool ReceiveAll(NativeSocket s, std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
        const auto got = recv(s, reinterpret_cast<char*>(data), chunk, 0);
        if (got <= 0)
            return false;
        data += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// After a failed first receive: the daemon's end is gone (closed or reset), as opposed to
// a daemon that is there and slow, whose answer ran past the receive limit.
bool PeerGone()
{
#ifdef _WIN32
    return WSAGetLastError() != WSAETIMEDOUT;
#else
    return errno != EAGAIN && errno != EWOULDBLOCK;
#endif
}

std::uint32_t BigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// How one request fared on the open connection.
enum class Exchange {
    kAnswered,
    kNoAnswer,  // the connection was found broken before any of the answer came
    kFailed,    // it broke or timed out during the answer, or the answer was malformed
};

// Sends the framed request and reads the answer's body; any failure closes the connection.
// Expects link.mutex held and the connection open.
Exchange Send(Link& link, const std::vector<std::uint8_t>& message, std::vector<std::uint8_t>& answer)
{
    std::uint8_t head[4];
    if (!SendAll(link.socket, message.data(), message.size())) {
        Drop(link);
        return Exchange::kNoAnswer;
    }
    const auto first = recv(link.socket, reinterpret_cast<char*>(head), 1, 0);
    if (first <= 0) {
        const bool gone = first == 0 || PeerGone();
        Drop(link);
        return gone ? Exchange::kNoAnswer : Exchange::kFailed;
    }
    if (!ReceiveAll(link.socket, head + 1, 3)) {
        Drop(link);
        return Exchange::kFailed;
    }
    const std::uint32_t length = BigEndian32(head);
    if (length < 4 || length > kMaxAnswerBody) {
        Drop(link);
        return Exchange::kFailed;
    }
    answer.resize(length);
    if (!ReceiveAll(link.socket, answer.data(), length)) {
        Drop(link);
        return Exchange::kFailed;
    }
    return Exchange::kAnswered;
}

}  // namespace

void UseAddress(const std::string& address)
{
    Link& link = TheLink();
    std::lock_guard<std::mutex> lock(link.mutex);
    if (address != link.address) {
        Drop(link);
        link.address = address;
    }
}

DeviceStatus Reach()
{
    Link& link = TheLink();
    std::lock_guard<std::mutex> lock(link.mutex);
    return Open(link);
}

DeviceStatus Call(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& result)
{
    result.clear();
    Link& link = TheLink();
    std::lock_guard<std::mutex> lock(link.mutex);
    const bool kept = link.socket != kNoSocket;
    DeviceStatus opened = Open(link);
    if (opened != 0)
        return opened;

    std::vector<std::uint8_t> message(4 + request.size());
    const auto n = static_cast<std::uint32_t>(request.size());
    message[0] = static_cast<std::uint8_t>(n >> 24);
    message[1] = static_cast<std::uint8_t>(n >> 16);
    message[2] = static_cast<std::uint8_t>(n >> 8);
    message[3] = static_cast<std::uint8_t>(n);
    std::copy(request.begin(), request.end(), message.begin() + 4);
    std::vector<std::uint8_t> answer;
    Exchange outcome = Send(link, message, answer);
    // A daemon restarted at the same address leaves this process a connection its old self
    // closed, which only the next request finds out: that request goes once more on a new
    // connection, so that the restart costs no failed call. Handles of the old connection
    // still answer "invalid handle" there, as after a replug.
    if (outcome == Exchange::kNoAnswer && kept) {
        opened = Open(link);
        if (opened != 0)
            return opened;
        outcome = Send(link, message, answer);
    }
    if (outcome != Exchange::kAnswered)
        return kDeviceGenFailure;
    const DeviceStatus status = BigEndian32(answer.data());
    if (status == 0)
        result.assign(answer.begin() + 4, answer.end());
    return status;
}

}  // namespace platform::detail::virt
