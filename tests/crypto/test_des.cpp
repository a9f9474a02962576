// DES and triple-DES contexts: the NIST CAVP TDES ECB and CBC files (single-key rows
// also through the single-DES context, K1 = K3 rows also through the two-key set-up),
// parity-bit independence, CBC over one call against one call per block, in-place work,
// the packed key-schedule layout, and the set-up and call checks with their order.
#include "crypto/des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_data.h"

namespace {

using testdata::FromHex;
using testdata::ToHex;
using Bytes = std::vector<uint8_t>;

// Checks the DES and triple-DES context functions by running the same steps for each kind of
// context and comparing the output, the status and the fields left in the context. AnyCtx hides
// which set-up and data functions are used. Crypt and CryptBlockwiseInPlace build on it to process
// a message in one call or block by block. A context must be set up before data is passed to it,
// and in CBC it carries the chaining value from one call to the next. The status tests also read
// or overwrite context fields directly, so they depend on the context layout as well as on the
// results.
enum class Kind { Des, TripleDes, TwoKey };

// A zeroed context of either kind behind one interface, so that each check can be run
// for single and triple DES alike.
struct AnyCtx {
    // Selects which of the two contexts below is in use. Both exist in every object, and the
    // two-key kind shares tdes with the three-key one.
    Kind kind;
    WNR_DES_CTX des{};
    WNR_3DES_CTX tdes{};

    explicit AnyCtx(Kind k) : kind(k) {}

    // The two-key case leaves the switch and is handled by the last return, so every path returns
    // a status. The key must hold 8, 24 or 16 bytes for Des, TripleDes and TwoKey.
    WNR_CIPHER_STATUS Init(uint32_t direction, const uint8_t* key, uint32_t mode, const uint8_t* iv)
    {
        switch (kind) {
        case Kind::Des:
            return wnrDesInit(&des, direction, key, mode, iv);
        case Kind::TripleDes:
            return wnr3DesInit(&tdes, direction, key, mode, iv);
        case Kind::TwoKey:
            break;
        }
        return wnr3DesInit2Key(&tdes, direction, key, mode, iv);
    }
    WNR_CIPHER_STATUS Encrypt(const uint8_t* in, uint32_t len, uint8_t* out)
    {
        // Two-key contexts use the ordinary triple-DES call, as only their set-up differs.
        return kind == Kind::Des ? wnrDesEncrypt(&des, in, len, out) : wnr3DesEncrypt(&tdes, in, len, out);
    }
    WNR_CIPHER_STATUS Decrypt(const uint8_t* in, uint32_t len, uint8_t* out)
    {
        return kind == Kind::Des ? wnrDesDecrypt(&des, in, len, out) : wnr3DesDecrypt(&tdes, in, len, out);
    }
    WNR_CIPHER_STATUS Call(uint32_t direction, const uint8_t* in, uint32_t len, uint8_t* out)
    {
        // Any value other than WNR_DES_ENCRYPT goes to Decrypt, so callers should pass one of the
        // two real directions.
        return direction == WNR_DES_ENCRYPT ? Encrypt(in, len, out) : Decrypt(in, len, out);
    }
    uint32_t& Direction() { return kind == Kind::Des ? des.direction : tdes.direction; }
    // Returned by reference so that DesCall can store a mode which the set-up would have refused.
    uint32_t& Mode() { return kind == Kind::Des ? des.mode : tdes.mode; }
    const uint32_t* Chain() const { return kind == Kind::Des ? des.chain : tdes.chain; }
    bool ScheduleIsZero() const
    {
        // The triple-DES schedule of zeros serves for both comparisons, which requires the
        // single-DES schedule to be no longer than it.
        static const WNR_3DES_CTX zero{};
        return kind == Kind::Des ? std::memcmp(des.schedule, zero.schedule, sizeof des.schedule) == 0
                                 : std::memcmp(tdes.schedule, zero.schedule, sizeof tdes.schedule) == 0;
    }
};

const char* KindName(Kind k)
{
    return k == Kind::Des ? "des" : k == Kind::TripleDes ? "3des" : "3des2key";
}

// Whole message through a fresh context, in one call.
Bytes Crypt(Kind kind, uint32_t direction, const Bytes& key, uint32_t mode, const Bytes& iv, const Bytes& in)
{
    AnyCtx ctx(kind);
    // An empty IV is passed as null, which only ECB accepts. A failed set-up is reported but does
    // not stop the function.
    EXPECT_EQ(ctx.Init(direction, key.data(), mode, iv.empty() ? nullptr : iv.data()), WNR_DES_OK);
    Bytes out(in.size(), 0xee);
    EXPECT_EQ(ctx.Call(direction, in.data(), static_cast<uint32_t>(in.size()), out.data()), WNR_DES_OK);
    return out;
}

// The same message through one context, one block per call and in place; also checks
// that the chaining value ends as the last ciphertext block.
Bytes CryptBlockwiseInPlace(Kind kind, uint32_t direction, const Bytes& key, uint32_t mode, const Bytes& iv,
                            const Bytes& in, const Bytes& cipher)
{
    AnyCtx ctx(kind);
    EXPECT_EQ(ctx.Init(direction, key.data(), mode, iv.empty() ? nullptr : iv.data()), WNR_DES_OK);
    Bytes buffer = in;
    // Each call continues from the chaining value left by the one before, so a context that failed
    // to store it would go wrong from the second block on.
    for (size_t off = 0; off < buffer.size(); off += 8)
        EXPECT_EQ(ctx.Call(direction, &buffer[off], 8, &buffer[off]), WNR_DES_OK);
    // After encryption the last ciphertext block is the output, and after decryption it is the
    // input, which the in-place call has overwritten by then. That is why the ciphertext comes in
    // as its own parameter. It must hold at least one block.
    if (mode == WNR_DES_MODE_CBC) {
        uint8_t chain[8];
        wnrDesStoreBlock(chain, ctx.Chain());
        EXPECT_EQ(ToHex(chain, 8), ToHex(&cipher[cipher.size() - 8], 8));
    }
    return buffer;
}

// DES ignores the lowest bit of each key byte, so flipping all of them must not change any result.
Bytes FlipParity(Bytes key)
{
    for (auto& b : key)
        b ^= 0x01;
    return key;
}

// ---- NIST CAVP ----------------------------------------------------------------------

class DesCavp : public ::testing::TestWithParam<std::string> {};

TEST_P(DesCavp, EveryRecordEveryWay)
{
    const std::string& file = GetParam();
    // A search limited to position 0 tests whether the name starts with TCBC. The answer picks the
    // mode, the folder and whether an IV is read.
    const bool cbc = file.rfind("TCBC", 0) == 0;
    const uint32_t mode = cbc ? WNR_DES_MODE_CBC : WNR_DES_MODE_ECB;
    const auto records = testdata::ReadRsp(testdata::CavpPath("ciphers/3DES/" + std::string(cbc ? "CBC/" : "ECB/") + file));
    ASSERT_FALSE(records.empty());
    for (const auto& rec : records) {
        SCOPED_TRACE(file + " line " + std::to_string(rec.line));
        Bytes k1, k2, k3;
        if (rec.Has("KEYs")) {  // the known-answer files give one key for all three
            k1 = k2 = k3 = FromHex(rec.Get("KEYs"));
        } else {
            k1 = FromHex(rec.Get("KEY1"));
            k2 = FromHex(rec.Get("KEY2"));
            k3 = FromHex(rec.Get("KEY3"));
        }
        Bytes key = k1;
        key.insert(key.end(), k2.begin(), k2.end());
        key.insert(key.end(), k3.begin(), k3.end());
        const Bytes iv = cbc ? FromHex(rec.Get("IV")) : Bytes{};
        const Bytes plain = FromHex(rec.Get("PLAINTEXT"));
        const Bytes cipher = FromHex(rec.Get("CIPHERTEXT"));

        // Every context that should agree with this record: three keys, three keys with
        // the parity bits flipped, two keys when K3 = K1, single DES when all are equal.
        std::vector<std::pair<Kind, Bytes>> variants = {{Kind::TripleDes, key}, {Kind::TripleDes, FlipParity(key)}};
        // Comparing K1 with K3 lets in the files with two keys and also those with a single key.
        if (k1 == k3)
            variants.push_back({Kind::TwoKey, Bytes(key.begin(), key.begin() + 16)});
        if (k1 == k2 && k2 == k3) {
            variants.push_back({Kind::Des, k1});
            variants.push_back({Kind::Des, FlipParity(k1)});
        }
        // Each variant encrypts and decrypts the record twice, in one call and block by block in
        // place. The traces name the record, kind and key of any mismatch.
        for (const auto& [kind, variantKey] : variants) {
            SCOPED_TRACE(std::string(KindName(kind)) + " key " + ToHex(variantKey));
            EXPECT_EQ(ToHex(Crypt(kind, WNR_DES_ENCRYPT, variantKey, mode, iv, plain)), ToHex(cipher));
            EXPECT_EQ(ToHex(Crypt(kind, WNR_DES_DECRYPT, variantKey, mode, iv, cipher)), ToHex(plain));
            EXPECT_EQ(ToHex(CryptBlockwiseInPlace(kind, WNR_DES_ENCRYPT, variantKey, mode, iv, plain, cipher)),
                      ToHex(cipher));
            // The ciphertext is passed twice, once as the input and once as the value the chain
            // must end on.
            EXPECT_EQ(ToHex(CryptBlockwiseInPlace(kind, WNR_DES_DECRYPT, variantKey, mode, iv, cipher, cipher)),
                      ToHex(plain));
        }
    }
}

// Two modes with eight kinds each give 16 file names, such as TECBinvperm.rsp.
std::vector<std::string> CavpFiles()
{
    std::vector<std::string> files;
    for (const char* mode : {"TECB", "TCBC"})
        for (const char* kind : {"invperm", "permop", "subtab", "varkey", "vartext", "MMT1", "MMT2", "MMT3"})
            files.push_back(std::string(mode) + kind + ".rsp");
    return files;
}

INSTANTIATE_TEST_SUITE_P(Des, DesCavp, ::testing::ValuesIn(CavpFiles()), [](const auto& info) {
    // Drops the four characters of ".rsp", because a dot is not allowed in a test name.
    return info.param.substr(0, info.param.size() - 4);
});

// ---- Building blocks ----------------------------------------------------------------

// The worked example that is widely used to teach DES (key 133457799BBCDFF1): its first
// and last round keys, packed as S-box groups 1 3 5 7 and 2 4 6 8, and its ciphertext.
TEST(DesBuildingBlocks, KeyScheduleLayoutAndOneBlock)
{
    const Bytes key = FromHex("133457799bbcdff1");
    // 000110 110000 001011 101111 111111 000111 000001 110010
    const uint64_t k1 = 0x1b02effc7072;
    // 110010 110011 110110 001011 000011 100001 011111 110101
    const uint64_t k16 = 0xcb3d8b0e17f5;
    // Each of the 16 rounds takes two words, so round r, counted from 0, is at 2r and 2r + 1.
    uint32_t enc[32], dec[32];
    wnrDesExpandKey(enc, key.data(), WNR_DES_ENCRYPT);
    wnrDesExpandKey(dec, key.data(), WNR_DES_DECRYPT);
    // Each 6-bit group fills one byte. Groups 1, 3, 5 and 7 of the first round key are 000110,
    // 001011, 111111 and 000001, which give 06 0b 3f 01.
    EXPECT_EQ(enc[0], 0x060b3f01u);
    EXPECT_EQ(enc[1], 0x302f0732u);
    EXPECT_EQ(enc[30], 0x3236031fu);
    EXPECT_EQ(enc[31], 0x330b2135u);
    // The decryption schedule has the rounds in reverse but keeps the two words of a round in
    // order. For i = 0, dec[0] is enc[30] and dec[1] is enc[31].
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(dec[2 * i], enc[30 - 2 * i]);
        EXPECT_EQ(dec[2 * i + 1], enc[31 - 2 * i]);
    }
    // Only the first and last round keys are filled in. The rest stay zero, and their packed words
    // are not compared.
    uint64_t raw[16] = {k1};
    raw[15] = k16;
    uint32_t packed[32];
    wnrDesPackSubkeys(packed, raw);
    EXPECT_EQ(packed[0], enc[0]);
    EXPECT_EQ(packed[1], enc[1]);
    EXPECT_EQ(packed[30], enc[30]);
    EXPECT_EQ(packed[31], enc[31]);

    const Bytes plain = FromHex("0123456789abcdef");
    uint32_t block[2];
    wnrDesLoadBlock(block, plain.data());
    EXPECT_EQ(block[0], 0x01234567u);
    EXPECT_EQ(block[1], 0x89abcdefu);
    // The block is replaced in place, so the decryption below starts from this ciphertext and must
    // bring back the two words loaded above.
    wnrDesCryptBlock(block, enc);
    uint8_t out[8];
    wnrDesStoreBlock(out, block);
    EXPECT_EQ(ToHex(out, 8), "85e813540f0ab405");
    wnrDesCryptBlock(block, dec);
    EXPECT_EQ(block[0], 0x01234567u);
    EXPECT_EQ(block[1], 0x89abcdefu);
}

// ---- Set-up checks ------------------------------------------------------------------

struct InitRow {
    const char* name;
    uint32_t direction;
    uint32_t mode;
    // False passes a null pointer, as it does for key.
    bool iv;
    bool key;
    WNR_CIPHER_STATUS expected;
};

// Rows with two faults show that the mode is checked before the key and the IV. A missing IV
// matters only in CBC, and a direction of 7 passes the set-up. The data calls refuse it later, as
// kCallRows shows.
const InitRow kInitRows[] = {
    {"ecb_without_iv", 0, 1, false, true, WNR_DES_OK},
    {"ecb_decrypt", 1, 1, true, true, WNR_DES_OK},
    {"cbc_with_iv", 0, 2, true, true, WNR_DES_OK},
    {"cbc_without_iv", 1, 2, false, true, WNR_DES_ERR_PARAM},
    {"mode_0", 0, 0, true, true, WNR_DES_ERR_MODE},
    {"mode_3", 1, 3, true, true, WNR_DES_ERR_MODE},
    {"mode_3_without_iv", 1, 3, false, true, WNR_DES_ERR_MODE},
    {"mode_checked_before_key", 0, 4, true, false, WNR_DES_ERR_MODE},
    {"no_key", 0, 1, false, false, WNR_DES_ERR_PARAM},
    {"other_direction_accepted", 7, 2, true, true, WNR_DES_OK},
};

class DesInit : public ::testing::TestWithParam<std::tuple<InitRow, Kind>> {};

TEST_P(DesInit, StatusAndStoredFields)
{
    const InitRow& row = std::get<0>(GetParam());
    AnyCtx ctx(std::get<1>(GetParam()));
    // Long enough for three keys; the shorter kinds use the start of it.
    const Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes iv = FromHex("fedcba9876543210");
    EXPECT_EQ(ctx.Init(row.direction, row.key ? key.data() : nullptr, row.mode, row.iv ? iv.data() : nullptr),
              row.expected);
    // Direction and mode are stored before anything is checked.
    EXPECT_EQ(ctx.Direction(), row.direction);
    EXPECT_EQ(ctx.Mode(), row.mode);
    // The context began as zeros, so a schedule that is still zero shows that a refused set-up
    // never expanded the key.
    EXPECT_EQ(ctx.ScheduleIsZero(), row.expected != WNR_DES_OK);
    // The IV is loaded with its first byte highest, so fe dc ba 98 becomes 0xfedcba98.
    if (row.expected == WNR_DES_OK && row.mode == WNR_DES_MODE_CBC) {
        EXPECT_EQ(ctx.Chain()[0], 0xfedcba98u);
        EXPECT_EQ(ctx.Chain()[1], 0x76543210u);
    }
}

INSTANTIATE_TEST_SUITE_P(Des, DesInit,
                         ::testing::Combine(::testing::ValuesIn(kInitRows),
                                            ::testing::Values(Kind::Des, Kind::TripleDes, Kind::TwoKey)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    KindName(std::get<1>(info.param));
                         });

TEST(DesInit, NullContextIsRefused)
{
    const uint8_t key[24] = {}, iv[8] = {};
    // The key, mode and IV are all valid, which leaves the null context as the only reason to
    // refuse.
    EXPECT_EQ(wnrDesInit(nullptr, 0, key, 2, iv), WNR_DES_ERR_PARAM);
    EXPECT_EQ(wnr3DesInit(nullptr, 0, key, 2, iv), WNR_DES_ERR_PARAM);
    EXPECT_EQ(wnr3DesInit2Key(nullptr, 0, key, 2, iv), WNR_DES_ERR_PARAM);
}

// ---- Data-call checks ---------------------------------------------------------------

struct CallRow {
    const char* name;
    uint32_t ctxDirection;  // of the set-up
    // Kept apart from the set-up because modes 0 and 3 could not get through it.
    uint32_t ctxMode;       // stored over the set-up's mode afterwards
    uint32_t callDirection;
    uint32_t len;
    WNR_CIPHER_STATUS expected;
};

// The length and the direction are checked before the mode, as the last two rows show. A context
// set up with direction 7 fits neither call, so both refuse it. Length 0 succeeds and does
// nothing.
const CallRow kCallRows[] = {
    {"encrypt_0", 0, 2, 0, 0, WNR_DES_OK},
    {"decrypt_0", 1, 1, 1, 0, WNR_DES_OK},
    {"encrypt_7", 0, 1, 0, 7, WNR_DES_ERR_PARAM},
    {"encrypt_9", 0, 2, 0, 9, WNR_DES_ERR_PARAM},
    {"decrypt_12", 1, 2, 1, 12, WNR_DES_ERR_PARAM},
    {"decrypt_on_encryption_ctx", 0, 2, 1, 16, WNR_DES_ERR_PARAM},
    {"encrypt_on_decryption_ctx", 1, 1, 0, 16, WNR_DES_ERR_PARAM},
    {"encrypt_on_direction_7", 7, 1, 0, 16, WNR_DES_ERR_PARAM},
    {"decrypt_on_direction_7", 7, 1, 1, 16, WNR_DES_ERR_PARAM},
    {"mode_3", 0, 3, 0, 16, WNR_DES_ERR_MODE},
    {"mode_0_decrypt", 1, 0, 1, 8, WNR_DES_ERR_MODE},
    {"length_before_mode", 0, 3, 0, 7, WNR_DES_ERR_PARAM},
    {"direction_before_mode", 1, 3, 0, 8, WNR_DES_ERR_PARAM},
};

class DesCall : public ::testing::TestWithParam<std::tuple<CallRow, Kind>> {};

TEST_P(DesCall, StatusLeavesOutputAndChainAlone)
{
    const CallRow& row = std::get<0>(GetParam());
    AnyCtx ctx(std::get<1>(GetParam()));
    const Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const uint8_t iv[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    // Set up as CBC for every row so that the chain holds the IV, a known value that the checks
    // below can look for.
    ASSERT_EQ(ctx.Init(row.ctxDirection, key.data(), WNR_DES_MODE_CBC, iv), WNR_DES_OK);
    ctx.Mode() = row.ctxMode;
    uint8_t in[16] = {1, 2, 3}, out[16];
    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(ctx.Call(row.callDirection, in, row.len, out), row.expected);
    // Holds for the successful rows too, since they have a length of 0.
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xee);
    EXPECT_EQ(ctx.Chain()[0], 0x12345678u);
    EXPECT_EQ(ctx.Chain()[1], 0x9abcdef0u);
    if (row.expected == WNR_DES_OK) {  // null buffers with nothing to process are harmless
        EXPECT_EQ(ctx.Call(row.callDirection, nullptr, 0, nullptr), WNR_DES_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Des, DesCall,
                         ::testing::Combine(::testing::ValuesIn(kCallRows),
                                            ::testing::Values(Kind::Des, Kind::TripleDes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    KindName(std::get<1>(info.param));
                         });

TEST(DesCall, NullContextOrBuffersAreRefused)
{
    uint8_t buf[8] = {};
    EXPECT_EQ(wnrDesEncrypt(nullptr, buf, 8, buf), WNR_DES_ERR_PARAM);
    EXPECT_EQ(wnrDesDecrypt(nullptr, buf, 8, buf), WNR_DES_ERR_PARAM);
    EXPECT_EQ(wnr3DesEncrypt(nullptr, buf, 8, buf), WNR_DES_ERR_PARAM);
    EXPECT_EQ(wnr3DesDecrypt(nullptr, buf, 8, buf), WNR_DES_ERR_PARAM);
    // This context is set up correctly, so the two refusals after it come from the null buffers
    // alone. The zero buffer serves as both key and data.
    WNR_DES_CTX ctx{};
    ASSERT_EQ(wnrDesInit(&ctx, WNR_DES_ENCRYPT, buf, WNR_DES_MODE_ECB, nullptr), WNR_DES_OK);
    EXPECT_EQ(wnrDesEncrypt(&ctx, nullptr, 8, buf), WNR_DES_ERR_PARAM);
    EXPECT_EQ(wnrDesEncrypt(&ctx, buf, 8, nullptr), WNR_DES_ERR_PARAM);
}

// ---- Key relations ------------------------------------------------------------------

// Two-key triple DES is three-key triple DES with K3 = K1, and a triple-DES key of three
// equal halves is single DES; checked over several blocks in both modes and directions.
TEST(DesKeys, TwoKeyAndEqualKeyEquivalences)
{
    const Bytes k1 = FromHex("0123456789abcdef"), k2 = FromHex("fedcba9876543210");
    const Bytes iv = FromHex("a1b2c3d4e5f60718");
    // Five blocks, so that a chaining mistake after the first block would show in CBC.
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    Bytes twoKey = k1, threeKey = k1, allSame = k1;
    twoKey.insert(twoKey.end(), k2.begin(), k2.end());
    threeKey.insert(threeKey.end(), k2.begin(), k2.end());
    threeKey.insert(threeKey.end(), k1.begin(), k1.end());
    // Adds K1 twice more, giving 24 bytes with three equal keys.
    for (int i = 0; i < 2; ++i)
        allSame.insert(allSame.end(), k1.begin(), k1.end());
    for (uint32_t mode : {1u, 2u}) {
        for (uint32_t direction : {0u, 1u}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " direction " + std::to_string(direction));
            const Bytes three = Crypt(Kind::TripleDes, direction, threeKey, mode, iv, data);
            EXPECT_EQ(ToHex(Crypt(Kind::TwoKey, direction, twoKey, mode, iv, data)), ToHex(three));
            EXPECT_EQ(ToHex(Crypt(Kind::TripleDes, direction, allSame, mode, iv, data)),
                      ToHex(Crypt(Kind::Des, direction, k1, mode, iv, data)));
            // Guards against the comparisons above passing because every variant merely copied its
            // input.
            EXPECT_NE(ToHex(three), ToHex(data));
        }
    }
}

}  // namespace
