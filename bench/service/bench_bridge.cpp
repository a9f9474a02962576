// What the device service's bridge adds to a command. The model probe (00 F7 00 00 10,
// sixteen bytes and 90 00 back) goes to a mass-storage key of the virtual key through
// the token library, in the same run and alternately:
//   local    the process opens the drive itself (the choice of a system before NT 6)
//   bridge   through a bridge server in another process (bridge_host.cpp: the service's
//            request loop and its transport build), as on NT 6 and later
//   exchange one bare round trip through the bridge (ESTABLISH: open the four objects,
//            map the block, take the mutex, request, answer, close), no device involved
// A command through the bridge is two exchanges (the frame written, the answer read),
// so the bridge adds (bridge - local) / 2 per exchange. Each case runs kRounds rounds of
// kCalls calls; the report gives the median round's mean time per call.
//
// The daemon of the virtual key must run, named by ZEUK_VKEY (scripts/bench-bridge
// starts one); the same program is built natively and for Windows (run under Wine).
#include "bench_names.h"
#include "bridge_client.h"
#include "mass_bridge.h"
#include "mass_route.h"
#include "wnr_token.h"

#include "platform/named_objects.h"
#include "vkey/protocol/vkey_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr int kRounds = 15;
constexpr int kCalls = 400;

const std::uint8_t kProbe[] = {0x00, 0xF7, 0x00, 0x00, 0x10};

bool NoVersion(platform::OsVersion&)
{
    return false;
}
bool Windows61(platform::OsVersion& v)
{
    v.platformId = platform::kOsPlatformWindowsNt;
    v.major = 6;
    v.minor = 1;
    return true;
}
bool NotAdministrator()
{
    return false;
}
const WnrOsQueries kLocal = {NoVersion, NotAdministrator};
const WnrOsQueries kService = {Windows61, NotAdministrator};

unsigned long Pid()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// The bridge host, started with the run's tag and ended through its quit event.
class CHost {
public:
    bool Start(const std::string& tag)
    {
#ifdef _WIN32
        std::string program = std::string("Z:") + ZEUK_BRIDGE_HOST;
        std::replace(program.begin(), program.end(), '/', '\\');
        std::string line = "\"" + program + "\" " + tag;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_process))
            return false;
#else
        char* argv[] = {const_cast<char*>(ZEUK_BRIDGE_HOST), const_cast<char*>(tag.c_str()), nullptr};
        if (posix_spawn(&m_pid, ZEUK_BRIDGE_HOST, nullptr, nullptr, argv, environ) != 0)
            return false;
#endif
        return true;
    }
    void Stop(const std::string& quitName)
    {
        platform::KernelObject quit = platform::kNoObject;
        if (platform::OpenNamedEvent(quitName.c_str(), quit) == 0) {
            platform::SignalEvent(quit);
            platform::CloseObject(quit);
        }
#ifdef _WIN32
        if (m_process.hProcess != nullptr) {
            WaitForSingleObject(m_process.hProcess, 10000);
            CloseHandle(m_process.hThread);
            CloseHandle(m_process.hProcess);
        }
#else
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
#endif
    }

private:
#ifdef _WIN32
    PROCESS_INFORMATION m_process = {};
#else
    pid_t m_pid = -1;
#endif
};

// The listed, connected record of the key with this path, on the road in force.
bool Open(const std::string& path, WNR_DEVICE_INFO& key)
{
    if (wnrTokenEstablishContext() != WNR_OK)
        return false;
    WNR_DEVICE_INFO records[WNR_MAX_DEVICES] = {};
    std::uint32_t count = WNR_MAX_DEVICES;
    if (wnrTokenListDevices(WNR_MODEL_FILTER, records, &count) != WNR_OK)
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
        if (path == records[i].path) {
            key = records[i];
            return wnrTokenConnect(&key, 0) == WNR_OK;
        }
    return false;
}

bool Probe(WNR_DEVICE_INFO& key)
{
    std::uint8_t answer[64];
    std::uint32_t length = sizeof answer;
    return wnrTokenTransmit(&key, kProbe, sizeof kProbe, answer, &length, 100000, 1, 0) == WNR_OK && length == 18 &&
           answer[16] == 0x90;
}

// Mean microseconds per call of one round; negative when a call failed.
double Round(const std::function<bool()>& call)
{
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i)
        if (!call())
            return -1;
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    return std::chrono::duration<double, std::micro>(elapsed).count() / kCalls;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int Fail(const char* what)
{
    std::fprintf(stderr, "bench_bridge: %s\n", what);
    return 1;
}

}  // namespace

int main()
{
    const char* address = std::getenv("ZEUK_VKEY");
    if (address == nullptr)
        return Fail("ZEUK_VKEY must name the virtual key's daemon");
    vkey::protocol::CClient control;
    std::string error;
    const std::string text = address;
    if (!control.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1)), error))
        return Fail(error.c_str());
    std::string serial;
    if (control.Insert(36, "opTiva518-5A36", "", true, serial) != 0)
        return Fail("cannot insert a key");
    std::vector<vkey::protocol::KeyInfo> keys;
    control.ListKeys(keys);
    std::string path;
    for (const auto& k : keys)
        if (k.serial == serial)
            path = k.path;

    const std::string tag = std::to_string(Pid());
    const CBenchNames names(tag);
    CHost host;
    if (!host.Start(tag))
        return Fail("cannot start the bridge host");
    for (int i = 0; i < 200; ++i) {
        platform::KernelObject probe = platform::kNoObject;
        if (platform::OpenNamedMutex(names.mutex.c_str(), probe) == 0) {
            platform::CloseObject(probe);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const WnrBridgeSettings settings = {names.Objects(), kBridgeWaitMilliseconds};
    wnrMassSrvSetSettings(&settings);

    WNR_DEVICE_INFO local{};
    WNR_DEVICE_INFO bridged{};
    wnrMassSetOsQueries(&kLocal);
    const bool localOpen = Open(path, local);
    wnrMassSetOsQueries(&kService);
    const bool bridgeOpen = Open(path, bridged);
    int status = 0;
    if (!localOpen || !bridgeOpen) {
        status = Fail("the key could not be opened on both roads");
    } else {
        std::vector<double> localTimes, bridgeTimes, exchangeTimes;
        for (int r = 0; r < kRounds && status == 0; ++r) {
            wnrMassSetOsQueries(&kLocal);
            localTimes.push_back(Round([&] { return Probe(local); }));
            wnrMassSetOsQueries(&kService);
            bridgeTimes.push_back(Round([&] { return Probe(bridged); }));
            exchangeTimes.push_back(Round([] { return wnrMassSrvEstablish() == WNR_OK; }));
            if (localTimes.back() < 0 || bridgeTimes.back() < 0 || exchangeTimes.back() < 0)
                status = Fail("a call failed");
        }
        if (status == 0) {
            const double l = Median(localTimes);
            const double b = Median(bridgeTimes);
            const double e = Median(exchangeTimes);
            const double added = (b - l) / 2;
            std::printf("model probe, local path        %9.1f us\n", l);
            std::printf("model probe, through the bridge %9.1f us\n", b);
            std::printf("bridge adds per exchange        %9.1f us  (goal < 100 us: %s)\n", added,
                        added < 100 ? "met" : "MISSED");
            std::printf("bare bridge round trip          %9.1f us  (ESTABLISH, no device)\n", e);
            std::printf("(median of %d rounds of %d calls)\n", kRounds, kCalls);
        }
    }
    wnrMassSetOsQueries(nullptr);
    wnrMassSrvSetSettings(nullptr);
    host.Stop(names.quit);
    control.Remove(serial);
    return status;
}
