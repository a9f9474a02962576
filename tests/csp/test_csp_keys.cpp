// Key objects: session keys generated, duplicated and destroyed, key pairs generated on
// virtual keys behind the PIN dialog, the user keys of a container, and random bytes;
// through the provider's exports (to see the records) and through CryptoAPI.
#include "csp_key_exports.h"
#include "csp_keys.h"
#include "csp_objects.h"
#include "csp_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using csptest::kProviderName;

const char kPin[] = "50936042";

// Pairs an algorithm with the length CspSessionKeyBytes must report for a key generated with no
// length in the flags.
struct SessionCase {
    ALG_ID algId;
    std::uint32_t keyBytes;
};

// Each test gets its own context from SetUp. A key that a test does not destroy stays on that
// context until TearDown releases it.
class CspSessionKeys : public ::testing::Test {
protected:
    // If the acquire fails, gtest skips the test body but still runs TearDown, so release is then
    // called with provider at 0.
    void SetUp() override { ASSERT_TRUE(csp.acquire(&provider, nullptr, CRYPT_VERIFYCONTEXT, nullptr)); }
    void TearDown() override { csp.release(provider, 0); }

    // Gives the record behind a new handle so that tests can read its fields. On failure it
    // returns nullptr and makes no further call, so the caller can still read the provider's code
    // with GetLastError.
    CSP_KEY* Gen(ALG_ID algId, DWORD flags = 0)
    {
        HCRYPTKEY key = 0;
        if (!csp.genKey(provider, algId, flags, &key))
            return nullptr;
        return csptest::RecordOf<CSP_KEY>(key);
    }

    csptest::CKeyExports csp;
    HCRYPTPROV provider = 0;
};

TEST_F(CspSessionKeys, EveryAlgorithmGetsFreshBytesOfItsLength)
{
    const SessionCase cases[] = {{CALG_DES, 8},      {CALG_3DES, 24},     {CALG_3DES_112, 24}, {CALG_AES, 16},
                                 {CALG_AES_128, 16}, {CALG_AES_192, 24}, {CALG_AES_256, 32}};
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.algId);
        CSP_KEY* first = Gen(c.algId);
        CSP_KEY* second = Gen(c.algId);
        ASSERT_NE(nullptr, first);
        ASSERT_NE(nullptr, second);
        // 32 bytes hold the longest key of the table, AES-256. Both lengths start at 0, so a call
        // that reported none would fail the length check.
        std::uint8_t a[32] = {}, b[32] = {};
        std::uint32_t aLen = 0, bLen = 0;
        ASSERT_EQ(0u, CspSessionKeyBytes(first, a, &aLen));
        ASSERT_EQ(0u, CspSessionKeyBytes(second, b, &bLen));
        EXPECT_EQ(c.keyBytes, aLen);
        EXPECT_NE(0, std::memcmp(a, b, aLen));
        // The third DES key, bytes 16 to 23, repeats the first, bytes 0 to 7. That is why the
        // table expects 24 bytes for this algorithm, like full triple DES, although only 16 of
        // them are independent.
        if (c.algId == CALG_3DES_112) {
            EXPECT_EQ(0, std::memcmp(a, a + 16, 8));  // K1 K2 K1
        }
        EXPECT_TRUE(csp.destroyKey(provider, CspHandleOf(first)));
        EXPECT_TRUE(csp.destroyKey(provider, CspHandleOf(second)));
    }
}

TEST_F(CspSessionKeys, Rc4LengthsAndSalt)
{
    // The upper half of the flags is the key length in bits: 0x0028 is 40 bits, so 5 bytes. With
    // no CRYPT_NO_SALT the key also gets a salt.
    CSP_KEY* five = Gen(CALG_RC4, 0x00280000);
    ASSERT_NE(nullptr, five);
    EXPECT_EQ(5u, Rc4Data(five)->keyLen);
    EXPECT_EQ(1u, Rc4Data(five)->saltSet);

    // With no length in the flags RC4 takes 128 bits, so 16 bytes.
    CSP_KEY* full = Gen(CALG_RC4);
    ASSERT_NE(nullptr, full);
    EXPECT_EQ(16u, Rc4Data(full)->keyLen);
    EXPECT_EQ(1u, Rc4Data(full)->saltSet);
    // A salt that was flagged as set but never filled would equal these zeros.
    const std::uint8_t zero[16] = {};
    EXPECT_NE(0, std::memcmp(zero, Rc4Data(full)->salt, 16));

    CSP_KEY* unsalted = Gen(CALG_RC4, CRYPT_NO_SALT);
    ASSERT_NE(nullptr, unsalted);
    EXPECT_EQ(0u, Rc4Data(unsalted)->saltSet);
    EXPECT_EQ(0, std::memcmp(zero, Rc4Data(unsalted)->salt, 16));

    // Each upper half breaks one rule on the length: 0x0020 is 32 bits, under the minimum of 40;
    // 0x0088 is 136 bits, over the maximum of 128; 0x0029 is 41 bits, which is not a whole number
    // of bytes.
    for (DWORD refused : {0x00200000u, 0x00880000u, 0x00290000u}) {
        EXPECT_EQ(nullptr, Gen(CALG_RC4, refused));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    }
}

TEST_F(CspSessionKeys, RefusedArguments)
{
    HCRYPTKEY key = 0;
    EXPECT_FALSE(csp.genKey(provider, CALG_DES, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Readable memory whose first word is a key's tag, passed where a context is wanted. The code
    // that comes back is the one for a bad context, not for a bad key.
    std::uint32_t notAContext[64] = {kTagKey};
    EXPECT_FALSE(csp.genKey(reinterpret_cast<HCRYPTPROV>(notAContext), CALG_DES, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
    // MD5 is a real algorithm, but a hash, so no key can be made for it.
    EXPECT_FALSE(csp.genKey(provider, CALG_MD5, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
    EXPECT_FALSE(csp.genKey(provider, CALG_DES, 0x08, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    // A verify-only context holds no container for a pair.
    EXPECT_FALSE(csp.genKey(provider, AT_SIGNATURE, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_PERM), GetLastError());
    // The upper half, 0x0600, asks for 1536 bits. The same call with flags 0 got NTE_PERM just
    // above, so the length is checked before the lack of a container.
    EXPECT_FALSE(csp.genKey(provider, AT_SIGNATURE, 0x06000000, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    // Without a key, the user keys are not there.
    EXPECT_FALSE(csp.getUserKey(provider, AT_SIGNATURE, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    // 3 is neither AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2). A wrong key spec is told apart from a
    // valid one whose key is missing, which gave NTE_NO_KEY.
    EXPECT_FALSE(csp.getUserKey(provider, 3, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());

    std::uint32_t notAKey[64] = {kTagHash};
    EXPECT_FALSE(csp.destroyKey(provider, reinterpret_cast<HCRYPTKEY>(notAKey)));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
    // A live key whose algorithm was overwritten: destroying it names the algorithm, and
    // the key stays.
    CSP_KEY* otherAlgorithm = Gen(CALG_DES);
    ASSERT_NE(nullptr, otherAlgorithm);
    otherAlgorithm->algId = CALG_MD5;
    EXPECT_FALSE(csp.destroyKey(provider, CspHandleOf(otherAlgorithm)));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
    // Duplicating the same altered key is refused too, but with NTE_BAD_KEY where destroying it
    // gave NTE_BAD_ALGID.
    EXPECT_FALSE(csp.duplicateKey(provider, CspHandleOf(otherAlgorithm), nullptr, 0, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
    // With the algorithm put back the key can be destroyed, which shows that the refused destroy
    // neither freed it nor took it off the live records.
    otherAlgorithm->algId = CALG_DES;
    EXPECT_TRUE(csp.destroyKey(provider, CspHandleOf(otherAlgorithm)));
}

// A handle is looked up among the live records before anything reads it: a record made
// to look like ours (the right tag, a known algorithm, its data in place), a record of
// the other kind, and a destroyed one are each refused with the code of the kind asked
// for.
TEST_F(CspSessionKeys, OnlyLiveRecordsOfTheirKindAreHandles)
{
    // These exports are looked up by name. The decltype of the declaration gives each pointer its
    // signature, so the compiler checks the arguments of the calls below.
    auto createHash = csp.Get<decltype(CPCreateHash)>("CPCreateHash");
    auto hashSessionKey = csp.Get<decltype(CPHashSessionKey)>("CPHashSessionKey");
    auto hashData = csp.Get<decltype(CPHashData)>("CPHashData");
    auto destroyHash = csp.Get<decltype(CPDestroyHash)>("CPDestroyHash");
    HCRYPTHASH liveHash = 0;
    ASSERT_TRUE(createHash(provider, CALG_SHA1, 0, 0, &liveHash));
    const HCRYPTKEY liveKey = CspHandleOf(Gen(CALG_DES));
    HCRYPTKEY destroyedKey = CspHandleOf(Gen(CALG_DES));
    ASSERT_TRUE(liveKey != 0 && destroyedKey != 0);
    // The variable keeps the old handle value after the record is gone, which makes it the stale
    // handle of the KeyParamOfDestroyedKey case.
    ASSERT_TRUE(csp.destroyKey(provider, destroyedKey));

    // The records made here carry the tag, algorithm, permissions and data pointer of real ones,
    // so a check of their fields alone would accept them. What they lack is a place among the
    // provider's live records.
    CSP_DES_KEYDATA desData = {};
    CSP_KEY madeKey = {kTagKey, CALG_DES, 0x3B, 0, &desData, nullptr};
    CSP_RSA_KEYDATA rsaData = {};
    rsaData.publicKey.bits = 1024;
    CSP_KEY madeRsaKey = {kTagKey, CALG_RSA_KEYX, 0x3B, 1, &rsaData, nullptr};
    WNR_SHA1_CTX sha1 = {};
    CSP_HASH madeHash = {kTagHash, CALG_SHA1, 20, 0, &sha1, {}, 0, 0, nullptr};
    // A copy of the live context, with both lists cut off. Otherwise a call that wrongly accepted
    // the copy could free or extend the lists that the fixture's context still owns.
    CSP_CONTEXT madeContext = *csptest::RecordOf<CSP_CONTEXT>(provider);
    madeContext.hashes = nullptr;
    madeContext.keys = nullptr;
    const auto key = [](const void* record) { return reinterpret_cast<HCRYPTKEY>(record); };
    const auto hash = [](const void* record) { return reinterpret_cast<HCRYPTHASH>(record); };

    const DWORD badKey = static_cast<DWORD>(NTE_BAD_KEY);
    const DWORD badHash = static_cast<DWORD>(NTE_BAD_HASH);
    BYTE data[300] = {};
    DWORD length = 0;
    // Sets the in/out length afresh for each call and passes its address, because a call may
    // overwrite it and the rows share the one variable.
    const auto room = [&](DWORD n) {
        length = n;
        return &length;
    };
    HCRYPTKEY made = 0;
    // Each row holds a name for the case, the call, and the error code it must leave. When one
    // call takes handles of two kinds, the code names the kind of the bad one: a live key with a
    // made hash gives NTE_BAD_HASH.
    csptest::ExpectRefused({
        {"ReleaseMadeContext", [&] { return csp.release(reinterpret_cast<HCRYPTPROV>(&madeContext), 0); },
         static_cast<DWORD>(NTE_BAD_UID)},
        {"GenKeyInMadeContext",
         [&] { return csp.genKey(reinterpret_cast<HCRYPTPROV>(&madeContext), CALG_DES, 0, &made); },
         static_cast<DWORD>(NTE_BAD_UID)},
        {"KeyParamOfMadeKey", [&] { return csp.getKeyParam(provider, key(&madeKey), KP_ALGID, data, room(4), 0); },
         badKey},
        {"KeyParamOfHash", [&] { return csp.getKeyParam(provider, key(reinterpret_cast<void*>(liveHash)), KP_ALGID,
                                                        data, room(4), 0); },
         badKey},
        {"KeyParamOfDestroyedKey",
         [&] { return csp.getKeyParam(provider, destroyedKey, KP_ALGID, data, room(4), 0); }, badKey},
        {"DestroyMadeKey", [&] { return csp.destroyKey(provider, key(&madeKey)); }, badKey},
        {"DuplicateMadeKey", [&] { return csp.duplicateKey(provider, key(&madeKey), nullptr, 0, &made); }, badKey},
        {"EncryptWithMadeKey",
         [&] { return csp.encrypt(provider, key(&madeKey), 0, TRUE, 0, data, room(8), sizeof data); }, badKey},
        {"EncryptIntoMadeHash",
         [&] { return csp.encrypt(provider, liveKey, hash(&madeHash), TRUE, 0, data, room(8), sizeof data); },
         badHash},
        {"DecryptIntoMadeHash",
         [&] { return csp.decrypt(provider, liveKey, hash(&madeHash), TRUE, 0, data, room(8)); }, badHash},
        {"DecryptIntoKey",
         [&] { return csp.decrypt(provider, liveKey, hash(reinterpret_cast<void*>(liveKey)), TRUE, 0, data,
                                  room(8)); },
         badHash},
        {"DeriveFromMadeHash", [&] { return csp.deriveKey(provider, CALG_DES, hash(&madeHash), 0, &made); }, badHash},
        {"ExportUnderMadeKey",
         [&] { return csp.exportKey(provider, liveKey, key(&madeRsaKey), SIMPLEBLOB, 0, data, room(300)); },
         badKey},
        {"VerifyWithMadeKey",
         [&] { return csp.verifySignature(provider, liveHash, data, 128, key(&madeRsaKey), nullptr, 0); }, badKey},
        {"HashMadeSessionKey", [&] { return hashSessionKey(provider, liveHash, key(&madeKey), 0); }, badKey},
        {"HashIntoMadeHash", [&] { return hashData(provider, hash(&madeHash), data, 1, 0); }, badHash},
        {"DestroyMadeHash", [&] { return destroyHash(provider, hash(&madeHash)); }, badHash},
    });
    // Nothing was made of the records, and the live ones still work.
    EXPECT_EQ(0u, made);
    // The list was emptied before the calls, so a key generated into the made context would show
    // up here.
    EXPECT_EQ(nullptr, madeContext.keys);
    // As a final block, 8 bytes of DES input grow by a whole block of PKCS#5 padding to 16, so the
    // buffer size passed must be larger than the data length.
    EXPECT_TRUE(csp.encrypt(provider, liveKey, liveHash, TRUE, 0, data, room(8), sizeof data));
    EXPECT_TRUE(destroyHash(provider, liveHash));

    // A key of another open context is a live key: it serves, and is destroyed from the
    // list that holds it, which its context then no longer frees.
    HCRYPTPROV other = 0;
    ASSERT_TRUE(csp.acquire(&other, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    HCRYPTKEY othersKey = 0;
    ASSERT_TRUE(csp.genKey(other, CALG_DES, 0, &othersKey));
    EXPECT_TRUE(csp.encrypt(provider, othersKey, 0, TRUE, 0, data, room(8), sizeof data));
    // The call names one context while the key hangs on the list of the other. The next check
    // shows the key left that list, so releasing the other context cannot free it a second time.
    EXPECT_TRUE(csp.destroyKey(provider, othersKey));
    EXPECT_EQ(nullptr, csptest::RecordOf<CSP_CONTEXT>(other)->keys);
    EXPECT_TRUE(csp.release(other, 0));
}

TEST_F(CspSessionKeys, DuplicateCopiesAndDestroyUnlinks)
{
    CSP_KEY* original = Gen(CALG_AES_256);
    ASSERT_NE(nullptr, original);
    HCRYPTKEY copy = 0;
    DWORD reserved = 0;
    // The reserved argument must be null. Pointing it at a zero value is refused as well.
    EXPECT_FALSE(csp.duplicateKey(provider, CspHandleOf(original), &reserved, 0, &copy));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    ASSERT_TRUE(csp.duplicateKey(provider, CspHandleOf(original), nullptr, 0, &copy));
    const auto* duplicate = csptest::RecordOf<CSP_KEY>(copy);
    // The key data must be equal byte for byte but lie in its own block. With a shared block,
    // destroying the copy would take the original's data with it.
    EXPECT_EQ(0, std::memcmp(original->data, duplicate->data, sizeof(CSP_AES_KEYDATA)));
    EXPECT_NE(original->data, duplicate->data);

    auto* context = csptest::RecordOf<CSP_CONTEXT>(provider);
    ASSERT_TRUE(csp.destroyKey(provider, copy));
    // The refused duplicate above left NTE_BAD_FLAGS, so a 0 here means that a call that succeeds
    // resets the last error.
    EXPECT_EQ(0u, GetLastError());
    ASSERT_NE(nullptr, context->keys);
    // The copy was linked into the same context as the original. After its destruction one node
    // remains, and it holds the original.
    EXPECT_EQ(original, context->keys->object);
    EXPECT_EQ(nullptr, context->keys->next);
}

TEST_F(CspSessionKeys, RandomBytes)
{
    std::uint8_t a[64] = {}, b[64] = {};
    // A request for no bytes succeeds. The null buffer further down is refused because its length
    // is 4.
    EXPECT_TRUE(csp.genRandom(provider, 0, a));
    ASSERT_TRUE(csp.genRandom(provider, sizeof a, a));
    ASSERT_TRUE(csp.genRandom(provider, sizeof b, b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    EXPECT_FALSE(csp.genRandom(provider, 4, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    // Through CryptoAPI as well.
    HCRYPTPROV api = 0;
    // Here Windows finds the provider by its registered name and loads it, so this part depends on
    // the provider being installed, unlike the direct calls above.
    ASSERT_TRUE(CryptAcquireContextA(&api, nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptGenRandom(api, sizeof a, a));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGenKey(api, CALG_3DES, 0, &key));
    EXPECT_TRUE(CryptDestroyKey(key));
    CryptReleaseContext(api, 0);
}

}  // namespace
