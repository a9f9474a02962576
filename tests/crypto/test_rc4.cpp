// RC4 against the RFC 6229 keystreams, CryptoAPI's salt extension, streaming across calls,
// and refusal of key records whose length the record cannot hold.
#include "crypto/rc4.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testdata::FromHex;
using testdata::ToHex;

WNR_RC4_KEY MakeKey(const std::vector<std::uint8_t>& key)
{
    WNR_RC4_KEY record;
    std::memset(&record, 0xEE, sizeof record);  // no field may be relied on before set-up
    std::memcpy(record.key, key.data(), key.size());
    record.keyLen = static_cast<std::uint32_t>(key.size());
    record.saltSet = 0;
    return record;
}

std::vector<std::uint8_t> Keystream(WNR_RC4_KEY& record, std::size_t length)
{
    std::vector<std::uint8_t> stream(length, 0);
    EXPECT_EQ(WNR_RC4_OK, wnrRc4Crypt(stream.data(), static_cast<std::uint32_t>(length), &record));
    return stream;
}

// RFC 6229 as reformatted in the CAVP package: one record per key and 16-byte window of the
// keystream at OFFSET. Key sizes above the record's 16 bytes (192 and 256 bits) are left out.
class Rc4Rfc6229 : public ::testing::TestWithParam<const char*> {};

TEST_P(Rc4Rfc6229, KeystreamWindowsMatch)
{
    const auto records = testdata::ReadRsp(testdata::CavpPath(std::string("ciphers/ARC4/") + GetParam()));
    ASSERT_GE(records.size(), 30u);
    for (const auto& r : records) {
        const auto key = FromHex(r.Get("KEY"));
        const std::size_t offset = std::stoul(r.Get("OFFSET"));
        const auto plain = FromHex(r.Get("PLAINTEXT"));
        WNR_RC4_KEY record = MakeKey(key);
        ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&record));
        // Skip to the window in uneven pieces, so the indices must carry over between calls.
        std::size_t done = 0;
        for (std::size_t piece = 1; done < offset; piece = piece * 3 + 1) {
            const std::size_t n = std::min(piece, offset - done);
            Keystream(record, n);
            done += n;
        }
        std::vector<std::uint8_t> window = plain;
        ASSERT_EQ(WNR_RC4_OK, wnrRc4Crypt(window.data(), static_cast<std::uint32_t>(window.size()), &record));
        EXPECT_EQ(r.Get("CIPHERTEXT"), ToHex(window)) << "key " << r.Get("KEY") << " offset " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, Rc4Rfc6229,
                         ::testing::Values("rfc-6229-40.txt", "rfc-6229-56.txt", "rfc-6229-64.txt",
                                           "rfc-6229-80.txt", "rfc-6229-128.txt"));

TEST(Rc4, SplitCallsContinueTheStreamAndDecryptRestores)
{
    const auto key = FromHex("0102030405060708090a0b0c0d0e0f10");
    std::vector<std::uint8_t> plain(30);
    for (std::size_t k = 0; k < plain.size(); ++k)
        plain[k] = static_cast<std::uint8_t>(k * 37 + 1);

    WNR_RC4_KEY whole = MakeKey(key);
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&whole));
    std::vector<std::uint8_t> once = plain;
    ASSERT_EQ(WNR_RC4_OK, wnrRc4Crypt(once.data(), 30, &whole));

    WNR_RC4_KEY split = MakeKey(key);
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&split));
    std::vector<std::uint8_t> twice = plain;
    ASSERT_EQ(WNR_RC4_OK, wnrRc4Crypt(twice.data(), 10, &split));
    ASSERT_EQ(WNR_RC4_OK, wnrRc4Crypt(twice.data() + 10, 20, &split));
    EXPECT_EQ(ToHex(once), ToHex(twice));
    EXPECT_NE(ToHex(plain), ToHex(once));

    // Scheduling again restarts the stream, so the same call decrypts.
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&whole));
    ASSERT_EQ(WNR_RC4_OK, wnrRc4Crypt(once.data(), 30, &whole));
    EXPECT_EQ(ToHex(plain), ToHex(once));
}

TEST(Rc4, SaltExtendsShortKeyToSixteenBytes)
{
    const auto key = FromHex("0102030405");
    const auto salt = FromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

    WNR_RC4_KEY salted = MakeKey(key);
    std::memcpy(salted.salt, salt.data(), 16);
    salted.saltSet = 1;
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&salted));
    EXPECT_EQ(5u, salted.keyLen);  // the length stays, so every scheduling extends again

    auto extended = key;
    extended.insert(extended.end(), salt.begin(), salt.begin() + 11);
    WNR_RC4_KEY plain16 = MakeKey(extended);
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&plain16));
    EXPECT_EQ(ToHex(Keystream(plain16, 64)), ToHex(Keystream(salted, 64)));

    // A second scheduling with a changed salt uses the new salt bytes, not the old extension.
    salted.salt[0] ^= 0xFF;
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&salted));
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&plain16));
    EXPECT_NE(ToHex(Keystream(plain16, 16)), ToHex(Keystream(salted, 16)));

    // A 16-byte key leaves no room for salt: the salt changes nothing.
    const auto full = FromHex("0102030405060708090a0b0c0d0e0f10");
    WNR_RC4_KEY withSalt = MakeKey(full);
    std::memcpy(withSalt.salt, salt.data(), 16);
    withSalt.saltSet = 1;
    WNR_RC4_KEY noSalt = MakeKey(full);
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&withSalt));
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&noSalt));
    EXPECT_EQ(ToHex(Keystream(noSalt, 32)), ToHex(Keystream(withSalt, 32)));
}

TEST(Rc4, RecordsOutsideOneToSixteenBytesAreRefusedUntouched)
{
    // The CAVP package's arc4.txt uses 20-byte keys, which this record cannot hold.
    const auto records = testdata::ReadRsp(testdata::CavpPath("ciphers/ARC4/arc4.txt"));
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(20u, FromHex(records[0].Get("KEY")).size());

    for (std::uint32_t length : {0u, 17u, 20u, 0xFFFFFFFFu}) {
        for (std::uint32_t saltSet : {0u, 1u}) {
            WNR_RC4_KEY record;
            std::memset(&record, 0x5A, sizeof record);
            record.keyLen = length;
            record.saltSet = saltSet;
            WNR_RC4_KEY before = record;
            EXPECT_EQ(WNR_RC4_BAD_ARGUMENTS, wnrRc4SetKey(&record)) << length;
            EXPECT_EQ(0, std::memcmp(&before, &record, sizeof record)) << length;

            std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            EXPECT_EQ(WNR_RC4_BAD_ARGUMENTS, wnrRc4Crypt(buffer, sizeof buffer, &record)) << length;
            EXPECT_EQ("0102030405060708", ToHex(buffer, sizeof buffer));
            EXPECT_EQ(0, std::memcmp(&before, &record, sizeof record)) << length;
        }
    }
    EXPECT_EQ(WNR_RC4_BAD_ARGUMENTS, wnrRc4SetKey(nullptr));
    std::uint8_t one = 0;
    EXPECT_EQ(WNR_RC4_BAD_ARGUMENTS, wnrRc4Crypt(&one, 1, nullptr));
    WNR_RC4_KEY record = MakeKey(FromHex("01"));
    ASSERT_EQ(WNR_RC4_OK, wnrRc4SetKey(&record));
    EXPECT_EQ(WNR_RC4_BAD_ARGUMENTS, wnrRc4Crypt(nullptr, 1, &record));
    EXPECT_EQ(WNR_RC4_OK, wnrRc4Crypt(nullptr, 0, &record));
}

}  // namespace
