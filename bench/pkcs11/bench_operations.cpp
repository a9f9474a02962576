// What the PKCS#11 module adds to the work of an operation: C_Sign (CKM_SHA256_RSA_PKCS,
// 2048 bits) against the token library's own signature of the same DigestInfo on the same
// virtual key (goal: the module at most 10 % above), with the PIN-change notice's read that
// each signature makes shown for its cost alone, and C_DigestUpdate (SHA-256) and
// C_EncryptUpdate (AES-128-CBC) on 64 KiB against the software cryptography called
// directly (goal: 0.9 times its throughput or better); C_EncryptUpdate (AES-128-CBC) of
// 256 bytes with a secret key kept on the key, shown for its cost alone.
//
// Run against a daemon of the virtual key (tests/vkey/vkey_fixture.sh start DIR DAEMON, then
// ZEUK_VKEY=$(cat DIR/address) zeuk_bench_pkcs11_operations).
#include "ci_pkcs11.h"
#include "wnr_token.h"

#include "crypto/aes.h"
#include "crypto/sha256.h"
#include "platform/pin_notice.h"
#include "vkey/protocol/vkey_client.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kPin = "50936042";
const std::string kLabel = "bench";
constexpr std::size_t kChunk = 64 * 1024;

CK_FUNCTION_LIST_PTR g_p11 = nullptr;
CK_SESSION_HANDLE g_session = 0;
CK_OBJECT_HANDLE g_privateKey = 0;
CK_OBJECT_HANDLE g_aesKey = 0;
CK_OBJECT_HANDLE g_tokenAesKey = 0;
constexpr std::size_t kTokenChunk = 256;

bool Prepare()
{
    const char* address = std::getenv("ZEUK_VKEY");
    vkey::protocol::CClient control;
    std::string error, serial;
    if (address == nullptr ||
        !control.Connect(static_cast<std::uint16_t>(std::atoi(std::strrchr(address, ':') + 1)), error) ||
        control.Insert(20, "", "", true, serial) != 0)
        return false;
    C_GetFunctionList(&g_p11);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (g_p11->C_Initialize(nullptr) != CKR_OK || g_p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK ||
        g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session) != CKR_OK ||
        g_p11->C_Login(g_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin.data())), 8) !=
            CKR_OK)
        return false;
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_LABEL, const_cast<char*>(kLabel.data()), static_cast<CK_ULONG>(kLabel.size())}};
    CK_OBJECT_HANDLE publicKey = 0;
    if (g_p11->C_GenerateKeyPair(g_session, &generate, publicTemplate, 1, privateTemplate, 1, &publicKey,
                                 &g_privateKey) != CKR_OK)
        return false;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL no = CK_FALSE;
    std::uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &secret, sizeof secret},
                          {CKA_KEY_TYPE, &aes, sizeof aes},
                          {CKA_TOKEN, &no, sizeof no},
                          {CKA_VALUE, value, sizeof value}};
    if (g_p11->C_CreateObject(g_session, key, 4, &g_aesKey) != CKR_OK)
        return false;
    CK_MECHANISM keyGen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG length = 16;
    CK_ATTRIBUTE tokenKey[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_VALUE_LEN, &length, sizeof length}};
    return g_p11->C_GenerateKey(g_session, &keyGen, tokenKey, 2, &g_tokenAesKey) == CKR_OK;
}

void ModuleSign(benchmark::State& state)
{
    std::uint8_t data[32] = {};
    std::uint8_t signature[256];
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    for (auto _ : state) {
        CK_ULONG length = sizeof signature;
        if (g_p11->C_SignInit(g_session, &mechanism, g_privateKey) != CKR_OK ||
            g_p11->C_Sign(g_session, data, sizeof data, signature, &length) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
}
BENCHMARK(ModuleSign)->UseRealTime()->Unit(benchmark::kMillisecond);

// The library on its own: the PIN verified and the container looked up once, then the
// DigestInfo of the same data signed.
void LibrarySign(benchmark::State& state)
{
    WNR_DEVICE_INFO devices[WNR_MAX_DEVICES] = {};
    std::uint32_t count = WNR_MAX_DEVICES;
    WNR_CONTAINER_INFO container{};
    std::uint8_t tries = 0;
    if (wnrTokenListDevices(WNR_MODEL_FILTER, devices, &count) != WNR_OK || count == 0 ||
        wnrTokenConnect(&devices[0], 1) != WNR_OK ||
        wnrTokenVerifyUserPin(&devices[0], reinterpret_cast<const std::uint8_t*>(kPin.data()), 8, &tries) != WNR_OK ||
        wnrTokenGetContainerByName(&devices[0], &container, kLabel.c_str()) != WNR_OK) {
        state.SkipWithError("the library failed");
        return;
    }
    std::uint8_t data[32] = {};
    std::uint8_t info[51] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::uint8_t signature[256];
    for (auto _ : state) {
        WNR_SHA256_CTX context;
        wnrSha256Init(&context);
        wnrSha256Update(&context, data, sizeof data);
        wnrSha256Final(info + 19, &context);
        std::uint32_t length = sizeof signature;
        if (wnrTokenRsaPriEncrypt(&devices[0], &container, info, sizeof info, signature, &length, 1, 0) != WNR_OK) {
            state.SkipWithError("wnrTokenRsaPriEncrypt failed");
            break;
        }
    }
}
BENCHMARK(LibrarySign)->UseRealTime()->Unit(benchmark::kMillisecond);

// What every use of a cached PIN adds to the module's signature before anything reaches
// the key: one read of the key's PIN-change notice.
void PinNoticeCheck(benchmark::State& state)
{
    const std::string serial = "BENCH-NOTICE";
    std::uint64_t stamp = 0;
    if (!platform::ReadPinNotice(serial.data(), serial.size(), stamp)) {
        state.SkipWithError("no notice can be read");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::PinNoticeUnchanged(serial.data(), serial.size(), stamp));
}
BENCHMARK(PinNoticeCheck)->Unit(benchmark::kMicrosecond);

void ModuleDigest(benchmark::State& state)
{
    std::vector<std::uint8_t> data(kChunk, 0x5A);
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    g_p11->C_DigestInit(g_session, &mechanism);
    for (auto _ : state)
        g_p11->C_DigestUpdate(g_session, data.data(), data.size());
    std::uint8_t digest[32];
    CK_ULONG length = sizeof digest;
    g_p11->C_DigestFinal(g_session, digest, &length);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(ModuleDigest);

void CryptoDigest(benchmark::State& state)
{
    std::vector<std::uint8_t> data(kChunk, 0x5A);
    WNR_SHA256_CTX context;
    wnrSha256Init(&context);
    for (auto _ : state)
        wnrSha256Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(CryptoDigest);

void ModuleEncrypt(benchmark::State& state)
{
    std::vector<std::uint8_t> data(kChunk, 0x5A), out(kChunk);
    std::uint8_t iv[16] = {};
    CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
    g_p11->C_EncryptInit(g_session, &mechanism, g_aesKey);
    for (auto _ : state) {
        CK_ULONG length = out.size();
        g_p11->C_EncryptUpdate(g_session, data.data(), data.size(), out.data(), &length);
    }
    CK_ULONG length = out.size();
    g_p11->C_EncryptFinal(g_session, out.data(), &length);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(ModuleEncrypt);

// A secret key kept on the key: each update runs through the key's own cipher, set up
// again for this operation in the call's held device sequence.
void ModuleTokenKeyEncrypt(benchmark::State& state)
{
    std::vector<std::uint8_t> data(kTokenChunk, 0x5A), out(kTokenChunk);
    std::uint8_t iv[16] = {};
    CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
    if (g_p11->C_EncryptInit(g_session, &mechanism, g_tokenAesKey) != CKR_OK) {
        state.SkipWithError("C_EncryptInit failed");
        return;
    }
    for (auto _ : state) {
        CK_ULONG length = out.size();
        if (g_p11->C_EncryptUpdate(g_session, data.data(), data.size(), out.data(), &length) != CKR_OK) {
            state.SkipWithError("C_EncryptUpdate failed");
            break;
        }
    }
    CK_ULONG length = out.size();
    g_p11->C_EncryptFinal(g_session, out.data(), &length);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTokenChunk));
}
BENCHMARK(ModuleTokenKeyEncrypt)->UseRealTime();

void CryptoEncrypt(benchmark::State& state)
{
    std::vector<std::uint8_t> data(kChunk, 0x5A), out(kChunk);
    std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t iv[16] = {};
    WNR_AES_CTX context{};
    wnrAesInit(&context, WNR_AES_ENCRYPT, key, sizeof key, WNR_AES_MODE_CBC, iv);
    for (auto _ : state)
        wnrAesEncrypt(&context, data.data(), static_cast<std::uint32_t>(data.size()), out.data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(CryptoEncrypt);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!Prepare()) {
        std::fprintf(stderr, "no virtual key to sign with (run with ZEUK_VKEY naming a daemon)\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    g_p11->C_Finalize(nullptr);
    benchmark::Shutdown();
    return 0;
}
