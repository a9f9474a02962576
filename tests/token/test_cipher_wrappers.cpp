// The cipher wrappers: published DES and triple-DES examples, two-key CBC, the line key's
// known blocks, and the key-length rule.
#include "cipher_wrappers.h"
#include "token_test_support.h"

#include "crypto/des.h"
#include "common/test_data.h"

#include <gtest/gtest.h>

namespace {

using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

// One known example, with its bytes written as hex. A null iv stands for a mode that needs none.
struct TripleRow {
    const char* name;
    const char* key;
    std::uint32_t mode;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// The key's length picks the variant: 48 hex digits are 24 bytes and three keys, 32 digits are 16
// bytes and two keys. The line key plaintexts are already padded, since the wrapper adds nothing:
// 02 3F 00 is a length and its data, then 80 and zeros fill the block. In the longer one 1+8 bytes
// and the 80 make ten, so six zeros complete two blocks.
const TripleRow kTripleRows[] = {
    // SP 800-67 Rev. 1, the three-key example "The qufck brown fox jump".
    {"Sp80067ThreeKey", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", WNR_DES_MODE_ECB, nullptr,
     "54686520717566636B2062726F776E20666F78206A756D70", "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"},
    // The line key: the plaintext of the SELECT MF example, and a two-block plaintext.
    {"LineKeySelectMf", "94F0273B6AD18C5E41B9E72D08C36AF5", WNR_DES_MODE_ECB, nullptr, "023F008000000000",
     "E5B2CACBB00F9B75"},
    {"LineKeyTwoBlocks", "94F0273B6AD18C5E41B9E72D08C36AF5", WNR_DES_MODE_ECB, nullptr,
     "08112233445566778880000000000000", "3CEA1E147D13C529941B457E93318721"},
    {"TwoKeyCbc", "0123456789ABCDEFFEDCBA9876543210", WNR_DES_MODE_CBC, "1122334455667788",
     "00112233445566778899AABBCCDDEEFF", "9E5907599A42C0B12F4FBE764EF9BC22"},
};

class TripleDesWrapper : public ::testing::TestWithParam<TripleRow> {};

// Each direction is checked against the known bytes. Deciphering starts from the table's
// ciphertext and not from the output just made, so matching errors in the two directions cannot
// cancel out.
TEST_P(TripleDesWrapper, EnciphersAndDeciphers)
{
    const TripleRow& row = GetParam();
    const Bytes key = FromHex(row.key);
    const Bytes plain = FromHex(row.plain);
    const Bytes cipher = FromHex(row.cipher);
    const Bytes iv = row.iv != nullptr ? FromHex(row.iv) : Bytes();
    // An ECB row passes a null pointer, not a pointer to an empty vector's data.
    const std::uint8_t* ivp = iv.empty() ? nullptr : iv.data();
    const auto len = static_cast<std::uint32_t>(plain.size());

    // The output has exactly the input's size, which is enough because no padding block is added.
    Bytes out(plain.size());
    std::uint32_t outLen = 0;
    ASSERT_EQ(WNR_OK, wnr3DesEncryptBuffer(plain.data(), len, key.data(), static_cast<std::uint32_t>(key.size()), ivp,
                                           row.mode, out.data(), &outLen));
    EXPECT_EQ(len, outLen);
    EXPECT_EQ(ToHex(cipher), ToHex(out));
    ASSERT_EQ(WNR_OK, wnr3DesDecryptBuffer(cipher.data(), len, key.data(), static_cast<std::uint32_t>(key.size()), ivp,
                                           row.mode, out.data(), &outLen));
    EXPECT_EQ(ToHex(plain), ToHex(out));
}

INSTANTIATE_TEST_SUITE_P(Rows, TripleDesWrapper, ::testing::ValuesIn(kTripleRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A single DES key of 8 bytes is refused here as well; it is not widened to a triple-DES key.
TEST(TripleDesWrapperKeyLength, OnlySixteenOrTwentyFourBytes)
{
    // As long as the largest keyLen tried, so each length describes bytes that exist.
    const Bytes key(32, 0x01);
    const Bytes in(8, 0x00);
    for (std::uint32_t keyLen : {0u, 8u, 15u, 17u, 23u, 25u, 32u}) {
        Bytes out(8, 0xEE);
        // Neither 77 nor the EE fill could come from a normal result, so the checks below show
        // that a refused key leaves both outputs untouched.
        std::uint32_t outLen = 77;
        EXPECT_EQ(WNR_ERROR_BAD_KEY_LENGTH, wnr3DesEncryptBuffer(in.data(), 8, key.data(), keyLen, nullptr,
                                                                 WNR_DES_MODE_ECB, out.data(), &outLen))
            << keyLen;
        EXPECT_EQ(WNR_ERROR_BAD_KEY_LENGTH, wnr3DesDecryptBuffer(in.data(), 8, key.data(), keyLen, nullptr,
                                                                 WNR_DES_MODE_ECB, out.data(), &outLen))
            << keyLen;
        EXPECT_EQ(77u, outLen);
        EXPECT_EQ(Bytes(8, 0xEE), out);
    }
}

// With a valid key, 12 bytes are one and a half blocks. The wrapper does not check this itself but
// passes on the DES code's error, so the length has already been stored and a caller must go by
// the status, not by outLen.
TEST(TripleDesWrapperKeyLength, PartialBlockIsTheBlockOperationsError)
{
    const Bytes key(16, 0x01);
    const Bytes in(12, 0x00);
    Bytes out(16, 0xEE);
    std::uint32_t outLen = 0;
    EXPECT_EQ(WNR_DES_ERR_PARAM, wnr3DesEncryptBuffer(in.data(), 12, key.data(), 16, nullptr, WNR_DES_MODE_ECB,
                                                      out.data(), &outLen));
    EXPECT_EQ(12u, outLen);  // written before the operation
}

TEST(DesWrapper, DeciphersTheClassicExample)
{
    // FIPS 81's example: "Now is t" under 0123456789ABCDEF enciphers to 3FA40E8A984D4815.
    const Bytes key = FromHex("0123456789ABCDEF");
    const Bytes cipher = FromHex("3FA40E8A984D4815");
    Bytes out(8);
    std::uint32_t outLen = 0;
    // The single DES wrapper takes no key length, so the caller must supply a full 8-byte key.
    ASSERT_EQ(WNR_OK, wnrDesDecryptBuffer(cipher.data(), 8, key.data(), nullptr, WNR_DES_MODE_ECB, out.data(), &outLen));
    EXPECT_EQ(8u, outLen);
    EXPECT_EQ("Now is t", std::string(out.begin(), out.end()));
}

}  // namespace
