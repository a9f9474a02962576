// The device service installed and run by Wine's service manager, in a prefix of its own
// (service_prefix.sh gives the service the virtual key's address), and reached by the
// shipped token library, which under Wine (Windows 6.1) takes the bridge for every
// mass-storage key. In order: "-i" installs (twice: the second fails); a context
// established before the service runs has no mass-storage keys; the service starts with
// "net start"; establishing again brings them in; 10X and display-key session exchanges
// through the service, with the session key kept there for other processes; several
// processes exchanging at once, each checking every answer; "net stop" ends the service
// within seconds; "-d" removes it.
#include "service_test_support.h"
#include "wnr_token.h"

#include "common/test_data.h"

#include "common/service_state.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace proto = vkey::protocol;
using srvtest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

const char kServiceName[] = "ZE UKey Service 1.5(X64)";

std::string WinePath(const char* path)
{
    std::string p = std::string("Z:") + path;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

std::string ServiceExe()
{
    return WinePath(ZEUK_SERVICE_EXE);
}


std::string RunService(const char* argument)
{
    std::string output;
    DWORD exitCode = 99;
    EXPECT_TRUE(srvtest::RunCaptured("\"" + ServiceExe() + "\" " + argument, output, exitCode));
    EXPECT_EQ(0u, exitCode);
    return output;
}

// The service's state as the manager reports it (0 when it is not installed).
DWORD ServiceState()
{
    return InstalledServiceState(kServiceName);
}

bool WaitForState(DWORD state, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (ServiceState() == state)
            return true;
        Sleep(50);
    }
    return false;
}

std::vector<WNR_DEVICE_INFO> List()
{
    std::vector<WNR_DEVICE_INFO> records(WNR_MAX_DEVICES);
    std::memset(records.data(), 0, records.size() * sizeof(WNR_DEVICE_INFO));
    std::uint32_t count = WNR_MAX_DEVICES;
    EXPECT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    records.resize(count);
    return records;
}

WNR_STATUS Transmit(WNR_DEVICE_INFO& device, const char* hex, Bytes& answer, std::uint8_t flag = 0)
{
    const Bytes apdu = FromHex(hex);
    answer.assign(1024, 0xEE);
    std::uint32_t length = 1024;
    const WNR_STATUS status = wnrTokenTransmit(&device, apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                               answer.data(), &length, 100000, 1, flag);
    answer.resize(length <= 1024 ? length : 0);
    return status;
}

std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

std::string ModelText(const Bytes& answer)
{
    std::string text;
    for (std::size_t i = 0; i + 2 < answer.size() && answer[i] != 0 && answer[i] != 0xFF; ++i)
        text += static_cast<char>(answer[i]);
    return text;
}

std::vector<proto::TraceRecord> Kind(const std::vector<proto::TraceRecord>& records, const std::string& kind)
{
    std::vector<proto::TraceRecord> out;
    for (const auto& r : records)
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

// The record of the key with this path in a fresh listing.
bool Find(const std::string& path, WNR_DEVICE_INFO& record)
{
    for (const WNR_DEVICE_INFO& r : List())
        if (path == r.path) {
            record = r;
            return true;
        }
    return false;
}

// ---- the keys and the service's life, shared by the tests in order ----------------------

struct Keys {
    std::string maker, makerPath;      // type 35, "KDM372-519"
    std::string display, displayPath;  // type 34
    std::string hid;                   // type 20
    std::vector<std::string> load;     // one key per child process
};

class InstalledService : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(srvtest::ConnectControl(s_control, error)) << error;
        // Whatever an earlier run left behind.
        std::string output;
        DWORD code = 0;
        srvtest::RunCaptured(std::string("net stop \"") + kServiceName + "\"", output, code);
        srvtest::RunCaptured("\"" + ServiceExe() + "\" -d", output, code);
    }
    static void TearDownTestSuite()
    {
        for (const std::string& serial : s_inserted)
            s_control.Remove(serial);
        s_control.Disconnect();
    }
    static std::string Insert(std::uint8_t type, const std::string& model = "")
    {
        std::string serial;
        EXPECT_EQ(0u, s_control.Insert(type, model, "", true, serial)) << s_control.LastMessage();
        s_inserted.push_back(serial);
        return serial;
    }

    static proto::CClient s_control;
    static std::vector<std::string> s_inserted;
    static Keys s_keys;
};

proto::CClient InstalledService::s_control;
std::vector<std::string> InstalledService::s_inserted;
Keys InstalledService::s_keys;

TEST_F(InstalledService, MinusIInstallsAnAutomaticOwnProcessServiceAsLocalSystem)
{
    EXPECT_EQ("Install successfully\r", RunService("-i"));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(nullptr, manager);
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
    ASSERT_NE(nullptr, service);
    std::vector<std::uint8_t> buffer(8192);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config->dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), config->dwStartType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config->dwErrorControl);
    EXPECT_STRCASEEQ(("\"" + ServiceExe() + "\"").c_str(), config->lpBinaryPathName);
    EXPECT_STREQ("LocalSystem", config->lpServiceStartName);
    EXPECT_STREQ(kServiceName, config->lpDisplayName);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // Installed already: the manager's error, then the short line.
    EXPECT_EQ("Install failed,error code: 1073\r\nInstall failed\r", RunService("-i"));
}

TEST_F(InstalledService, AContextEstablishedBeforeTheServiceRunsHasNoMassStorageKeys)
{
    s_keys.maker = Insert(35, "opTiva519");
    s_keys.makerPath = srvtest::PathOf(s_control, s_keys.maker);
    s_keys.display = Insert(34);
    s_keys.displayPath = srvtest::PathOf(s_control, s_keys.display);
    s_keys.hid = Insert(20);
    ASSERT_NE(static_cast<DWORD>(SERVICE_RUNNING), ServiceState());

    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext()) << "the HID side is ready";
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(20, records[0].type);
}

TEST_F(InstalledService, NetStartRunsItAndEstablishingAgainBringsTheKeysIn)
{
    std::string output;
    DWORD code = 0;
    ASSERT_TRUE(srvtest::RunCaptured(std::string("net start \"") + kServiceName + "\"", output, code));
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 30)) << output;

    // The context of this process was established without the service.
    EXPECT_EQ(1u, List().size());
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    const std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(3u, records.size());
    int mass = 0;
    for (const WNR_DEVICE_INFO& r : records)
        if (r.type == 35 || r.type == 34)
            ++mass;
    EXPECT_EQ(2, mass);
}

TEST_F(InstalledService, TenXAndSessionExchangesGoThroughTheService)
{
    WNR_DEVICE_INFO maker{};
    ASSERT_TRUE(Find(s_keys.makerPath, maker));
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&maker, 1));
    // A handle of the service's, not of this process's: only the service can use it.
    EXPECT_NE(nullptr, static_cast<void*>(maker.handle));
    std::vector<proto::TraceRecord> trace;
    s_control.Trace(s_keys.maker, true, trace);
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(maker, "00F7000010", answer));
    EXPECT_EQ("KDM372-519", ModelText(answer));
    ASSERT_EQ(WNR_OK, Transmit(maker, "00A40000023F00", answer, WNR_LINE_ENCRYPT));
    EXPECT_EQ("9000", ToHex(Bytes(answer.end() - 2, answer.end())));
    s_control.Trace(s_keys.maker, true, trace);
    const std::vector<proto::TraceRecord> frames = Kind(trace, "frame-out");
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(ToHex(FromHex("00F7000010")), ToHex(frames[0].wire));
    EXPECT_EQ(0x80, frames[1].wire.at(0)) << "line-encrypted 10X frame";

    // The display key: the listing opened it with no session, so the connect that asks
    // for one sets it up and the service keeps the session key; flagged commands take it
    // from there.
    WNR_DEVICE_INFO display{};
    ASSERT_TRUE(Find(s_keys.displayPath, display));
    const std::uint32_t listedConnected = display.connected;
    ASSERT_EQ(1u, listedConnected) << "opened by the listing";
    s_control.Trace(s_keys.display, true, trace);
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&display, 1));
    s_control.Trace(s_keys.display, true, trace);
    std::vector<proto::TraceRecord> apdus = Kind(trace, "apdu");
    ASSERT_EQ(2u, apdus.size());
    EXPECT_EQ(Hex("D041"), ToHex(Bytes(apdus[0].clear.begin(), apdus[0].clear.begin() + 2)));
    EXPECT_EQ(Hex("D043"), ToHex(Bytes(apdus[1].clear.begin(), apdus[1].clear.begin() + 2)));
    ASSERT_EQ(WNR_OK, Transmit(display, "00F7000010", answer, WNR_LINE_ENCRYPT));
    ASSERT_EQ(18u, answer.size());
    s_control.Trace(s_keys.display, true, trace);
    const std::vector<proto::TraceRecord> out = Kind(trace, "frame-out");
    ASSERT_EQ(1u, out.size()) << "no second set-up";
    EXPECT_NE(ToHex(out[0].wire), ToHex(out[0].clear)) << "enciphered under the session key";
}

// ---- child processes ----------------------------------------------------------------------

// Runs only in a child started by the tests below, which name its key and its job in
// the environment.
TEST(ChildProcess, ExchangesWithItsKey)
{
    const char* path = std::getenv("ZEUK_SRV_CHILD_PATH");
    const char* job = std::getenv("ZEUK_SRV_CHILD_JOB");
    if (path == nullptr || job == nullptr)
        GTEST_SKIP() << "started by the service tests only";
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    WNR_DEVICE_INFO key{};
    ASSERT_TRUE(Find(path, key)) << path;
    Bytes answer;
    if (std::strcmp(job, "session") == 0) {
        // Connected without a session of its own: the flagged command must find the key
        // that another process agreed, kept by the service.
        ASSERT_EQ(WNR_OK, wnrTokenConnect(&key, 0));
        ASSERT_EQ(WNR_OK, Transmit(key, "00F7000010", answer, WNR_LINE_ENCRYPT));
        EXPECT_EQ(18u, answer.size());
        return;
    }
    // "load:<model text>:<rounds>": the model probe again and again, each answer checked.
    const std::string spec = job;
    const std::size_t colon = spec.rfind(':');
    const std::string expected = spec.substr(5, colon - 5);
    const int rounds = std::atoi(spec.c_str() + colon + 1);
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&key, 0));
    // All start together, so that their commands and listings meet in the service.
    const char* go = std::getenv("ZEUK_SRV_CHILD_GO");
    ASSERT_NE(nullptr, go);
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (std::string(go) + "-ready").c_str());
    HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, go);
    ASSERT_TRUE(ready != nullptr && start != nullptr);
    ReleaseSemaphore(ready, 1, nullptr);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(start, 120000));
    CloseHandle(ready);
    CloseHandle(start);
    int wrong = 0;
    for (int i = 0; i < rounds; ++i) {
        // A listing probes every key, also one whose answer another process has yet to
        // read: that process's command must keep its turn from write to read.
        if (i % 4 == 3) {
            EXPECT_FALSE(List().empty());
        }
        const WNR_STATUS status = Transmit(key, "00F7000010", answer, (i & 1) ? WNR_LINE_ENCRYPT : 0);
        if (status != WNR_OK || answer.size() != 18 || ModelText(answer) != expected ||
            ToHex(Bytes(answer.end() - 2, answer.end())) != "9000") {
            if (++wrong <= 3)
                ADD_FAILURE() << "round " << i << ": status " << std::hex << status << ", answer " << ToHex(answer).substr(0, 80);
        }
    }
    EXPECT_EQ(0, wrong) << "of " << rounds << " answers for " << expected;
}

struct CChild {
    PROCESS_INFORMATION process = {};
};

// Starts this program as a child running ChildProcess.ExchangesWithItsKey.
bool StartChild(const std::string& path, const std::string& job, CChild& child)
{
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    SetEnvironmentVariableA("ZEUK_SRV_CHILD_PATH", path.c_str());
    SetEnvironmentVariableA("ZEUK_SRV_CHILD_JOB", job.c_str());
    std::string line = std::string("\"") + self + "\" --gtest_filter=ChildProcess.ExchangesWithItsKey";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    const BOOL started =
        CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child.process);
    SetEnvironmentVariableA("ZEUK_SRV_CHILD_PATH", nullptr);
    SetEnvironmentVariableA("ZEUK_SRV_CHILD_JOB", nullptr);
    return started != FALSE;
}

DWORD WaitChild(CChild& child, DWORD waitMs)
{
    DWORD code = 0xDEAD;
    if (WaitForSingleObject(child.process.hProcess, waitMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(child.process.hProcess, &code);
    else
        TerminateProcess(child.process.hProcess, 0xDEAD);
    CloseHandle(child.process.hThread);
    CloseHandle(child.process.hProcess);
    return code;
}

TEST_F(InstalledService, AnotherProcessUsesTheSessionKeyTheServiceKeeps)
{
    std::vector<proto::TraceRecord> trace;
    s_control.Trace(s_keys.display, true, trace);
    CChild child;
    ASSERT_TRUE(StartChild(s_keys.displayPath, "session", child));
    EXPECT_EQ(0u, WaitChild(child, 60000));
    s_control.Trace(s_keys.display, true, trace);
    const std::vector<proto::TraceRecord> out = Kind(trace, "frame-out");
    ASSERT_EQ(2u, out.size()) << "the listing's model probe and the flagged command, no set-up";
    EXPECT_NE(ToHex(out[1].wire), ToHex(out[1].clear));

    // The other process's listing left this one's session in force.
    WNR_DEVICE_INFO display{};
    ASSERT_TRUE(Find(s_keys.displayPath, display));
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(display, "00F7000010", answer, WNR_LINE_ENCRYPT));
    s_control.Trace(s_keys.display, true, trace);
    EXPECT_TRUE(Kind(trace, "apdu").size() <= 2u) << "no D0 41 again";
    for (const auto& a : Kind(trace, "apdu"))
        EXPECT_NE(0xD0, a.clear.at(1));
}

TEST_F(InstalledService, SeveralProcessesExchangingAtOnceEachGetTheirOwnAnswers)
{
    struct Load {
        std::uint8_t type;
        const char* model;
        const char* text;
    };
    const Load loads[] = {{36, "opTiva518-5A36", "KDM372-518C"},
                          {37, "opTiva518-5A37", "KDM372-518B"},
                          {38, "opTiva518-5A38", "KDM372-518A"},
                          {39, "", "ZE-UK372 V1"}};
    std::vector<std::string> paths;
    for (const Load& l : loads)
        paths.push_back(srvtest::PathOf(s_control, Insert(l.type, l.model)));
    constexpr int kRounds = 200;
    std::vector<CChild> children(sizeof loads / sizeof loads[0] + 1);
    const std::string go = "ZEUK-TEST-GO-" + std::to_string(srvtest::Pid());
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, go.c_str());
    HANDLE ready = CreateSemaphoreA(nullptr, 0, 64, (go + "-ready").c_str());
    ASSERT_TRUE(start != nullptr && ready != nullptr);
    SetEnvironmentVariableA("ZEUK_SRV_CHILD_GO", go.c_str());
    for (std::size_t i = 0; i < paths.size(); ++i)
        ASSERT_TRUE(StartChild(paths[i], std::string("load:") + loads[i].text + ":" + std::to_string(kRounds),
                               children[i]));
    // And one more on the key of this process's earlier tests.
    ASSERT_TRUE(StartChild(s_keys.makerPath, "load:KDM372-519:" + std::to_string(kRounds), children.back()));
    SetEnvironmentVariableA("ZEUK_SRV_CHILD_GO", nullptr);
    for (std::size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(ready, 120000)) << "child " << i << " not ready";
    SetEvent(start);
    for (CChild& c : children)
        EXPECT_EQ(0u, WaitChild(c, 180000));
    CloseHandle(ready);
    CloseHandle(start);
}

TEST_F(InstalledService, NetStopEndsItWithinSecondsAndTheKeysGoAway)
{
    std::string output;
    DWORD code = 0;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(srvtest::RunCaptured(std::string("net stop \"") + kServiceName + "\"", output, code));
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 10)) << output;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 10) << "stopped, but only after " << seconds << " s";
    // Every exchange now fails: the listing holds the HID key alone.
    const std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(20, records[0].type);
}

TEST_F(InstalledService, MinusDRemovesIt)
{
    EXPECT_EQ("Delete service successfully\r\n", RunService("-d"));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(nullptr, OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    CloseServiceHandle(manager);
    EXPECT_EQ("Delete failed\r\n", RunService("-d"));
}

}  // namespace
