// MD5 against RFC 1321's test suite and the common published digests, whole and fed in
// parts, plain and through the provider's Ex entry points; final's padding against blocks
// padded by hand and compressed with the transform; the bit count's carry; and the padded
// state that final leaves in the context.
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

Bytes Pattern(std::size_t length)
{
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

TEST(Md5Rfc1321, TestSuiteDigestsMatch)
{
    const auto records = testdata::ReadRsp(testdata::CavpPath("hashes/MD5/rfc-1321.txt"));
    ASSERT_EQ(7u, records.size());
    for (const auto& r : records) {
        const Bytes msg = RspMessage(r.Get("Len"), r.Get("Msg"));
        EXPECT_EQ(r.Get("MD"), ToHex(Md5(msg, 0))) << "Len " << r.Get("Len");
        EXPECT_EQ(r.Get("MD"), ToHex(Md5(msg, 5))) << "Len " << r.Get("Len");
        EXPECT_EQ(r.Get("MD"), ToHex(Md5Ex(msg, 0))) << "Len " << r.Get("Len");
    }
}

// Every length from 0 to 300 bytes, so each count of waiting bytes meets final: the Ex
// operations give the plain ones' digest, and the parts do not matter.
TEST(Md5Ex, EqualsPlainAtEveryLength)
{
    for (std::size_t length = 0; length <= 300; ++length) {
        const Bytes msg = Pattern(length);
        const std::string plain = ToHex(Md5(msg, 0));
        EXPECT_EQ(plain, ToHex(Md5Ex(msg, 0))) << length << " bytes";
        EXPECT_EQ(plain, ToHex(Md5(msg, 1 + length % 70))) << length << " bytes";
    }
}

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
    {"Md5Empty", Md5, Message::Empty, "d41d8cd98f00b204e9800998ecf8427e"},
    {"Md5Abc", Md5, Message::Abc, "900150983cd24fb0d6963f7d28e17f72"},
    {"Md5TwoBlocks", Md5, Message::TwoBlocks, "8215ef0796a20bcaaae116d3876c664a"},
    {"Md5MillionA", Md5, Message::MillionA, "7707d6ae4e027c70eea2a935c2296f21"},
    {"Md5ExAbc", Md5Ex, Message::Abc, "900150983cd24fb0d6963f7d28e17f72"},
    {"Md5ExMillionA", Md5Ex, Message::MillionA, "7707d6ae4e027c70eea2a935c2296f21"},
};

class Md5Published : public ::testing::TestWithParam<std::tuple<Published, std::size_t>> {};

TEST_P(Md5Published, DigestDoesNotDependOnParts)
{
    const Published& row = std::get<0>(GetParam());
    EXPECT_EQ(row.digest, ToHex(row.hash(MakeMessage(row.message), std::get<1>(GetParam()))));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Md5Published,
                         ::testing::Combine(::testing::ValuesIn(kPublished), ::testing::ValuesIn(kPartSizes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_Parts" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Final's padding: the message, 0x80, zeros to 56 mod 64 and the little-endian bit count,
// padded by hand and compressed with the transform, must give final's digest; afterwards
// the context holds that padded state and count.
class Md5FinalPadding : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Md5FinalPadding, MatchesBlocksPaddedByHandAndStaysInContext)
{
    const Bytes msg = Pattern(GetParam());
    Bytes padded = msg;
    padded.push_back(0x80);
    while (padded.size() % 64 != 56)
        padded.push_back(0);
    const std::uint64_t bits = static_cast<std::uint64_t>(msg.size()) * 8;
    for (int shift = 0; shift < 64; shift += 8)
        padded.push_back(static_cast<std::uint8_t>(bits >> shift));

    WNR_MD5_CTX byHand;
    wnrMd5Init(&byHand);
    for (std::size_t i = 0; i < padded.size(); i += 64)
        wnrMd5Transform(&byHand, padded.data() + i);

    WNR_MD5_CTX ctx;
    wnrMd5Init(&ctx);
    wnrMd5Update(&ctx, msg.data(), static_cast<std::uint32_t>(msg.size()));
    std::uint8_t digest[16];
    wnrMd5Final(digest, &ctx);

    std::uint8_t expected[16];
    wnrWordsToBytesLE(expected, byHand.state, 16);
    EXPECT_EQ(ToHex(expected, 16), ToHex(digest, 16));
    // Not wiped: the padded state and the padded message's bit count remain.
    EXPECT_EQ(0, std::memcmp(byHand.state, ctx.state, sizeof ctx.state));
    EXPECT_EQ(padded.size() * 8, ctx.countLow);
    EXPECT_EQ(0u, ctx.countHigh);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Md5FinalPadding,
                         ::testing::Values(0, 1, 55, 56, 57, 63, 64, 64 + 55, 64 + 56));

TEST(Md5Transform, LeavesBlockAndCountsAlone)
{
    const Bytes block = Pattern(64);
    Bytes copy = block;
    WNR_MD5_CTX ctx;
    wnrMd5Init(&ctx);
    wnrMd5Update(&ctx, block.data(), 5);
    wnrMd5Transform(&ctx, copy.data());
    EXPECT_EQ(block, copy);
    EXPECT_EQ(40u, ctx.countLow);
    EXPECT_EQ(0u, ctx.countHigh);
}

TEST(Md5BitCount, CarriesIntoHighWord)
{
    struct Row {
        std::uint32_t low, high, length, expectLow, expectHigh;
    };
    const Row rows[] = {
        {0xFFFFFE00u, 0, 64, 0, 1},
        {0xFFFFFE00u, 7, 100, 0x120u, 8},
        {0xFFFFFC00u, 0, 100, 0xFFFFFF20u, 0},
    };
    const Bytes data = Pattern(100);
    for (const Row& row : rows) {
        WNR_MD5_CTX ctx;
        wnrMd5Init(&ctx);
        ctx.countLow = row.low;
        ctx.countHigh = row.high;
        wnrMd5Update(&ctx, data.data(), row.length);
        EXPECT_EQ(row.expectLow, ctx.countLow);
        EXPECT_EQ(row.expectHigh, ctx.countHigh);
    }
}

TEST(Md5Context, EmptyUpdateChangesNothing)
{
    const Bytes msg = Pattern(10);
    WNR_MD5_CTX ctx;
    wnrMd5Init(&ctx);
    wnrMd5Update(&ctx, msg.data(), 10);
    const WNR_MD5_CTX before = ctx;
    wnrMd5Update(&ctx, nullptr, 0);
    EXPECT_EQ(0, wnrMd5UpdateEx(&ctx, nullptr, 0));
    EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
}

}  // namespace
