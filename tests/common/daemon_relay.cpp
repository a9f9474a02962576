// Winsock and BSD sockets differ here only in start-up, the socket type and the close
// call. Every wait is a select with a short limit, so that Stop ends each thread by a flag.
#include "daemon_relay.h"

#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testrelay {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
// Cast to intptr_t this is -1, the same value m_listener holds while there is no listener.
const NativeSocket kNoSocket = INVALID_SOCKET;
void CloseNative(NativeSocket s) { closesocket(s); }
// Winsock must be started before any socket call. Further calls only raise a count, so each Start
// may call this.
bool StartSockets()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
#else
using NativeSocket = int;
const NativeSocket kNoSocket = -1;
void CloseNative(NativeSocket s) { close(s); }
bool StartSockets() { return true; }
#endif

// The class keeps sockets as intptr_t so that its header needs no socket headers; this turns them
// back.
NativeSocket Native(std::intptr_t s) { return static_cast<NativeSocket>(s); }

// With port 0, bind picks a free port.
sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void SetAddress(const std::string& address)
{
#ifdef _WIN32
    SetEnvironmentVariableA("ZEUK_VKEY", address.c_str());
#else
    setenv("ZEUK_VKEY", address.c_str(), 1);
#endif
}

// Whether a or b (fromA says which) has something to read within 50 ms, or has failed.
bool Readable(NativeSocket a, NativeSocket b, bool& fromA)
{
    // select alters the set and may alter the limit, so both are built anew on each call.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(a, &set);
    if (b != kNoSocket)
        FD_SET(b, &set);
    timeval limit{0, 50000};
    // POSIX needs the highest descriptor plus one; Winsock ignores this argument.
    const int highest = static_cast<int>(a > b ? a : b);
    // A timeout and an error both give false, and the callers then look at m_running again.
    if (select(highest + 1, &set, nullptr, nullptr, &limit) <= 0)
        return false;
    // When both are ready a goes first; b is still readable at a later call.
    fromA = FD_ISSET(a, &set) != 0;
    return true;
}

// Moves what one side has to the other; false when either side is done.
bool Forward(NativeSocket from, NativeSocket to)
{
    char buffer[16384];
    const auto got = recv(from, buffer, sizeof buffer, 0);
    // Zero means that the peer closed its side in order, a negative result that the connection
    // failed.
    if (got <= 0)
        return false;
    // send may take only part of the data: of 10000 bytes it might take 6000, and the next round
    // sends the other 4000 from offset 6000.
    for (int sent = 0; sent < got;) {
        const auto n = send(to, buffer + sent, static_cast<int>(got) - sent, 0);
        if (n <= 0)
            return false;
        sent += static_cast<int>(n);
    }
    return true;
}

}  // namespace

CDaemonRelay::CDaemonRelay(const std::string& daemon)
    : m_daemonPort(static_cast<std::uint16_t>(std::atoi(daemon.c_str() + daemon.rfind(':') + 1)))
{
}

CDaemonRelay::~CDaemonRelay() { Stop(); }

bool CDaemonRelay::Start()
{
    // The old acceptor must be joined first: assigning to a std::thread that is still joinable
    // ends the program.
    Stop();
    if (!StartSockets())
        return false;
    NativeSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket)
        return false;
    // The old connections' ends may still linger on the port.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    // m_port is 0 at the first start, so the system chooses; getsockname then tells which port it
    // was, and later starts ask for that one again.
    sockaddr_in address = Loopback(m_port);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        CloseNative(s);
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_listener = static_cast<std::intptr_t>(s);
    // The flag and m_listener are set before the thread starts, as AcceptLoop reads both and would
    // end at once on a false flag.
    m_running = true;
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters: once the acceptor is joined no new pump can appear, so the swapped list is
// complete, and the listener is closed when no thread uses it any more. A second call finds
// nothing to join or close.
void CDaemonRelay::Stop()
{
    m_running = false;
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pumps.swap(m_pumps);
    }
    for (std::thread& pump : pumps)
        pump.join();
    if (m_listener != -1)
        CloseNative(Native(m_listener));
    m_listener = -1;
}

std::string CDaemonRelay::Address() const { return "127.0.0.1:" + std::to_string(m_port); }

void CDaemonRelay::AcceptLoop()
{
    const NativeSocket listener = Native(m_listener);
    // Readable returns within about 50 ms, so the loop soon sees that Stop cleared the flag.
    while (m_running) {
        bool ready = false;
        if (!Readable(listener, kNoSocket, ready))
            continue;
        const NativeSocket client = accept(listener, nullptr, nullptr);
        if (client == kNoSocket)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each connection gets its own thread, which stays in the list after it has finished until
        // Stop joins it.
        m_pumps.emplace_back([this, client] { Pump(static_cast<std::intptr_t>(client)); });
    }
}

void CDaemonRelay::Pump(std::intptr_t clientSocket)
{
    const NativeSocket client = Native(clientSocket);
    NativeSocket daemon = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = Loopback(m_daemonPort);
    // If the real daemon cannot be reached the loop is skipped and the client's socket is closed,
    // so the client sees a broken connection.
    if (daemon != kNoSocket && connect(daemon, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        while (m_running) {
            bool fromClient = false;
            if (!Readable(client, daemon, fromClient))
                continue;
            // When either side is done both sockets are closed, so the other side sees the end as
            // well.
            if (!(fromClient ? Forward(client, daemon) : Forward(daemon, client)))
                break;
        }
    }
    if (daemon != kNoSocket)
        CloseNative(daemon);
    CloseNative(client);
}

}  // namespace testrelay

namespace testrelay {

CDaemonAddress::CDaemonAddress(const std::string& address)
{
    const char* old = std::getenv("ZEUK_VKEY");
    // Copied before SetAddress runs, since changing the variable may invalidate the pointer from
    // getenv.
    m_old = old == nullptr ? "" : old;
    SetAddress(address);
}

CDaemonAddress::~CDaemonAddress() { SetAddress(m_old); }

}  // namespace testrelay
