// What one APDU costs the host through the token library, and where the time goes. A
// SELECT MF (00 A4 00 00 02 3F 00, answered 90 00) and the model probe (00 F7 00 00 10,
// sixteen bytes back) are sent to a HID key, in clear and line-encrypted, four ways:
//   Transmit/...       wnrTokenTransmit against the virtual key's daemon (the whole road)
//   Platform/...       the same reports through the platform's HID calls alone (the
//                      transport: socket, daemon, device model; no library)
//   LibraryOnly/...    wnrTokenTransmit against an in-process device that answers at
//                      once (the library's own work: framing, cipher, report handling)
//   DaemonModel/...    the device model alone, in process (the daemon's own work on the
//                      exchange, without its socket)
// "CPU" is the calling thread's processor time per APDU; the library adds LibraryOnly's
// CPU, which is also roughly Transmit minus Platform. The daemon is started here, on a
// free loopback port, and stopped at the end.
#include "cipher_wrappers.h"
#include "command.h"
#include "hid_transport.h"
#include "line_key.h"
#include "wnr_token.h"

#include "crypto/des.h"
#include "platform/device_io.h"
#include "vkey/model/virtual_key.h"
#include "vkey/protocol/vkey_client.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
const Bytes kProbe = {0x00, 0xF7, 0x00, 0x00, 0x10};

// The output reports' 8 data bytes of each command, as the key receives them.
const std::vector<Bytes> kSelectClearSlices = {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00},
                                               {0x3F, 0x00, 0, 0, 0, 0, 0, 0}};
const std::vector<Bytes> kSelectLineSlices = {{0x80, 0xA4, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00},
                                              {0xE5, 0xB2, 0xCA, 0xCB, 0xB0, 0x0F, 0x9B, 0x75}};
const std::vector<Bytes> kProbeClearSlices = {{0x00, 0xF7, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}};
const std::vector<Bytes> kProbeLineSlices = {{0x80, 0xF7, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}};

struct Case {
    const Bytes* apdu;
    std::uint8_t flag;
    const std::vector<Bytes>* slices;
};

const Case kCases[4] = {
    {&kSelectMf, 0x00, &kSelectClearSlices},
    {&kSelectMf, 0x80, &kSelectLineSlices},
    {&kProbe, 0x00, &kProbeClearSlices},
    {&kProbe, 0x80, &kProbeLineSlices},
};

void Label(benchmark::State& state)
{
    static const char* kNames[4] = {"select_clear", "select_line", "probe_clear", "probe_line"};
    state.SetLabel(kNames[state.range(0)]);
}

// ---- the daemon --------------------------------------------------------------------------

class CDaemon {
public:
    bool Start()
    {
        char folder[] = "/tmp/zeuk-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            return false;
        m_folder = folder;
        const std::string ready = m_folder + "/address";
        const std::string state = m_folder + "/state";
        m_pid = fork();
        if (m_pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            execl(ZEUK_VKEYD, ZEUK_VKEYD, "--port", "0", "--state", state.c_str(), "--ready-file", ready.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && m_address.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::ifstream in(ready);
            std::getline(in, m_address);
        }
        if (m_address.empty())
            return false;
        setenv("ZEUK_VKEY", m_address.c_str(), 1);
        std::string error;
        return m_control.Connect(static_cast<std::uint16_t>(std::atoi(m_address.c_str() + m_address.rfind(':') + 1)),
                                 error) &&
               m_control.Insert(20, "", "", true, m_serial) == 0;
    }

    ~CDaemon()
    {
        m_control.Disconnect();
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_folder.empty())
            std::system(("rm -rf '" + m_folder + "'").c_str());
    }

private:
    pid_t m_pid = -1;
    std::string m_folder;
    std::string m_address;
    std::string m_serial;
    vkey::protocol::CClient m_control;
};

CDaemon* g_daemon = nullptr;

// ---- through the library, against the daemon -------------------------------------------------

void Transmit(benchmark::State& state)
{
    Label(state);
    const Case& c = kCases[state.range(0)];
    WNR_DEVICE_INFO devices[WNR_MAX_DEVICES] = {};
    std::uint32_t count = WNR_MAX_DEVICES;
    if (wnrTokenEstablishContext() != WNR_OK || wnrTokenListDevices(WNR_MODEL_FILTER, devices, &count) != WNR_OK ||
        count == 0 || wnrTokenConnect(&devices[0], 1) != WNR_OK) {
        state.SkipWithError("no virtual key");
        return;
    }
    std::uint8_t answer[64];
    for (auto _ : state) {
        std::uint32_t length = sizeof answer;
        if (wnrTokenTransmit(&devices[0], c.apdu->data(), static_cast<std::uint32_t>(c.apdu->size()), answer, &length,
                             100000, 1, c.flag) != WNR_OK) {
            state.SkipWithError("transmit failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    wnrTokenReleaseContext();
}
BENCHMARK(Transmit)->DenseRange(0, 3)->UseRealTime();

// ---- the platform's HID calls alone, against the daemon -----------------------------------------

void Platform(benchmark::State& state)
{
    Label(state);
    const Case& c = kCases[state.range(0)];
    std::vector<platform::HidInterface> found;
    platform::DeviceHandle handle = platform::kNoDevice;
    if (platform::ListHidInterfaces(16, found) != 0 || found.empty() || platform::OpenHid(found[0].path, handle) != 0) {
        state.SkipWithError("no virtual key");
        return;
    }
    std::uint8_t report[9];
    for (auto _ : state) {
        for (const Bytes& slice : *c.slices) {
            report[0] = 0;
            std::memcpy(report + 1, slice.data(), 8);
            platform::HidFlush(handle);
            platform::HidWriteReport(handle, report, sizeof report);
        }
        std::size_t got = 0;
        platform::HidReadReport(handle, report, sizeof report, got);
        const std::size_t total = std::size_t{report[3]} << 8 | report[4];
        for (std::size_t have = 0; have < total; have += 8)
            platform::HidReadReport(handle, report, sizeof report, got);
        benchmark::DoNotOptimize(report);
    }
    platform::CloseDevice(handle);
}
BENCHMARK(Platform)->DenseRange(0, 3)->UseRealTime();

// ---- the library against a device that answers at once -----------------------------------

// The answers a key gives: 90 00 to SELECT MF, the 16-byte model text (enciphered when the
// command was) to the probe.
std::vector<std::array<std::uint8_t, 9>> g_answer;
std::size_t g_next = 0;

std::vector<std::array<std::uint8_t, 9>> Reports(const Bytes& data)
{
    std::vector<std::array<std::uint8_t, 9>> reports(1 + (data.size() + 7) / 8);
    for (auto& r : reports)
        r.fill(0);
    reports[0][1] = 0x90;
    reports[0][3] = static_cast<std::uint8_t>(data.size() >> 8);
    reports[0][4] = static_cast<std::uint8_t>(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        reports[1 + i / 8][1 + i % 8] = data[i];
    return reports;
}

platform::DeviceStatus FakeList(std::size_t, std::vector<platform::HidInterface>& found)
{
    platform::HidInterface key;
    key.path = "bench";
    key.vendorId = 0x5A45;
    key.productId = 0x5A20;
    key.inputReportLength = 9;
    key.outputReportLength = 9;
    found.assign(1, key);
    return 0;
}
platform::DeviceStatus FakeOpen(const std::string&, platform::DeviceHandle& h)
{
    h = 1;
    return 0;
}
platform::DeviceStatus FakeWrite(platform::DeviceHandle, const std::uint8_t*, std::size_t)
{
    g_next = 0;
    return 0;
}
platform::DeviceStatus FakeRead(platform::DeviceHandle, std::uint8_t* buffer, std::size_t, std::size_t& length)
{
    std::memcpy(buffer, g_answer[g_next].data(), 9);
    g_next = (g_next + 1) % g_answer.size();
    length = 9;
    return 0;
}
platform::DeviceStatus FakeFlush(platform::DeviceHandle) { return 0; }
platform::DeviceStatus FakeClose(platform::DeviceHandle) { return 0; }
const WnrHidIo kInstantIo = {FakeList, FakeOpen, FakeWrite, FakeRead, FakeFlush, FakeClose};

void LibraryOnly(benchmark::State& state)
{
    Label(state);
    const Case& c = kCases[state.range(0)];
    Bytes data;
    if (c.apdu == &kProbe) {
        data = {'K', 'D', 'M', '3', '7', '2', '-', '5', '1', '8', 0, 0, 0, 0, 0, 0};
        if (c.flag != 0) {
            Bytes plain = {16};
            plain.insert(plain.end(), data.begin(), data.end());
            plain.insert(plain.end(), {0x80, 0, 0, 0, 0, 0, 0});
            data.assign(plain.size(), 0);
            std::uint32_t n = 0;
            wnr3DesEncryptBuffer(plain.data(), static_cast<std::uint32_t>(plain.size()), wnrLineKey(),
                                 kWnrLineKeyLength, nullptr, WNR_DES_MODE_ECB, data.data(), &n);
        }
    }
    g_answer = Reports(data);
    wnrHidSetIo(&kInstantIo);
    WNR_DEVICE_INFO devices[WNR_MAX_DEVICES] = {};
    std::uint32_t count = WNR_MAX_DEVICES;
    wnrTokenEstablishContext();
    wnrTokenListDevices(WNR_MODEL_FILTER, devices, &count);
    wnrTokenConnect(&devices[0], 1);
    std::uint8_t answer[64];
    for (auto _ : state) {
        std::uint32_t length = sizeof answer;
        if (wnrTokenTransmit(&devices[0], c.apdu->data(), static_cast<std::uint32_t>(c.apdu->size()), answer, &length,
                             100000, 1, c.flag) != WNR_OK) {
            state.SkipWithError("transmit failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    wnrTokenReleaseContext();
    wnrHidSetIo(nullptr);
}
BENCHMARK(LibraryOnly)->DenseRange(0, 3);

// ---- the device model alone --------------------------------------------------------------

void DaemonModel(benchmark::State& state)
{
    Label(state);
    const Case& c = kCases[state.range(0)];
    vkey::KeySettings settings;
    std::memcpy(settings.lineKey.data(), wnrLineKey(), 16);
    std::string error;
    std::unique_ptr<vkey::CVirtualKey> key = vkey::CVirtualKey::Create(20, "", "BENCH0001", true, settings, error);
    if (!key) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::array<std::uint8_t, 8> in;
    for (auto _ : state) {
        for (const Bytes& slice : *c.slices) {
            key->HidFlush();
            key->HidWrite(slice.data(), slice.size());
        }
        while (key->HidRead(in))
            benchmark::DoNotOptimize(in);
        key->ClearTrace();  // the daemon's trace would otherwise grow without bound here
    }
}
BENCHMARK(DaemonModel)->DenseRange(0, 3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CDaemon daemon;
    if (!daemon.Start())
        std::fprintf(stderr, "the virtual key's daemon did not start: the device benchmarks are skipped\n");
    g_daemon = &daemon;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
