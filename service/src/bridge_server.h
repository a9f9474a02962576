// The server side of the bridge: the four named objects, open to every user and to
// low-integrity processes, and the loop that answers one request at a time with the
// service's build of the mass-storage transport (service_transport.h).
//
// Only the service's own stop control ends the loop: a STOP_SERV request that any other
// process writes into the block is ignored like an unknown code. Stopping is safe at any
// moment: before the loop has started (the loop then never starts), while it waits, and
// when its objects could not be created (there is then nothing to wait for).
#pragma once

#include "bridge_codec.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/named_objects.h"

class CBridgeServer {
public:
    explicit CBridgeServer(const BridgeObjectNames& names) : m_names(names) {}
    CBridgeServer(const CBridgeServer&) = delete;
    CBridgeServer& operator=(const CBridgeServer&) = delete;

    // Creates the objects and answers requests until Stop; returns at once when an
    // object cannot be created (after one debug line naming it) or Stop came first.
    void Run() noexcept;
    // The stop control's part: clears the run flag, writes STOP_SERV at the start of the
    // block and sets the request event, so that a waiting loop ends.
    void Stop() noexcept;
    // True from the moment the loop is entered until it has ended.
    bool LoopRunning() const noexcept;
    bool LoopExited() const noexcept { return m_loopExited.load() != 0; }

private:
    bool CreateObjects() noexcept;
    void CloseObjects() noexcept;
    // Answers the request in the block copy; false when the code gets no answer.
    bool Answer(const std::uint8_t* request, std::uint8_t* answer, std::size_t& answerLength) noexcept;

    const BridgeObjectNames m_names;
    std::atomic<std::uint32_t> m_run{1};
    std::atomic<std::uint32_t> m_loopEntered{0};
    std::atomic<std::uint32_t> m_loopExited{0};
    std::atomic<bool> m_stopRequested{false};
    // Guards the objects' lifetime between the loop (which closes them) and Stop
    // (which writes into the view and sets the event).
    mutable std::mutex m_lock;
    platform::KernelObject m_request = platform::kNoObject;
    platform::KernelObject m_answer = platform::kNoObject;
    platform::KernelObject m_block = platform::kNoObject;
    platform::KernelObject m_mutex = platform::kNoObject;
    std::uint8_t* m_view = nullptr;
};

// The service's own server (objects of this build's width, unless a test named others
// before its first use) and its entry point on the service thread.
void SetServiceBridgeNames(const BridgeObjectNames* names) noexcept;
CBridgeServer& ServiceBridge() noexcept;
void BeginReqAnsCircle() noexcept;
