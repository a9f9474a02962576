// The daemon's listening side: loopback TCP only, one thread per client connection,
// each with its own session (and handles) over the shared key store.
#pragma once

#include "vkey/daemon/key_store.h"

#include <cstdint>
#include <string>

namespace vkey::daemon {

// Listens on 127.0.0.1:port (0: a free port the system picks) and serves until the
// process ends. When readyFile is not empty, "127.0.0.1:PORT" is written to it once
// connections are accepted. Returns only when listening fails (with a message in why).
int Serve(CKeyStore& store, std::uint16_t port, const std::string& readyFile, std::string& why);

}  // namespace vkey::daemon
