// Helpers of the device service's tests: bridge object names private to one test
// process, a raw client of the bridge that speaks the codec (so tests see every answer
// as the service wrote it), the virtual key's control side, and the service log's folder.
#pragma once

#include "bridge_codec.h"

#include "platform/named_objects.h"
#include "vkey/protocol/vkey_client.h"

#include <cstdint>
#include <string>
#include <vector>

namespace srvtest {

using Bytes = std::vector<std::uint8_t>;

unsigned long Pid();

// "Global\ZEUK-TEST-<what>-<pid>-<tag>" names for a server of this test process.
class CTestNames {
public:
    explicit CTestNames(const std::string& tag);
    const BridgeObjectNames& Names() const { return m_view; }

private:
    std::string m_request, m_answer, m_block, m_mutex;
    BridgeObjectNames m_view{};
};

// One exchange at a time with a bridge server, as a client would make it, without the
// library: the request encoded with the codec, the answer read from the block.
class CRawClient {
public:
    explicit CRawClient(const BridgeObjectNames& names) : m_names(names) {}
    // False when the objects cannot be opened or no answer comes within waitMs.
    bool Exchange(const MASSKEY_REQUEST& request, MASSKEY_ANSWER& answer, std::uint32_t waitMs = 10000);
    // The same with a hand-made request block (its first length + 4 bytes are written).
    bool ExchangeRaw(const Bytes& request, std::uint32_t code, MASSKEY_ANSWER& answer, std::uint32_t waitMs = 10000);
    // The answer's bytes from offset 4 as the last exchange copied them; answers decoded
    // by Exchange point into them.
    const Bytes& Copied() const { return m_copied; }

private:
    BridgeObjectNames m_names;
    Bytes m_copied;
};

// The daemon named by ZEUK_VKEY, on its control side.
bool ConnectControl(vkey::protocol::CClient& control, std::string& error);
// The device path of an inserted key ("" when absent).
std::string PathOf(vkey::protocol::CClient& control, const std::string& serial);
// The key's trace entries of one kind, emptying the trace.
std::vector<Bytes> Trace(vkey::protocol::CClient& control, const std::string& serial, const std::string& kind);

// The service log's folder for the life of the object: a fresh folder named by
// ZEUK_LOG_DIR on Linux, c:\ZEUK\ on Windows (created when missing, removed again).
class CLogFolder {
public:
    CLogFolder();
    ~CLogFolder();
    CLogFolder(const CLogFolder&) = delete;
    CLogFolder& operator=(const CLogFolder&) = delete;
    // The log's text with its line ends as "\n".
    std::string ServiceLog() const;

private:
    std::string m_folder;
    bool m_created = false;
};

#ifdef _WIN32
// Runs a program with a command line and collects what it writes to its standard output
// and error, byte for byte; waits at most waitMs for it to end.
bool RunCaptured(const std::string& commandLine, std::string& output, unsigned long& exitCode,
                 unsigned long waitMs = 60000);
#endif

}  // namespace srvtest
