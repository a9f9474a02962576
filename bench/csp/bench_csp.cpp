// The provider's costs beside a reference in the same run (a plain timing program: Google
// Benchmark exists only natively here):
//   hashing: CryptHashData with SHA-1 and SHA-256 in 64 KiB and 64-byte chunks into the
//            provider and into Wine's rsaenh, both through CryptoAPI, in turn, medians of
//            15 rounds (1 MiB a round in 64-byte calls);
//   signing: a signature without confirmation, with the PIN cached, on a type-20 virtual
//            key through the provider's exports, against the same command sequence sent
//            through the token library directly;
//   destroying: CPDestroyHash and CPDestroyKey through the exports, each call timed on
//            its own, with nothing else alive in the context and beside 40,000 live
//            hashes or keys of the same context, means of the fastest 90% of 2,000 calls.
// Run under Wine with ZEUK_VKEY naming a virtual key daemon and the provider registered
// (scripts/bench-csp does both).
#include "csp_device.h"
#include "csp_exports.h"
#include "vkey/protocol/vkey_client.h"
#include "wnr_token.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kProviderName[] = "ZEUK for 372 Cryptographic Service Provider";
const char kPin[] = "135791";
const char kFormattedPin[] = "50936042";

double Now()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// MB/s of hashing total bytes in chunks of a size into one hash.
double HashRate(HCRYPTPROV provider, ALG_ID algId, std::size_t chunk, std::size_t total)
{
    std::vector<BYTE> data(chunk, 0x5A);
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, algId, 0, 0, &hash))
        return 0;
    const double start = Now();
    for (std::size_t done = 0; done < total; done += chunk)
        CryptHashData(hash, data.data(), static_cast<DWORD>(chunk), 0);
    BYTE value[32];
    DWORD length = sizeof value;
    CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0);
    const double seconds = Now() - start;
    CryptDestroyHash(hash);
    return static_cast<double>(total) / seconds / 1e6;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BenchHashing()
{
    HCRYPTPROV ours = 0, rsaenh = 0;
    if (!CryptAcquireContextA(&ours, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptAcquireContextA(&rsaenh, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        std::printf("hashing: a provider could not be opened (%lu)\n", GetLastError());
        return;
    }
    struct Case {
        const char* name;
        ALG_ID algId;
        std::size_t chunk, total;
        double goal;  // the provider's throughput against rsaenh's
    };
    // Small calls show what each call costs besides its bytes, where the provider is
    // ahead of rsaenh.
    const Case cases[] = {{"SHA-1   64 KiB", CALG_SHA1, 65536, 16u << 20, 0.8},
                          {"SHA-1   64 B  ", CALG_SHA1, 64, 1u << 20, 1.2},
                          {"SHA-256 64 KiB", CALG_SHA_256, 65536, 16u << 20, 0.8},
                          {"SHA-256 64 B  ", CALG_SHA_256, 64, 1u << 20, 1.2}};
    constexpr int kRounds = 15;
    std::printf("CryptHashData, medians of %d rounds, the two providers in turn\n", kRounds);
    std::printf("%-16s %12s %12s %8s  %s\n", "", "provider", "rsaenh", "ratio", "goal");
    for (const Case& c : cases) {
        std::vector<double> a, b;
        for (int round = 0; round < kRounds; ++round) {
            a.push_back(HashRate(ours, c.algId, c.chunk, c.total));
            b.push_back(HashRate(rsaenh, c.algId, c.chunk, c.total));
        }
        const double ratio = Median(a) / Median(b);
        std::printf("%-16s %8.1f MB/s %8.1f MB/s %7.2fx  >= %.2fx %s\n", c.name, Median(a), Median(b), ratio, c.goal,
                    ratio >= c.goal ? "met" : "MISSED");
    }
    CryptReleaseContext(ours, 0);
    CryptReleaseContext(rsaenh, 0);
}

// The time of one destroy, in microseconds: each call makes one object and times its
// destruction alone, beside whatever else the context holds. The clock ticks every
// 0.1 us under Wine, so the figure is a mean (of the fastest 90% of the calls, leaving
// out those the system interrupted) rather than a median of a few ticks.
double DestroyTime(const std::function<ULONG_PTR()>& make, const std::function<BOOL(ULONG_PTR)>& destroy)
{
    constexpr int kCalls = 2000;
    std::vector<double> times;
    for (int i = 0; i < kCalls; ++i) {
        const ULONG_PTR object = make();
        const double start = Now();
        const BOOL ok = destroy(object);
        const double took = Now() - start;
        if (object == 0 || !ok)
            return -1;
        times.push_back(took * 1e6);
    }
    std::sort(times.begin(), times.end());
    times.resize(times.size() * 9 / 10);
    double sum = 0;
    for (double time : times)
        sum += time;
    return sum / static_cast<double>(times.size());
}

void BenchDestroying()
{
    HCRYPTPROV prov = 0;
    if (!CPAcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) {
        std::printf("destroying: no context (0x%lx)\n", GetLastError());
        return;
    }
    auto makeHash = [&] {
        HCRYPTHASH hash = 0;
        return CPCreateHash(prov, CALG_SHA1, 0, 0, &hash) ? hash : 0;
    };
    auto destroyHash = [&](ULONG_PTR hash) { return CPDestroyHash(prov, hash); };
    // Keys are copies of one: a generated key waits for fresh random bytes.
    HCRYPTKEY original = 0;
    CPGenKey(prov, CALG_RC4, 0, &original);
    auto makeKey = [&] {
        HCRYPTKEY key = 0;
        return CPDuplicateKey(prov, original, nullptr, 0, &key) ? key : 0;
    };
    auto destroyKey = [&](ULONG_PTR key) { return CPDestroyKey(prov, key); };
    struct Case {
        const char* name;
        std::function<ULONG_PTR()> make;
        std::function<BOOL(ULONG_PTR)> destroy;
    };
    const Case cases[] = {{"CPDestroyHash", makeHash, destroyHash}, {"CPDestroyKey ", makeKey, destroyKey}};
    constexpr int kLive = 40000;
    std::printf("one destroy, mean of the fastest 90%% of 2000 calls: alone, and beside %d live objects of its kind\n",
                kLive);
    for (const Case& c : cases) {
        const double alone = DestroyTime(c.make, c.destroy);
        std::vector<ULONG_PTR> live;
        for (int i = 0; i < kLive; ++i)
            live.push_back(c.make());
        const double beside = DestroyTime(c.make, c.destroy);
        for (ULONG_PTR object : live)
            c.destroy(object);
        const double ratio = beside / alone;
        std::printf("%s alone %8.2f us, beside %d %8.2f us, ratio %6.2fx  goal <= 1.50x: %s\n", c.name, alone,
                    kLive, beside, ratio, alone > 0 && beside > 0 && ratio <= 1.5 ? "met" : "MISSED");
    }
    CPReleaseContext(prov, 0);
}

// Answers the provider's one PIN dialog (the signature that arms the counter) until
// `done`. The dialog is found by its caption as soon as its window exists, before its
// controls and its set-up: it is answered only once it is shown and its edit holds the
// whole PIN, else an empty PIN would meet a second dialog nobody answers.
void TypePinWhenAsked(const std::atomic<bool>& done)
{
    while (!done) {
        HWND dialog = FindWindowW(nullptr, L"Verify PIN");
        HWND edit = dialog != nullptr ? GetDlgItem(dialog, 1002) : nullptr;
        if (edit != nullptr && IsWindowVisible(dialog)) {
            for (const char* c = kPin; *c != '\0'; ++c)
                SendMessageW(edit, WM_CHAR, static_cast<WPARAM>(*c), 0);
            if (GetWindowTextLengthW(edit) == static_cast<int>(std::strlen(kPin))) {
                PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                return;
            }
            SetWindowTextW(edit, L"");
        }
        Sleep(20);
    }
}

bool Connect(vkey::protocol::CClient& control, std::string& error)
{
    const char* address = std::getenv("ZEUK_VKEY");
    const char* colon = address != nullptr ? std::strrchr(address, ':') : nullptr;
    error = "ZEUK_VKEY names no daemon";
    return colon != nullptr && control.Connect(static_cast<std::uint16_t>(std::atoi(colon + 1)), error);
}

void BenchSigning(int rounds)
{
    vkey::protocol::CClient control;
    std::string serial;
    std::string error;
    if (!Connect(control, error)) {
        std::printf("signing: %s\n", error.c_str());
        return;
    }
    if (control.Insert(20, "", "BENCH0001", vkey::protocol::Layout::Formatted, serial) != 0) {
        std::printf("signing: no key inserted: %s\n", control.LastMessage().c_str());
        return;
    }
    HMODULE dll = LoadLibraryA("Kerno_ZEUK_csp64.dll");
    g_Module = dll;
    wnrTokenEstablishContext();
    HCRYPTPROV prov = 0;
    if (!CPAcquireContext(&prov, "bench", CRYPT_NEWKEYSET, nullptr)) {
        std::printf("signing: no context (0x%lx)\n", GetLastError());
        return;
    }
    // The pair, generated on the key through the token library, and a short user PIN the
    // provider can cache.
    WNR_DEVICE_INFO records[WNR_MAX_DEVICES] = {};
    std::uint32_t count = WNR_MAX_DEVICES;
    wnrTokenListDevices(WNR_MODEL_FILTER, records, &count);
    WNR_DEVICE_INFO key = records[0];
    std::uint8_t tries = 0;
    wnrTokenConnect(&key, 1);
    wnrTokenSelectPkiWorkDF(&key, 0);
    wnrTokenModifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(kFormattedPin), 8,
                          reinterpret_cast<const std::uint8_t*>(kPin), 6, &tries);
    wnrTokenVerifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(kPin), 6, &tries);
    wnrTokenSelectContainerInfoEF(&key);
    WNR_CONTAINER_INFO containers[4] = {};
    std::uint32_t listed = 4;
    wnrTokenListContainers(&key, containers, &listed);
    WNR_CONTAINER_INFO container = containers[0];
    container.keySize2 = 1;
    const WNR_STATUS generated = wnrTokenGenRsaKeyPair(&key, &container, 2);
    if (generated != WNR_OK) {
        std::printf("signing: no key pair (0x%x)\n", generated);
        return;
    }
    CPReleaseContext(prov, 0);
    CPAcquireContext(&prov, "bench", 0, nullptr);

    // Only the first signature after the counter is set asks (and caches the PIN).
    CPSetProvParam(prov, 0x4253, nullptr, 0x80000001u);
    BYTE digest[20] = {1, 2, 3};
    BYTE signature[256];
    DWORD signError = 0;
    auto providerSignature = [&] {
        HCRYPTHASH hash = 0;
        CPCreateHash(prov, CALG_SHA1, 0, 0, &hash);
        CPSetHashParam(prov, hash, HP_HASHVAL, digest, 0);
        DWORD length = sizeof signature;
        const BOOL ok = CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, signature, &length);
        signError = ok ? 0 : GetLastError();
        CPDestroyHash(prov, hash);
        return ok;
    };
    std::atomic<bool> answered{false};
    std::thread answer(TypePinWhenAsked, std::cref(answered));
    const BOOL armed = providerSignature();
    answered = true;
    answer.join();
    if (!armed) {
        std::printf("signing: the first signature failed (0x%lx)\n", signError);
        return;
    }

    // The provider's sequence: connect, the PKI DF, the container file, VERIFY with the
    // cached PIN, the signing command.
    static const BYTE kInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    BYTE block[35];
    std::memcpy(block, kInfo, 15);
    std::memcpy(block + 15, digest, 20);
    auto directSignature = [&] {
        wnrTokenConnect(&key, 1);
        wnrTokenSelectPkiWorkDF(&key, 0);
        wnrTokenSelectContainerInfoEF(&key);
        wnrTokenVerifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(kPin), 6, &tries);
        std::uint32_t length = sizeof signature;
        return wnrTokenRsaPriEncrypt(&key, &container, block, sizeof block, signature, &length, 2, 0) == WNR_OK;
    };
    double start = Now();
    int good = 0;
    for (int i = 0; i < rounds; ++i)
        good += providerSignature() ? 1 : 0;
    const double provider = (Now() - start) / rounds;
    start = Now();
    int direct = 0;
    for (int i = 0; i < rounds; ++i)
        direct += directSignature() ? 1 : 0;
    const double library = (Now() - start) / rounds;
    const double ratio = provider / library;
    std::printf("signature, mode 0, cached PIN, type 20: provider %.2f ms (%d/%d), token library %.2f ms (%d/%d), "
                "ratio %.2fx  goal <= 1.20x: %s\n",
                provider * 1e3, good, rounds, library * 1e3, direct, rounds, ratio,
                good == rounds && direct == rounds && ratio <= 1.2 ? "met" : "MISSED");
    CPReleaseContext(prov, 0);
    control.Remove(serial);
}

}  // namespace

int main(int argc, char** argv)
{
    // The exports called directly are those linked in here, which take this mutex.
    CspCreateDeviceMutex();
    if (argc < 2 || std::strcmp(argv[1], "--signing") != 0) {
        BenchHashing();
        BenchDestroying();
    }
    BenchSigning(50);
    return 0;
}
