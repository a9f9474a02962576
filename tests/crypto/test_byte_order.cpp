// The byte-order routines: known conversions in both orders, round trips, and lengths that
// are not a multiple of 4 (whole words only, nothing past them read or written).
#include "crypto/byte_order.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using testdata::FromHex;
using testdata::ToHex;

TEST(ByteOrder, KnownWordsInBothOrders)
{
    const auto bytes = FromHex("0102030480a0c0ff00000001");
    std::uint32_t le[3] = {}, be[3] = {};
    wnrBytesToWordsLE(le, bytes.data(), 12);
    wnrBytesToWordsBE(be, bytes.data(), 12);
    EXPECT_EQ(0x04030201u, le[0]);
    EXPECT_EQ(0xffc0a080u, le[1]);
    EXPECT_EQ(0x01000000u, le[2]);
    EXPECT_EQ(0x01020304u, be[0]);
    EXPECT_EQ(0x80a0c0ffu, be[1]);
    EXPECT_EQ(0x00000001u, be[2]);

    // A 4-byte RSA public exponent of 65537.
    const std::uint32_t exponent = 0x00010001u;
    std::uint8_t out[4];
    wnrWordsToBytesBE(out, &exponent, 4);
    EXPECT_EQ("00010001", ToHex(out, 4));
    wnrWordsToBytesLE(out, &exponent, 4);
    EXPECT_EQ("01000100", ToHex(out, 4));
}

TEST(ByteOrder, RoundTripsInBothOrders)
{
    std::vector<std::uint8_t> bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::uint32_t words[16];
    std::vector<std::uint8_t> back(64);

    wnrBytesToWordsLE(words, bytes.data(), 64);
    wnrWordsToBytesLE(back.data(), words, 64);
    EXPECT_EQ(bytes, back);

    wnrBytesToWordsBE(words, bytes.data(), 64);
    wnrWordsToBytesBE(back.data(), words, 64);
    EXPECT_EQ(bytes, back);
}

// Lengths not a multiple of 4 convert the whole words only; buffers of exactly that many
// bytes, so the sanitizer build catches a read or write past them.
TEST(ByteOrder, PartialWordIsLeftAlone)
{
    for (std::uint32_t length : {0u, 1u, 3u, 5u, 7u, 10u}) {
        const std::uint32_t whole = length / 4;
        std::vector<std::uint8_t> bytes(length, 0xAB);
        std::vector<std::uint32_t> words(whole + 1, 0x5A5A5A5Au);
        wnrBytesToWordsBE(words.data(), bytes.data(), length);
        wnrBytesToWordsLE(words.data(), bytes.data(), length);
        for (std::uint32_t i = 0; i < whole; ++i)
            EXPECT_EQ(0xABABABABu, words[i]);
        EXPECT_EQ(0x5A5A5A5Au, words[whole]) << length << " bytes";

        std::vector<std::uint8_t> out(length, 0xEE);
        wnrWordsToBytesBE(out.data(), words.data(), length);
        wnrWordsToBytesLE(out.data(), words.data(), length);
        for (std::uint32_t i = 0; i < length; ++i)
            EXPECT_EQ(i < 4 * whole ? 0xAB : 0xEE, out[i]) << length << " bytes, byte " << i;
    }
    wnrBytesToWordsLE(nullptr, nullptr, 0);
    wnrWordsToBytesBE(nullptr, nullptr, 0);
}

}  // namespace
