// A stand-in for the virtual key's daemon at an address of its own, passing every
// connection on to the real daemon: a test stops it (each connection through it breaks,
// as when the daemon ends) and starts it again at the same address, as when the daemon
// restarts, while the keys stay in the real daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testrelay {

class CDaemonRelay {
public:
    // daemon: the real daemon's "127.0.0.1:port".
    explicit CDaemonRelay(const std::string& daemon);
    ~CDaemonRelay();
    CDaemonRelay(const CDaemonRelay&) = delete;
    CDaemonRelay& operator=(const CDaemonRelay&) = delete;

    // Listens: on a free loopback port the first time, on the same one afterwards.
    bool Start();
    // Stops listening and breaks every connection made through it.
    void Stop();
    // "127.0.0.1:port" once started.
    std::string Address() const;

private:
    void AcceptLoop();
    void Pump(std::intptr_t client);

    std::uint16_t m_daemonPort = 0;
    std::uint16_t m_port = 0;
    std::intptr_t m_listener = -1;
    std::atomic<bool> m_running{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_pumps;
};

// Names an address in this process's ZEUK_VKEY for its lifetime, the old one afterwards.
class CDaemonAddress {
public:
    explicit CDaemonAddress(const std::string& address);
    ~CDaemonAddress();
    CDaemonAddress(const CDaemonAddress&) = delete;
    CDaemonAddress& operator=(const CDaemonAddress&) = delete;

private:
    std::string m_old;
};

}  // namespace testrelay
