// Accepting connections and moving length-prefixed messages. A connection that sends a
// length of 0 or beyond the limit gets one error answer and is closed (its stream can no
// longer be trusted to be in step); every other malformed request is answered and the
// connection goes on.
#include "vkey/daemon/server.h"

#include "vkey/daemon/session.h"
#include "vkey/protocol/vkey_protocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vkey::daemon {

namespace {

namespace proto = vkey::protocol;

// Every process of the system holds one connection; this is far more than a test runs.
constexpr int kMaxConnections = 512;
std::atomic<int> g_connections{0};

bool ReceiveAll(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool SendAnswer(int fd, const std::vector<std::uint8_t>& answer)
{
    if (answer.empty())
        return false;
    std::vector<std::uint8_t> message(4 + answer.size());
    proto::PutLength(static_cast<std::uint32_t>(answer.size()), message.data());
    std::copy(answer.begin(), answer.end(), message.begin() + 4);
    return SendAll(fd, message.data(), message.size());
}

void ServeConnection(CKeyStore* store, int fd)
{
    {
        CSession session(*store);
        std::vector<std::uint8_t> body;
        for (;;) {
            std::uint8_t head[4];
            if (!ReceiveAll(fd, head, sizeof head))
                break;
            const std::uint32_t length = proto::GetLength(head);
            if (length == 0 || length > proto::kMaxRequestBody) {
                SendAnswer(fd, proto::ErrorAnswer(proto::kStatusBadFormat,
                                                  "message length " + std::to_string(length) + " out of range"));
                break;
            }
            body.resize(length);
            if (!ReceiveAll(fd, body.data(), length))
                break;
            if (!SendAnswer(fd, session.Handle(body.data(), body.size())))
                break;
        }
    }  // the session's handles close before the connection is counted out
    close(fd);
    --g_connections;
}

bool WriteReadyFile(const std::string& file, std::uint16_t port)
{
    const std::string temporary = file + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr)
        return false;
    const bool written = std::fprintf(out, "127.0.0.1:%u\n", unsigned{port}) > 0;
    if (std::fclose(out) != 0 || !written)
        return false;
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

}  // namespace

int Serve(CKeyStore& store, std::uint16_t port, const std::string& readyFile, std::string& why)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return 1;
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0) {
        why = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        close(listener);
        return 1;
    }
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t bound = ntohs(address.sin_port);
    if (!readyFile.empty() && !WriteReadyFile(readyFile, bound)) {
        why = readyFile + ": " + std::strerror(errno);
        close(listener);
        return 1;
    }
    std::fprintf(stderr, "zeuk-vkeyd: listening on 127.0.0.1:%u\n", unsigned{bound});

    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            why = std::string("accept: ") + std::strerror(errno);
            close(listener);
            return 1;
        }
        if (g_connections.load() >= kMaxConnections) {
            close(fd);
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++g_connections;
        try {
            std::thread(ServeConnection, &store, fd).detach();
        } catch (...) {
            --g_connections;
            close(fd);
        }
    }
}

}  // namespace vkey::daemon
