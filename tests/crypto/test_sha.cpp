// SHA-1 and SHA-256 against NIST's CAVP known answers (short, long and Monte Carlo) and
// FIPS 180's examples, whole and fed in parts; final's padding at the block boundaries
// against blocks padded by hand and compressed with the transforms; the bit count's carry;
// and what final and an empty update leave in the context.
#include "hash_test_support.h"

#include "crypto/byte_order.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace hashtest;
using testdata::ToHex;

using HashFunction = Bytes (*)(const Bytes&, std::size_t);

// Byte i is i * 7 + 3 cut to eight bits: 3, 10, 17 and so on. Because 7 is odd the values repeat
// only after 256 bytes, so neighbouring 64-byte blocks differ and one that is skipped or
// compressed twice changes the digest.
Bytes Pattern(std::size_t length)
{
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

// ---- CAVP short and long messages

struct CavpFile {
    const char* path;
    // The second argument is the size of the parts the message is fed in; 0 feeds it whole.
    HashFunction hash;
};

void PrintTo(const CavpFile& row, std::ostream* os)
{
    *os << row.path;
}

class ShaCavpMessages : public ::testing::TestWithParam<CavpFile> {};

TEST_P(ShaCavpMessages, DigestsMatchWholeAndInParts)
{
    const auto records = testdata::ReadRsp(testdata::CavpPath(GetParam().path));
    // A file that is cut short or yields no records would otherwise let the loop below pass with
    // little or nothing checked.
    ASSERT_GE(records.size(), 64u);
    std::size_t row = 0;
    for (const auto& r : records) {
        // CAVP counts Len in bits and writes the empty message as Len = 0 with Msg = 00, so Msg
        // alone cannot tell it from a single zero byte.
        const Bytes msg = RspMessage(r.Get("Len"), r.Get("Msg"));
        EXPECT_EQ(r.Get("MD"), ToHex(GetParam().hash(msg, 0))) << "Len " << r.Get("Len");
        // Uneven part sizes, so partial blocks carry over at every message length.
        const std::size_t part = 1 + (row++ * 37) % 130;
        // Parts run from 1 to 130 bytes: the first records get 1, 38, 75, 112 and 19. As 37 and
        // 130 share no factor, 130 records in a row use each size once.
        EXPECT_EQ(r.Get("MD"), ToHex(GetParam().hash(msg, part))) << "Len " << r.Get("Len") << " parts of " << part;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ShaCavpMessages,
                         ::testing::Values(CavpFile{"hashes/SHA1/SHA1ShortMsg.rsp", Sha1},
                                           CavpFile{"hashes/SHA1/SHA1LongMsg.rsp", Sha1},
                                           CavpFile{"hashes/SHA2/SHA256ShortMsg.rsp", Sha256},
                                           CavpFile{"hashes/SHA2/SHA256LongMsg.rsp", Sha256}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // folders and the extension go: "hashes/SHA1/SHA1ShortMsg.rsp"
                             // becomes "SHA1ShortMsg".
                             std::string name = info.param.path;
                             name = name.substr(name.rfind('/') + 1);
                             return name.substr(0, name.find('.'));
                         });

// ---- CAVP Monte Carlo: 100 checkpoints, each the last of 1000 chained digests of the
// previous three digests concatenated.

class ShaCavpMonte : public ::testing::TestWithParam<CavpFile> {};

// A checkpoint starts from the digest of the one before it, and the first from the file's seed, so
// the records must be taken in file order.
TEST_P(ShaCavpMonte, ChainMatchesEveryCheckpoint)
{
    const auto records = testdata::ReadRsp(testdata::CavpPath(GetParam().path));
    ASSERT_FALSE(records.empty());
    ASSERT_TRUE(records.front().Has("Seed"));
    Bytes seed = testdata::FromHex(records.front().Get("Seed"));
    std::size_t checkpoints = 0;
    for (const auto& r : records) {
        if (!r.Has("MD"))
            continue;
        // The chain begins with three copies of the seed, so every message is three digests long:
        // 60 bytes for SHA-1 and 96 for SHA-256.
        Bytes md0 = seed, md1 = seed, md2 = seed;
        for (int i = 3; i < 1003; ++i) {
            Bytes m = md0;
            m.insert(m.end(), md1.begin(), md1.end());
            m.insert(m.end(), md2.begin(), md2.end());
            // The window moves on by one digest, oldest first. Each moved-from vector is assigned
            // again before it is next read, which holds only in this order.
            md0 = std::move(md1);
            md1 = std::move(md2);
            md2 = GetParam().hash(m, 0);
        }
        // A wrong digest would seed all later checkpoints, so the test stops at the first
        // mismatch.
        ASSERT_EQ(r.Get("MD"), ToHex(md2)) << "COUNT " << r.Get("COUNT");
        seed = md2;
        ++checkpoints;
    }
    EXPECT_EQ(100u, checkpoints);
}

// The names go by position, so the SHA-1 row must stay first, and a third row would need a name of
// its own, as gtest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Files, ShaCavpMonte,
                         ::testing::Values(CavpFile{"hashes/SHA1/SHA1Monte.rsp", Sha1},
                                           CavpFile{"hashes/SHA2/SHA256Monte.rsp", Sha256}),
                         [](const auto& info) { return info.index == 0 ? "SHA1" : "SHA256"; });

// ---- FIPS 180's examples, fed whole, one byte at a time and in parts around the block

struct Published {
    const char* name;
    HashFunction hash;
    Message message;
    const char* digest;
};

void PrintTo(const Published& row, std::ostream* os)
{
    *os << row.name;
}

const Published kPublished[] = {
    {"Sha1Empty", Sha1, Message::Empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Sha1Abc", Sha1, Message::Abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Sha1TwoBlocks", Sha1, Message::TwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"Sha1MillionA", Sha1, Message::MillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"Sha256Empty", Sha256, Message::Empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Sha256Abc", Sha256, Message::Abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Sha256TwoBlocks", Sha256, Message::TwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"Sha256MillionA", Sha256, Message::MillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class ShaPublished : public ::testing::TestWithParam<std::tuple<Published, std::size_t>> {};

TEST_P(ShaPublished, DigestDoesNotDependOnParts)
{
    const Published& row = std::get<0>(GetParam());
    EXPECT_EQ(row.digest, ToHex(row.hash(MakeMessage(row.message), std::get<1>(GetParam()))));
}

// Every row meets every part size, and the size ends the test's name, as in Sha1Abc_Parts1; the
// sizes must therefore differ from one another.
INSTANTIATE_TEST_SUITE_P(Vectors, ShaPublished,
                         ::testing::Combine(::testing::ValuesIn(kPublished), ::testing::ValuesIn(kPartSizes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_Parts" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- Final's padding: the message, 0x80, zeros to 56 mod 64 and the big-endian bit count,
// padded by hand and compressed with the transform, must give final's digest. 55 bytes
// waiting fit one padding block, 56 need two.

// Waiting bytes at final, and whether a full block was compressed before them.
const std::size_t kWaiting[] = {0, 1, 55, 56, 57, 63, 64, 64 + 55, 64 + 56};

// With 55 bytes, 0x80 brings the size to 56, no zeros follow and the count ends the block at 64.
// With 56 bytes the size is already 57, so 63 zeros run on to 120 and the count ends a second
// block at 128.
Bytes PadBigEndianCount(const Bytes& msg)
{
    Bytes padded = msg;
    padded.push_back(0x80);
    while (padded.size() % 64 != 56)
        padded.push_back(0);
    // Counts the message alone, without the padding, and is written highest byte first: 55 bytes
    // are 440 bits, so the last two bytes are 01 B8.
    const std::uint64_t bits = static_cast<std::uint64_t>(msg.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8)
        padded.push_back(static_cast<std::uint8_t>(bits >> shift));
    return padded;
}

class ShaFinalPadding : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ShaFinalPadding, MatchesBlocksPaddedByHand)
{
    const Bytes msg = Pattern(GetParam());
    const Bytes padded = PadBigEndianCount(msg);
    const std::size_t tail = msg.size() % 64;
    // Checks the hand padding itself before it serves as the reference: 119 bytes leave a tail of
    // 55 and give 128, while 120 leave 56 and give 192.
    ASSERT_EQ(64 * (msg.size() / 64) + (tail <= 55 ? 64u : 128u), padded.size());
    const auto blocks = static_cast<std::uint32_t>(padded.size() / 64);

    WNR_SHA1_CTX sha1;
    wnrSha1Init(&sha1);
    for (std::uint32_t i = 0; i < blocks; ++i)
        wnrSha1Transform(&sha1, padded.data() + 64 * i);
    std::uint8_t expected1[20];
    wnrWordsToBytesBE(expected1, sha1.state, 20);
    EXPECT_EQ(ToHex(expected1, 20), ToHex(Sha1(msg)));

    // SHA-256's transform takes all blocks in one call.
    WNR_SHA256_CTX sha256;
    wnrSha256Init(&sha256);
    wnrSha256Transform(&sha256, padded.data(), blocks);
    std::uint8_t expected256[32];
    wnrWordsToBytesBE(expected256, sha256.state, 32);
    EXPECT_EQ(ToHex(expected256, 32), ToHex(Sha256(msg)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShaFinalPadding, ::testing::ValuesIn(kWaiting));

TEST(ShaTransform, LeavesBlockAndCountsAlone)
{
    const Bytes block = Pattern(128);
    Bytes copy = block;
    WNR_SHA1_CTX sha1;
    wnrSha1Init(&sha1);
    // Five waiting bytes make the count 40 bits, so a transform that added to the counts or
    // cleared them would show.
    wnrSha1Update(&sha1, block.data(), 5);
    wnrSha1Transform(&sha1, copy.data());
    EXPECT_EQ(block, copy);
    EXPECT_EQ(40u, sha1.countLow);
    EXPECT_EQ(0u, sha1.countHigh);

    WNR_SHA256_CTX sha256;
    wnrSha256Init(&sha256);
    wnrSha256Update(&sha256, block.data(), 5);
    WNR_SHA256_CTX before = sha256;
    wnrSha256Transform(&sha256, copy.data(), 2);
    EXPECT_EQ(block, copy);
    EXPECT_EQ(0, std::memcmp(before.buffer, sha256.buffer, 64));
    EXPECT_EQ(40u, sha256.countLow);
    EXPECT_EQ(5u, sha256.waiting);
    // No blocks: the state stays as it was.
    before = sha256;
    wnrSha256Transform(&sha256, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(&before, &sha256, sizeof before));
}

// ---- The 64-bit bit count carries from the low word into the high word.

struct CountRow {
    std::uint32_t low, high, length, expectLow, expectHigh;
};

// 64 bytes add 0x200 bits, which takes 0xFFFFFE00 to exactly 0 with a carry. 100 bytes add 0x320:
// from 0xFFFFFE00 that leaves 0x120 and raises 7 to 8, and from 0xFFFFFC00 it reaches 0xFFFFFF20
// with no carry.
const CountRow kCounts[] = {
    {0xFFFFFE00u, 0, 64, 0, 1},
    {0xFFFFFE00u, 7, 100, 0x120u, 8},
    {0xFFFFFC00u, 0, 100, 0xFFFFFF20u, 0},
};

TEST(ShaBitCount, CarriesIntoHighWord)
{
    const Bytes data = Pattern(100);
    for (const CountRow& row : kCounts) {
        WNR_SHA1_CTX sha1;
        wnrSha1Init(&sha1);
        // Setting the count by hand saves hashing the 512 MB a real carry takes. Each starting
        // value is a multiple of 512 bits, a block boundary, which agrees with the empty buffer
        // after init.
        sha1.countLow = row.low;
        sha1.countHigh = row.high;
        wnrSha1Update(&sha1, data.data(), row.length);
        EXPECT_EQ(row.expectLow, sha1.countLow);
        EXPECT_EQ(row.expectHigh, sha1.countHigh);

        WNR_SHA256_CTX sha256;
        wnrSha256Init(&sha256);
        sha256.countLow = row.low;
        sha256.countHigh = row.high;
        wnrSha256Update(&sha256, data.data(), row.length);
        EXPECT_EQ(row.expectLow, sha256.countLow);
        EXPECT_EQ(row.expectHigh, sha256.countHigh);
    }
}

// ---- What final and an empty update leave in the context

const std::size_t kContextLengths[] = {0, 3, 55, 56, 64, 1000};

TEST(Sha1Context, IsAllZerosAfterFinal)
{
    for (std::size_t length : kContextLengths) {
        const Bytes msg = Pattern(length);
        WNR_SHA1_CTX ctx;
        wnrSha1Init(&ctx);
        wnrSha1Update(&ctx, msg.data(), static_cast<std::uint32_t>(length));
        std::uint8_t digest[20];
        wnrSha1Final(digest, &ctx);
        const WNR_SHA1_CTX zero{};
        EXPECT_EQ(0, std::memcmp(&zero, &ctx, sizeof ctx)) << length << " bytes";
        // Comparing the digest as well shows that the context was cleared only after the digest
        // had been taken from it.
        EXPECT_EQ(ToHex(Sha1(msg)), ToHex(digest, 20));
    }
}

TEST(Sha256Context, KeepsFinalStateWithEmptyBuffer)
{
    for (std::size_t length : kContextLengths) {
        const Bytes msg = Pattern(length);
        WNR_SHA256_CTX ctx;
        // Filling the context first exposes a field that init leaves unset; in zeroed memory a
        // missing 0 would go unnoticed.
        std::memset(&ctx, 0xEE, sizeof ctx);
        ASSERT_EQ(1, wnrSha256Init(&ctx));
        EXPECT_EQ(32u, ctx.digestLength);
        ASSERT_EQ(1, wnrSha256Update(&ctx, msg.data(), static_cast<std::uint32_t>(length)));
        EXPECT_EQ(length % 64, ctx.waiting);
        std::uint8_t digest[32];
        ASSERT_EQ(1, wnrSha256Final(digest, &ctx));

        EXPECT_EQ(0u, ctx.waiting) << length << " bytes";
        const std::uint8_t zeros[64] = {};
        EXPECT_EQ(0, std::memcmp(zeros, ctx.buffer, 64)) << length << " bytes";
        std::uint8_t fromState[32];
        wnrWordsToBytesBE(fromState, ctx.state, 32);
        EXPECT_EQ(ToHex(digest, 32), ToHex(fromState, 32));
        // Final adds nothing for the padding: 1000 bytes leave 8000, the bits of the message
        // alone.
        EXPECT_EQ(length * 8, ctx.countLow);
        EXPECT_EQ(0u, ctx.countHigh);
        EXPECT_EQ(32u, ctx.digestLength);
    }
}

TEST(ShaContext, EmptyUpdateChangesNothing)
{
    const Bytes msg = Pattern(10);
    WNR_SHA256_CTX sha256;
    wnrSha256Init(&sha256);
    wnrSha256Update(&sha256, msg.data(), 10);
    // Ten bytes are waiting, so an empty update that dropped or compressed them would make the
    // contexts differ.
    const WNR_SHA256_CTX before256 = sha256;
    EXPECT_EQ(1, wnrSha256Update(&sha256, nullptr, 0));
    EXPECT_EQ(1, wnrSha256Update(&sha256, msg.data(), 0));
    EXPECT_EQ(0, std::memcmp(&before256, &sha256, sizeof sha256));

    WNR_SHA1_CTX sha1;
    wnrSha1Init(&sha1);
    wnrSha1Update(&sha1, msg.data(), 10);
    const WNR_SHA1_CTX before1 = sha1;
    wnrSha1Update(&sha1, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(&before1, &sha1, sizeof sha1));
}

}  // namespace
