// Throughput of the software cryptography beside OpenSSL's EVP interface doing the same
// work in the same run: SHA-1, SHA-256, MD5, AES-128-CBC (both ways), AES-256-CBC, three-key
// triple-DES CBC and RC4 over 1 KiB and 64 KiB, and the RSA public operation (e = 65537)
// with 1024- and 2048-bit keys. After the usual Google Benchmark output a table gives
// ours/OpenSSL: the throughput ratio for hashes and ciphers (above 1 is faster than
// OpenSSL), the time ratio for RSA (above 1 is slower). Each ratio is also printed as a
// "RATIO <case> <kind> <value> <our seconds>" line for scripts/bench, which runs this
// twice: with both sides as they are (the processor's SHA and AES instructions where it
// has them), and with both on their portable code (OPENSSL_ia32cap=0:0 for OpenSSL's,
// ZEUK_CRYPTO_PORTABLE=1 for ours).
//
// Hashes are timed whole (init, update, final) per message; ciphers are keyed once and
// then encrypt message after message on one context, as a long transfer would. Ratios use
// CPU time, and of repeated runs the fastest, since other load on the machine only ever
// slows a run down.
#include "crypto/aes.h"
#include "crypto/cpu_features.h"
#include "crypto/des.h"
#include "crypto/md5.h"
#include "crypto/rc4.h"
#include "crypto/rsa.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t n, std::uint8_t seed)
{
    Bytes out(n);
    std::uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "zeuk_bench: %s failed\n", what);
    std::exit(1);
}

// RC4 lives in OpenSSL 3's legacy provider; loading it means loading the default one too.
void LoadProviders()
{
    if (!OSSL_PROVIDER_load(nullptr, "default") || !OSSL_PROVIDER_load(nullptr, "legacy"))
        Fail("loading OpenSSL's providers");
}

// ---------------------------------------------------------------- hashes

template <typename Ctx, typename Init, typename Update, typename Final, std::size_t DigestSize>
void OurHash(benchmark::State& state, Init init, Update update, Final final)
{
    const Bytes data = Pattern(static_cast<std::size_t>(state.range(0)), 1);
    std::uint8_t digest[DigestSize];
    for (auto _ : state) {
        Ctx ctx;
        init(&ctx);
        update(&ctx, data.data(), static_cast<std::uint32_t>(data.size()));
        final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void OpenSslHash(benchmark::State& state, const char* name)
{
    const Bytes data = Pattern(static_cast<std::size_t>(state.range(0)), 1);
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!md || !ctx)
        Fail(name);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void Sha1Ours(benchmark::State& state)
{
    OurHash<WNR_SHA1_CTX, decltype(&wnrSha1Init), decltype(&wnrSha1Update), decltype(&wnrSha1Final), 20>(
        state, wnrSha1Init, wnrSha1Update, wnrSha1Final);
}
void Sha256Ours(benchmark::State& state)
{
    OurHash<WNR_SHA256_CTX, decltype(&wnrSha256Init), decltype(&wnrSha256Update), decltype(&wnrSha256Final), 32>(
        state, wnrSha256Init, wnrSha256Update, wnrSha256Final);
}
void Md5Ours(benchmark::State& state)
{
    OurHash<WNR_MD5_CTX, decltype(&wnrMd5Init), decltype(&wnrMd5Update), decltype(&wnrMd5Final), 16>(
        state, wnrMd5Init, wnrMd5Update, wnrMd5Final);
}

// ---------------------------------------------------------------- ciphers

// Decryption (AES-CBC only) deciphers the pattern as it is: any whole blocks will do.
void OpenSslCipher(benchmark::State& state, const char* name, std::size_t keyLength, std::size_t ivLength,
                   bool decrypt)
{
    Bytes data = Pattern(static_cast<std::size_t>(state.range(0)), 2);
    Bytes out(data.size() + 32);
    const Bytes key = Pattern(keyLength, 3), iv = Pattern(ivLength ? ivLength : 1, 4);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const int encrypt = decrypt ? 0 : 1;
    if (!cipher || !ctx || !EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyLength)) ||
        !EVP_CipherInit_ex2(ctx, nullptr, key.data(), ivLength ? iv.data() : nullptr, encrypt, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx, 0))
        Fail(name);
    int len = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

template <std::uint32_t KeyLength, bool Decrypt>
void AesCbcOurs(benchmark::State& state)
{
    const Bytes data = Pattern(static_cast<std::size_t>(state.range(0)), 2);
    Bytes out(data.size());
    const Bytes key = Pattern(KeyLength, 3), iv = Pattern(16, 4);
    WNR_AES_CTX ctx{};
    const uint32_t direction = Decrypt ? WNR_AES_DECRYPT : WNR_AES_ENCRYPT;
    if (wnrAesInit(&ctx, direction, key.data(), KeyLength, WNR_AES_MODE_CBC, iv.data()) != WNR_AES_OK)
        Fail("wnrAesInit");
    for (auto _ : state) {
        const std::uint32_t length = static_cast<std::uint32_t>(data.size());
        Decrypt ? wnrAesDecrypt(&ctx, data.data(), length, out.data())
                : wnrAesEncrypt(&ctx, data.data(), length, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void TripleDesCbcOurs(benchmark::State& state)
{
    const Bytes data = Pattern(static_cast<std::size_t>(state.range(0)), 2);
    Bytes out(data.size());
    const Bytes key = Pattern(24, 3), iv = Pattern(8, 4);
    WNR_3DES_CTX ctx{};
    if (wnr3DesInit(&ctx, WNR_DES_ENCRYPT, key.data(), WNR_DES_MODE_CBC, iv.data()) != WNR_DES_OK)
        Fail("wnr3DesInit");
    for (auto _ : state) {
        wnr3DesEncrypt(&ctx, data.data(), static_cast<std::uint32_t>(data.size()), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Rc4Ours(benchmark::State& state)
{
    Bytes data = Pattern(static_cast<std::size_t>(state.range(0)), 2);
    const Bytes key = Pattern(16, 3);
    WNR_RC4_KEY record{};
    std::memcpy(record.key, key.data(), 16);
    record.keyLen = 16;
    if (wnrRc4SetKey(&record) != WNR_RC4_OK)
        Fail("wnrRc4SetKey");
    for (auto _ : state) {
        wnrRc4Crypt(data.data(), static_cast<std::uint32_t>(data.size()), &record);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// ---------------------------------------------------------------- RSA

struct RsaFixture {
    EVP_PKEY* pkey = nullptr;
    WNR_RSA_PUBLIC_KEY record{};
    Bytes input;  // below the modulus
};

const RsaFixture& RsaKey(int bits)
{
    static std::map<int, RsaFixture> keys;
    auto it = keys.find(bits);
    if (it != keys.end())
        return it->second;
    RsaFixture f;
    f.pkey = EVP_RSA_gen(static_cast<unsigned>(bits));  // e = 65537
    BIGNUM* n = nullptr;
    if (!f.pkey || !EVP_PKEY_get_bn_param(f.pkey, "n", &n))
        Fail("RSA key generation");
    const std::size_t k = static_cast<std::size_t>((bits + 7) / 8);
    f.record.bits = static_cast<std::uint32_t>(bits);
    BN_bn2binpad(n, f.record.modulus + sizeof f.record.modulus - k, static_cast<int>(k));
    const std::uint8_t e[] = {0x01, 0x00, 0x01};
    std::memcpy(f.record.exponent + sizeof f.record.exponent - 3, e, 3);
    f.input = Pattern(k, 5);
    f.input[0] = 0;  // below n
    BN_free(n);
    return keys.emplace(bits, std::move(f)).first->second;
}

void RsaOurs(benchmark::State& state)
{
    const RsaFixture& f = RsaKey(static_cast<int>(state.range(0)));
    Bytes out(f.input.size());
    std::uint32_t outLen = 0;
    for (auto _ : state) {
        if (RSA_PublicRaw(out.data(), &outLen, f.input.data(), static_cast<std::uint32_t>(f.input.size()),
                          &f.record) != 0)
            Fail("RSA_PublicRaw");
        benchmark::DoNotOptimize(out.data());
    }
}

void RsaOpenSsl(benchmark::State& state)
{
    const RsaFixture& f = RsaKey(static_cast<int>(state.range(0)));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, f.pkey, nullptr);
    if (!ctx || EVP_PKEY_encrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0)
        Fail("RSA public context");
    Bytes out(f.input.size());
    for (auto _ : state) {
        std::size_t outLen = out.size();
        if (EVP_PKEY_encrypt(ctx, out.data(), &outLen, f.input.data(), f.input.size()) <= 0)
            Fail("EVP_PKEY_encrypt");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
}

// ---------------------------------------------------------------- registration and ratios

// The fastest repetition of each benchmark: on a shared machine the other load only ever
// slows a run down, so the minimum is the steadiest estimate of what the code can do.
double Fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

// Repeated runs also report their fastest repetition, which the ratio table uses.
benchmark::internal::Benchmark* WithMin(benchmark::internal::Benchmark* b)
{
    return b->ComputeStatistics("min", Fastest);
}

// The cases in the order they are registered, for the ratio table.
std::vector<std::string>& CaseOrder()
{
    static std::vector<std::string> order;
    return order;
}

// Benchmarks are named "<case>/ours" and "<case>/openssl"; the reporter pairs them.
void Register()
{
    const std::int64_t sizes[] = {1024, 65536};
    struct Hash {
        const char* name;
        void (*ours)(benchmark::State&);
        const char* evp;
    } hashes[] = {{"sha1", Sha1Ours, "SHA1"}, {"sha256", Sha256Ours, "SHA256"}, {"md5", Md5Ours, "MD5"}};
    for (const Hash& h : hashes) {
        for (std::int64_t size : sizes) {
            const std::string base = std::string(h.name) + "/" + (size == 1024 ? "1KiB" : "64KiB");
            CaseOrder().push_back(base);
            WithMin(benchmark::RegisterBenchmark((base + "/ours").c_str(), h.ours))->Arg(size);
            WithMin(benchmark::RegisterBenchmark((base + "/openssl").c_str(), OpenSslHash, h.evp))->Arg(size);
        }
    }
    struct Cipher {
        const char* name;
        void (*ours)(benchmark::State&);
        const char* evp;
        std::size_t keyLength, ivLength;
        bool decrypt;
    } ciphers[] = {{"aes128-cbc", AesCbcOurs<16, false>, "AES-128-CBC", 16, 16, false},
                   {"aes256-cbc", AesCbcOurs<32, false>, "AES-256-CBC", 32, 16, false},
                   {"aes128-cbc-dec", AesCbcOurs<16, true>, "AES-128-CBC", 16, 16, true},
                   {"3des-cbc", TripleDesCbcOurs, "DES-EDE3-CBC", 24, 8, false},
                   {"rc4", Rc4Ours, "RC4", 16, 0, false}};
    for (const Cipher& c : ciphers) {
        for (std::int64_t size : sizes) {
            const std::string base = std::string(c.name) + "/" + (size == 1024 ? "1KiB" : "64KiB");
            CaseOrder().push_back(base);
            WithMin(benchmark::RegisterBenchmark((base + "/ours").c_str(), c.ours))->Arg(size);
            WithMin(benchmark::RegisterBenchmark((base + "/openssl").c_str(), OpenSslCipher, c.evp, c.keyLength, c.ivLength,
                                                 c.decrypt))
                ->Arg(size);
        }
    }
    for (int bits : {1024, 2048}) {
        const std::string base = "rsa" + std::to_string(bits) + "/public";
        CaseOrder().push_back(base);
        WithMin(benchmark::RegisterBenchmark((base + "/ours").c_str(), RsaOurs))->Arg(bits)->Unit(benchmark::kMicrosecond);
        WithMin(benchmark::RegisterBenchmark((base + "/openssl").c_str(), RsaOpenSsl))->Arg(bits)->Unit(benchmark::kMicrosecond);
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: a reporter of one's own does not follow the library's
    // --benchmark_color, and output kept in a file must not carry escape codes.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    // Takes each run's CPU time per iteration, from single runs or from the "min"
    // aggregate of repeated ones; the fastest of all is used.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.iterations == 0 || run.error_occurred)
                continue;
            if (run.run_type != Run::RT_Iteration && run.aggregate_name != "min")
                continue;
            // "<case>/<ours|openssl>/<arg>[_min]"
            std::string name = run.benchmark_name();
            name = name.substr(0, name.rfind('/'));
            const std::size_t slash = name.rfind('/');
            const std::string side = name.substr(slash + 1), key = name.substr(0, slash);
            m_times[key][side].push_back(run.cpu_accumulated_time / static_cast<double>(run.iterations));
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::vector<std::string> lines;
        std::printf("\n%-22s %14s %14s %8s\n", "case", "ours", "OpenSSL", "ratio");
        for (const std::string& key : CaseOrder()) {
            double ours = 0, theirs = 0;
            if (!Times(key, ours, theirs))
                continue;
            const bool rsa = key.compare(0, 3, "rsa") == 0;
            char line[128];
            if (rsa) {
                std::printf("%-22s %11.1f us %11.1f us %7.2fx  (time: lower is better)\n", key.c_str(), ours * 1e6,
                            theirs * 1e6, ours / theirs);
                std::snprintf(line, sizeof line, "RATIO %s time %.3f %.6e", key.c_str(), ours / theirs, ours);
            } else {
                const double bytes = key.find("64KiB") != std::string::npos ? 65536.0 : 1024.0;
                std::printf("%-22s %9.1f MB/s %9.1f MB/s %7.2fx  (throughput: higher is better)\n", key.c_str(),
                            bytes / ours / 1e6, bytes / theirs / 1e6, theirs / ours);
                std::snprintf(line, sizeof line, "RATIO %s throughput %.3f %.6e", key.c_str(), theirs / ours, ours);
            }
            lines.push_back(line);
        }
        std::printf("\n");
        for (const std::string& line : lines)
            std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    bool Times(const std::string& key, double& ours, double& theirs)
    {
        auto& sides = m_times[key];
        if (sides["ours"].empty() || sides["openssl"].empty())
            return false;
        ours = Fastest(sides["ours"]);
        theirs = Fastest(sides["openssl"]);
        return true;
    }

    std::map<std::string, std::map<std::string, std::vector<double>>> m_times;
};

}  // namespace

int main(int argc, char** argv)
{
    LoadProviders();
    benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
    const char* cap = std::getenv("OPENSSL_ia32cap");
    benchmark::AddCustomContext("OPENSSL_ia32cap", cap ? cap : "(unset)");
    benchmark::AddCustomContext("ours: SHA extensions", cpufeatures::UseShaExtensions() ? "used" : "not used");
    benchmark::AddCustomContext("ours: AES-NI", cpufeatures::UseAesNi() ? "used" : "not used");
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
