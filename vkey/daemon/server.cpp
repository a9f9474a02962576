// Accepting connections and moving length-prefixed messages. A connection that sends a
// length of 0 or beyond the limit gets one error answer and is closed (its stream can no
// longer be trusted to be in step); every other malformed request is answered and the
// connection goes on.
//
// Connections are bounded. A client may stay idle between messages for as long as it
// likes (a process keeps its connection for its whole life), but one that stops in the
// middle of a message is dropped after a short pause; and when every place is taken, the
// connection idle the longest makes room for the new one, so idle clients can never
// lock everyone else out.
#include "vkey/daemon/server.h"

#include "vkey/daemon/session.h"
#include "vkey/protocol/vkey_protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vkey::daemon {

namespace {

namespace proto = vkey::protocol;

// Every process of the system holds one connection; this is far more than a test runs.
constexpr std::size_t kMaxConnections = 512;
// How long a message may stall between its bytes before its connection is dropped.
constexpr int kMessagePauseMs = 3000;

// The connections being served. Each serving thread removes its own entry before it
// closes its socket, so a socket is only ever shut down while its number is still its.
class CConnections {
public:
    // A place for a new connection, made by shutting the longest-idle one down when all
    // are taken; false when none can be freed (every connection is mid-request).
    bool MakeRoom()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_live < kMaxConnections)
            return true;
        Entry* oldest = nullptr;
        for (auto& [fd, e] : m_entries)
            if (!e.busy && !e.evicted && (oldest == nullptr || e.lastActive < oldest->lastActive))
                oldest = &e;
        if (oldest == nullptr)
            return false;
        oldest->evicted = true;
        --m_live;
        shutdown(oldest->fd, SHUT_RDWR);  // its thread sees the end of the stream and leaves
        return true;
    }
    void Add(int fd)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries[fd] = Entry{fd, std::chrono::steady_clock::now(), false, false};
        ++m_live;
    }
    void Remove(int fd)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_entries.find(fd);
        if (it == m_entries.end())
            return;
        if (!it->second.evicted)
            --m_live;
        m_entries.erase(it);
    }
    // A request is being handled (busy) or the connection waits for the next one.
    void SetBusy(int fd, bool busy)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_entries.find(fd);
        if (it == m_entries.end())
            return;
        it->second.busy = busy;
        it->second.lastActive = std::chrono::steady_clock::now();
    }

private:
    struct Entry {
        int fd;
        std::chrono::steady_clock::time_point lastActive;
        bool busy;
        bool evicted;
    };
    std::mutex m_mutex;
    std::map<int, Entry> m_entries;
    std::size_t m_live = 0;
};

CConnections g_connections;

// Waits for the socket to have bytes; false when none came within the pause.
bool Readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

// Reads n bytes. Once a message has begun (started), every further byte must come within
// the message pause; before that the connection may idle.
bool ReceiveAll(int fd, std::uint8_t* p, std::size_t n, bool started)
{
    while (n > 0) {
        if (started && !Readable(fd, kMessagePauseMs))
            return false;
        const ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        started = true;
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
            if (!ReceiveAll(fd, head, sizeof head, false))
                break;
            const std::uint32_t length = proto::GetLength(head);
            if (length == 0 || length > proto::kMaxRequestBody) {
                SendAnswer(fd, proto::ErrorAnswer(proto::kStatusBadFormat,
                                                  "message length " + std::to_string(length) + " out of range"));
                break;
            }
            body.resize(length);
            if (!ReceiveAll(fd, body.data(), length, true))
                break;
            g_connections.SetBusy(fd, true);
            const bool answered = SendAnswer(fd, session.Handle(body.data(), body.size()));
            g_connections.SetBusy(fd, false);
            if (!answered)
                break;
        }
    }  // the session's handles close before the connection is counted out
    g_connections.Remove(fd);
    close(fd);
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
        if (!g_connections.MakeRoom()) {
            close(fd);
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        g_connections.Add(fd);
        try {
            std::thread(ServeConnection, &store, fd).detach();
        } catch (...) {
            g_connections.Remove(fd);
            close(fd);
        }
    }
}

}  // namespace vkey::daemon
