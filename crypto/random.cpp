// The software random generator. Each request keys a fresh RC4-style state with 256 bytes
// from the operating system, optionally mixes in the process-wide seed pool, and then
// refreshes the pool from the same keystream so the next request is seeded differently.
// Unlike RC4, the mixing leaves both indices where the mixing loop ended instead of at 0.
#include "crypto/random.h"

#include "crypto/random_detail.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr uint32_t kSeedPoolSize = 32;
constexpr uint32_t kOsSeedSize = 256;

// The pool is shared by every thread of the process (the provider is called from several
// at once); one lock covers both its bytes and its length, and each request holds it from
// reading the pool to writing it back, so concurrent requests behave as if run in turn.
struct SeedPool {
    std::mutex lock;
    uint8_t bytes[kSeedPoolSize] = {};
    uint32_t length = 0;
};

SeedPool& Pool()
{
    static SeedPool pool;
    return pool;
}

std::atomic<crypto_detail::RandomSource> g_testSource{nullptr};

uint32_t ReadSource(uint8_t* out, std::size_t length)
{
    const crypto_detail::RandomSource source = g_testSource.load();
    return source != nullptr ? source(out, length) : platform::OsRandomBytes(out, length);
}

}  // namespace

void crypto_detail::SetRandomSourceForTest(RandomSource source) noexcept
{
    g_testSource.store(source);
}

void wnrRngReset(WNR_RNG_STATE* state)
{
    if (state == nullptr)
        return;
    for (uint32_t k = 0; k < 256; ++k)
        state->S[k] = static_cast<uint8_t>(k);
    state->i = 0;
    state->j = 0;
}

void wnrRngMix(WNR_RNG_STATE* state, const uint8_t* key, uint32_t keyLen)
{
    if (state == nullptr || key == nullptr || keyLen == 0)
        return;
    uint8_t i = static_cast<uint8_t>(state->i - 1);
    uint8_t j = state->j;
    for (uint32_t m = 0; m < 256; ++m) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t t = state->S[i];
        j = static_cast<uint8_t>(j + t + key[m % keyLen]);
        state->S[i] = state->S[j];
        state->S[j] = t;
    }
    state->i = i;
    state->j = i;
}

uint8_t wnrRngNextByte(WNR_RNG_STATE* state)
{
    if (state == nullptr)
        return 0;
    const uint8_t i = static_cast<uint8_t>(state->i + 1);
    const uint8_t si = state->S[i];
    const uint8_t j = static_cast<uint8_t>(state->j + si);
    const uint8_t sj = state->S[j];
    state->S[i] = sj;
    state->S[j] = si;
    state->i = i;
    state->j = j;
    return state->S[static_cast<uint8_t>(si + sj)];
}

void wnrRngFill(WNR_RNG_STATE* state, uint8_t* out, uint32_t len)
{
    if (state == nullptr || out == nullptr)
        return;
    for (uint32_t k = 0; k < len; ++k)
        out[k] = wnrRngNextByte(state);
}

WNR_RNG_STATE* wnrRngCreate()
{
    uint8_t seed[kOsSeedSize];
    WNR_RNG_STATE* state = nullptr;
    if (ReadSource(seed, sizeof seed) == 0) {
        state = new (std::nothrow) WNR_RNG_STATE;
        if (state != nullptr) {
            wnrRngReset(state);
            wnrRngMix(state, seed, kOsSeedSize / 2);
            wnrRngMix(state, seed + kOsSeedSize / 2, kOsSeedSize / 2);
        }
    }
    platform::SecureWipe(seed, sizeof seed);
    return state;
}

void wnrRngRekey(WNR_RNG_STATE* state, const uint8_t* seed, uint32_t seedLen)
{
    wnrRngMix(state, seed, seedLen);
    wnrRngMix(state, seed, seedLen);
}

void wnrRngDestroy(WNR_RNG_STATE* state)
{
    if (state == nullptr)
        return;
    platform::SecureWipe(state, sizeof *state);
    delete state;
}

int32_t wnrRandSetSeed(const uint8_t* seed, uint32_t len)
{
    if (len > kSeedPoolSize || (seed == nullptr && len != 0))
        return -1;
    SeedPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    platform::SecureWipe(pool.bytes, sizeof pool.bytes);
    if (len != 0)
        std::memcpy(pool.bytes, seed, len);
    pool.length = len;
    return 0;
}

int32_t wnrGenRandomBytes(uint8_t* out, uint32_t len)
{
    if (out == nullptr && len != 0)
        return -1;
    // The operating system is asked outside the lock: it may be slow, and the pool is not
    // involved yet.
    WNR_RNG_STATE* state = wnrRngCreate();
    if (state == nullptr)
        return -1;
    SeedPool& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        const uint32_t poolLen = pool.length;
        if (poolLen > 0)
            wnrRngRekey(state, pool.bytes, poolLen);
        wnrRngFill(state, out, len);
        // The next pool is the first poolLen bytes of this keystream. A request shorter than
        // the pool has produced only len of them, so the rest comes from the same state
        // rather than from beyond the caller's buffer.
        if (poolLen > len) {
            if (len != 0)
                std::memcpy(pool.bytes, out, len);
            wnrRngFill(state, pool.bytes + len, poolLen - len);
        } else if (poolLen != 0) {
            std::memcpy(pool.bytes, out, poolLen);
        }
    }
    wnrRngDestroy(state);
    return 0;
}

int32_t wnrGenRandom(uint32_t len, uint8_t* out)
{
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    uint8_t seed[8];
    for (int k = 0; k < 8; ++k)
        seed[k] = static_cast<uint8_t>(static_cast<uint64_t>(seconds) >> (8 * k));
    wnrRandSetSeed(seed, sizeof seed);
    return wnrGenRandomBytes(out, len);
}
