// AES context and block routines: the FIPS 197 examples, the NIST CAVP ECB and CBC
// known-answer and multi-block files, the SP 800-38A CBC vectors (whole and split over
// calls), Wycheproof's AES-CBC-PKCS5 cases, and the set-up and call checks with their
// order.
#include "crypto/aes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_data.h"

namespace {

using testdata::FromHex;
using testdata::ToHex;
using Bytes = std::vector<uint8_t>;

// Runs a whole message through a fresh context; returns the status of the data call.
WNR_CIPHER_STATUS Run(uint32_t direction, uint32_t mode, const Bytes& key, const Bytes& iv, const Bytes& in,
                      Bytes& out)
{
    WNR_AES_CTX ctx{};
    // Init takes the key length in bytes, whereas the key expansion routines take bits. An empty
    // iv vector is passed as null, which is how the ECB tests say they have no IV.
    const WNR_CIPHER_STATUS init = wnrAesInit(&ctx, direction, key.data(), static_cast<uint32_t>(key.size()), mode,
                                              iv.empty() ? nullptr : iv.data());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A failed set-up is therefore recorded and the data call still
    // runs.
    EXPECT_EQ(init, WNR_AES_OK);
    // The output has exactly the input's size, since the cipher adds no padding. The caller must
    // pass whole 16-byte blocks to get WNR_AES_OK.
    out.assign(in.size(), 0);
    const uint32_t len = static_cast<uint32_t>(in.size());
    return direction == WNR_AES_ENCRYPT ? wnrAesEncrypt(&ctx, in.data(), len, out.data())
                                        : wnrAesDecrypt(&ctx, in.data(), len, out.data());
}

// For inputs that must succeed: a bad status is recorded as a failure here, and the caller then
// still compares whatever the buffer holds.
Bytes Crypt(uint32_t direction, uint32_t mode, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    Bytes out;
    EXPECT_EQ(Run(direction, mode, key, iv, in, out), WNR_AES_OK);
    return out;
}

// ---- FIPS 197 ----------------------------------------------------------------------

struct Fips197Row {
    // Becomes the last part of the test name, so it must be unique within the table and hold just
    // letters, digits and underscores.
    const char* name;
    const char* key;
    const char* ciphertext;
};

const Fips197Row kFips197[] = {
    {"aes128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"aes192", "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"aes256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

class AesFips197 : public ::testing::TestWithParam<Fips197Row> {};

// Checks each key size by two routes: through Init and the data calls, then through the key
// expansions and single-block routines without Init.
TEST_P(AesFips197, ContextAndBlockRoutinesBothDirections)
{
    const Fips197Row& row = GetParam();
    const Bytes key = FromHex(row.key);
    // The three examples share this plaintext block, so the rows carry only the key and the
    // ciphertext.
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    EXPECT_EQ(ToHex(Crypt(WNR_AES_ENCRYPT, WNR_AES_MODE_ECB, key, {}, plain)), row.ciphertext);
    EXPECT_EQ(ToHex(Crypt(WNR_AES_DECRYPT, WNR_AES_MODE_ECB, key, {}, FromHex(row.ciphertext))), ToHex(plain));

    WNR_AES_CTX enc{}, dec{};
    const uint32_t bits = static_cast<uint32_t>(key.size() * 8);
    ASSERT_EQ(wnrAesExpandEncKey(key.data(), bits, &enc), WNR_AES_KEY_OK);
    ASSERT_EQ(wnrAesExpandDecKey(key.data(), bits, &dec), WNR_AES_KEY_OK);
    // The round count is the key length in words plus 6: 16 bytes give 4 + 6 = 10, 24 give 12 and
    // 32 give 14.
    EXPECT_EQ(enc.rounds, static_cast<int32_t>(key.size() / 4 + 6));
    EXPECT_EQ(dec.rounds, enc.rounds);
    uint8_t block[16];
    std::memcpy(block, plain.data(), 16);
    wnrAesEncryptBlock(block, block, &enc);  // in place
    EXPECT_EQ(ToHex(block, 16), row.ciphertext);
    // Decrypts what the encryption above left in the same buffer, so the two block calls must stay
    // in this order. It needs the schedule from wnrAesExpandDecKey, not the encryption one.
    wnrAesDecryptBlock(block, block, &dec);
    EXPECT_EQ(ToHex(block, 16), ToHex(plain));
}

INSTANTIATE_TEST_SUITE_P(Aes, AesFips197, ::testing::ValuesIn(kFips197),
                         [](const auto& info) { return std::string(info.param.name); });

// The key expansion examples of FIPS 197 Appendix A: first and last words of the
// schedule, and the layout of the equivalent inverse cipher's schedule.
struct ExpansionRow {
    const char* key;
    uint32_t word4;     // w[Nk] is the first computed word
    uint32_t lastWord;  // w[4 * rounds + 3]
};

const ExpansionRow kExpansion[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", 0xa0fafe17, 0xb6630ca6},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 0xfe0c91f7, 0x01002202},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 0x9ba35411, 0x706c631e},
};

class AesKeyExpansion : public ::testing::TestWithParam<ExpansionRow> {};

TEST_P(AesKeyExpansion, MatchesFips197AppendixA)
{
    const ExpansionRow& row = GetParam();
    const Bytes key = FromHex(row.key);
    // Key length in 32-bit words: 4, 6 or 8. Times 32 it gives the bit count that the expansion
    // routines expect.
    const uint32_t nk = static_cast<uint32_t>(key.size() / 4);
    WNR_AES_CTX enc{}, dec{};
    ASSERT_EQ(wnrAesExpandEncKey(key.data(), nk * 32, &enc), WNR_AES_KEY_OK);
    ASSERT_EQ(wnrAesExpandDecKey(key.data(), nk * 32, &dec), WNR_AES_KEY_OK);
    // Index of the last schedule word: 43 for 10 rounds, 51 for 12 and 59 for 14.
    const int32_t last = 4 * enc.rounds + 3;
    // Schedule words hold the key bytes big-endian, so 2b 7e 15 16 becomes 0x2b7e1516. The cast on
    // the first byte matters: without it the byte is promoted to a signed int, and a value such as
    // 0x8e shifted by 24 would reach the sign bit.
    EXPECT_EQ(enc.roundKeys[0], static_cast<uint32_t>(key[0]) << 24 | key[1] << 16 | key[2] << 8 | key[3]);
    EXPECT_EQ(enc.roundKeys[nk], row.word4);
    EXPECT_EQ(enc.roundKeys[last], row.lastWord);
    // The decryption schedule starts with the last round key and ends with the first,
    // both without InvMixColumns; the ones between differ from the reversed schedule.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(dec.roundKeys[k], enc.roundKeys[4 * enc.rounds + k]);
        EXPECT_EQ(dec.roundKeys[4 * enc.rounds + k], enc.roundKeys[k]);
    }
    // With 10 rounds this compares word 4 of the decryption schedule with word 36 of the
    // encryption one. They would be equal if the round keys were merely reversed, without
    // InvMixColumns applied.
    EXPECT_NE(dec.roundKeys[4], enc.roundKeys[4 * enc.rounds - 4]);
}

INSTANTIATE_TEST_SUITE_P(Aes, AesKeyExpansion, ::testing::ValuesIn(kExpansion));

// ---- NIST CAVP ---------------------------------------------------------------------

class AesCavp : public ::testing::TestWithParam<std::string> {};

// Each record runs in the direction of its section, as a whole message. Longer CBC records then
// run again block by block, which shows that the context carries the chaining value from call to
// call.
TEST_P(AesCavp, EveryRecordBothWays)
{
    const std::string& file = GetParam();
    // True when the name starts with "CBC": rfind with position 0 can match only at the beginning
    // of the string.
    const bool cbc = file.rfind("CBC", 0) == 0;
    // The first three letters of the name are also its directory, so CBCMMT128.rsp is read from
    // ciphers/AES/CBC/.
    const auto records = testdata::ReadRsp(testdata::CavpPath("ciphers/AES/" + file.substr(0, 3) + "/" + file));
    // Without this, a file that yields no records would pass, as the loop below would check
    // nothing.
    ASSERT_FALSE(records.empty());
    const uint32_t mode = cbc ? WNR_AES_MODE_CBC : WNR_AES_MODE_ECB;
    for (const auto& rec : records) {
        SCOPED_TRACE(file + " line " + std::to_string(rec.line));
        const Bytes key = FromHex(rec.Get("KEY"));
        // ECB runs get an empty IV, which Run turns into a null pointer.
        const Bytes iv = cbc ? FromHex(rec.Get("IV")) : Bytes{};
        const Bytes plain = FromHex(rec.Get("PLAINTEXT"));
        const Bytes cipher = FromHex(rec.Get("CIPHERTEXT"));
        if (rec.section == "ENCRYPT")
            EXPECT_EQ(ToHex(Crypt(WNR_AES_ENCRYPT, mode, key, iv, plain)), ToHex(cipher));
        else
            EXPECT_EQ(ToHex(Crypt(WNR_AES_DECRYPT, mode, key, iv, cipher)), ToHex(plain));
        // ECB blocks do not depend on each other, and a single block has nothing to chain to, so
        // the second pass would add nothing in those cases.
        if (!cbc || cipher.size() <= 16)
            continue;
        // Multi-block messages once more, one block per call on one context.
        WNR_AES_CTX ctx{};
        const uint32_t direction = rec.section == "ENCRYPT" ? WNR_AES_ENCRYPT : WNR_AES_DECRYPT;
        ASSERT_EQ(wnrAesInit(&ctx, direction, key.data(), static_cast<uint32_t>(key.size()), mode, iv.data()),
                  WNR_AES_OK);
        const Bytes& in = direction == WNR_AES_ENCRYPT ? plain : cipher;
        Bytes out(in.size());
        // A 48-byte message takes three calls, at offsets 0, 16 and 32. Init is not repeated, so
        // from the second call on the result is right only if the previous call updated the chain.
        for (size_t off = 0; off < in.size(); off += 16) {
            const WNR_CIPHER_STATUS status = direction == WNR_AES_ENCRYPT
                                                 ? wnrAesEncrypt(&ctx, &in[off], 16, &out[off])
                                                 : wnrAesDecrypt(&ctx, &in[off], 16, &out[off]);
            ASSERT_EQ(status, WNR_AES_OK);
        }
        EXPECT_EQ(ToHex(out), ToHex(direction == WNR_AES_ENCRYPT ? cipher : plain));
        // In both directions the next block would be chained to the last ciphertext block, so that
        // is what the context must hold: the last output when encrypting, the last input when
        // decrypting.
        EXPECT_EQ(ToHex(ctx.chain, 16), ToHex(&cipher[cipher.size() - 16], 16));
    }
}

// Builds the names from mode, kind and key size, 2 * 5 * 3 = 30 files. A new entry in one of the
// lists needs the matching files for each combination.
std::vector<std::string> CavpFiles()
{
    std::vector<std::string> files;
    for (const char* mode : {"ECB", "CBC"})
        for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"})
            for (const char* bits : {"128", "192", "256"})
                files.push_back(std::string(mode) + kind + bits + ".rsp");
    return files;
}

INSTANTIATE_TEST_SUITE_P(Aes, AesCavp, ::testing::ValuesIn(CavpFiles()), [](const auto& info) {
    // Drops the four characters of ".rsp", because a dot is not allowed in a test name:
    // CBCMMT128.rsp becomes CBCMMT128.
    return info.param.substr(0, info.param.size() - 4);
});

// ---- SP 800-38A CBC ----------------------------------------------------------------

struct Sp80038aRow {
    const char* name;
    const char* key;
    const char* ciphertext;
};

const char kSpIv[] = "000102030405060708090a0b0c0d0e0f";
// Four blocks, 64 bytes. The lengths in each entry of kSplits must add up to this, or the final
// comparison would find an unprocessed tail.
const char kSpPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

const Sp80038aRow kSp80038a[] = {
    {"cbc_aes128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"cbc_aes192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"cbc_aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

class AesSp80038a : public ::testing::TestWithParam<Sp80038aRow> {};

// Splits of the four-block message into consecutive calls (lengths in bytes); the empty
// calls must leave the chaining value alone.
const std::vector<std::vector<uint32_t>> kSplits = {{64}, {16, 16, 16, 16}, {32, 0, 32}, {16, 48}, {0, 48, 16, 0}};

TEST_P(AesSp80038a, SplitOverCallsInPlace)
{
    const Sp80038aRow& row = GetParam();
    const Bytes key = FromHex(row.key), iv = FromHex(kSpIv);
    const Bytes plain = FromHex(kSpPlain), cipher = FromHex(row.ciphertext);
    for (const auto& split : kSplits) {
        // 0 encrypts and 1 decrypts. Each pairing of split and direction starts with a new
        // context, so no chaining value leaks from one run into the next.
        for (uint32_t direction : {0u, 1u}) {
            WNR_AES_CTX ctx{};
            ASSERT_EQ(wnrAesInit(&ctx, direction, key.data(), static_cast<uint32_t>(key.size()), WNR_AES_MODE_CBC,
                                 iv.data()),
                      WNR_AES_OK);
            Bytes buffer = direction == 0 ? plain : cipher;
            uint32_t off = 0;
            for (uint32_t len : split) {
                // Pointer arithmetic instead of &buffer[off], because the last call of the {0, 48,
                // 16, 0} split is made with off at 64, one past the end. Forming that pointer is
                // valid, indexing there is not.
                uint8_t* p = buffer.data() + off;
                // Input and output are the same memory. When decrypting, the ciphertext block
                // needed for chaining is overwritten by its own plaintext, so the routine has to
                // save it first.
                ASSERT_EQ(direction == 0 ? wnrAesEncrypt(&ctx, p, len, p) : wnrAesDecrypt(&ctx, p, len, p),
                          WNR_AES_OK);
                off += len;
            }
            EXPECT_EQ(ToHex(buffer), ToHex(direction == 0 ? cipher : plain))
                << "direction " << direction << ", " << split.size() << " calls";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Aes, AesSp80038a, ::testing::ValuesIn(kSp80038a),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Wycheproof AES-CBC-PKCS5 ------------------------------------------------------

// The core has no padding, so each valid case is checked as raw CBC over the message
// with its PKCS#7 padding (1 to 16 bytes of the pad length) appended, and back. The
// invalid cases are all about the padding found after decryption; refusing them is the
// job of the caller that unpads, so they are skipped here.
TEST(AesWycheproof, CbcPkcs5ValidCasesAsRawCbc)
{
    const auto doc = nlohmann::json::parse(testdata::ReadFile(testdata::VectorPath("wycheproof/aes_cbc_pkcs5_test.json")));
    int checked = 0;
    for (const auto& group : doc.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            if (test.at("result").get<std::string>() != "valid")
                continue;
            SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()));
            const Bytes key = FromHex(test.at("key").get<std::string>());
            const Bytes iv = FromHex(test.at("iv").get<std::string>());
            Bytes padded = FromHex(test.at("msg").get<std::string>());
            // A 20-byte message gets 16 - 4 = 12 bytes of padding. An empty or block-aligned one
            // gets a full 16, so the pad is never zero.
            const uint8_t pad = static_cast<uint8_t>(16 - padded.size() % 16);
            // The first pad is the number of bytes to insert, the second is their value.
            padded.insert(padded.end(), pad, pad);
            const Bytes cipher = FromHex(test.at("ct").get<std::string>());
            EXPECT_EQ(ToHex(Crypt(WNR_AES_ENCRYPT, WNR_AES_MODE_CBC, key, iv, padded)), ToHex(cipher));
            EXPECT_EQ(ToHex(Crypt(WNR_AES_DECRYPT, WNR_AES_MODE_CBC, key, iv, cipher)), ToHex(padded));
            ++checked;
        }
    }
    // Pins the number of valid cases, so the test cannot pass by skipping them, for instance if
    // the result strings in the file changed.
    EXPECT_EQ(checked, 72);
}

// ---- Set-up checks -----------------------------------------------------------------

struct InitRow {
    const char* name;
    // Says whether a key pointer is passed at all; the test supplies the bytes. The iv flag works
    // the same way.
    bool key;
    uint32_t direction;
    // In bytes, and independent of the test's actual key buffer, so that wrong lengths such as 15
    // or 20 can be tried.
    uint32_t keyLen;
    // 1 is ECB and 2 is CBC; 0 and 3 stand for unknown modes.
    uint32_t mode;
    bool iv;
    WNR_CIPHER_STATUS expected;
};

// Each row breaks one rule or, where two are broken, shows which is checked first.
const InitRow kInitRows[] = {
    {"ecb_encrypt", true, 0, 16, 1, false, WNR_AES_OK},
    {"cbc_decrypt_256", true, 1, 32, 2, true, WNR_AES_OK},
    {"ecb_192_iv_ignored", true, 1, 24, 1, true, WNR_AES_OK},
    {"no_key", false, 0, 16, 1, false, WNR_AES_ERR_NO_KEY},
    {"no_key_before_direction", false, 2, 16, 1, false, WNR_AES_ERR_NO_KEY},
    {"direction_2", true, 2, 16, 1, false, WNR_AES_ERR_DIRECTION},
    {"direction_before_key_length", true, 7, 20, 3, false, WNR_AES_ERR_DIRECTION},
    {"key_length_20", true, 0, 20, 1, false, WNR_AES_ERR_LENGTH},
    {"key_length_0", true, 0, 0, 1, false, WNR_AES_ERR_LENGTH},
    {"key_length_before_mode", true, 0, 15, 3, false, WNR_AES_ERR_LENGTH},
    {"cbc_without_iv", true, 0, 16, 2, false, WNR_AES_ERR_STATE},
    {"mode_3", true, 0, 16, 3, true, WNR_AES_ERR_MODE},
    {"mode_0", true, 1, 24, 0, false, WNR_AES_ERR_MODE},
};

class AesInit : public ::testing::TestWithParam<InitRow> {};

TEST_P(AesInit, Status)
{
    const InitRow& row = GetParam();
    // The key buffer covers the longest length in the table, 32. The 9 at the front of the IV
    // marks it, so that its arrival in the chain can be seen below.
    uint8_t key[32] = {1, 2, 3}, iv[16] = {9};
    WNR_AES_CTX ctx{};
    EXPECT_EQ(wnrAesInit(&ctx, row.direction, row.key ? key : nullptr, row.keyLen, row.mode, row.iv ? iv : nullptr),
              row.expected);
    if (row.expected == WNR_AES_OK) {
        EXPECT_EQ(ctx.direction, row.direction);
        EXPECT_EQ(ctx.mode, row.mode);
        EXPECT_EQ(ctx.rounds, static_cast<int32_t>(row.keyLen / 4 + 6));
        // CBC copies the IV into the chain. ECB must leave the chain at zero even when an IV is
        // given, as in the row ecb_192_iv_ignored.
        EXPECT_EQ(ctx.chain[0], row.mode == WNR_AES_MODE_CBC ? 9 : 0);
    }
    // These three errors are found after the direction has been accepted. The missing-key and
    // bad-direction rows are left out, as nothing is checked about the context there.
    if (row.expected == WNR_AES_ERR_LENGTH || row.expected == WNR_AES_ERR_STATE || row.expected == WNR_AES_ERR_MODE) {
        EXPECT_EQ(ctx.direction, row.direction);  // stored before the later checks
    }
}

INSTANTIATE_TEST_SUITE_P(Aes, AesInit, ::testing::ValuesIn(kInitRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AesKeySchedule, MissingKeyOrScheduleAndBadBitLengths)
{
    uint8_t key[32] = {};
    WNR_AES_CTX ctx{};
    // Both expansions have the same signature and must apply the same checks. They share one
    // context, which stays zeroed because each call here fails.
    for (auto expand : {wnrAesExpandEncKey, wnrAesExpandDecKey}) {
        EXPECT_EQ(expand(nullptr, 128, &ctx), WNR_AES_KEY_MISSING);
        EXPECT_EQ(expand(key, 128, nullptr), WNR_AES_KEY_MISSING);
        // Both the key and the bit length are wrong here, which shows that the missing key is
        // reported first.
        EXPECT_EQ(expand(nullptr, 100, &ctx), WNR_AES_KEY_MISSING);
        // 160 is a whole number of words and 127 and 255 are one short of valid sizes, so neither
        // a multiple-of-32 test nor rounding would be enough.
        for (uint32_t bits : {0u, 64u, 127u, 160u, 255u, 512u})
            EXPECT_EQ(expand(key, bits, &ctx), WNR_AES_KEY_BITS) << bits;
        EXPECT_EQ(ctx.rounds, 0);  // nothing built on failure
    }
}

// ---- Data-call checks --------------------------------------------------------------

struct CallRow {
    const char* name;
    // Direction the context is set up with, 0 or 1. A row where it disagrees with decryptCall
    // expects WNR_AES_ERR_STATE, even if the length is wrong as well.
    uint32_t ctxDirection;
    bool decryptCall;
    uint32_t len;
    WNR_CIPHER_STATUS expected;
};

const CallRow kCallRows[] = {
    {"encrypt_0", 0, false, 0, WNR_AES_OK},
    {"decrypt_0", 1, true, 0, WNR_AES_OK},
    {"encrypt_15", 0, false, 15, WNR_AES_ERR_LENGTH},
    {"encrypt_17", 0, false, 17, WNR_AES_ERR_LENGTH},
    {"decrypt_15", 1, true, 15, WNR_AES_ERR_LENGTH},
    {"decrypt_17", 1, true, 17, WNR_AES_ERR_LENGTH},
    {"decrypt_on_encryption_ctx", 0, true, 32, WNR_AES_ERR_STATE},
    {"encrypt_on_decryption_ctx", 1, false, 32, WNR_AES_ERR_STATE},
    {"direction_before_length", 0, true, 15, WNR_AES_ERR_STATE},
    {"direction_before_length_enc", 1, false, 17, WNR_AES_ERR_STATE},
};

class AesCall : public ::testing::TestWithParam<CallRow> {};

// No row processes a block: the successful ones have length 0 and the others are refused. That is
// why the output and the chain must be unchanged for the whole table.
TEST_P(AesCall, StatusAndUntouchedOutputAndChain)
{
    const CallRow& row = GetParam();
    const uint8_t key[16] = {0x2b}, iv[16] = {0x5a, 1, 2, 3};
    WNR_AES_CTX ctx{};
    ASSERT_EQ(wnrAesInit(&ctx, row.ctxDirection, key, 16, WNR_AES_MODE_CBC, iv), WNR_AES_OK);
    // 32 bytes cover the longest length in the table, so even a call that wrongly went ahead would
    // stay inside both buffers.
    uint8_t in[32] = {7}, out[32];
    // A fill value that differs from zero, so that clearing the output would be noticed as well as
    // writing to it.
    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(row.decryptCall ? wnrAesDecrypt(&ctx, in, row.len, out) : wnrAesEncrypt(&ctx, in, row.len, out),
              row.expected);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xee);
    EXPECT_EQ(ToHex(ctx.chain, 16), ToHex(iv, 16));
    // Null buffers with nothing to process are harmless.
    if (row.expected == WNR_AES_OK) {
        EXPECT_EQ(row.decryptCall ? wnrAesDecrypt(&ctx, nullptr, 0, nullptr) : wnrAesEncrypt(&ctx, nullptr, 0, nullptr),
                  WNR_AES_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Aes, AesCall, ::testing::ValuesIn(kCallRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain tests under this name run as AesCall, while the table rows run as Aes/AesCall, so a filter
// of AesCall.* does not select the rows.
TEST(AesCall, ContextWithUnknownModeProcessesNothing)
{
    const uint8_t key[16] = {};
    WNR_AES_CTX ctx{};
    ASSERT_EQ(wnrAesInit(&ctx, WNR_AES_ENCRYPT, key, 16, WNR_AES_MODE_ECB, nullptr), WNR_AES_OK);
    // Set by hand after a valid Init, because Init itself refuses mode 3.
    ctx.mode = 3;
    uint8_t in[16] = {1}, out[16] = {0xee};
    // The status is still WNR_AES_OK, so a caller cannot tell from it that no output was written.
    EXPECT_EQ(wnrAesEncrypt(&ctx, in, 16, out), WNR_AES_OK);
    EXPECT_EQ(out[0], 0xee);
}

TEST(AesCall, NullContextOrBuffersAreRefused)
{
    uint8_t buf[16] = {};
    // A null context gets the same status as a missing key; the data calls below report it as a
    // state error instead.
    EXPECT_EQ(wnrAesInit(nullptr, 0, buf, 16, WNR_AES_MODE_ECB, nullptr), WNR_AES_ERR_NO_KEY);
    EXPECT_EQ(wnrAesEncrypt(nullptr, buf, 16, buf), WNR_AES_ERR_STATE);
    EXPECT_EQ(wnrAesDecrypt(nullptr, buf, 16, buf), WNR_AES_ERR_STATE);
    WNR_AES_CTX ctx{};
    ASSERT_EQ(wnrAesInit(&ctx, WNR_AES_ENCRYPT, buf, 16, WNR_AES_MODE_ECB, nullptr), WNR_AES_OK);
    // Null buffers are refused as a length error once there is data to process. With length 0 they
    // are accepted, as the table test above shows.
    EXPECT_EQ(wnrAesEncrypt(&ctx, nullptr, 16, buf), WNR_AES_ERR_LENGTH);
    EXPECT_EQ(wnrAesEncrypt(&ctx, buf, 16, nullptr), WNR_AES_ERR_LENGTH);
}

// ECB and CBC encryption in place match the out-of-place result; so does CBC
// decryption, which keeps each ciphertext block before writing its plaintext.
TEST(AesInPlace, EcbAndCbcBothDirections)
{
    const Bytes key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = FromHex(kSpIv);
    const Bytes plain = FromHex(kSpPlain);
    for (uint32_t mode : {1u, 2u}) {
        // The reference comes from Run, which uses separate input and output buffers. For ECB
        // there is no published value here, so the test shows that both ways agree.
        const Bytes cipher = Crypt(WNR_AES_ENCRYPT, mode, key, iv, plain);
        for (uint32_t direction : {0u, 1u}) {
            Bytes buffer = direction == 0 ? plain : cipher;
            WNR_AES_CTX ctx{};
            // The IV is passed in ECB mode too, where Init ignores it, so one call serves both
            // modes.
            ASSERT_EQ(wnrAesInit(&ctx, direction, key.data(), 32, mode, iv.data()), WNR_AES_OK);
            const uint32_t len = static_cast<uint32_t>(buffer.size());
            ASSERT_EQ(direction == 0 ? wnrAesEncrypt(&ctx, buffer.data(), len, buffer.data())
                                     : wnrAesDecrypt(&ctx, buffer.data(), len, buffer.data()),
                      WNR_AES_OK);
            EXPECT_EQ(ToHex(buffer), ToHex(direction == 0 ? cipher : plain)) << "mode " << mode;
        }
    }
}

}  // namespace
