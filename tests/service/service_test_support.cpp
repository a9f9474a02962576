/*
 * Gives the service tests a client's view of the bridge and a look at its side effects. Names
 * carrying the process id keep the kernel objects of parallel test runs apart, and the raw client
 * uses such names to open the request event, answer event and shared block anew for each exchange.
 * A typed request is encoded first and then takes the same path as a hand-made one: copy in,
 * signal, wait, copy out, decode. The remaining helpers find the virtual key's daemon, read its
 * trace, and own the folder from which the service log is read back.
 */
#include "service_test_support.h"

#include "platform/log_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace srvtest {

unsigned long Pid()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

CTestNames::CTestNames(const std::string& tag)
{
    const std::string tail = "-" + std::to_string(Pid()) + "-" + tag;
    m_request = "Global\\ZEUK-TEST-REQ" + tail;
    m_answer = "Global\\ZEUK-TEST-ANS" + tail;
    m_block = "Global\\ZEUK-TEST-MAP" + tail;
    m_mutex = "ZEUK-TEST-MUTEX" + tail;
    // Filled last, since it takes the strings' c_str() pointers, which a later change to a string
    // would invalidate.
    m_view = {m_request.c_str(), m_answer.c_str(), m_block.c_str(), m_mutex.c_str()};
}

namespace {

// Releases whatever ExchangeRaw opened on each of its return paths. After a partial open, the
// members not reached still hold their initial values. The view is unmapped before its block is
// closed.
struct CClientObjects {
    platform::KernelObject request = platform::kNoObject, answer = platform::kNoObject,
                           block = platform::kNoObject;
    void* view = nullptr;
    ~CClientObjects()
    {
        platform::UnmapSharedBlock(view, kBridgeBlockSize);
        platform::CloseObject(block);
        platform::CloseObject(answer);
        platform::CloseObject(request);
    }
};

}  // namespace

bool CRawClient::ExchangeRaw(const Bytes& request, std::uint32_t code, MASSKEY_ANSWER& answer, std::uint32_t waitMs)
{
    answer = MASSKEY_ANSWER{};
    // Answers decoded earlier point into this buffer, so a caller must finish with one before
    // starting the next exchange on the same client.
    m_copied.clear();
    CClientObjects o;
    if (platform::OpenNamedEvent(m_names.requestEvent, o.request) != 0 ||
        platform::OpenNamedEvent(m_names.answerEvent, o.answer) != 0 ||
        platform::OpenSharedBlock(m_names.block, o.block) != 0 ||
        platform::MapSharedBlock(o.block, kBridgeBlockSize, o.view) != 0)
        return false;
    // Polls without blocking to use up a signal left by an answer that came after an earlier
    // exchange had timed out; the wait below could otherwise take it for this request's answer.
    platform::WaitForObject(o.answer, 0);
    std::memcpy(o.view, request.data(), std::min(request.size(), kBridgeBlockSize));
    // Signalled only after the copy, so that the server doesn't read a half-written request.
    platform::SignalEvent(o.request);
    if (platform::WaitForObject(o.answer, waitMs) != platform::WaitResult::Signalled)
        return false;
    const auto* block = static_cast<const std::uint8_t*>(o.view);
    const std::size_t n = wnrBridgeAnswerCopyLength(block, kBridgeBlockSize);
    // Copied out before decoding because the view is unmapped on return, while the decoded answer
    // must stay readable.
    m_copied.assign(block + 4, block + 4 + n);
    return wnrBridgeDecodeAnswer(kBridgeHandleBytesNative, code, m_copied.data(), m_copied.size(), answer);
}

bool CRawClient::Exchange(const MASSKEY_REQUEST& request, MASSKEY_ANSWER& answer, std::uint32_t waitMs)
{
    Bytes block(kBridgeBlockSize);
    std::size_t written = 0;
    if (!wnrBridgeEncodeRequest(kBridgeHandleBytesNative, request, block.data(), block.size(), written))
        return false;
    // Cut to the encoded length, so the unused rest of the buffer is not copied into the shared
    // block.
    block.resize(written);
    return ExchangeRaw(block, request.code, answer, waitMs);
}

bool ConnectControl(vkey::protocol::CClient& control, std::string& error)
{
    const char* address = std::getenv("ZEUK_VKEY");
    if (address == nullptr) {
        error = "run by the test fixture, which names the daemon in ZEUK_VKEY";
        return false;
    }
    const std::string text = address;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "ZEUK_VKEY without a port";
        return false;
    }
    // Only the text after the last colon counts: "host:5000" connects to port 5000.
    return control.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)), error);
}

// A failed listing also gives "", just like an absent key.
std::string PathOf(vkey::protocol::CClient& control, const std::string& serial)
{
    std::vector<vkey::protocol::KeyInfo> keys;
    if (control.ListKeys(keys) != 0)
        return std::string();
    for (const auto& k : keys)
        if (k.serial == serial)
            return k.path;
    return std::string();
}

std::vector<Bytes> Trace(vkey::protocol::CClient& control, const std::string& serial, const std::string& kind)
{
    std::vector<vkey::protocol::TraceRecord> records;
    EXPECT_EQ(0u, control.Trace(serial, true, records));
    std::vector<Bytes> out;
    // Entries of other kinds are dropped here although the trace has been emptied, so a later call
    // for another kind sees only what happened since.
    for (const auto& r : records)
        if (r.kind == kind)
            out.push_back(r.wire);
    return out;
}

#ifdef _WIN32
namespace {
const char kWindowsFolder[] = "c:\\ZEUK";
}
#endif

CLogFolder::CLogFolder()
{
    std::error_code ec;
#ifdef _WIN32
    m_folder = kWindowsFolder;
    if (!fs::is_directory(m_folder, ec)) {
        fs::create_directory(m_folder, ec);
        // Lets the destructor delete the whole folder; one that already existed loses only its
        // Service.log.
        m_created = true;
        // The libraries keep the answer "no folder" for up to a second: wait it out.
        Sleep(platform::kLogFolderKeptMilliseconds + 100);
    }
#else
    std::random_device random;
    m_folder = (fs::temp_directory_path() / ("zeuk-service-log-" + std::to_string(random()))).string();
    fs::create_directories(m_folder, ec);
    m_created = true;
    setenv("ZEUK_LOG_DIR", m_folder.c_str(), 1);
#endif
    // An earlier run may have left a log in an existing folder; tests compare the whole text, so
    // it must go.
    fs::remove(fs::path(m_folder) / "Service.log", ec);
}

CLogFolder::~CLogFolder()
{
    std::error_code ec;
    fs::remove(fs::path(m_folder) / "Service.log", ec);
#ifndef _WIN32
    unsetenv("ZEUK_LOG_DIR");
#endif
    if (m_created)
        fs::remove_all(m_folder, ec);
}

std::string CLogFolder::ServiceLog() const
{
    std::ifstream in(fs::path(m_folder) / "Service.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Windows appends in text mode: line ends come back as "\r\n".
    std::string log = text.str();
    // Erasing the '\r' moves the '\n' to position at, where the search resumes: "a\r\nb" becomes
    // "a\nb".
    for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at))
        log.erase(at, 1);
    return log;
}

#ifdef _WIN32
bool RunCaptured(const std::string& commandLine, std::string& output, unsigned long& exitCode, unsigned long waitMs)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    // The child should inherit only the write end; the read end stays with this process.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const BOOL started =
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // While this process holds a write end, the pipe never reports its end and the read loop below
    // would not finish.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    output.clear();
    char buffer[256];
    DWORD n = 0;
    // Drained before waiting for the process, because a child that fills the pipe blocks until
    // someone reads.
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n != 0)
        output.append(buffer, n);
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, waitMs);
    // If the wait timed out, this yields STILL_ACTIVE and the function still returns true.
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}
#endif

}  // namespace srvtest
