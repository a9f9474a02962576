// What the PKCS#11 module adds to reading a filled key: the first session of a slot (the
// public pass) and the user login (the private pass), timed against the token library's
// own reads of the same contents (containers, public keys, certificates, PIN, secret keys
// and data objects). The goal: the module at most 10 % above the library.
//
// Run against a daemon of the virtual key (tests/vkey/vkey_fixture.sh start DIR DAEMON, then
// ZEUK_VKEY=$(cat DIR/address) zeuk_bench_pkcs11). The key, a maker key with four containers
// of both pairs (1024 and 2048 bits) and both certificates, eight secret keys and two data
// objects, is filled once before the runs.
#include "CI_interface.h"
#include "ci_pkcs11.h"
#include "wnr_token.h"
#include "wnr_token_object.h"

#include "common/test_data.h"
#include "vkey/protocol/vkey_client.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kPin = "50936042";

// A self-signed certificate of a throwaway key; the module parses it, the key only stores it.
const Bytes kCertificate = testdata::FromHex(
    "3082020a30820173a0030201020214347053f91f556584bc6e1acc512e66d100d56d0a300d06092a864886f70d01010b050030173115"
    "301306035504030c0c42656e636820686f6c646572301e170d3236313231373137303734335a170d3336313231343137303734335a30"
    "173115301306035504030c0c42656e636820686f6c64657230819f300d06092a864886f70d010101050003818d0030818902818100d3"
    "b91e25cfc48e2e8909a04bee5dd80b86052e41867b48196d2af7b78490701847498eae680c9da2d5d32151029d3d018f379154d77d3c"
    "2a01ca31f663bd14b8ae3385d6cac70af248042c1dbb9724faacdd543256d0834e6a4617eac53d2d8ab2b739b14f504b0efd58bbe5e8"
    "a766ceda6fef63af013bd8c6281ab4fff447d70203010001a3533051301d0603551d0e04160414ca8a09509afc5e41e2fb077522e85a"
    "3c5d0a33a1301f0603551d23041830168014ca8a09509afc5e41e2fb077522e85a3c5d0a33a1300f0603551d130101ff040530030101"
    "ff300d06092a864886f70d01010b050003818100941fa97d9df78be431be0b374c18e8bbd23efa5e1c97c598ac11d7c50a3aa2f7cbdd"
    "dae30a0ee6a3bdccd278cd0567f68dd6af51c477205c5c89203648939fde08a632aef78522feabab106eb71ebe037eaaeab620c3f58d"
    "a2b2aa064c951ef837b62654aae9971a48848a43e1ca16be43fbca27549ab33c1c6e645f4ade1c28");

std::string g_serial;

const std::uint8_t* Data(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

bool Connected(WNR_DEVICE_INFO& device)
{
    WNR_DEVICE_INFO devices[WNR_MAX_DEVICES] = {};
    std::uint32_t count = WNR_MAX_DEVICES;
    if (wnrTokenEstablishContext() != WNR_OK || wnrTokenListDevices(WNR_MODEL_FILTER, devices, &count) != WNR_OK ||
        count == 0)
        return false;
    device = devices[0];
    std::uint8_t tries = 0;
    return wnrTokenConnect(&device, 1) == WNR_OK && wnrTokenSelectPkiWorkDF(&device, 1) == WNR_OK &&
           wnrTokenVerifyUserPin(&device, Data(kPin), 8, &tries) == WNR_OK;
}

bool Fill()
{
    const char* address = std::getenv("ZEUK_VKEY");
    vkey::protocol::CClient control;
    std::string error;
    if (address == nullptr ||
        !control.Connect(static_cast<std::uint16_t>(std::atoi(std::strrchr(address, ':') + 1)), error) ||
        control.Insert(20, "", "", true, g_serial) != 0)
        return false;
    WNR_DEVICE_INFO device{};
    if (!Connected(device))
        return false;
    for (int c = 1; c <= 4; ++c) {
        const std::string label = "Container " + std::to_string(c);
        for (const char* suffix : {"#6", "#3"}) {
            const std::string id = "id" + std::to_string(c) + suffix;
            const std::uint32_t bits = suffix[1] == '6' ? 1024 : 2048;
            if (CI_I_GenRSAKeyPair(&device, bits, Data(label), static_cast<std::uint32_t>(label.size()), Data(id),
                                   static_cast<std::uint32_t>(id.size())) != 0 ||
                CI_I_WriteCert(&device, Data(label), static_cast<std::uint32_t>(label.size()), Data(id),
                               static_cast<std::uint32_t>(id.size()), kCertificate.data(),
                               static_cast<std::uint32_t>(kCertificate.size())) != 0)
                return false;
        }
    }
    const std::uint8_t types[] = {CKK_DES, CKK_DES2, CKK_DES3, CKK_AES};
    for (std::uint8_t k = 0; k < 8; ++k) {
        const std::string label = "secret " + std::to_string(k);
        const Bytes value(8u * (k % 4 + 1), static_cast<std::uint8_t>(k));
        CI_SYMKEY_DESC desc{};
        desc.keyType = types[k % 4];
        desc.extractable = k < 4 ? 1 : 0;
        desc.label = Data(label);
        desc.labelLen = static_cast<std::uint32_t>(label.size());
        if (CI_I_WriteSymkey(&device, desc, value.data(), static_cast<std::uint32_t>(value.size())) != 0)
            return false;
    }
    for (const CK_BBOOL isPrivate : {CK_FALSE, CK_TRUE}) {
        const std::string label = isPrivate ? "private data" : "public data";
        CK_BBOOL flag = isPrivate;
        CK_ATTRIBUTE data[] = {{CKA_PRIVATE, &flag, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
        std::uint8_t content[CI_MAX_DATA_OBJECT];
        std::uint32_t length = 0;
        std::uint32_t start = 0;
        if (CI_EncodeDataContent(data, 2, content, length) != CKR_OK || CI_I_WriteData(&device, content, length, start) != 0)
            return false;
    }
    return true;
}

// The module: first session (public pass) and login (private pass), from a fresh start.
void Module(benchmark::State& state)
{
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    C_GetFunctionList(&p11);
    for (auto _ : state) {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        CK_SESSION_HANDLE session = 0;
        if (p11->C_Initialize(nullptr) != CKR_OK || p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK ||
            p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
            p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin.data())), 8) !=
                CKR_OK) {
            state.SkipWithError("the module failed");
            break;
        }
        p11->C_Finalize(nullptr);
    }
}
BENCHMARK(Module)->UseRealTime()->Unit(benchmark::kMillisecond);

// The token library reading the same: listing and connecting, the containers, each pair's
// public key and certificate, the PIN, the secret keys (the extractable ones' values) and
// the data objects.
void Library(benchmark::State& state)
{
    for (auto _ : state) {
        WNR_DEVICE_INFO device{};
        WNR_CONTAINER_INFO containers[4] = {};
        std::uint32_t count = 4;
        if (!Connected(device) || wnrTokenListContainers(&device, containers, &count) != WNR_OK) {
            state.SkipWithError("the library failed");
            break;
        }
        for (std::uint32_t c = 0; c < count; ++c)
            for (std::uint32_t pair = 1; pair <= 2; ++pair)
                for (int pass = 0; pass < 2; ++pass) {  // the public and the private pass each read the key
                    WNR_RSA_PUBLIC_KEY key{};
                    wnrTokenReadRsaPubKey(&device, &containers[c], &key, pair);
                }
        for (std::uint32_t c = 0; c < count; ++c)
            for (std::uint32_t pair = 1; pair <= 2; ++pair) {
                std::uint8_t der[4096];
                std::uint32_t derLen = sizeof der;
                wnrTokenReadCert(&device, &containers[c], der, &derLen, pair);
            }
        WNR_SYMKEY_INFO keys[8] = {};
        std::uint32_t keyCount = 8;
        wnrTokenListSymKey(&device, keys, &keyCount);
        for (std::uint32_t k = 0; k < keyCount; ++k) {
            std::uint8_t value[64];
            std::uint8_t valueLen = sizeof value;
            if (keys[k].flag != 0)
                wnrTokenReadSymKey(&device, &keys[k], value, &valueLen);
        }
        WNR_DATA_OBJECT objects[63] = {};
        std::uint32_t objectCount = 63;
        wnrTokenListDataObject(&device, objects, &objectCount);
        for (std::uint32_t d = 0; d < objectCount; ++d) {
            std::uint8_t content[4096];
            std::uint32_t contentLen = sizeof content;
            wnrTokenReadDataObject(&device, &objects[d], content, &contentLen);
        }
        wnrTokenDisconnect(&device);
    }
}
BENCHMARK(Library)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console's report, keeping each benchmark's time per iteration for the ratio.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                (run.benchmark_name().rfind("Module", 0) == 0 ? m_module : m_library) = run.GetAdjustedRealTime();
    }
    void PrintRatio() const
    {
        if (m_module <= 0 || m_library <= 0)
            return;
        const double ratio = m_module / m_library;
        std::printf("first session and login / the library's reads: %.2fx  goal <= 1.10x: %s\n", ratio,
                    ratio <= 1.10 ? "met" : "MISSED");
    }

private:
    double m_module = 0;
    double m_library = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!Fill()) {
        std::fprintf(stderr, "no filled virtual key (run with ZEUK_VKEY naming a daemon)\n");
        return 1;
    }
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
