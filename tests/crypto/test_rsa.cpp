// RSA public-key operations: argument and length refusals, the modulus boundary, type-1
// blocks well and badly formed, type-2 blocks checked by undoing them with the private
// exponent (a key record whose exponent field holds d runs the private operation through
// the same code), the padding generator's failures, and the published signature and
// decryption vectors of Wycheproof and NIST CAVP for the moduli and hashes the host has.
#include "crypto/rsa.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/test_data.h"
#include "crypto/bignum.h"
#include "crypto/random_detail.h"
#include "crypto/rsa_detail.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testdata::FromHex;
using testdata::ToHex;

// Drops the zero bytes in front of a big-endian number, such as the sign byte that encoders place
// before a modulus with its top bit set. Zero or empty input gives an empty result, which MakeKey
// refuses as a modulus but accepts as an exponent.
Bytes StripLeadingZeros(const Bytes& value)
{
    auto first = std::find_if(value.begin(), value.end(), [](uint8_t b) { return b != 0; });
    return Bytes(first, value.end());
}

// A record with n and an exponent right-aligned; bits from n itself. False when a value
// does not fit its 256-byte field.
bool MakeKey(const Bytes& modulus, const Bytes& exponent, WNR_RSA_PUBLIC_KEY& key)
{
    // Stripping has to come before the size test: a 2048-bit modulus written with a sign byte has
    // 257 bytes and would otherwise seem too wide for its field. Both refusals return before the
    // record is written, so a failed call leaves key as it was.
    const Bytes n = StripLeadingZeros(modulus), e = StripLeadingZeros(exponent);
    if (n.empty() || n.size() > sizeof key.modulus || e.size() > sizeof key.exponent)
        return false;
    // Callers pass uninitialised records, and the bytes left of a short value must be zero: a
    // modulus with non-zero bytes outside the width given by bits is refused with
    // WNR_RSA_ERR_ARGS.
    std::memset(&key, 0, sizeof key);
    std::copy(n.begin(), n.end(), key.modulus + sizeof key.modulus - n.size());
    std::copy(e.begin(), e.end(), key.exponent + sizeof key.exponent - e.size());
    // Whole bytes after the first, plus the significant bits of the first. For 128 bytes starting
    // with 0x80 this is 1024 - 8 + 8 = 1024; starting with 0x01 it is 1016 + 1 = 1017. Reading
    // n[0] relies on the test for an empty n above.
    key.bits = 8 * static_cast<uint32_t>(n.size()) - 8 + wnrBigBitLength(n[0]);
    return true;
}

// Rounds up, so a 1017-bit modulus still takes 128 bytes. This is the length k that signatures and
// ciphertexts must have. A record with bits 0 gives 0, which KeysLoaded reads as a key that did
// not load.
uint32_t ModulusBytes(const WNR_RSA_PUBLIC_KEY& key) { return (key.bits + 7) / 8; }

// Cuts the k significant bytes out of the right-aligned field: for 1024 bits these are bytes 128
// to 255. The result has the length the operations take as a full-size input.
Bytes Modulus(const WNR_RSA_PUBLIC_KEY& key)
{
    return Bytes(key.modulus + sizeof key.modulus - ModulusBytes(key), key.modulus + sizeof key.modulus);
}

// An empty text becomes a null document because json::parse throws on empty input. Callers test
// is_null() and can then fail with a message of their own instead of an exception.
nlohmann::json LoadJson(const std::string& relative)
{
    const std::string text = testdata::ReadFile(testdata::VectorPath(relative));
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

// A public key and the matching private exponent in a record of the same layout.
struct KeyPair {
    WNR_RSA_PUBLIC_KEY pub{};
    WNR_RSA_PUBLIC_KEY priv{};
    // Length of the modulus in bytes, and also the sign that loading worked: it stays 0 until
    // LoadKeyPair has built the records.
    uint32_t k = 0;
};

// Takes the key of the first test group only. If the modulus cannot be used, MakeKey leaves pub
// zeroed, so k comes out as 0 and KeysLoaded turns the tests away.
KeyPair LoadKeyPair(const std::string& file)
{
    KeyPair pair;
    const nlohmann::json doc = LoadJson(file);
    if (doc.is_null())
        return pair;
    const auto& key = doc["testGroups"][0]["privateKey"];
    const Bytes n = FromHex(key["modulus"].get<std::string>());
    EXPECT_TRUE(MakeKey(n, FromHex(key["publicExponent"].get<std::string>()), pair.pub));
    EXPECT_TRUE(MakeKey(n, FromHex(key["privateExponent"].get<std::string>()), pair.priv));
    pair.k = ModulusBytes(pair.pub);
    return pair;
}

// The function-local static reads and parses the file once, on first use, and keeps the pair until
// the program ends. That lets tests hold references and pointers to it.
const KeyPair& Key1024()
{
    static const KeyPair pair = LoadKeyPair("wycheproof/rsa_pkcs1_1024_sig_gen_test.json");
    return pair;
}

const KeyPair& Key2048()
{
    static const KeyPair pair = LoadKeyPair("wycheproof/rsa_pkcs1_2048_test.json");
    return pair;
}

// The tests of the operations work with the two key pairs above: without their files each
// stops at once, after the reading's message, instead of working on empty keys.
bool KeysLoaded()
{
    return Key1024().k != 0 && Key2048().k != 0;
}

// A fatal failure in SetUp makes GoogleTest skip the test body, so bodies may rely on k being
// non-zero and on both records being filled.
class WithKeys : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(KeysLoaded()) << "the Wycheproof key pairs did not load"; }
};
// The empty classes exist for their names: TEST_F uses the fixture class as the suite name, so
// each group of tests can be reported and filtered apart.
class RsaArguments : public WithKeys {};
class RsaRaw : public WithKeys {};
class RsaType1Length : public WithKeys {};
class RsaType2 : public WithKeys {};

// The private operation: what the key would do when signing or unwrapping.
Bytes PrivateRaw(const KeyPair& pair, const Bytes& in)
{
    Bytes out(pair.k);
    uint32_t outLen = 0;
    EXPECT_EQ(0u, RSA_PublicRaw(out.data(), &outLen, in.data(), static_cast<uint32_t>(in.size()), &pair.priv));
    EXPECT_EQ(pair.k, outLen);
    return out;
}

// A strict, independent reading of a type-2 block: 00 02, at least eight non-zero bytes,
// 00, the message.
std::optional<Bytes> ParseType2(const Bytes& block)
{
    // Eleven bytes is the smallest possible block: two of header, eight of padding, the separator
    // and no message.
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02)
        return std::nullopt;
    // The first zero after the header ends the padding, so later zeros belong to the message.
    // Padding fills indexes 2 to 9 at least, which makes 10 the earliest legal separator. A
    // separator in the last place gives an empty message, which is a value and differs from
    // nullopt.
    const auto separator = std::find(block.begin() + 2, block.end(), 0x00);
    if (separator == block.end() || separator - block.begin() < 10)
        return std::nullopt;
    return Bytes(separator + 1, block.end());
}

Bytes Repeat(uint8_t value, size_t count) { return Bytes(count, value); }

// Joins the parts in order. In the tables below a braced part such as {0, 1} picks the vector's
// list constructor and means the two bytes 00 01, not a count and a value; runs of one byte are
// written with Repeat instead.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---------------------------------------------------------------------------------------
// Arguments

TEST_F(RsaArguments, UnusableArgumentsAreRefusedWithoutTouchingTheOutput)
{
    const KeyPair& pair = Key2048();
    ASSERT_EQ(256u, pair.k);
    WNR_RSA_PUBLIC_KEY noBits = pair.pub, tooManyBits = pair.pub, allBits = pair.pub, misplaced = pair.pub;
    noBits.bits = 0;
    // One bit more than the 256-byte modulus field can hold.
    tooManyBits.bits = 2049;
    // (bits + 7) / 8 wraps in 32 bits for this value: 0xFFFFFFFF + 7 becomes 6, which gives 0
    // bytes. The row would expose a limit that is tested only on the rounded byte count.
    allBits.bits = 0xFFFFFFFFu;
    misplaced.bits = 1024;  // the 2048-bit modulus has non-zero bytes before its last 128

    // As a number this is below the 2048-bit modulus and has its full length, so for the good key
    // nothing but the null pointer named in the row can cause the refusal.
    const Bytes in(256, 0x01);
    struct Row {
        const char* name;
        const uint8_t* in;
        uint8_t* out;
        uint32_t* outLen;
        const WNR_RSA_PUBLIC_KEY* key;
    };
    // Shared by all rows and never reset, so a single byte written by any of the calls shows up in
    // the check at the end of its row.
    Bytes out(256, 0xEE);
    uint32_t outLen = 0xEEEEu;
    const Row rows[] = {
        {"null key", in.data(), out.data(), &outLen, nullptr},
        {"null out", in.data(), nullptr, &outLen, &pair.pub},
        {"null outLen", in.data(), out.data(), nullptr, &pair.pub},
        {"null in", nullptr, out.data(), &outLen, &pair.pub},
        {"bits 0", in.data(), out.data(), &outLen, &noBits},
        {"bits 2049", in.data(), out.data(), &outLen, &tooManyBits},
        {"bits 0xFFFFFFFF", in.data(), out.data(), &outLen, &allBits},
        {"modulus wider than bits", in.data(), out.data(), &outLen, &misplaced},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The key is judged before the length. With bits at 1024 the expected input length is 128,
        // so the 256 bytes given here are also too long, yet the status must be WNR_RSA_ERR_ARGS
        // and not WNR_RSA_ERR_LEN.
        EXPECT_EQ(WNR_RSA_ERR_ARGS, RSA_PublicRaw(row.out, row.outLen, row.in, 256, row.key));
        EXPECT_EQ(WNR_RSA_ERR_ARGS, RSA_PublicDecrypt(row.in, 256, row.out, row.outLen, row.key));
        EXPECT_EQ(WNR_RSA_ERR_ARGS, RSA_PublicEncrypt(row.in, 16, row.out, row.outLen, row.key));
        // The Wrap forms take the same values in another order: input length, input, key, output
        // length, output. They have to report the same status for the same bad argument.
        EXPECT_EQ(WNR_RSA_ERR_ARGS, RSA_PublicDecryptWrap(256, row.in, row.key, row.outLen, row.out));
        EXPECT_EQ(WNR_RSA_ERR_ARGS, RSA_PublicEncryptWrap(16, row.in, row.key, row.outLen, row.out));
        EXPECT_EQ(Repeat(0xEE, 256), out);
        EXPECT_EQ(0xEEEEu, outLen);
    }

    // A null message of length 0 is an empty message, not an error.
    EXPECT_EQ(0u, RSA_PublicEncrypt(nullptr, 0, out.data(), &outLen, &pair.pub));
    // A block that does not parse becomes the one-byte vector {1}, which cannot equal the empty
    // message expected here. An empty fallback would hide the failure.
    EXPECT_EQ(Bytes{}, ParseType2(PrivateRaw(pair, out)).value_or(Bytes{1}));
}

// ---------------------------------------------------------------------------------------
// Raw operation

TEST_F(RsaRaw, InputMustBeBelowTheModulus)
{
    for (const KeyPair* pair : {&Key1024(), &Key2048()}) {
        SCOPED_TRACE(pair->k);
        // The modulus itself is the smallest value that must be refused, and n - 1 below is the
        // largest that must be accepted. Together they pin the comparison to strictly less than.
        const Bytes n = Modulus(pair->pub);
        Bytes out(pair->k);
        uint32_t outLen = 0;
        EXPECT_EQ(WNR_RSA_ERR_DATA, RSA_PublicRaw(out.data(), &outLen, n.data(), pair->k, &pair->pub));

        Bytes nPlus = n;
        ++nPlus.back();  // n is odd: no carry
        EXPECT_EQ(WNR_RSA_ERR_DATA, RSA_PublicRaw(out.data(), &outLen, nPlus.data(), pair->k, &pair->pub));
        // The largest number that fits in k bytes, so it is never below n.
        const Bytes allOnes(pair->k, 0xFF);
        EXPECT_EQ(WNR_RSA_ERR_DATA, RSA_PublicRaw(out.data(), &outLen, allOnes.data(), pair->k, &pair->pub));

        // n - 1 is -1, whose odd power is -1 again.
        Bytes nMinus = n;
        // n is odd, so its last byte is at least 1 and the subtraction needs no borrow.
        --nMinus.back();
        ASSERT_EQ(0u, RSA_PublicRaw(out.data(), &outLen, nMinus.data(), pair->k, &pair->pub));
        EXPECT_EQ(pair->k, outLen);
        EXPECT_EQ(ToHex(nMinus), ToHex(out));

        // Longer than k, even by a leading zero: a length that does not fit.
        const Bytes longer = Concat({Bytes{0}, nMinus});
        EXPECT_EQ(WNR_RSA_ERR_LEN,
                  RSA_PublicRaw(out.data(), &outLen, longer.data(), pair->k + 1, &pair->pub));
    }
}

TEST_F(RsaRaw, PublicAndPrivateExponentsAreInverse)
{
    for (const KeyPair* pair : {&Key1024(), &Key2048()}) {
        SCOPED_TRACE(pair->k);
        // Bytes step by 31 modulo 256 (07, 26, 45 and so on), so neighbours differ and a shifted
        // or reversed result cannot match the input.
        Bytes m(pair->k);
        for (size_t i = 0; i < m.size(); ++i)
            m[i] = static_cast<uint8_t>(i * 31 + 7);
        m[0] = 0;  // below n
        // Larger than a 1024-bit result on purpose: the filler behind the first 128 bytes shows
        // whether the operation writes past k. With the 2048-bit key there is no room left over
        // and that comparison is between two empty vectors.
        Bytes c(256, 0xEE);
        uint32_t cLen = 0;
        ASSERT_EQ(0u, RSA_PublicRaw(c.data(), &cLen, m.data(), pair->k, &pair->pub));
        ASSERT_EQ(pair->k, cLen);
        EXPECT_EQ(Repeat(0xEE, 256 - pair->k), Bytes(c.begin() + pair->k, c.end())) << "exactly k bytes";
        // PrivateRaw passes the vector's size as the input length. Without this cut the 1024-bit
        // key would be given 256 bytes and refuse them.
        c.resize(cLen);
        EXPECT_EQ(ToHex(m), ToHex(PrivateRaw(*pair, c)));

        // A shorter input is a smaller number: 2 as one byte.
        const uint8_t two = 2;
        Bytes shortOut(pair->k), longOut(pair->k);
        Bytes twoLong(pair->k, 0);
        twoLong.back() = 2;
        // Both calls must give the same k bytes: the input is read as a big-endian number, aligned
        // at its last byte, and the output keeps its full width however short the input was.
        ASSERT_EQ(0u, RSA_PublicRaw(shortOut.data(), &cLen, &two, 1, &pair->pub));
        ASSERT_EQ(0u, RSA_PublicRaw(longOut.data(), &cLen, twoLong.data(), pair->k, &pair->pub));
        EXPECT_EQ(longOut, shortOut);
    }
}

TEST_F(RsaRaw, Key1024SitsInTheLastBytesOfItsFields)
{
    // Checks the layout that MakeKey produces and the operations expect. A 1024-bit modulus fills
    // bytes 128 to 255 of its field, and the exponent 65537 takes the last three bytes, 253 to
    // 255.
    const KeyPair& pair = Key1024();
    ASSERT_EQ(1024u, pair.pub.bits);
    EXPECT_EQ(Repeat(0, 128), Bytes(pair.pub.modulus, pair.pub.modulus + 128));
    EXPECT_NE(0, pair.pub.modulus[128]);
    EXPECT_EQ("010001", ToHex(pair.pub.exponent + 253, 3));

    // The same operation as the big numbers compute it over the 128-byte values.
    const Bytes m = Concat({Bytes{0x00, 0x01}, Repeat(0x5A, 126)});
    Bytes out(128);
    uint32_t outLen = 0;
    ASSERT_EQ(0u, RSA_PublicRaw(out.data(), &outLen, m.data(), 128, &pair.pub));
    ASSERT_EQ(128u, outLen);
    WNR_BIGINT x, n, e, r;
    // Goes round RSA_PublicRaw's own reading of the record. The modulus is taken from byte 128 on,
    // while the exponent is read from its whole field, where the leading zeros do not change the
    // number. An error in finding the fields would make the two results differ.
    wnrBigFromBytes(x, WNR_MAX_DIGITS, m.data(), 128);
    wnrBigFromBytes(n, WNR_MAX_DIGITS, pair.pub.modulus + 128, 128);
    wnrBigFromBytes(e, WNR_MAX_DIGITS, pair.pub.exponent, 256);
    wnrBigModPower(r, x, e, WNR_MAX_DIGITS, n, WNR_MAX_DIGITS);
    Bytes expected(128);
    wnrBigToBytes(expected.data(), 128, r, WNR_MAX_DIGITS);
    EXPECT_EQ(ToHex(expected), ToHex(out));
}

// ---------------------------------------------------------------------------------------
// Type-1 blocks (signature verification)

struct Type1Row {
    const char* name;
    // A function of k rather than fixed bytes, so one row serves both key sizes. A plain function
    // pointer is enough because the lambdas in the table capture nothing.
    Bytes (*block)(uint32_t k);  // the block the private operation signs
    uint32_t status;
    // A 0 in an accepted row stands for k - 11, the longest data, which depends on the key: 117
    // bytes for 1024 bits and 245 for 2048. Refused rows leave it at 0 and it is not read.
    size_t dataLen;              // of the recovered data when status is 0
};

// Counting bytes 1, 2, 3 and so on, so that data cut at the wrong place does not compare equal.
// The longest use here is k - 3 = 253 bytes, which stays below the wrap to zero at the 256th byte.
Bytes Data(size_t length)
{
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    if (length > 3)
        data[2] = 0;  // a zero inside the data is data, not a second separator
    return data;
}

// The parts of each row add up to k. For the SHA-256 row with k = 128 that is 2 + 74 + 1 + 51 =
// 128. "Eight FF" and "seven FF" stand on the two sides of the minimum padding. "Separator as the
// last byte" sets a rule that type-2 blocks do not share: a type-1 block without data is refused,
// whereas an empty message may be encrypted.
const Type1Row kType1Rows[] = {
    {"eight FF, longest data",
     [](uint32_t k) { return Concat({{0, 1}, Repeat(0xFF, 8), {0}, Data(k - 11)}); }, 0, 0},
    {"DigestInfo of SHA-256",
     [](uint32_t k) { return Concat({{0, 1}, Repeat(0xFF, k - 54), {0}, Data(51)}); }, 0, 51},
    {"one byte of data",
     [](uint32_t k) { return Concat({{0, 1}, Repeat(0xFF, k - 4), {0}, Data(1)}); }, 0, 1},
    {"seven FF",
     [](uint32_t k) { return Concat({{0, 1}, Repeat(0xFF, 7), {0}, Data(k - 10)}); }, WNR_RSA_ERR_DATA, 0},
    {"separator right after 00 01",
     [](uint32_t k) { return Concat({{0, 1, 0}, Data(k - 3)}); }, WNR_RSA_ERR_DATA, 0},
    {"FE in the padding",
     [](uint32_t k) { return Concat({{0, 1}, Repeat(0xFF, 20), {0xFE}, Repeat(0xFF, 20), {0}, Data(k - 44)}); },
     WNR_RSA_ERR_DATA, 0},
    {"FE as the last padding byte",
     [](uint32_t k) { return Concat({{0, 1}, Repeat(0xFF, 10), {0xFE, 0}, Data(k - 14)}); }, WNR_RSA_ERR_DATA, 0},
    {"FF to the end",
     [](uint32_t k) { return Concat({{0, 1}, Repeat(0xFF, k - 2)}); }, WNR_RSA_ERR_DATA, 0},
    {"separator as the last byte",
     [](uint32_t k) { return Concat({{0, 1}, Repeat(0xFF, k - 3), {0}}); }, WNR_RSA_ERR_DATA, 0},
    {"block type 2",
     [](uint32_t k) { return Concat({{0, 2}, Repeat(0xFF, 8), {0}, Data(k - 11)}); }, WNR_RSA_ERR_DATA, 0},
    {"block type 0",
     [](uint32_t k) { return Concat({{0, 0}, Repeat(0xFF, 8), {0}, Data(k - 11)}); }, WNR_RSA_ERR_DATA, 0},
    {"leading byte 01",
     [](uint32_t k) { return Concat({{1, 1}, Repeat(0xFF, 8), {0}, Data(k - 11)}); }, WNR_RSA_ERR_DATA, 0},
    {"all zero", [](uint32_t k) { return Repeat(0, k); }, WNR_RSA_ERR_DATA, 0},
};

// Repeats the check of WithKeys instead of deriving from it, because TestWithParam already brings
// its own ::testing::Test base.
class RsaType1 : public ::testing::TestWithParam<Type1Row> {
protected:
    void SetUp() override { ASSERT_TRUE(KeysLoaded()) << "the Wycheproof key pairs did not load"; }
};

TEST_P(RsaType1, RecoversOnlyWellFormedBlocks)
{
    const Type1Row& row = GetParam();
    for (const KeyPair* pair : {&Key1024(), &Key2048()}) {
        SCOPED_TRACE(pair->k);
        const Bytes block = row.block(pair->k);
        // Guards the arithmetic of the table: a row whose parts do not add up to k would test a
        // different flaw from the one in its name.
        ASSERT_EQ(pair->k, block.size());
        // Signing the block with the private exponent means the public operation gets exactly this
        // block back, so the status depends on the unpadding alone.
        const Bytes signature = PrivateRaw(*pair, block);

        // k - 11 bytes are enough for any accepted block, since 00 01, eight FF and the separator
        // take eleven. The filler shows whether a refused block wrote anything.
        Bytes out(pair->k - 11, 0xEE);
        uint32_t outLen = 0xEEEEu;
        EXPECT_EQ(row.status, RSA_PublicDecrypt(signature.data(), pair->k, out.data(), &outLen, &pair->pub));
        if (row.status == 0) {
            const size_t expectedLen = row.dataLen ? row.dataLen : pair->k - 11;
            ASSERT_EQ(expectedLen, outLen);
            // The data is the tail of the block, so the expected bytes are counted back from its
            // end.
            EXPECT_EQ(ToHex(Bytes(block.end() - expectedLen, block.end())), ToHex(out.data(), outLen));
        } else {
            EXPECT_EQ(Repeat(0xEE, pair->k - 11), out);
            EXPECT_EQ(0xEEEEu, outLen);
        }

        // The provider's argument order gives the same.
        Bytes wrapOut(pair->k - 11);
        uint32_t wrapLen = 0;
        EXPECT_EQ(row.status, RSA_PublicDecryptWrap(pair->k, signature.data(), &pair->pub, &wrapLen, wrapOut.data()));
        if (row.status == 0) {
            EXPECT_EQ(ToHex(out.data(), outLen), ToHex(wrapOut.data(), wrapLen));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, RsaType1, ::testing::ValuesIn(kType1Rows),
                         [](const ::testing::TestParamInfo<Type1Row>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "DigestInfo of SHA-256" becomes "DigestInfo_of_SHA_256".
                             // Names in the table must stay distinct after this change.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST_F(RsaType1Length, SignatureOfAnyLengthButKIsRefusedBeforeArithmetic)
{
    for (const KeyPair* pair : {&Key1024(), &Key2048()}) {
        SCOPED_TRACE(pair->k);
        // Values that would be refused as data if any arithmetic ran.
        const Bytes input(pair->k + 1, 0xFF);
        Bytes out(pair->k);
        uint32_t outLen = 0;
        // RSA_PublicRaw accepts inputs shorter than k as smaller numbers, but a signature must
        // have exactly k bytes, so lengths 0, 1 and k - 1 are refused here.
        for (uint32_t len : {pair->k - 1, pair->k + 1, 0u, 1u, 0xFFFFFFFFu}) {
            EXPECT_EQ(WNR_RSA_ERR_LEN, RSA_PublicDecrypt(input.data(), len, out.data(), &outLen, &pair->pub))
                << len;
        }
        // A k-byte signature equal to n is data, not length.
        const Bytes n = Modulus(pair->pub);
        EXPECT_EQ(WNR_RSA_ERR_DATA, RSA_PublicDecrypt(n.data(), pair->k, out.data(), &outLen, &pair->pub));
    }
}

// ---------------------------------------------------------------------------------------
// Type-2 blocks (key wrapping)

TEST_F(RsaType2, MessageLengthsUpToKMinus11)
{
    for (const KeyPair* pair : {&Key1024(), &Key2048()}) {
        SCOPED_TRACE(pair->k);
        const Bytes message(pair->k, 0x42);
        Bytes out(256, 0xEE);
        uint32_t outLen = 0xEEEEu;
        // k - 10 is the first length that leaves fewer than eight padding bytes. The two huge
        // values aim at a check written as len + 11 <= k: in 32 bits 0xFFFFFFFF + 11 wraps to 10
        // and 0xFFFFFFF6 + 11 to 1, which would both pass. The message buffer has only k bytes, so
        // the refusal has to come before any copying.
        for (uint32_t len : {pair->k - 10, pair->k, pair->k + 1, 0xFFFFFFFFu, 0xFFFFFFF6u}) {
            EXPECT_EQ(WNR_RSA_ERR_LEN, RSA_PublicEncrypt(message.data(), len, out.data(), &outLen, &pair->pub))
                << len;
        }
        EXPECT_EQ(Repeat(0xEE, 256), out);
        EXPECT_EQ(0xEEEEu, outLen);

        // From the empty message to the longest one. With k = 128, a message of 117 bytes leaves
        // 128 - 3 - 117 = 8 bytes of padding, the minimum.
        for (uint32_t len : {0u, 1u, 16u, 24u, pair->k - 11}) {
            SCOPED_TRACE(len);
            // Restores the full size and the filler after the resize of the previous pass; the
            // check for bytes written past k needs both.
            out.assign(256, 0xEE);
            ASSERT_EQ(0u, RSA_PublicEncrypt(message.data(), len, out.data(), &outLen, &pair->pub));
            ASSERT_EQ(pair->k, outLen);
            EXPECT_EQ(Repeat(0xEE, 256 - pair->k), Bytes(out.begin() + pair->k, out.end()));
            out.resize(pair->k);
            const Bytes block = PrivateRaw(*pair, out);
            const std::optional<Bytes> recovered = ParseType2(block);
            ASSERT_TRUE(recovered) << ToHex(block);
            EXPECT_EQ(Bytes(message.begin(), message.begin() + len), *recovered);
            // The padding runs exactly to the separator before the message.
            EXPECT_EQ(0, block[pair->k - len - 1]);
        }
    }
}

TEST_F(RsaType2, PaddingIsRandomAndNeverZero)
{
    const KeyPair& pair = Key1024();
    // Starts with a zero byte, so the message comes back whole only if the block is split at the
    // first zero after the header, which is the separator.
    const Bytes message = FromHex("00112233445566778899aabbccddeeff");
    std::vector<Bytes> ciphertexts, paddings;
    size_t paddingBytes = 0;
    // 40 paddings of 109 bytes: a generator whose zero bytes were kept would show some
    // 17 of them here.
    for (int round = 0; round < 40; ++round) {
        Bytes out(pair.k);
        uint32_t outLen = 0;
        ASSERT_EQ(0u, RSA_PublicEncryptWrap(16, message.data(), &pair.pub, &outLen, out.data()));
        const Bytes block = PrivateRaw(pair, out);
        ASSERT_EQ(message, ParseType2(block).value_or(Bytes{})) << ToHex(block);
        // Leaves out the two header bytes in front and 17 bytes at the end, the separator and the
        // 16-byte message: 128 - 2 - 17 = 109.
        const Bytes padding(block.begin() + 2, block.end() - 17);
        EXPECT_EQ(padding.end(), std::find(padding.begin(), padding.end(), 0)) << ToHex(padding);
        paddingBytes += padding.size();
        ciphertexts.push_back(out);
        paddings.push_back(padding);
    }
    // Confirms the sample size on which the zero-byte check rests. With 4360 random bytes, the
    // chance that a generator keeping its zeros shows none is about (255/256)^4360, or one in some
    // 25 million.
    EXPECT_EQ(40u * 109u, paddingBytes);
    // Sorting brings equal ciphertexts next to each other, which is what adjacent_find needs to
    // see a repeat among all 40.
    std::sort(ciphertexts.begin(), ciphertexts.end());
    EXPECT_EQ(ciphertexts.end(), std::adjacent_find(ciphertexts.begin(), ciphertexts.end()))
        << "equal messages must give different ciphertexts";
    // Not a constant filler either: the bytes of one padding vary.
    EXPECT_NE(paddings[0].end(), std::find_if(paddings[0].begin(), paddings[0].end(),
                                               [&](uint8_t b) { return b != paddings[0][0]; }));
}

// Scripted padding sources: each call takes the next behaviour.
struct ScriptedSource {
    enum Step { kFail, kZeros, kOnes, kFirstZero };
    static std::vector<Step> script;
    static size_t calls;
    static int32_t Draw(uint8_t* out, uint32_t len)
    {
        // Once the script runs out its last step repeats for ever, which is how a single kZeros
        // models a source stuck at zero. The script must not be empty, because back() is then
        // undefined.
        const Step step = calls < script.size() ? script[calls] : script.back();
        ++calls;
        switch (step) {
        case kFail:
            std::memset(out, 0x77, len);  // garbage a failing source might leave
            return -1;
        case kZeros:
            std::memset(out, 0, len);
            return 0;
        case kOnes:
            std::memset(out, 0x11, len);
            return 0;
        case kFirstZero:
            // Zeros at both ends of the buffer, so that replacing has to cover the first and the
            // last byte and not only the middle.
            std::memset(out, 0x22, len);
            out[0] = 0;
            out[len - 1] = 0;
            return 0;
        }
        return -1;
    }
};
std::vector<ScriptedSource::Step> ScriptedSource::script;
size_t ScriptedSource::calls = 0;

TEST_F(RsaType2, GeneratorFailureLeavesNothingInTheOutput)
{
    using S = ScriptedSource;
    struct Row {
        const char* name;
        std::vector<S::Step> script;
        uint32_t status;
    };
    // The rows fix two limits. A source that gives only zeros must end in WNR_RSA_ERR_RANDOM
    // instead of an endless loop, yet four all-zero draws followed by a good one must still
    // succeed, so the encryption may not give up too early.
    const Row rows[] = {
        {"fails at once", {S::kFail}, WNR_RSA_ERR_RANDOM},
        {"fails while replacing zeros", {S::kFirstZero, S::kFail}, WNR_RSA_ERR_RANDOM},
        {"stuck at zero", {S::kZeros}, WNR_RSA_ERR_RANDOM},
        {"zeros replaced from a second draw", {S::kFirstZero, S::kOnes}, 0},
        {"zeros replaced after many draws", {S::kZeros, S::kZeros, S::kZeros, S::kZeros, S::kOnes}, 0},
    };
    const KeyPair& pair = Key2048();
    const Bytes message(32, 0x5C);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        S::script = row.script;
        S::calls = 0;
        Bytes out(pair.k, 0xEE);
        uint32_t outLen = 0xEEEEu;
        ASSERT_EQ(row.status, rsa_detail::PublicEncryptWith(message.data(), 32, out.data(), &outLen, &pair.pub,
                                                            &S::Draw));
        // A refused call must leave the filler in place, including the 0x77 garbage case: neither
        // partial padding nor the message may reach the caller's buffer.
        if (row.status != 0) {
            EXPECT_EQ(Repeat(0xEE, pair.k), out);
            EXPECT_EQ(0xEEEEu, outLen);
            continue;
        }
        const Bytes block = PrivateRaw(pair, out);
        ASSERT_EQ(message, ParseType2(block).value_or(Bytes{})) << ToHex(block);
        // 33 is the separator plus the 32-byte message, which leaves 256 - 2 - 33 = 221 bytes of
        // padding. Only the absence of zeros is checked, so the code is free to redraw single
        // bytes or the whole run.
        const Bytes padding(block.begin() + 2, block.end() - 33);
        EXPECT_EQ(padding.end(), std::find(padding.begin(), padding.end(), 0)) << ToHex(padding);
    }
}

TEST_F(RsaType2, OsRandomFailureReachesTheCaller)
{
    const KeyPair& pair = Key1024();
    // Unlike the scripted source, this replaces what RSA_PublicEncrypt itself draws from, so the
    // failure has to travel through the whole public call. The setting is global to the process
    // and would affect later tests if it stayed.
    crypto_detail::SetRandomSourceForTest([](uint8_t*, size_t) -> uint32_t { return 5; });
    const Bytes message(16, 0x3C);
    Bytes out(pair.k, 0xEE);
    uint32_t outLen = 0xEEEEu;
    // The status is kept so that the replacement can be taken out before any check runs.
    const uint32_t status = RSA_PublicEncrypt(message.data(), 16, out.data(), &outLen, &pair.pub);
    crypto_detail::SetRandomSourceForTest(nullptr);
    EXPECT_EQ(WNR_RSA_ERR_RANDOM, status);
    EXPECT_EQ(Repeat(0xEE, pair.k), out);
    EXPECT_EQ(0xEEEEu, outLen);
}

// ---------------------------------------------------------------------------------------
// Published vectors: signatures

const Bytes kSha1Prefix = FromHex("3021300906052b0e03021a05000414");
// 19 bytes that come before the 32-byte digest. Together they make the 51 bytes of data used in
// the SHA-256 row of kType1Rows.
const Bytes kSha256Prefix = FromHex("3031300d060960864801650304020105000420");

// The DigestInfo a signature over msg must carry; empty for hashes the host lacks.
Bytes DigestInfo(const std::string& hash, const Bytes& msg)
{
    // Hash names are accepted with and without the hyphen. The empty result for other hashes also
    // serves as a probe: callers skip a group or record when DigestInfo comes back empty.
    const uint32_t len = static_cast<uint32_t>(msg.size());
    if (hash == "SHA-1" || hash == "SHA1") {
        WNR_SHA1_CTX ctx;
        uint8_t digest[20];
        wnrSha1Init(&ctx);
        wnrSha1Update(&ctx, msg.data(), len);
        wnrSha1Final(digest, &ctx);
        return Concat({kSha1Prefix, Bytes(digest, digest + 20)});
    }
    if (hash == "SHA-256" || hash == "SHA256") {
        WNR_SHA256_CTX ctx;
        uint8_t digest[32];
        wnrSha256Init(&ctx);
        wnrSha256Update(&ctx, msg.data(), len);
        wnrSha256Final(digest, &ctx);
        return Concat({kSha256Prefix, Bytes(digest, digest + 32)});
    }
    return {};
}

// An independent reading of a type-1 block: 00 01, a run of at least eight FF, 00, and at
// least one byte of data. nullopt when the raw operation refuses the signature.
std::optional<Bytes> ParseType1(const WNR_RSA_PUBLIC_KEY& key, const Bytes& signature)
{
    // 256 bytes hold the result for the largest modulus the key record can carry; blockLen then
    // cuts the buffer to k.
    Bytes block(256);
    uint32_t blockLen = 0;
    // The raw operation takes shorter inputs as smaller numbers, while RSA_PublicDecrypt insists
    // on k bytes. The length is therefore tested here, so that both readings agree on short
    // signatures.
    if (signature.size() != ModulusBytes(key) ||
        RSA_PublicRaw(block.data(), &blockLen, signature.data(), static_cast<uint32_t>(signature.size()), &key) != 0)
        return std::nullopt;
    block.resize(blockLen);
    if (block.size() < 12 || block[0] != 0x00 || block[1] != 0x01)
        return std::nullopt;
    const auto padEnd = std::find_if(block.begin() + 2, block.end(), [](uint8_t b) { return b != 0xFF; });
    // Padding fills indexes 2 to 9 at least, so the first other byte may come at 10 or later. The
    // second test refuses a block with no separator as well as one with nothing after it, and has
    // to stand before *padEnd, which must not be read at the end of the block.
    if (padEnd - block.begin() < 10 || padEnd >= block.end() - 1 || *padEnd != 0x00)
        return std::nullopt;
    return Bytes(padEnd + 1, block.end());
}

// Signature verification as the provider and the PKCS#11 module do it.
bool Verify(const WNR_RSA_PUBLIC_KEY& key, const Bytes& digestInfo, const Bytes& signature, uint32_t* status)
{
    // Builds no opinion from the recovered bytes: they are compared whole with the DigestInfo
    // expected for the message. A different encoding, a wrong digest or additional bytes therefore
    // fail even when the padding was good, with status 0 and a false result.
    Bytes out(512, 0xEE);
    uint32_t outLen = 0;
    *status = RSA_PublicDecrypt(signature.data(), static_cast<uint32_t>(signature.size()), out.data(), &outLen, &key);
    if (*status != 0)
        return false;
    EXPECT_LE(outLen, ModulusBytes(key) - 11);
    // The length is compared first because std::equal looks only at as many bytes as digestInfo
    // has; a longer recovered value with the right beginning would otherwise pass.
    return outLen == digestInfo.size() && std::equal(digestInfo.begin(), digestInfo.end(), out.begin());
}

struct SignatureFile {
    const char* file;
    bool generation;  // signatures made by a correct signer: all must verify
    // Compared exactly with the number of vectors run, so groups that are skipped by mistake make
    // the test fail instead of passing unnoticed.
    int vectors;      // of moduli up to 2048 bits with SHA-1 or SHA-256
};

class RsaWycheproofSignatures : public ::testing::TestWithParam<SignatureFile> {};

TEST_P(RsaWycheproofSignatures, ValidVerifyInvalidFail)
{
    const nlohmann::json doc = LoadJson(std::string("wycheproof/") + GetParam().file);
    ASSERT_FALSE(doc.is_null());
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        const std::string hash = group["sha"].get<std::string>();
        Bytes n, e;
        // The key may stand under publicKey, under privateKey or directly in the group as n and e,
        // depending on the vector file.
        if (group.contains("publicKey")) {
            n = FromHex(group["publicKey"]["modulus"].get<std::string>());
            e = FromHex(group["publicKey"]["publicExponent"].get<std::string>());
        } else if (group.contains("privateKey")) {
            n = FromHex(group["privateKey"]["modulus"].get<std::string>());
            e = FromHex(group["privateKey"]["publicExponent"].get<std::string>());
        } else {
            n = FromHex(group["n"].get<std::string>());
            e = FromHex(group["e"].get<std::string>());
        }
        WNR_RSA_PUBLIC_KEY key;
        if (!MakeKey(n, e, key) || DigestInfo(hash, {}).empty())
            continue;  // moduli above 2048 bits and hashes the host does not have
        for (const auto& test : group["tests"]) {
            const std::string result = test["result"].get<std::string>();
            const int id = test["tcId"].get<int>();
            uint32_t status = 0;
            const Bytes signature = FromHex(test["sig"].get<std::string>());
            const bool verified =
                Verify(key, DigestInfo(hash, FromHex(test["msg"].get<std::string>())), signature, &status);
            // Blocks whose flaw is in the padding itself are refused by the unpadding, not
            // only by the comparison that follows.
            EXPECT_EQ(ParseType1(key, signature).has_value(), status == 0) << "tcId " << id << " status " << status;
            // Any other result, such as Wycheproof's "acceptable", is left open in the files that
            // are not from a signer. Those vectors are still compared with ParseType1 and still
            // counted.
            if (result == "valid" || GetParam().generation) {
                EXPECT_TRUE(verified) << "tcId " << id << " status " << status << " " << test["comment"];
            } else if (result == "invalid") {
                EXPECT_FALSE(verified) << "tcId " << id << " " << test["comment"];
            }
            ++checked;
        }
    }
    EXPECT_EQ(GetParam().vectors, checked);
}

INSTANTIATE_TEST_SUITE_P(Files, RsaWycheproofSignatures,
                         ::testing::Values(SignatureFile{"rsa_signature_2048_sha256_test.json", false, 259},
                                           SignatureFile{"legacy_rsa_signature_test.json", false, 332},
                                           SignatureFile{"rsa_pkcs1_2048_sig_gen_test.json", true, 18},
                                           SignatureFile{"rsa_pkcs1_1024_sig_gen_test.json", true, 17}),
                         [](const ::testing::TestParamInfo<SignatureFile>& info) {
                             std::string name = info.param.file;
                             // Cuts the name at the first dot, so the .json ending does not become
                             // part of the test name.
                             name = name.substr(0, name.find('.'));
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// CAVP files: a "[mod = N]" section opens with n (SigVer) or n and e (SigGen); each record
// names its hash, message and signature, and in SigVer its own e and the expected result.
TEST(RsaCavpSignatures, SigVer15)
{
    const auto records = testdata::ReadRsp(testdata::CavpPath("asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp"));
    // Kept across records: n stands in the record that opens a section and applies to the
    // signatures after it.
    Bytes n;
    int passed = 0, failed = 0;
    for (const auto& record : records) {
        // Has to come before the test for S, because the record that brings n carries no signature
        // and is skipped just below.
        if (record.Has("n"))
            n = FromHex(record.Get("n"));
        if (!record.Has("S"))
            continue;
        WNR_RSA_PUBLIC_KEY key;
        const Bytes digestInfo = DigestInfo(record.Get("SHAAlg"), FromHex(record.Get("Msg")));
        if (!MakeKey(n, FromHex(record.Get("e")), key) || digestInfo.empty())
            continue;
        uint32_t status = 0;
        const bool verified = Verify(key, digestInfo, FromHex(record.Get("S")), &status);
        // Only the beginning of the field is compared, so text after the letter does not matter.
        // Anything that does not start with P counts as an expected failure.
        const bool expected = record.Get("Result").rfind("P", 0) == 0;
        EXPECT_EQ(expected, verified) << "line " << record.line << " " << record.Get("Result");
        (expected ? passed : failed)++;
    }
    // 1024, 1536 and 2048 bits, two hashes, 18 records each, one in six to pass.
    EXPECT_EQ(18, passed);
    // 3 sizes times 2 hashes times 18 records is 108, and 108 - 18 = 90. If no records were read
    // the loop would do nothing, and these two counts turn that into a failure.
    EXPECT_EQ(90, failed);
}

TEST(RsaCavpSignatures, SigGen15)
{
    const auto records = testdata::ReadRsp(testdata::CavpPath("asymmetric/RSA/FIPS_186-2/SigGen15_186-3.rsp"));
    // In this file e belongs to the section just as n does, so both are carried over; SigVer15
    // reads e from each record instead.
    Bytes n, e;
    int checked = 0;
    for (const auto& record : records) {
        if (record.Has("n"))
            n = FromHex(record.Get("n"));
        if (record.Has("e"))
            e = FromHex(record.Get("e"));
        if (!record.Has("S"))
            continue;
        WNR_RSA_PUBLIC_KEY key;
        const Bytes digestInfo = DigestInfo(record.Get("SHAAlg"), FromHex(record.Get("Msg")));
        if (!MakeKey(n, e, key) || digestInfo.empty())
            continue;
        uint32_t status = 0;
        EXPECT_TRUE(Verify(key, digestInfo, FromHex(record.Get("S")), &status))
            << "line " << record.line << " status " << status;
        ++checked;
    }
    EXPECT_EQ(60, checked);  // 1024, 1536 and 2048 bits, SHA-1 and SHA-256, 10 each
}

// ---------------------------------------------------------------------------------------
// Published vectors: PKCS#1 v1.5 encryption, undone with the private exponent

TEST(RsaWycheproofEncryption, Type2BlocksAndOurOwnEncryption)
{
    const nlohmann::json doc = LoadJson("wycheproof/rsa_pkcs1_2048_test.json");
    ASSERT_FALSE(doc.is_null());
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto& keyJson = group["privateKey"];
        const Bytes n = FromHex(keyJson["modulus"].get<std::string>());
        KeyPair pair;
        ASSERT_TRUE(MakeKey(n, FromHex(keyJson["publicExponent"].get<std::string>()), pair.pub));
        ASSERT_TRUE(MakeKey(n, FromHex(keyJson["privateExponent"].get<std::string>()), pair.priv));
        pair.k = ModulusBytes(pair.pub);
        for (const auto& test : group["tests"]) {
            const int id = test["tcId"].get<int>();
            const Bytes ct = FromHex(test["ct"].get<std::string>());
            const Bytes msg = FromHex(test["msg"].get<std::string>());
            Bytes block(256);
            uint32_t blockLen = 0;
            // Undoes the encryption only; the padding is left for ParseType2 to judge. A
            // ciphertext that is too long or not below n is refused here, and recovered then stays
            // empty, which counts as a correct rejection of an invalid vector.
            const uint32_t status = RSA_PublicRaw(block.data(), &blockLen, ct.data(),
                                                  static_cast<uint32_t>(ct.size()), &pair.priv);
            std::optional<Bytes> recovered;
            if (status == 0) {
                block.resize(blockLen);
                recovered = ParseType2(block);
            }
            // There is no third case: every vector not marked valid must fail to parse.
            if (test["result"] == "valid") {
                ASSERT_TRUE(recovered) << "tcId " << id << " status " << status;
                EXPECT_EQ(ToHex(msg), ToHex(*recovered)) << "tcId " << id;
                ++valid;

                // Our own wrapping of the same message comes back the same way.
                Bytes out(pair.k);
                uint32_t outLen = 0;
                // The random padding makes our ciphertext differ from the one in the file, so the
                // two are not compared; only the message after undoing is. An empty message may
                // come with a null pointer, which is allowed for length 0.
                const uint32_t encrypted = RSA_PublicEncrypt(msg.data(), static_cast<uint32_t>(msg.size()),
                                                             out.data(), &outLen, &pair.pub);
                ASSERT_EQ(0u, encrypted) << "tcId " << id;
                // The fallback is not empty because a vector's message may be, and a failed parse
                // would then look like success.
                EXPECT_EQ(ToHex(msg), ToHex(ParseType2(PrivateRaw(pair, out)).value_or(Bytes{0xBA, 0xD0})))
                    << "tcId " << id;
            } else {
                EXPECT_FALSE(recovered) << "tcId " << id << " " << test["comment"];
                ++invalid;
            }
        }
    }
    // Lower bounds rather than exact counts: they make sure that both kinds of vector were really
    // run.
    EXPECT_GT(valid, 30);
    EXPECT_GT(invalid, 20);
}

}  // namespace
