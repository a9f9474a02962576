// Handles under threads, through the provider's exports: a key or hash that one thread
// destroys while others use it, a destroyed handle's value, which never names a record
// made later in any context, and many live records among ones that come and go.
#include "csp_key_exports.h"
#include "csp_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class CspHandles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(csp.acquire(&provider, nullptr, CRYPT_VERIFYCONTEXT, nullptr)); }
    void TearDown() override { csp.release(provider, 0); }

    HCRYPTKEY NewKey(HCRYPTPROV context)
    {
        HCRYPTKEY key = 0;
        return csp.genKey(context, CALG_AES_128, 0, &key) ? key : 0;
    }
    HCRYPTHASH NewHash(HCRYPTPROV context)
    {
        HCRYPTHASH hash = 0;
        return createHash(context, CALG_SHA1, 0, 0, &hash) ? hash : 0;
    }
    // The last error of a key or hash parameter read that must be refused (0 if it was not).
    DWORD KeyRefusal(HCRYPTPROV context, HCRYPTKEY key)
    {
        ALG_ID algId = 0;
        DWORD length = sizeof algId;
        return csp.getKeyParam(context, key, KP_ALGID, reinterpret_cast<BYTE*>(&algId), &length, 0) ? 0
                                                                                                    : GetLastError();
    }
    DWORD HashRefusal(HCRYPTPROV context, HCRYPTHASH hash)
    {
        ALG_ID algId = 0;
        DWORD length = sizeof algId;
        return getHashParam(context, hash, HP_ALGID, reinterpret_cast<BYTE*>(&algId), &length, 0) ? 0
                                                                                                  : GetLastError();
    }

    csptest::CKeyExports csp;
    decltype(&CPCreateHash) createHash = csp.Get<decltype(CPCreateHash)>("CPCreateHash");
    decltype(&CPHashData) hashData = csp.Get<decltype(CPHashData)>("CPHashData");
    decltype(&CPGetHashParam) getHashParam = csp.Get<decltype(CPGetHashParam)>("CPGetHashParam");
    decltype(&CPDestroyHash) destroyHash = csp.Get<decltype(CPDestroyHash)>("CPDestroyHash");
    HCRYPTPROV provider = 0;
};

// The regions of the process's address space, as the system lists them.
std::size_t MemoryRegions()
{
    std::size_t regions = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const BYTE* address = nullptr; VirtualQuery(address, &info, sizeof info) == sizeof info;
         address = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize)
        ++regions;
    return regions;
}

// Four threads encrypt and hash with whichever keys and hashes the table holds while two
// destroy and remake them, for a fixed length of load. Every call either works or refuses
// a handle that is gone; no handle value is ever given twice.
TEST_F(CspHandles, FourUsersAndTwoDestroyersRunTheirCourse)
{
    constexpr int kSlots = 4;
    constexpr int kUsers = 4;
    constexpr int kDestroyers = 2;
    std::atomic<HCRYPTKEY> keys[kSlots];
    std::atomic<HCRYPTHASH> hashes[kSlots];
    for (int slot = 0; slot < kSlots; ++slot) {
        keys[slot] = NewKey(provider);
        hashes[slot] = NewHash(provider);
        ASSERT_NE(0u, keys[slot].load());
        ASSERT_NE(0u, hashes[slot].load());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<long> unexpected{0}, used{0};
    std::vector<std::vector<ULONG_PTR>> made(kDestroyers);

    std::vector<std::thread> threads;
    for (int user = 0; user < kUsers; ++user)
        threads.emplace_back([&, user] {
            for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
                const int slot = (user + round) % kSlots;
                BYTE data[16] = {};
                DWORD length = sizeof data;
                if (csp.encrypt(provider, keys[slot], 0, FALSE, 0, data, &length, sizeof data))
                    ++used;
                else if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEY))
                    ++unexpected;
                if (hashData(provider, hashes[slot], data, sizeof data, 0))
                    ++used;
                else if (GetLastError() != static_cast<DWORD>(NTE_BAD_HASH))
                    ++unexpected;
            }
        });
    for (int destroyer = 0; destroyer < kDestroyers; ++destroyer)
        threads.emplace_back([&, destroyer] {
            while (std::chrono::steady_clock::now() < deadline) {
                for (int slot = destroyer; slot < kSlots; slot += kDestroyers) {
                    if (!csp.destroyKey(provider, keys[slot]) || !destroyHash(provider, hashes[slot]))
                        ++unexpected;
                    const HCRYPTKEY key = NewKey(provider);
                    const HCRYPTHASH hash = NewHash(provider);
                    if (key == 0 || hash == 0)
                        ++unexpected;
                    keys[slot] = key;
                    hashes[slot] = hash;
                    made[destroyer].push_back(key);
                    made[destroyer].push_back(hash);
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(0, unexpected.load());
    EXPECT_LT(0, used.load());
    std::vector<ULONG_PTR> all;
    for (const std::vector<ULONG_PTR>& values : made)
        all.insert(all.end(), values.begin(), values.end());
    EXPECT_LT(0u, all.size());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
}

// A destroyed key's and hash's handles, and a released context's, stay refused after
// another context made many keys and hashes.
TEST_F(CspHandles, ADestroyedHandleStaysRefusedAfterAnotherContextMadeNew)
{
    const HCRYPTKEY key = NewKey(provider);
    const HCRYPTHASH hash = NewHash(provider);
    ASSERT_NE(0u, key);
    ASSERT_NE(0u, hash);
    ASSERT_TRUE(csp.destroyKey(provider, key));
    ASSERT_TRUE(destroyHash(provider, hash));
    HCRYPTPROV gone = 0;
    ASSERT_TRUE(csp.acquire(&gone, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    ASSERT_TRUE(csp.release(gone, 0));

    HCRYPTPROV other = 0;
    ASSERT_TRUE(csp.acquire(&other, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    EXPECT_NE(gone, other);
    for (int i = 0; i < 64; ++i) {
        const HCRYPTKEY made = NewKey(other);
        const HCRYPTHASH madeHash = NewHash(other);
        EXPECT_NE(0u, made);
        EXPECT_NE(key, made);
        EXPECT_NE(hash, madeHash);
    }
    for (HCRYPTPROV context : {provider, other}) {
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), KeyRefusal(context, key));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), HashRefusal(context, hash));
        EXPECT_FALSE(csp.destroyKey(context, key));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
        EXPECT_FALSE(destroyHash(context, hash));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
    }
    BYTE random[4];
    EXPECT_FALSE(csp.genRandom(gone, sizeof random, random));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
    EXPECT_FALSE(csp.release(gone, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
    EXPECT_TRUE(csp.release(other, 0));
}

// A program with long-lived keys and hashes among many that come and go: every kept
// handle still works and every destroyed one is refused, though later records took the
// places the destroyed ones had; the kept records do not split the address space.
TEST_F(CspHandles, ThousandsOfKeptRecordsAmongShortLivedOnes)
{
    constexpr int kKept = 2000;  // of each kind
    // Keys are copies of one: a generated key waits for fresh random bytes.
    const HCRYPTKEY original = NewKey(provider);
    ASSERT_NE(0u, original);
    const auto copyKey = [&] {
        HCRYPTKEY key = 0;
        return csp.duplicateKey(provider, original, nullptr, 0, &key) ? key : 0;
    };
    std::vector<HCRYPTKEY> keptKeys, goneKeys;
    std::vector<HCRYPTHASH> keptHashes, goneHashes;
    const std::size_t regionsBefore = MemoryRegions();
    for (int i = 0; i < kKept; ++i) {
        for (int shortLived = 0; shortLived < 2; ++shortLived) {
            goneKeys.push_back(copyKey());
            goneHashes.push_back(NewHash(provider));
            ASSERT_TRUE(csp.destroyKey(provider, goneKeys.back()));
            ASSERT_TRUE(destroyHash(provider, goneHashes.back()));
        }
        keptKeys.push_back(copyKey());
        keptHashes.push_back(NewHash(provider));
        ASSERT_NE(0u, keptKeys.back());
        ASSERT_NE(0u, keptHashes.back());
    }
    EXPECT_LT(MemoryRegions(), regionsBefore + kKept / 8);

    int working = 0, refused = 0;
    for (int i = 0; i < kKept; ++i) {
        BYTE data[16] = {};
        DWORD length = sizeof data;
        working += csp.encrypt(provider, keptKeys[i], 0, FALSE, 0, data, &length, sizeof data) &&
                   hashData(provider, keptHashes[i], data, sizeof data, 0) && KeyRefusal(provider, keptKeys[i]) == 0 &&
                   HashRefusal(provider, keptHashes[i]) == 0;
    }
    for (std::size_t i = 0; i < goneKeys.size(); ++i)
        refused += KeyRefusal(provider, goneKeys[i]) == static_cast<DWORD>(NTE_BAD_KEY) &&
                   HashRefusal(provider, goneHashes[i]) == static_cast<DWORD>(NTE_BAD_HASH);
    EXPECT_EQ(kKept, working);
    EXPECT_EQ(static_cast<int>(goneKeys.size()), refused);

    std::vector<ULONG_PTR> all(goneKeys.begin(), goneKeys.end());
    all.insert(all.end(), goneHashes.begin(), goneHashes.end());
    all.insert(all.end(), keptKeys.begin(), keptKeys.end());
    all.insert(all.end(), keptHashes.begin(), keptHashes.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    for (int i = 0; i < kKept; ++i)
        EXPECT_TRUE(csp.destroyKey(provider, keptKeys[i]) && destroyHash(provider, keptHashes[i]));
    EXPECT_TRUE(csp.destroyKey(provider, original));
}

}  // namespace
