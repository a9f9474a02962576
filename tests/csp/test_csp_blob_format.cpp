// The blob and certificate-head parsers on their own: each key family's layout of a
// private blob, the DER heads, every prefix of good inputs, and the fuzz target replayed
// over generated inputs.
#include "csp_blob_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// A PRIVATEKEYBLOB whose value bytes count up from 1, little-endian as blobs are.
Bytes PrivateBlob(std::uint32_t bits)
{
    Bytes blob = {0x07, 0x02, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '2'};
    for (std::uint32_t value : {bits, 65537u})
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    for (std::uint32_t i = 0; i < 9 * bits / 16; ++i)
        blob.push_back(static_cast<std::uint8_t>(i + 1));
    return blob;
}

// Whether a field holds the blob's bytes from offset on, reversed, at its start or end.
bool Holds(const std::uint8_t* field, std::size_t fieldSize, const Bytes& blob, std::size_t offset, std::size_t n,
           bool atStart)
{
    const std::uint8_t* value = atStart ? field : field + fieldSize - n;
    for (std::size_t i = 0; i < n; ++i)
        if (value[i] != blob[offset + n - 1 - i])
            return false;
    return true;
}

TEST(CspBlobFormat, PrivateBlobLayoutOfEachFamily)
{
    const Bytes blob = PrivateBlob(1024);
    for (bool display : {false, true}) {
        SCOPED_TRACE(display ? "display" : "maker");
        WNR_RSA_PUBLIC_KEY pub;
        WNR_RSA_PRIVATE_KEY pri;
        ASSERT_EQ(kBlobOk, CspParsePrivateKeyBlob(blob.data(), blob.size(), display, &pub, &pri));
        EXPECT_EQ(1024u, pri.bits);
        EXPECT_TRUE(Holds(pub.modulus, 256, blob, 20, 128, display));
        EXPECT_TRUE(Holds(pri.modulus, 256, blob, 20, 128, display));
        std::size_t offset = 148;
        for (const std::uint8_t* field : {pri.prime1, pri.prime2, pri.exponent1, pri.exponent2, pri.coefficient}) {
            EXPECT_TRUE(Holds(field, 128, blob, offset, 64, display)) << offset;
            offset += 64;
        }
        EXPECT_TRUE(Holds(pri.privateExponent, 256, blob, 468, 128, display));
        const std::uint8_t* exponent = pub.exponent + (display ? 124 : 252);
        EXPECT_EQ(0, std::memcmp(exponent, "\x00\x01\x00\x01", 4));
    }
    // 2048 bits only for the maker family; the display family holds 1024-bit pairs.
    const Bytes big = PrivateBlob(2048);
    WNR_RSA_PUBLIC_KEY pub;
    WNR_RSA_PRIVATE_KEY pri;
    EXPECT_EQ(kBlobOk, CspParsePrivateKeyBlob(big.data(), big.size(), false, &pub, &pri));
    EXPECT_TRUE(Holds(pri.privateExponent, 256, big, 20 + 256 + 5 * 128, 256, false));
    EXPECT_EQ(kBlobBadData, CspParsePrivateKeyBlob(big.data(), big.size(), true, &pub, &pri));
    // Every prefix is refused, each in a buffer of its own size.
    for (std::size_t n = 0; n < blob.size(); ++n) {
        Bytes prefix(blob.begin(), blob.begin() + n);
        EXPECT_NE(kBlobOk, CspParsePrivateKeyBlob(prefix.data(), prefix.size(), false, &pub, &pri)) << n;
    }
}

TEST(CspBlobFormat, DerHeads)
{
    struct Row {
        Bytes head;
        CspBlobStatus status;
        std::uint32_t total;
    };
    const Row rows[] = {
        {{0x30, 0x05}, kBlobOk, 7},
        {{0x30, 0x7F}, kBlobOk, 129},
        {{0x30, 0x81, 0x80}, kBlobOk, 131},
        {{0x30, 0x82, 0x04, 0xB0}, kBlobOk, 1204},
        {{0x30, 0x82, 0x10, 0x00}, kBlobOk, 4100},
        {{0x30, 0x82, 0x10, 0x01}, kBlobBadData, 0},
        {{0x30, 0x83, 0x00, 0x10}, kBlobBadData, 0},
        {{0x30, 0x80}, kBlobBadData, 0},
        {{0x31, 0x05}, kBlobBadData, 0},
        {{0x30, 0x82, 0x04}, kBlobBadData, 0},
        {{0x30, 0x81}, kBlobBadData, 0},
        {{0x30}, kBlobBadData, 0},
    };
    for (const Row& r : rows) {
        std::uint32_t total = 0;
        EXPECT_EQ(r.status, CspDerLength(r.head.data(), r.head.size(), &total));
        EXPECT_EQ(r.total, total);
    }
}

TEST(CspBlobFormat, FuzzTargetOverGeneratedInputs)
{
    std::mt19937 random(17);
    const Bytes seeds[] = {PrivateBlob(1024), PrivateBlob(2048)};
    for (int round = 0; round < 2000; ++round) {
        Bytes input = seeds[round % 2];
        input.insert(input.begin(), static_cast<std::uint8_t>(round % 4));
        input.resize(random() % (input.size() + 1));
        for (int flips = random() % 4; flips > 0 && !input.empty(); --flips)
            input[random() % input.size()] = static_cast<std::uint8_t>(random());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(input.data(), input.size()));
    }
}

}  // namespace
