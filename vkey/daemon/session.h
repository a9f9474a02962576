// One client connection's view of the daemon: it decodes each request body, acts on
// the keys and encodes the answer body. It owns the handles the client opened. No
// sockets here, so the fuzz target drives it directly.
#pragma once

#include "vkey/daemon/key_store.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vkey::daemon {

class CSession {
public:
    explicit CSession(CKeyStore& store) : m_store(store) {}
    ~CSession();   // closes every handle the client left open
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Never throws: every failure becomes an error answer.
    std::vector<std::uint8_t> Handle(const std::uint8_t* body, std::size_t length) noexcept;

private:
    std::vector<std::uint8_t> Dispatch(const std::uint8_t* body, std::size_t length);
    void CloseHandle(std::uint32_t handle, KeySlot& slot);

    CKeyStore& m_store;
    std::map<std::uint32_t, std::shared_ptr<KeySlot>> m_handles;
};

}  // namespace vkey::daemon
