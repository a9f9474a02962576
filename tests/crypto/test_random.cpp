// The software random generator against a small model of its definition, with the OS
// source replaced by a fixed seed: keying, the seed-pool rekey and the pool refresh after
// each request (also for requests shorter than the pool), refusal of long seeds, failure
// of the OS source, and serialisation of concurrent requests on the shared pool.
#include "crypto/random.h"

#include "crypto/random_detail.h"
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using testdata::ToHex;

// The fixed stand-in for the operating system: the same 256 bytes for every request.
std::array<std::uint8_t, 256> FixedSeed()
{
    std::array<std::uint8_t, 256> seed{};
    for (std::size_t k = 0; k < seed.size(); ++k)
        seed[k] = static_cast<std::uint8_t>(k * 73 + 11);
    return seed;
}

std::uint32_t FixedSource(std::uint8_t* out, std::size_t length)
{
    const auto seed = FixedSeed();
    for (std::size_t k = 0; k < length; ++k)
        out[k] = seed[k % seed.size()];
    return 0;
}

std::uint32_t FailingSource(std::uint8_t*, std::size_t) { return 5; }

// The generator as defined: an RC4-like permutation whose mixing loop starts one step
// before the current i and leaves j equal to i, keyed with the two halves of the OS seed,
// then (when a pool is set) with the pool twice.
class Model {
public:
    Model(const Bytes& pool)
    {
        for (int k = 0; k < 256; ++k)
            s_[k] = static_cast<std::uint8_t>(k);
        const auto seed = FixedSeed();
        Mix(Bytes(seed.begin(), seed.begin() + 128));
        Mix(Bytes(seed.begin() + 128, seed.end()));
        if (!pool.empty()) {
            Mix(pool);
            Mix(pool);
        }
    }
    Bytes Take(std::size_t n)
    {
        Bytes out;
        for (std::size_t k = 0; k < n; ++k) {
            i_ = (i_ + 1) & 255;
            j_ = (j_ + s_[i_]) & 255;
            std::swap(s_[i_], s_[j_]);
            out.push_back(s_[(s_[i_] + s_[j_]) & 255]);
        }
        return out;
    }

private:
    void Mix(const Bytes& key)
    {
        i_ = (i_ + 255) & 255;
        for (int m = 0; m < 256; ++m) {
            i_ = (i_ + 1) & 255;
            j_ = (j_ + s_[i_] + key[m % key.size()]) & 255;
            std::swap(s_[i_], s_[j_]);
        }
        j_ = i_;
    }
    std::uint8_t s_[256];
    int i_ = 0, j_ = 0;
};

// One request of len bytes as the model sees it; pool becomes the first pool-length bytes
// of the request's keystream.
Bytes ModelRequest(Bytes& pool, std::size_t len)
{
    Model model(pool);
    Bytes stream = model.Take(std::max(len, pool.size()));
    std::copy(stream.begin(), stream.begin() + pool.size(), pool.begin());
    stream.resize(len);
    return stream;
}

Bytes Request(std::size_t len)
{
    // Exact-size heap buffer, so AddressSanitizer sees any access beyond it.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[len == 0 ? 1 : len]);
    EXPECT_EQ(0, wnrGenRandomBytes(out.get(), static_cast<std::uint32_t>(len)));
    return Bytes(out.get(), out.get() + len);
}

class RandomGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        crypto_detail::SetRandomSourceForTest(&FixedSource);
        ASSERT_EQ(0, wnrRandSetSeed(nullptr, 0));
    }
    void TearDown() override
    {
        crypto_detail::SetRandomSourceForTest(nullptr);
        wnrRandSetSeed(nullptr, 0);
    }
};

TEST_F(RandomGenerator, UnseededRequestsFollowTheModel)
{
    Bytes pool;
    const Bytes expected = ModelRequest(pool, 300);
    EXPECT_EQ(ToHex(expected), ToHex(Request(300)));
    // With no pool nothing carries over: the next request starts from the same OS seed.
    EXPECT_EQ(ToHex(expected).substr(0, 40), ToHex(Request(20)));
    EXPECT_EQ(0u, Request(0).size());

    // The building blocks compose to the same generator.
    WNR_RNG_STATE* state = wnrRngCreate();
    ASSERT_NE(nullptr, state);
    Bytes direct(300);
    wnrRngFill(state, direct.data(), 300);
    wnrRngDestroy(state);
    wnrRngDestroy(nullptr);
    EXPECT_EQ(ToHex(expected), ToHex(direct));
}

TEST_F(RandomGenerator, PoolRekeysAndIsRefreshedFromEachRequest)
{
    // Pool lengths 1, 8 and 32 with requests longer, equal and shorter than the pool.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> rows = {
        {1, {1, 16, 0, 3}},
        {8, {4, 8, 1, 40, 0, 7}},
        {32, {32, 5, 64, 31, 33}},
    };
    for (const auto& row : rows) {
        Bytes pool(row.first);
        for (std::size_t k = 0; k < pool.size(); ++k)
            pool[k] = static_cast<std::uint8_t>(0xC0 + k);
        ASSERT_EQ(0, wnrRandSetSeed(pool.data(), static_cast<std::uint32_t>(pool.size())));
        for (std::size_t len : row.second) {
            const Bytes expected = ModelRequest(pool, len);
            EXPECT_EQ(ToHex(expected), ToHex(Request(len))) << "pool " << row.first << " request " << len;
        }
    }
}

TEST_F(RandomGenerator, SeedOfMoreThan32BytesIsRefusedAndPoolKept)
{
    Bytes pool = testdata::FromHex("0011223344");
    ASSERT_EQ(0, wnrRandSetSeed(pool.data(), 5));
    const Bytes tooLong(33, 0x77);
    EXPECT_EQ(-1, wnrRandSetSeed(tooLong.data(), 33));
    EXPECT_EQ(-1, wnrRandSetSeed(nullptr, 4));
    EXPECT_EQ(ToHex(ModelRequest(pool, 12)), ToHex(Request(12)));

    Bytes full(32, 0x33);
    EXPECT_EQ(0, wnrRandSetSeed(full.data(), 32));
    EXPECT_EQ(ToHex(ModelRequest(full, 12)), ToHex(Request(12)));
}

TEST_F(RandomGenerator, FailingSourceFailsTheRequestAndLeavesOutAndPool)
{
    Bytes pool = testdata::FromHex("0102030405060708");
    ASSERT_EQ(0, wnrRandSetSeed(pool.data(), 8));
    crypto_detail::SetRandomSourceForTest(&FailingSource);
    EXPECT_EQ(nullptr, wnrRngCreate());
    std::array<std::uint8_t, 16> out;
    out.fill(0xAB);
    EXPECT_EQ(-1, wnrGenRandomBytes(out.data(), 16));
    for (auto b : out)
        EXPECT_EQ(0xAB, b);
    EXPECT_EQ(-1, wnrGenRandom(16, out.data()));
    for (auto b : out)
        EXPECT_EQ(0xAB, b);

    // The failed request did not consume or change the pool (wnrGenRandomBytes alone).
    crypto_detail::SetRandomSourceForTest(&FixedSource);
    ASSERT_EQ(0, wnrRandSetSeed(pool.data(), 8));
    crypto_detail::SetRandomSourceForTest(&FailingSource);
    EXPECT_EQ(-1, wnrGenRandomBytes(out.data(), 16));
    crypto_detail::SetRandomSourceForTest(&FixedSource);
    EXPECT_EQ(ToHex(ModelRequest(pool, 16)), ToHex(Request(16)));
}

TEST_F(RandomGenerator, ProviderRequestSeedsWithTheTimeInSeconds)
{
    // The time seed is 8 little-endian bytes of the seconds since 1970; retry if the second
    // turns during the call.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto now = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
        };
        const long long before = now();
        std::array<std::uint8_t, 24> out{};
        ASSERT_EQ(0, wnrGenRandom(24, out.data()));
        if (now() != before)
            continue;
        Bytes pool(8);
        for (int k = 0; k < 8; ++k)
            pool[k] = static_cast<std::uint8_t>(static_cast<unsigned long long>(before) >> (8 * k));
        EXPECT_EQ(ToHex(ModelRequest(pool, 24)), ToHex(out.data(), out.size()));
        // The pool now holds the refreshed bytes: a plain request continues from them.
        EXPECT_EQ(ToHex(ModelRequest(pool, 4)), ToHex(Request(4)));
        return;
    }
    FAIL() << "clock kept turning";
}

// Requests on several threads must see the pool as if they ran one after another: each
// request's keystream is then one link of the model's chain. Unguarded, two requests
// could read the same pool and return equal bytes.
TEST_F(RandomGenerator, ConcurrentRequestsShareThePoolInTurn)
{
    Bytes pool(8, 0x42);
    ASSERT_EQ(0, wnrRandSetSeed(pool.data(), 8));
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::string> expected;
    for (int k = 0; k < kThreads * kEach; ++k)
        expected.push_back(ToHex(ModelRequest(pool, 16)));

    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&got, t] {
            for (int k = 0; k < kEach; ++k) {
                std::array<std::uint8_t, 16> out{};
                if (wnrGenRandomBytes(out.data(), 16) == 0)
                    got[t].push_back(ToHex(out.data(), out.size()));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<std::string> all;
    for (auto& g : got)
        all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, all);
}

TEST(RandomGeneratorOs, TwoProviderRequestsInOneSecondDiffer)
{
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_EQ(0, wnrGenRandom(32, a.data()));
    ASSERT_EQ(0, wnrGenRandom(32, b.data()));
    EXPECT_NE(a, b);
    wnrRandSetSeed(nullptr, 0);
}

}  // namespace
