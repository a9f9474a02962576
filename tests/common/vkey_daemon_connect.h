// The virtual key daemon's control connection, at the address the tests' fixture names in
// ZEUK_VKEY ("127.0.0.1:PORT").
#pragma once

#include "vkey/protocol/vkey_client.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vkeytest {

inline bool ConnectToDaemon(vkey::protocol::CClient& control, std::string& error)
{
    const char* address = std::getenv("ZEUK_VKEY");
    if (address == nullptr) {
        error = "run by the test fixture, which names the daemon in ZEUK_VKEY";
        return false;
    }
    const std::string text = address;
    return control.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1)), error);
}

}  // namespace vkeytest
