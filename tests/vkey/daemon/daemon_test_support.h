// Helpers of the daemon's end-to-end tests: the fixture daemon's port, a private daemon
// process for restart tests, and APDUs in clear moved through the raw device-side
// protocol (no platform layer), framed by hand as the key expects them.
#pragma once

#include "vkey/protocol/vkey_client.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vkeytest {

using Bytes = std::vector<std::uint8_t>;

// The port of the daemon named by ZEUK_VKEY (the test fixture's); 0 when unset.
std::uint16_t FixturePort();

// A daemon of the test's own, on a free port, over the given state folder.
class CDaemon {
public:
    CDaemon() = default;
    ~CDaemon();
    CDaemon(const CDaemon&) = delete;
    CDaemon& operator=(const CDaemon&) = delete;

    bool Start(const std::string& stateDir, std::string& error);
    void Kill(int signal);     // and wait for it to end
    bool Running() const;
    std::uint16_t Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_readyFile;
};

// A fresh empty folder under /tmp; RemoveTree deletes one again.
std::string MakeTempFolder();
void RemoveTree(const std::string& path);
std::vector<std::string> FolderEntries(const std::string& path);

// Device side through the protocol; statuses are the daemon's.
std::uint32_t OpenPath(vkey::protocol::CClient& c, const std::string& path, std::uint32_t& handle);
std::uint32_t ClosePath(vkey::protocol::CClient& c, std::uint32_t handle);
std::uint32_t HidWrite(vkey::protocol::CClient& c, std::uint32_t handle, const Bytes& report);
// Asks until a report is ready (or the daemon refuses); report is the 9 bytes.
std::uint32_t HidRead(vkey::protocol::CClient& c, std::uint32_t handle, Bytes& report);
// Returns the daemon's status; scsiStatus and data as the key answered.
std::uint32_t Scsi(vkey::protocol::CClient& c, std::uint32_t handle, const Bytes& cdb, std::uint8_t direction,
                   const Bytes& out, std::uint32_t inCapacity, std::uint8_t& scsiStatus, Bytes& in);

// One short APDU in clear, answer data followed by SW1 SW2.
std::uint32_t HidApdu(vkey::protocol::CClient& c, std::uint32_t handle, const Bytes& apdu, Bytes& answer);
std::uint32_t MassApdu(vkey::protocol::CClient& c, std::uint32_t handle, const Bytes& apdu, Bytes& answer);

// The path of a present key, empty when it is not listed.
std::string PathOf(vkey::protocol::CClient& c, const std::string& serial);

}  // namespace vkeytest
