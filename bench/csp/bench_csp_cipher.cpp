// CryptEncrypt and CryptDecrypt of 64 KiB messages in calls of 4 KiB and of 64 bytes (the
// last one Final) with AES-128-CBC and 3DES-CBC, through the provider and through
// Wine's rsaenh with the same key, moved from the provider to rsaenh as a SIMPLEBLOB
// under an rsaenh exchange key. Registers the provider from the program's folder in the
// running prefix. Prints the medians of 15 rounds of each side, measured in turn, and the
// ratio against its goal: 0.8, and 1.2 for AES in 64-byte calls, where what a call costs
// besides its bytes shows.
#include "csp_registration.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kProviderName[] = "ZEUK for 372 Cryptographic Service Provider";
constexpr DWORD kMessage = 64 * 1024;
constexpr double kSecondsPerRound = 0.1;
constexpr int kRounds = 15;

bool RegisterProvider()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string image(path);
    image = image.substr(0, image.find_last_of('\\') + 1) + "Kerno_ZEUK_csp64.dll";
    return csptest::RegisterProvider(kProviderName, image);
}

std::vector<BYTE> Export(HCRYPTKEY key, HCRYPTKEY wrap, DWORD type)
{
    DWORD length = 0;
    if (!CryptExportKey(key, wrap, type, 0, nullptr, &length))
        return {};
    std::vector<BYTE> blob(length);
    if (!CryptExportKey(key, wrap, type, 0, blob.data(), &length))
        return {};
    return blob;
}

// One message: encrypted in place in chunks (the last one Final), then decrypted so.
bool RoundTrip(HCRYPTKEY key, DWORD chunk, std::vector<BYTE>& buffer)
{
    DWORD offset = 0;
    for (DWORD done = 0; done < kMessage; done += chunk) {
        const BOOL final = done + chunk == kMessage;
        DWORD length = chunk;
        if (!CryptEncrypt(key, 0, final, 0, buffer.data() + offset, &length,
                          static_cast<DWORD>(buffer.size()) - offset))
            return false;
        offset += length;
    }
    const DWORD total = offset;
    offset = 0;
    DWORD out = 0;
    while (offset < total) {
        DWORD length = total - offset > chunk + 16 ? chunk : total - offset;
        const BOOL final = offset + length == total;
        if (!CryptDecrypt(key, 0, final, 0, buffer.data() + offset, &length))
            return false;
        std::memmove(buffer.data() + out, buffer.data() + offset, length);
        out += length;
        offset += final ? total - offset : chunk;
    }
    return out == kMessage;
}

// MB/s of message bytes (each encrypted and decrypted once) over a tenth of a second.
double Throughput(HCRYPTKEY key, DWORD chunk)
{
    std::vector<BYTE> buffer(kMessage + 64, 0x5C);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    double seconds = 0;
    long rounds = 0;
    while (seconds < kSecondsPerRound) {
        if (!RoundTrip(key, chunk, buffer))
            return -1;
        ++rounds;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return 2.0 * rounds * kMessage / seconds / 1e6;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main()
{
    if (!RegisterProvider()) {
        std::printf("cannot register the provider\n");
        return 1;
    }
    HCRYPTPROV ours = 0;
    HCRYPTPROV peer = 0;
    if (!CryptAcquireContextA(&ours, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptAcquireContextA(&peer, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        std::printf("cannot open the providers: 0x%08lx\n", GetLastError());
        return 1;
    }
    HCRYPTKEY peerExchange = 0;
    HCRYPTKEY wrap = 0;
    if (!CryptGenKey(peer, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &peerExchange)) {
        std::printf("rsaenh has no exchange pair: 0x%08lx\n", GetLastError());
        return 1;
    }
    const std::vector<BYTE> publicBlob = Export(peerExchange, 0, PUBLICKEYBLOB);
    if (!CryptImportKey(ours, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, &wrap)) {
        std::printf("cannot import rsaenh's public key: 0x%08lx\n", GetLastError());
        return 1;
    }
    struct Case {
        const char* name;
        ALG_ID algId;
        double smallGoal;  // in 64-byte calls; triple DES spends them on its rounds
    };
    const Case cases[] = {{"aes128-cbc", CALG_AES_128, 1.2}, {"3des-cbc", CALG_3DES, 0.8}};
    const DWORD chunks[] = {4096, 64};
    std::printf("%-18s %14s %14s %8s  %s\n", "CryptEncrypt", "provider MB/s", "rsaenh MB/s", "ratio", "goal");
    int status = 0;
    for (const Case& c : cases) {
        HCRYPTKEY key = 0;
        HCRYPTKEY theirs = 0;
        const bool ready = CryptGenKey(ours, c.algId, 0, &key) != FALSE;
        const std::vector<BYTE> blob = ready ? Export(key, wrap, SIMPLEBLOB) : std::vector<BYTE>();
        if (blob.empty() ||
            !CryptImportKey(peer, blob.data(), static_cast<DWORD>(blob.size()), peerExchange, 0, &theirs)) {
            std::printf("%-12s cannot move the key: 0x%08lx\n", c.name, GetLastError());
            status = 1;
            continue;
        }
        for (const DWORD chunk : chunks) {
            std::vector<double> oursRates, theirRates;
            for (int round = 0; round < kRounds; ++round) {
                oursRates.push_back(Throughput(key, chunk));
                theirRates.push_back(Throughput(theirs, chunk));
            }
            const double oursRate = Median(oursRates);
            const double theirRate = Median(theirRates);
            const double failed = std::min(*std::min_element(oursRates.begin(), oursRates.end()),
                                           *std::min_element(theirRates.begin(), theirRates.end()));
            const double ratio = theirRate > 0 ? oursRate / theirRate : 0;
            const double goal = chunk == 64 ? c.smallGoal : 0.8;
            const std::string name = std::string(c.name) + (chunk == 64 ? " 64 B" : " 4 KiB");
            std::printf("%-18s %14.1f %14.1f %7.2fx  >= %.2fx %s\n", name.c_str(), oursRate, theirRate, ratio, goal,
                        failed < 0 ? "FAILED" : ratio >= goal ? "met" : "MISSED");
        }
        CryptDestroyKey(theirs);
        CryptDestroyKey(key);
    }
    CryptDestroyKey(wrap);
    CryptDestroyKey(peerExchange);
    CryptReleaseContext(ours, 0);
    CryptReleaseContext(peer, 0);
    return status;
}
