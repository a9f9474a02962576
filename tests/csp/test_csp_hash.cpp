// Hash objects: values against Wine's rsaenh through CryptoAPI, and the provider's own
// handling of transaction data (kept pre-formatted data, a display key's collected
// text) through its static library on contexts built by hand for a key type.
#include "csp_exports.h"
#include "csp_hash.h"
#include "csp_objects.h"
#include "csp_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Asks for the size first and then for the value, and gives an empty vector if either call fails.
// Reading the value finishes the hash, so no data can be added to it afterwards.
Bytes HashValue(HCRYPTHASH hash)
{
    DWORD length = 0;
    if (!CryptGetHashParam(hash, HP_HASHVAL, nullptr, &length, 0))
        return {};
    Bytes value(length);
    if (!CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 0))
        return {};
    value.resize(length);
    return value;
}

// The same data, split at random points, into the provider and into rsaenh; a
// duplicate taken halfway must finish like the original.
TEST(CspHash, ValuesEqualRsaenhOnRandomSplits)
{
    csptest::RemoveAll();
    HCRYPTPROV ours = 0, theirs = 0;
    ASSERT_TRUE(CryptAcquireContextA(&ours, nullptr, csptest::kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptAcquireContextA(&theirs, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    std::mt19937 random(1234);
    for (ALG_ID algId : {CALG_MD5, CALG_SHA1, CALG_SHA_256}) {
        for (int round = 0; round < 4; ++round) {
            // The length runs from 0 to 2999, so a round may hash very little or nothing; the loop
            // below then makes few calls or none.
            Bytes data(random() % 3000);
            for (BYTE& b : data)
                b = static_cast<BYTE>(random());
            HCRYPTHASH a = 0, b = 0, copy = 0;
            ASSERT_TRUE(CryptCreateHash(ours, algId, 0, 0, &a));
            ASSERT_TRUE(CryptCreateHash(theirs, algId, 0, 0, &b));
            std::size_t done = 0;
            while (done < data.size()) {
                // A chunk has 0 to 199 bytes. A zero-length chunk is a valid call that changes
                // nothing, and the loop just draws again.
                const std::size_t chunk = std::min<std::size_t>(data.size() - done, random() % 200);
                ASSERT_TRUE(CryptHashData(a, data.data() + done, static_cast<DWORD>(chunk), 0));
                ASSERT_TRUE(CryptHashData(b, data.data() + done, static_cast<DWORD>(chunk), 0));
                // The original has already taken this chunk when it is duplicated, so the copy
                // holds it too and must not be given it again. With 1000 bytes, done at 510 and a
                // chunk of 100, the copy starts with 610 bytes and is fed from the next chunk on.
                if (copy == 0 && done > data.size() / 2) {
                    ASSERT_TRUE(CryptDuplicateHash(a, nullptr, 0, &copy));
                } else if (copy != 0) {
                    ASSERT_TRUE(CryptHashData(copy, data.data() + done, static_cast<DWORD>(chunk), 0));
                }
                done += chunk;
            }
            const Bytes expected = HashValue(b);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(expected, HashValue(a)) << algId;
            EXPECT_EQ(expected, HashValue(a)) << "read twice";
            // Short data can end before a chunk starts past its middle, as when one chunk takes
            // all of it, and then there is no copy to compare.
            if (copy != 0) {
                EXPECT_EQ(expected, HashValue(copy));
                CryptDestroyHash(copy);
            }
            DWORD size = 0, sizeLength = sizeof size, alg = 0, algLength = sizeof alg;
            EXPECT_TRUE(CryptGetHashParam(a, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0));
            EXPECT_EQ(expected.size(), size);
            EXPECT_TRUE(CryptGetHashParam(a, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &algLength, 0));
            EXPECT_EQ(algId, alg);
            // The value was read above, so the hash is finished and even one more byte must be
            // refused.
            BYTE more = 1;
            EXPECT_FALSE(CryptHashData(a, &more, 1, 0));
            EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH_STATE), GetLastError());
            CryptDestroyHash(a);
            CryptDestroyHash(b);
        }
    }
    // A value set is the value read, for every algorithm, SSL3 included.
    for (ALG_ID algId : {CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SSL3_SHAMD5}) {
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(ours, algId, 0, 0, &hash));
        // CryptSetHashParam takes no length for the value and relies on the algorithm for it, so
        // the buffer must have the digest's full size. For SSL3 that is 36 bytes, an MD5 value of
        // 16 and a SHA-1 value of 20.
        Bytes value(algId == CALG_SSL3_SHAMD5 ? 36 : algId == CALG_SHA_256 ? 32 : algId == CALG_SHA1 ? 20 : 16);
        for (std::size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<BYTE>(0xA0 + i);
        ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, value.data(), 0));
        EXPECT_EQ(value, HashValue(hash));
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(ours, 0);
    CryptReleaseContext(theirs, 0);
}

// A context on a key of a type, built by hand with a device record of its own.
class CspHashContext : public ::testing::Test {
protected:
    // Has to be the first call in a test, since the other helpers go through m_context. The key
    // type and container flags are in place before the context joins the list, and the exports can
    // then be called with its handle.
    void Open(std::uint8_t type, std::uint8_t containerFlags = 0)
    {
        m_device.type = type;
        ASSERT_EQ(0u, CSPCreateContextObject(&m_context));
        m_context->device = &m_device;
        m_context->container.flags = containerFlags;
        ASSERT_EQ(0u, CSPAddContextToList(m_context));
    }
    void TearDown() override
    {
        // The context leaves the global list before it is destroyed, so the list never holds a
        // dead record. Both must happen while the fixture lives, because the context points to its
        // m_device.
        CSPRemoveContextFromList(&g_ContextList, m_context);
        CSPDestroyContextObject(&m_context);
    }
    HCRYPTPROV Prov() const { return CspHandleOf(m_context); }
    HCRYPTHASH Create(ALG_ID algId)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CPCreateHash(Prov(), algId, 0, 0, &hash));
        return hash;
    }
    // Does what HashValue does, but through the provider's own functions and with the fixture's
    // context. The size is asked for because it is not fixed: kept data and collected text come
    // back at their own length.
    Bytes Value(HCRYPTHASH hash)
    {
        DWORD length = 0;
        if (!CPGetHashParam(Prov(), hash, HP_HASHVAL, nullptr, &length, 0))
            return {};
        Bytes value(length);
        if (!CPGetHashParam(Prov(), hash, HP_HASHVAL, value.data(), &length, 0))
            return {};
        value.resize(length);
        return value;
    }
    DWORD Word(HCRYPTHASH hash, DWORD param)
    {
        DWORD value = 0, length = sizeof value;
        EXPECT_TRUE(CPGetHashParam(Prov(), hash, param, reinterpret_cast<BYTE*>(&value), &length, 0));
        return value;
    }
    // Computes the expected digest directly with the SHA-1 routines, without a hash object, so the
    // handling of transaction data can't affect it.
    static Bytes Sha1(const Bytes& data)
    {
        WNR_SHA1_CTX context;
        wnrSha1Init(&context);
        wnrSha1Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        Bytes digest(20);
        wnrSha1Final(digest.data(), &context);
        return digest;
    }

    WNR_DEVICE_INFO m_device = {};
    CSP_CONTEXT* m_context = nullptr;
};

// The byte 0x05 counts what follows it: the tag 9F 03, the length 02 and the value 12 34.
const Bytes kPreformatted = {0x6F, 0x05, 0x9F, 0x03, 0x02, 0x12, 0x34};

struct PreformattedRow {
    const char* name;
    Bytes data;
    bool expected;
};

TEST(CspPreformatted, Rules)
{
    // The second byte must equal the number of bytes after it, and those must split into items of
    // tag, one-byte length and value, with 0x00 or 0xFF allowed as padding around them. In the
    // padding row the 9 bytes are 00 FF, then 5F 20 with length 0, then FF, then DF 24 with length
    // 0.
    const PreformattedRow rows[] = {
        {"two-byte tag 9F03", kPreformatted, true},
        {"one-byte tag E1", {0x6F, 0x03, 0xE1, 0x01, 0xAA}, true},
        {"padding between items", {0x6F, 0x09, 0x00, 0xFF, 0x5F, 0x20, 0x00, 0xFF, 0xDF, 0x24, 0x00}, true},
        {"trailing padding", {0x6F, 0x04, 0xE1, 0x00, 0x00, 0xFF}, true},
        {"tag 9F04 unknown", {0x6F, 0x05, 0x9F, 0x04, 0x02, 0x12, 0x34}, false},
        {"length 0x81", {0x6F, 0x05, 0x9F, 0x03, 0x81, 0x12, 0x34}, false},
        {"length byte off by one", {0x6F, 0x04, 0x9F, 0x03, 0x02, 0x12, 0x34}, false},
        {"value past the end", {0x6F, 0x04, 0x9F, 0x03, 0x03, 0x12}, false},
        {"tag cut", {0x6F, 0x01, 0x9F}, false},
        {"length missing", {0x6F, 0x01, 0xE1}, false},
        {"no 'o'", {0x70, 0x03, 0xE1, 0x01, 0xAA}, false},
        {"'o' alone", {0x6F}, false},
    };
    for (const PreformattedRow& row : rows) {
        // An exact-size copy, so a read past the end shows.
        Bytes copy(row.data);
        EXPECT_EQ(row.expected, IsPreformattedData(copy.data(), static_cast<DWORD>(copy.size()))) << row.name;
    }
    EXPECT_FALSE(IsPreformattedData(nullptr, 0));
}

TEST_F(CspHashContext, PreformattedDataIsKeptOnKeysThatShowIt)
{
    Open(34);
    for (ALG_ID algId : {CALG_MD5, CALG_SHA1}) {
        HCRYPTHASH hash = Create(algId);
        ASSERT_TRUE(CPHashData(Prov(), hash, kPreformatted.data(), static_cast<DWORD>(kPreformatted.size()), 0));
        // The call doesn't hash the data but turns the record into a kept one, marked by another
        // tag. From then on the size read is 7, the data's own length, while the algorithm stays
        // the one the hash was created with.
        EXPECT_EQ(kTagKeptHash, csptest::RecordOf<CSP_HASH>(hash)->tag);
        EXPECT_EQ(kPreformatted.size(), Word(hash, HP_HASHSIZE));
        EXPECT_EQ(algId, Word(hash, HP_ALGID));
        EXPECT_EQ(kPreformatted, Value(hash));
        // Three bytes can't hold the seven kept ones: the call fails and puts the needed length in
        // shortLength.
        DWORD shortLength = 3;
        BYTE small[3];
        EXPECT_FALSE(CPGetHashParam(Prov(), hash, HP_HASHVAL, small, &shortLength, 0));
        EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
        EXPECT_EQ(kPreformatted.size(), shortLength);
        // Kept data is final. Adding to it, setting a value and duplicating it are all refused as
        // a bad hash, and only reading and destroying still work.
        EXPECT_FALSE(CPHashData(Prov(), hash, kPreformatted.data(), 1, 0));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
        EXPECT_FALSE(CPSetHashParam(Prov(), hash, HP_HASHVAL, kPreformatted.data(), 0));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
        HCRYPTHASH copy = 0;
        EXPECT_FALSE(CPDuplicateHash(Prov(), hash, nullptr, 0, &copy));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
        EXPECT_TRUE(CPDestroyHash(Prov(), hash));
    }
}

TEST_F(CspHashContext, PreformattedDataIsHashedOnButtonKeys)
{
    Open(21);
    HCRYPTHASH hash = Create(CALG_SHA1);
    ASSERT_TRUE(CPHashData(Prov(), hash, kPreformatted.data(), static_cast<DWORD>(kPreformatted.size()), 0));
    EXPECT_EQ(kTagHash, csptest::RecordOf<CSP_HASH>(hash)->tag);
    // On this key type the same bytes are ordinary input, and the digest covers all seven of them,
    // the leading 6F 05 included.
    EXPECT_EQ(Sha1(kPreformatted), Value(hash));
}

TEST_F(CspHashContext, ArgumentChecks)
{
    Open(20);
    HCRYPTHASH hash = 0;
    EXPECT_FALSE(CPCreateHash(Prov(), CALG_SHA_384, 0, 0, &hash));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
    EXPECT_FALSE(CPCreateHash(Prov(), CALG_SHA1, 0, 1, &hash));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    EXPECT_FALSE(CPCreateHash(Prov(), CALG_SHA1, 0, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    hash = Create(CALG_SHA1);
    // A null pointer is accepted when the length is 0; with a length of 3 it is refused as bad
    // data.
    EXPECT_TRUE(CPHashData(Prov(), hash, nullptr, 0, 0));
    EXPECT_FALSE(CPHashData(Prov(), hash, nullptr, 3, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_DATA), GetLastError());
    const BYTE byte = 1;
    EXPECT_FALSE(CPHashData(Prov(), hash, &byte, 1, 2));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    // The context's tag is looked at before the hash's.
    CSP_CONTEXT fake = {};
    EXPECT_FALSE(CPHashData(reinterpret_cast<HCRYPTPROV>(&fake), hash, &byte, 1, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
    // The context's own handle is a live handle of the wrong kind, and it must not be taken for a
    // hash.
    EXPECT_FALSE(CPHashData(Prov(), Prov(), &byte, 1, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
    DWORD length = 0;
    EXPECT_FALSE(CPGetHashParam(Prov(), hash, 3, nullptr, &length, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_TYPE), GetLastError());
    EXPECT_FALSE(CPGetHashParam(Prov(), hash, HP_HASHVAL, nullptr, &length, 1));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    // An algorithm identifier needs 4 bytes. With room for 2 the call fails and reports 4 in
    // length.
    length = 2;
    BYTE small[2];
    EXPECT_FALSE(CPGetHashParam(Prov(), hash, HP_ALGID, small, &length, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(4u, length);
    EXPECT_FALSE(CPSetHashParam(Prov(), hash, HP_HASHSIZE, small, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    // An SSL3 hash only takes a finished value through CPSetHashParam, so giving it data to hash
    // is refused.
    HCRYPTHASH ssl3 = Create(CALG_SSL3_SHAMD5);
    EXPECT_FALSE(CPHashData(Prov(), ssl3, &byte, 1, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), GetLastError());
    DWORD reserved = 0;
    HCRYPTHASH copy = 0;
    EXPECT_FALSE(CPDuplicateHash(Prov(), hash, &reserved, 0, &copy));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    // A destroyed hash leaves its context's list.
    EXPECT_TRUE(CPDestroyHash(Prov(), hash));
    EXPECT_TRUE(CPDestroyHash(Prov(), ssl3));
    // The two hashes destroyed here are the only ones that were created, so an empty list also
    // shows that the refused creations and the refused duplication left no record behind.
    EXPECT_EQ(nullptr, m_context->hashes);
}

TEST_F(CspHashContext, SessionKeyBytesGoInReverseUnlessLittleEndian)
{
    Open(20);
    CSP_KEY* key = nullptr;
    ASSERT_EQ(0u, CSPCreateKeyObject(CALG_DES, &key));
    // The key is made and linked to the context by hand so that its bytes can be chosen; a
    // generated key would have random ones.
    ASSERT_EQ(0u, CSPAddKeyToList(&m_context->keys, key));
    const Bytes forward = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(static_cast<CSP_DES_KEYDATA*>(key->data)->key, forward.data(), 8);
    for (DWORD flags : {DWORD{0}, DWORD{CRYPT_LITTLE_ENDIAN}}) {
        HCRYPTHASH hash = Create(CALG_SHA1);
        ASSERT_TRUE(CPHashSessionKey(Prov(), hash, CspHandleOf(key), flags));
        // Without the flag the key 1 to 8 is hashed as 8, 7, 6 down to 1; with CRYPT_LITTLE_ENDIAN
        // it is hashed in the order it is stored.
        EXPECT_EQ(Sha1(flags != 0 ? forward : Bytes(forward.rbegin(), forward.rend())), Value(hash));
        // Value has just finished this hash, so a second session key is refused because of the
        // hash's state, although the key and flags are good.
        EXPECT_FALSE(CPHashSessionKey(Prov(), hash, CspHandleOf(key), flags));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH_STATE), GetLastError());
    }
    CSP_KEY* rsa = nullptr;
    ASSERT_EQ(0u, CSPCreateKeyObject(CALG_RSA_SIGN, &rsa));
    ASSERT_EQ(0u, CSPAddKeyToList(&m_context->keys, rsa));
    // A fresh hash is needed here: with a finished one the state could be the reason for the
    // refusal instead of the RSA key or the flag value 2.
    HCRYPTHASH hash = Create(CALG_SHA1);
    EXPECT_FALSE(CPHashSessionKey(Prov(), hash, CspHandleOf(rsa), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
    EXPECT_FALSE(CPHashSessionKey(Prov(), hash, CspHandleOf(key), 2));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
}

// A session key the provider generated hashes as rsaenh hashes the same key bytes, in
// both byte orders.
TEST_F(CspHashContext, GeneratedSessionKeysHashAsInRsaenh)
{
    Open(20);
    HCRYPTPROV rsaenh = 0;
    ASSERT_TRUE(CryptAcquireContextA(&rsaenh, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    struct Row {
        ALG_ID algId;
        DWORD length;
    };
    for (const Row& row : {Row{CALG_AES_128, 16}, Row{CALG_AES_256, 32}, Row{CALG_3DES, 24}}) {
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CPGenKey(Prov(), row.algId, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
        const auto* record = csptest::RecordOf<CSP_KEY>(key);
        // The key bytes are read straight from the provider's record, whose layout depends on the
        // algorithm, so the cast has to match the key that was generated.
        const BYTE* bytes = row.algId == CALG_3DES ? static_cast<const CSP_3DES_KEYDATA*>(record->data)->key
                                                   : static_cast<const CSP_AES_KEYDATA*>(record->data)->key;
        // A plain-text key blob is the header, the key's length as a DWORD and then the key bytes,
        // which makes 8 + 4 + 16 = 28 bytes for AES-128. The vector starts zeroed, so the header's
        // reserved field is already 0.
        Bytes blob(sizeof(BLOBHEADER) + sizeof(DWORD) + row.length);
        auto* header = reinterpret_cast<BLOBHEADER*>(blob.data());
        header->bType = PLAINTEXTKEYBLOB;
        header->bVersion = CUR_BLOB_VERSION;
        header->aiKeyAlg = row.algId;
        std::memcpy(blob.data() + sizeof(BLOBHEADER), &row.length, sizeof(DWORD));
        std::memcpy(blob.data() + sizeof(BLOBHEADER) + sizeof(DWORD), bytes, row.length);
        HCRYPTKEY theirKey = 0;
        ASSERT_TRUE(CryptImportKey(rsaenh, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &theirKey));
        for (DWORD flags : {DWORD{0}, DWORD{CRYPT_LITTLE_ENDIAN}}) {
            // Both sides need a new hash for each byte order, because reading the value finishes a
            // hash. The imported key is not changed by hashing and serves both passes.
            HCRYPTHASH ours = Create(CALG_SHA1);
            ASSERT_TRUE(CPHashSessionKey(Prov(), ours, key, flags));
            HCRYPTHASH theirs = 0;
            ASSERT_TRUE(CryptCreateHash(rsaenh, CALG_SHA1, 0, 0, &theirs));
            ASSERT_TRUE(CryptHashSessionKey(theirs, theirKey, flags));
            Bytes expected(20);
            DWORD length = 20;
            ASSERT_TRUE(CryptGetHashParam(theirs, HP_HASHVAL, expected.data(), &length, 0));
            EXPECT_EQ(expected, Value(ours)) << std::hex << row.algId << " flags " << flags;
            CryptDestroyHash(theirs);
        }
        CryptDestroyKey(theirKey);
    }
    CryptReleaseContext(rsaenh, 0);
}

// A display key collects the text beside the digest; with a certificate, HP_HASHVAL of
// SHA-1 gives the text. A chunk that does not fit ends the collection for that hash.
TEST_F(CspHashContext, DisplayKeyCollectsText)
{
    Open(39, 0x20);
    const std::string text = "Pay 100.00 EUR\nto ACME";
    HCRYPTHASH hash = Create(CALG_SHA1);
    // The text goes in as 10 and then 12 bytes, to show that the chunks are joined: the value read
    // is all 22 characters.
    ASSERT_TRUE(CPHashData(Prov(), hash, reinterpret_cast<const BYTE*>(text.data()), 10, 0));
    ASSERT_TRUE(CPHashData(Prov(), hash, reinterpret_cast<const BYTE*>(text.data()) + 10,
                           static_cast<DWORD>(text.size() - 10), 0));
    EXPECT_EQ(Bytes(text.begin(), text.end()), Value(hash));
    // CspHashGetValue reads the digest itself, past the rule that makes HP_HASHVAL return the
    // text, so both results can be checked on one hash.
    EXPECT_EQ(Sha1(Bytes(text.begin(), text.end())), [&] {
        Bytes value(20);
        DWORD length = 20;
        CspHashGetValue(csptest::RecordOf<CSP_HASH>(hash), value.data(), &length);
        return value;
    }());

    // A hash on the same key with a text that would reach 8182 bytes collects nothing.
    HCRYPTHASH big = Create(CALG_SHA1);
    const Bytes chunk(5000, 'a');
    ASSERT_TRUE(CPHashData(Prov(), big, chunk.data(), static_cast<DWORD>(chunk.size()), 0));
    // The first 5000 bytes fit, but the second chunk would make 10000, so what was collected is
    // dropped. The last 10 bytes would fit by themselves and must not start a new collection. The
    // digest still covers all 10010 bytes, and HP_HASHVAL returns it since there is no text.
    ASSERT_TRUE(CPHashData(Prov(), big, chunk.data(), static_cast<DWORD>(chunk.size()), 0));
    ASSERT_TRUE(CPHashData(Prov(), big, chunk.data(), 10, 0));
    EXPECT_EQ(0u, csptest::RecordOf<CSP_HASH>(big)->displayLen);
    Bytes all(chunk);
    all.insert(all.end(), chunk.begin(), chunk.end());
    all.insert(all.end(), chunk.begin(), chunk.begin() + 10);
    EXPECT_EQ(Sha1(all), Value(big));

    // Nothing is collected any more: setting a value now sets the digest as on other keys.
    HCRYPTHASH set = Create(CALG_SHA1);
    const Bytes value(20, 0x5A);
    ASSERT_TRUE(CPSetHashParam(Prov(), set, HP_HASHVAL, value.data(), 0));
    EXPECT_EQ(value, Value(set));

    // After a collection the set value is the collected text's, copied at its length.
    HCRYPTHASH small = Create(CALG_SHA1);
    ASSERT_TRUE(CPHashData(Prov(), small, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    HCRYPTHASH target = Create(CALG_SHA1);
    // The target is a new hash, so the length of 3 comes from the collection made through the hash
    // named small, not from the target. Only "xyz" is read from the buffer, far less than the 20
    // bytes a SHA-1 value would take.
    ASSERT_TRUE(CPSetHashParam(Prov(), target, HP_HASHVAL, reinterpret_cast<const BYTE*>("xyz"), 0));
    EXPECT_EQ(Bytes({'x', 'y', 'z'}), Value(target));
    DWORD length = 20;
    Bytes digest(20);
    // Setting the text also hashes it: the target's digest is the SHA-1 of "xyz", not the three
    // bytes themselves.
    EXPECT_EQ(0u, CspHashGetValue(csptest::RecordOf<CSP_HASH>(target), digest.data(), &length));
    EXPECT_EQ(Sha1({'x', 'y', 'z'}), digest);
}

}  // namespace
