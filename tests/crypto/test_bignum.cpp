// The fixed-capacity big numbers under the RSA operations: digit primitives against
// 64-bit arithmetic, byte conversion at the capacity's edges, long division checked by
// q * d + r == c over many structured values, exponentiation against repeated
// multiplication and a value computed independently, the Montgomery path of the
// exponentiation against the division path over moduli of every length, and the refusal
// of digit counts that the stack temporaries cannot hold.
#include "crypto/bignum.h"
#include "crypto/bignum_detail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/test_data.h"

namespace {

using Digits = std::vector<uint32_t>;

// Reads the string as big-endian bytes and stores them with the least significant digit first:
// "abcdef" with n = 2 becomes {0x00ABCDEF, 0}. Short input is padded with zero digits at the top.
// Input longer than n digits loses its leading bytes, so n must cover the whole string.
Digits FromHex(const std::string& hex, uint32_t n)
{
    const std::vector<uint8_t> bytes = testdata::FromHex(hex);
    Digits a(n);
    wnrBigFromBytes(a.data(), n, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return a;
}

// Independent schoolbook product in 64-bit words, as an oracle.
Digits ReferenceMultiply(const Digits& b, const Digits& c)
{
    // The product needs at most b.size() + c.size() digits. The extra one stays zero here and
    // gives ReferenceAddInto room to add a remainder or addend without losing a carry.
    Digits out(b.size() + c.size() + 1, 0);
    for (size_t i = 0; i < b.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < c.size(); ++j) {
            // This sum cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1, so one
            // 64-bit word holds the product, the digit already there and the carry.
            const uint64_t t = static_cast<uint64_t>(b[i]) * c[j] + out[i + j] + carry;
            out[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        // Rows before this one have not reached position i + c.size(), so that digit is still zero
        // and takes the carry whole. The loop therefore runs at most once per row and stays inside
        // out.
        for (size_t k = i + c.size(); carry != 0; ++k) {
            const uint64_t t = static_cast<uint64_t>(out[k]) + carry;
            out[k] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
    }
    return out;
}

// Adds b into acc in place, treating the digits b lacks as zero. acc must be at least as long as
// the value in b, because digits of b beyond acc.size() are never looked at. It returns void
// because a fatal gtest assertion needs that.
void ReferenceAddInto(Digits& acc, const Digits& b)
{
    uint64_t carry = 0;
    for (size_t i = 0; i < acc.size(); ++i) {
        const uint64_t t = static_cast<uint64_t>(acc[i]) + (i < b.size() ? b[i] : 0) + carry;
        acc[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    // A carry out of the top digit means acc was too short for the sum. The assertion leaves only
    // this helper, so the caller runs on with the failure recorded.
    ASSERT_EQ(0u, carry);
}

// Equal as numbers, whatever the digit counts.
bool SameValue(const Digits& a, const Digits& b)
{
    // The reference routines return spare top digits, so a plain vector comparison would reject
    // equal numbers. Here {5} and {5, 0, 0} count as the same value.
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if ((i < a.size() ? a[i] : 0) != (i < b.size() ? b[i] : 0))
            return false;
    }
    return true;
}

// Digits that sit at the places long division gets wrong: zeros, all-ones, lone top or
// bottom bits, plus plain random ones.
uint32_t StructuredDigit(std::mt19937& rng)
{
    static const uint32_t kSpecial[] = {0, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 1, 0xFFFF0000u, 0x0000FFFFu};
    // Seven of the twelve outcomes pick a special digit and the other five draw a fresh random
    // one, so long arrays mix both kinds. The generator is seeded with a constant in each test,
    // which makes a failing round repeatable.
    const uint32_t pick = rng() % 12;
    return pick < 7 ? kSpecial[pick] : static_cast<uint32_t>(rng());
}

// The array has n digits, but its value may be shorter: the top digit can be zero, often so when
// structured. Callers that need an exact length or a non-zero value must fix that themselves.
Digits RandomDigits(std::mt19937& rng, uint32_t n, bool structured)
{
    Digits a(n);
    for (auto& d : a)
        d = structured ? StructuredDigit(rng) : static_cast<uint32_t>(rng());
    return a;
}

// --- digit primitives -------------------------------------------------------------

TEST(BigDigit, MulDigitPairMatches64BitProduct)
{
    std::mt19937 rng(1);
    // The fixed rows aim at carries between 16-bit halves. 0xFFFF * 0x10001 is 0xFFFFFFFF, the
    // largest product that leaves the high digit zero, while 0x10000 * 0x10000 is 2^32, which
    // leaves the low digit zero and the high digit one.
    std::vector<std::pair<uint32_t, uint32_t>> rows = {
        {0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x10000u, 0x10000u}, {0xFFFFu, 0x10001u},
        {0xFFFFFFFFu, 1}, {0x8000FFFFu, 0xFFFF8000u}, {0x0001FFFFu, 0xFFFF0001u}};
    for (int i = 0; i < 20000; ++i)
        rows.emplace_back(StructuredDigit(rng), StructuredDigit(rng));
    for (const auto& [b, c] : rows) {
        uint32_t out[2];
        wnrBigMulDigitPair(out, b, c);
        const uint64_t expected = static_cast<uint64_t>(b) * c;
        // The pair is stored low digit first, in the same order as the big numbers themselves.
        ASSERT_EQ(static_cast<uint32_t>(expected), out[0]) << std::hex << b << " * " << c;
        ASSERT_EQ(static_cast<uint32_t>(expected >> 32), out[1]) << std::hex << b << " * " << c;
    }
}

TEST(BigDigit, DivDoubleDigitMatches64BitQuotient)
{
    std::mt19937 rng(2);
    struct Row { uint32_t high, low, divisor; };
    // In these rows high is less than divisor, which is exactly when the quotient fits one digit.
    // The third row reaches the limit: 0xFFFFFFFE:FFFFFFFF divided by 0xFFFFFFFF gives 0xFFFFFFFF
    // with remainder 0xFFFFFFFE.
    std::vector<Row> rows = {
        {0, 0, 1}, {0, 0xFFFFFFFFu, 1}, {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u}, {0x80000000u, 0, 0x80000001u},
        {0xFFFEu, 0xFFFFFFFFu, 0xFFFFu}, {4, 0x12345678u, 5}, {0, 7, 0x10000u}};
    for (int i = 0; i < 20000; ++i) {
        uint32_t divisor = StructuredDigit(rng);
        // A zero divisor would make the % below and the 64-bit reference division undefined, and
        // the routine's own answer for zero has a separate test.
        if (divisor == 0)
            divisor = 3;
        if (i % 2)
            divisor |= 0x80000000u;  // the normalised divisors long division passes
        // Reducing the high digit modulo the divisor keeps high < divisor, so the reference
        // quotient fits 32 bits and the saturating case stays out of this test.
        rows.push_back({StructuredDigit(rng) % divisor, StructuredDigit(rng), divisor});
    }
    for (const auto& row : rows) {
        const uint32_t b[2] = {row.low, row.high};
        uint32_t q = 0;
        wnrBigDivDoubleDigit(&q, b, row.divisor);
        const uint64_t dividend = (static_cast<uint64_t>(row.high) << 32) | row.low;
        ASSERT_EQ(dividend / row.divisor, q) << std::hex << row.high << ":" << row.low << " / " << row.divisor;
    }
}

TEST(BigDigit, DivDoubleDigitSaturatesWhenTheQuotientDoesNotFit)
{
    // The dividend is 5 * 2^32, so dividing by 5 gives 2^32, one more than a digit can hold. The
    // routine answers with the largest digit instead of a truncated 0, and does the same for a
    // divisor of 0.
    const uint32_t b[2] = {0, 5};
    uint32_t q = 0;
    wnrBigDivDoubleDigit(&q, b, 5);  // b[1] == c
    EXPECT_EQ(0xFFFFFFFFu, q);
    q = 0;
    wnrBigDivDoubleDigit(&q, b, 0);
    EXPECT_EQ(0xFFFFFFFFu, q);
}

TEST(BigDigit, BitLength)
{
    // The result is the position of the highest set bit counted from 1, with 0 for a zero digit.
    // The rows sit on both sides of the 16-bit and 32-bit edges.
    const std::pair<uint32_t, uint32_t> rows[] = {
        {0, 0}, {1, 1}, {2, 2}, {3, 2}, {0x8000u, 16}, {0xFFFFu, 16}, {0x10000u, 17},
        {0x7FFFFFFFu, 31}, {0x80000000u, 32}, {0xFFFFFFFFu, 32}};
    for (const auto& [digit, bits] : rows)
        EXPECT_EQ(bits, wnrBigBitLength(digit)) << std::hex << digit;
}

// --- byte conversion ----------------------------------------------------------------

TEST(BigBytes, FromBytesLongerThanCapacityKeepsTheLast260Bytes)
{
    // The capacity is 65 digits, or 260 bytes, so 261 is the shortest input that must lose
    // something.
    std::vector<uint8_t> bytes(261);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i % 251);
    WNR_BIGINT a;
    wnrBigFromBytes(a, WNR_MAX_DIGITS, bytes.data(), 261);
    WNR_BIGINT b;
    wnrBigFromBytes(b, WNR_MAX_DIGITS, bytes.data() + 1, 260);
    EXPECT_EQ(0, wnrBigCompare(a, b, WNR_MAX_DIGITS));
    EXPECT_EQ(0x06070809u, a[0]);   // bytes 257..260
    EXPECT_EQ(0x01020304u, a[64]);  // bytes 1..4: byte 0 was dropped
}

TEST(BigBytes, FromBytesShortStringZeroesTheRest)
{
    const uint8_t bytes[] = {0xAB, 0xCD, 0xEF};
    WNR_BIGINT a;
    // A non-zero fill makes it visible if the conversion leaves the upper digits as it found them.
    for (auto& d : a)
        d = 0x5A5A5A5Au;
    wnrBigFromBytes(a, WNR_MAX_DIGITS, bytes, 3);
    EXPECT_EQ(0x00ABCDEFu, a[0]);
    for (uint32_t i = 1; i < WNR_MAX_DIGITS; ++i)
        ASSERT_EQ(0u, a[i]) << i;
    EXPECT_EQ(1u, wnrBigUsedDigits(a, WNR_MAX_DIGITS));

    // A null pointer is accepted with a length of zero and still clears the array, which holds
    // 0x00ABCDEF at this point.
    wnrBigFromBytes(a, WNR_MAX_DIGITS, nullptr, 0);
    EXPECT_EQ(0u, wnrBigUsedDigits(a, WNR_MAX_DIGITS));
}

TEST(BigBytes, ToBytesExactTruncatedAndPadded)
{
    std::vector<uint8_t> value(256);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(0xFF - i);  // a full 2048-bit value
    WNR_BIGINT a;
    wnrBigFromBytes(a, WNR_MAX_DIGITS, value.data(), 256);
    EXPECT_EQ(64u, wnrBigUsedDigits(a, WNR_MAX_DIGITS));

    std::vector<uint8_t> out(256);
    wnrBigToBytes(out.data(), 256, a, WNR_MAX_DIGITS);
    EXPECT_EQ(value, out);

    // One byte too few for the value: the most significant byte is dropped without any error, so
    // the output equals the input from its second byte on.
    out.assign(255, 0xEE);
    wnrBigToBytes(out.data(), 255, a, WNR_MAX_DIGITS);
    EXPECT_EQ(std::vector<uint8_t>(value.begin() + 1, value.end()), out);

    // The output is longer than the array itself. Of the 32 leading zeros, 4 come from the unused
    // digit 64 and the other 28 lie beyond the array's 260 bytes, so the routine must supply them
    // without reading past its digits.
    out.assign(288, 0xEE);
    wnrBigToBytes(out.data(), 288, a, WNR_MAX_DIGITS);
    EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(out.begin(), out.begin() + 32));
    EXPECT_EQ(value, std::vector<uint8_t>(out.begin() + 32, out.end()));

    // Odd lengths cut inside a digit.
    out.assign(3, 0xEE);
    // The lowest digit is 0x03020100, and three bytes of output take its lower part as 02 01 00.
    wnrBigToBytes(out.data(), 3, a, WNR_MAX_DIGITS);
    EXPECT_EQ(std::vector<uint8_t>(value.end() - 3, value.end()), out);
}

// --- array primitives ---------------------------------------------------------------

TEST(BigArray, CompareSubtractAndUsedDigits)
{
    // The operands disagree about which is larger in digits 0 and 2, so the comparison comes out
    // right only if the more significant digit decides. The zero on top of a checks that used
    // digits are counted from the highest non-zero one, giving 3.
    Digits a = {5, 0, 7, 0}, b = {6, 0, 6, 0};
    EXPECT_EQ(3u, wnrBigUsedDigits(a.data(), 4));
    EXPECT_EQ(1, wnrBigCompare(a.data(), b.data(), 4));
    EXPECT_EQ(-1, wnrBigCompare(b.data(), a.data(), 4));
    EXPECT_EQ(0, wnrBigCompare(a.data(), a.data(), 4));

    Digits d(4);
    // a - b is 2^64 - 1, since 7 * 2^64 + 5 less 6 * 2^64 + 6 borrows through two digits. No
    // borrow leaves the top, so the result is 0.
    EXPECT_EQ(0u, wnrBigSubtract(d.data(), a.data(), b.data(), 4));
    EXPECT_EQ((Digits{0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}), d);
    // The reversed difference is negative. It wraps modulo 2^128, and the returned 1 is the borrow
    // a caller needs to notice that.
    EXPECT_EQ(1u, wnrBigSubtract(d.data(), b.data(), a.data(), 4));
    EXPECT_EQ((Digits{1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}), d);

    // Borrow through an all-ones digit, in place.
    Digits x = {0, 0xFFFFFFFFu, 1}, y = {1, 0xFFFFFFFFu, 0};
    // In the middle digit the subtrahend plus the incoming borrow is 2^32, which wraps to 0 in 32
    // bits. A borrow test that looks only at that wrapped sum would miss the borrow that must take
    // the top digit from 1 to 0.
    EXPECT_EQ(0u, wnrBigSubtract(x.data(), x.data(), y.data(), 3));
    EXPECT_EQ((Digits{0xFFFFFFFFu, 0xFFFFFFFFu, 0}), x);
}

TEST(BigArray, ShiftsReturnTheBitsShiftedOut)
{
    const Digits b = {0x80000001u, 0xF0000000u};
    Digits a(2);
    // Left shifts return the lost bits at the bottom of a digit: the top four bits of 0xF0000000
    // come back as 0xF.
    EXPECT_EQ(0xFu, wnrBigShiftLeft(a.data(), b.data(), 4, 2));
    EXPECT_EQ((Digits{0x00000010u, 0x00000008u}), a);
    // Right shifts return the lost bits at the top of a digit, where the next lower digit would
    // take them in: the low bit 1 of digit 0 comes back as 0x10000000.
    EXPECT_EQ(0x10000000u, wnrBigShiftRight(a.data(), b.data(), 4, 2));
    EXPECT_EQ((Digits{0x08000000u, 0x0F000000u}), a);
    EXPECT_EQ(0x78000000u, wnrBigShiftLeft(a.data(), b.data(), 31, 2));
    EXPECT_EQ((Digits{0x80000000u, 0x40000000u}), a);

    // A shift by 0 must be a plain copy that returns 0. Computing the carried bits as a shift by
    // 32 - 0 would be undefined for a 32-bit digit.
    EXPECT_EQ(0u, wnrBigShiftLeft(a.data(), b.data(), 0, 2));
    EXPECT_EQ(b, a);
    a = {1, 2};
    EXPECT_EQ(0u, wnrBigShiftLeft(a.data(), b.data(), 32, 2));
    EXPECT_EQ(0u, wnrBigShiftRight(a.data(), b.data(), 40, 2));
    EXPECT_EQ((Digits{1, 2}), a) << "a shift of 32 or more does nothing";

    Digits c = b;  // in place
    // A right shift in place needs the bits of each higher digit before that digit is overwritten,
    // so aliasing also tests the order of the walk.
    wnrBigShiftRight(c.data(), c.data(), 1, 2);
    EXPECT_EQ((Digits{0x40000000u, 0x78000000u}), c);
}

TEST(BigArray, MulAddAndMulSubDigit)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 500; ++round) {
        // Widths run from 1 digit to the full capacity of 65.
        const uint32_t n = 1 + rng() % 65;
        const Digits b = RandomDigits(rng, n, true), d = RandomDigits(rng, n, true);
        // Setting the low bit on odd rounds guarantees a non-zero factor there. Even rounds keep
        // the digit as drawn and are skipped when it is 0.
        const uint32_t c = StructuredDigit(rng) | (round % 2);  // c = 0 is its own case below
        if (c == 0)
            continue;
        Digits sum(n);
        const uint32_t carry = wnrBigMulAddDigit(sum.data(), b.data(), c, d.data(), n);
        Digits expected = ReferenceMultiply(d, Digits{c});
        ReferenceAddInto(expected, b);
        // The routine returns the digit that belongs above the n it wrote. Appending it gives the
        // complete value of b + c * d for the comparison.
        sum.push_back(carry);
        ASSERT_TRUE(SameValue(expected, sum)) << round;

        // Taking c * d off again restores b, with the borrow equal to the carry.
        sum.pop_back();
        Digits back(n);
        ASSERT_EQ(carry, wnrBigMulSubDigit(back.data(), sum.data(), c, d.data(), n));
        ASSERT_EQ(b, back);
    }

    Digits a = {9, 9};
    const Digits d = {0xFFFFFFFFu, 0xFFFFFFFFu};
    // The source operand is all ones, so computing b + 0 * d would have changed a. A factor of
    // zero returns before any write, which means these routines cannot be used as a copy when the
    // destination differs from b.
    EXPECT_EQ(0u, wnrBigMulAddDigit(a.data(), d.data(), 0, d.data(), 2));
    EXPECT_EQ(0u, wnrBigMulSubDigit(a.data(), d.data(), 0, d.data(), 2));
    EXPECT_EQ((Digits{9, 9}), a) << "c = 0 leaves a untouched";
}

// --- multiplication and division ----------------------------------------------------

TEST(BigMultiply, MatchesIndependentValue)
{
    // Adjacent literals join into one string, so the array has three entries: two factors of 512
    // hex digits and their product of 1024.
    const char* const hex[] = {
    // b
        "c22acab59248b974bf416c30f1f0742a0e46c215b5fa5b0cdb18bd763f20134cfdfb462fd6fad8dbf82d5644ef7d9967"
        "699f071a5fd8e665a9dfdec6baecde5baf5d8bb09f2e9ea4765890e0f94855d0d178403035c9a8c4668dc8f46a423cf9"
        "d330a5494d14cf1a4cc346363c23403800d9f4ad53a2f2b633f5f28807f0cbd41ff135342e825ce1158d003d9a0b2361"
        "aed09b824ca87fc2bfb637dd5bae2d26683447c10cc8af11dd4eabbd1fcfb9809823beb1e6ba3ad74de45321ad915a36"
        "b37523a53b4a3ee20463513755ac0ecd5e6a0a2edd70e34dc1d77cffb7decc0c5d96cf7f265beda9cf0c26ef4243ed52"
        "566bf9d7c55a45f8d1a6e55e9b9b1325",
    // c
        "bcc89b41f339a6840473b8248ac03649d6442260559d7e7902c89680e98c5884857ce06bf9a21be1355cca5db3c7b88e"
        "535f2002b9f7f89ec689c846b6b81ec64a66b263ab8474ccf768f221a91b4e9dcc31d7b90ff191f0fed5ce26af1ac6da"
        "2e0126319a72180d908a3e291dd257d50f4bf777e1030fe1ca1ab21554c6c4b370faf36fb78eda4fea394aba6a42ed19"
        "aa5bf36518677db75c80f9be67fd4c1e84d0c3f0b2e73ae0eee45145f585675fd17737815438a5b507bda21c604af42a"
        "da0aea0eaa72870bdd63d2a5d17644600e0bc896afbec9a66dbb8cb8ef65ed7826ad41ef88c279d937c990fad57dcafd"
        "3a7cfb366088155f476354b65ed08d6b",
    // b * c
        "8f2f940da35b70ec299589c5b5206e5728a21c0f3bf8750bcd65f0dc2441fe952d163967fb6f3d7d2a3187156f78f724"
        "497df161179648f3f3e6c8a0d8a50ee0bb2bf93964e648b6a13f5c507356b9f493ef09f8f7a295fe87e09413feb81df4"
        "d2a56898823a0cf3d05c3c0c4c52aa19b97903c4c532cfabbccab6885be6db6d88a2b8321031e54efb07fda473c7bf0c"
        "36981d4ff0def8908eea4bea2c5e7d8441e7d03758877a97a042e6cfd5952aa61cca9d147b8d6330b4f7ca46fcded6b2"
        "8aa7b61b8c6370b9c6c5b396c6e4ed60db1ebf37b25d24c9d50c1a79c8764ab9ad4552769c26484bfaa82543ebd15f28"
        "a8d7b5baa2e4d0616ca81cc4af573dd6da95540449676e32a21ff14e797fa85f8906b98748d302e91a0b47873e7b5847"
        "f71cbfeede04fc844c72a0ba85f9d8f2177bee33944ff14a3a1e79b796de527e8acefa245d7eb705345e8ac0761d606a"
        "89a1a2c56373d1c12c128a5389f4c84477224d58aaaf2573e6feb75562b05a52c8b16b021eaac1864fce73e9a3a14e48"
        "97693e104186c4d2c3c76a9b4750aad05f088c40e4edd982b8fe996b4d2c31bd678ea02e4e003a7e4c7d96eabc43cb28"
        "e137b556f3c46c1dfe604af4b505b3fe0e712b47857ff67cc15c069bf2b4c2a651707174c214754306ef274fd70f5101"
        "1b7fc92cb10ade3879f1fb254b4e4ab528ca8801afd9599fd3ef1994976c6177"
    };
    const Digits b = FromHex(hex[0], 64), c = FromHex(hex[1], 64), expected = FromHex(hex[2], 128);
    Digits a(128);
    wnrBigMultiply(a.data(), b.data(), c.data(), 64);
    EXPECT_EQ(expected, a);
}

TEST(BigMultiply, MatchesReferenceAtEveryWidth)
{
    std::mt19937 rng(4);
    for (uint32_t n = 1; n <= WNR_MAX_DIGITS; ++n) {
        Digits b = RandomDigits(rng, n, true), c = RandomDigits(rng, n, true);
        if (n % 3 == 0)
            b[n - 1] = 0;  // unused top digits are skipped, not mishandled
        // The fill is non-zero so that a product digit the routine fails to write shows up, above
        // all where the top digit of b is zero and its row is skipped.
        Digits a(2 * n, 0xA5A5A5A5u);
        wnrBigMultiply(a.data(), b.data(), c.data(), n);
        ASSERT_TRUE(SameValue(ReferenceMultiply(b, c), a)) << n;
    }

    // (2^2080 - 1)^2 fills all 130 digits; in place over the first operand.
    Digits ones(2 * WNR_MAX_DIGITS, 0);
    for (uint32_t i = 0; i < WNR_MAX_DIGITS; ++i)
        ones[i] = 0xFFFFFFFFu;
    // The expected square is taken before the call below, which overwrites the array that holds
    // the operands.
    const Digits square = ReferenceMultiply(Digits(ones.begin(), ones.begin() + WNR_MAX_DIGITS),
                                            Digits(ones.begin(), ones.begin() + WNR_MAX_DIGITS));
    wnrBigMultiply(ones.data(), ones.data(), ones.data(), WNR_MAX_DIGITS);
    EXPECT_TRUE(SameValue(square, ones));
}

// Checks a quotient and remainder without a second division. For a non-zero d exactly one pair
// satisfies both r < d and q * d + r == c, so the two assertions together fix the result. An empty
// c is allowed, but d must not be zero, since the routine then writes nothing.
void ExpectExactDivision(const Digits& c, const Digits& d, const std::string& label)
{
    const uint32_t cn = static_cast<uint32_t>(c.size()), dn = static_cast<uint32_t>(d.size());
    // Stale digits left in q or r would change the values checked below, so both start from a
    // non-zero pattern.
    Digits q(cn, 0xA5A5A5A5u), r(dn, 0xA5A5A5A5u);
    wnrBigDivide(q.data(), r.data(), c.data(), cn, d.data(), dn);
    ASSERT_EQ(-1, wnrBigCompare(r.data(), d.data(), dn)) << label << ": r < d";
    Digits back = ReferenceMultiply(q, d);
    ReferenceAddInto(back, r);
    ASSERT_TRUE(SameValue(c, back)) << label << ": q * d + r == c";
}

// A quotient estimate that divides by the top digit plus one has to treat 0xFFFFFFFF apart,
// because the sum wraps to 0 in 32 bits.
TEST(BigDivide, DivisorWhoseTopDigitIsAllOnesAfterNormalising)
{
    // Already normalised, and one that becomes 0xFFFFFFFF only after the shift by 16.
    const Digits divisors[] = {{0x12345678u, 0xFFFFFFFFu},
                               {0x00000001u, 0xFFFF0000u, 0x0000FFFFu},
                               {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    std::mt19937 rng(5);
    for (const Digits& d : divisors) {
        // Dividends have 2 to 21 digits, so against the three-digit divisors some are shorter than
        // the divisor and must give quotient 0 and themselves as the remainder.
        for (int round = 0; round < 200; ++round)
            ExpectExactDivision(RandomDigits(rng, 2 + rng() % 20, true), d, "all-ones top");
        ExpectExactDivision(Digits(8, 0xFFFFFFFFu), d, "all-ones dividend");
    }
}

TEST(BigDivide, EstimatesThatNeedTheCorrectionLoop)
{
    // With t = 0x80000000 the estimate divides by 0x80000001 and falls short whenever the
    // lower divisor digits are large; dividends of d * (2^32 - 1) + (d - 1) are the worst.
    const Digits divisors[] = {{0xFFFFFFFFu, 0x80000000u},
                               {0xFFFFFFFFu, 0xFFFFFFFFu, 0x80000000u},
                               {0xFFFFFFFFu, 0x00000001u}};
    for (const Digits& d : divisors) {
        // The factor is 2^64 - 1, so adding d - 1 makes the dividend d * 2^64 - 1. Its quotient is
        // two digits of 0xFFFFFFFF, the largest a digit can be, and its remainder d - 1 is the
        // largest possible.
        Digits c = ReferenceMultiply(d, Digits{0xFFFFFFFFu, 0xFFFFFFFFu});
        Digits dMinusOne = d;
        --dMinusOne[0];  // every low digit is 0xFFFFFFFF: no borrow
        ReferenceAddInto(c, dMinusOne);
        ExpectExactDivision(c, d, "worst-case estimate");
    }
}

TEST(BigDivide, ExactOverManyStructuredValues)
{
    std::mt19937 rng(6);
    for (int round = 0; round < 3000; ++round) {
        // The dividend may have 0 to 130 digits and the divisor 1 to 65, so empty dividends and
        // dividends shorter than the divisor occur as well.
        const uint32_t cn = rng() % (2 * WNR_MAX_DIGITS + 1);
        const uint32_t dn = 1 + rng() % WNR_MAX_DIGITS;
        // The two conditions run on periods of 2 and 3, so any six consecutive rounds cover all
        // four mixes of plain and structured operands.
        const Digits c = RandomDigits(rng, cn, round % 2 == 0);
        Digits d = RandomDigits(rng, dn, round % 3 != 0);
        // Structured digits can all come out zero, and a zero divisor leaves the outputs
        // unwritten, which the exactness check would report as a failure.
        if (wnrBigUsedDigits(d.data(), dn) == 0)
            d[0] = 1;
        ExpectExactDivision(c, d, "round " + std::to_string(round));
    }
}

TEST(BigDivide, ZeroDivisorAndInPlaceRemainder)
{
    const Digits c = {1, 2, 3}, zero = {0, 0};
    Digits q = {7, 7, 7}, r = {7, 7};
    // Division by zero gives no error code and touches neither output, so a caller sees its old
    // values.
    wnrBigDivide(q.data(), r.data(), c.data(), 3, zero.data(), 2);
    EXPECT_EQ((Digits{7, 7, 7}), q);
    EXPECT_EQ((Digits{7, 7}), r);

    // Remainder written over the dividend, quotient over the divisor.
    Digits cc = {5, 0, 0, 1}, dd = {3, 0, 0, 0};
    // The call below destroys both operands, so the check needs copies of them.
    const Digits c0 = cc, d0 = dd;
    // The dividend is 2^96 + 5. Since 2^96 leaves 1 modulo 3, the remainder is (1 + 5) mod 3 = 0,
    // while the quotient fills several digits of the former divisor.
    wnrBigDivide(dd.data(), cc.data(), cc.data(), 4, dd.data(), 4);
    Digits back = ReferenceMultiply(dd, d0);
    ReferenceAddInto(back, cc);
    EXPECT_TRUE(SameValue(c0, back));
    EXPECT_EQ(-1, wnrBigCompare(cc.data(), d0.data(), 4));

    // Modulo, with the reduction written in place.
    Digits m = {10, 0};
    const Digits three = {3, 0};
    wnrBigModulo(m.data(), m.data(), 2, three.data(), 2);
    EXPECT_EQ((Digits{1, 0}), m);
}

// --- modular arithmetic -------------------------------------------------------------

TEST(BigModPower, SmallExponentsAgreeWithRepeatedMultiplication)
{
    std::mt19937 rng(7);
    for (uint32_t dn : {1u, 2u, 17u, 32u, 64u, 65u}) {
        Digits d = RandomDigits(rng, dn, false);
        // Sets one of the top eight bits, so the modulus has exactly dn significant digits, though
        // it is not always normalised.
        d[dn - 1] |= 0x80000000u >> (rng() % 8);
        // Widths 1, 17 and 65 get an odd modulus. The even widths keep whatever parity the
        // generator gave.
        if (dn % 2)
            d[0] |= 1;  // odd and even moduli alike
        Digits b = RandomDigits(rng, dn, false);
        // Reduces the base in place, so the repeated multiplication starts from a value below the
        // modulus.
        wnrBigModulo(b.data(), b.data(), dn, d.data(), dn);

        // b^3
        Digits expected(dn);
        wnrBigModMultiply(expected.data(), b.data(), b.data(), d.data(), dn);
        wnrBigModMultiply(expected.data(), expected.data(), b.data(), d.data(), dn);
        Digits e = {3}, a(dn);
        wnrBigModPower(a.data(), b.data(), e.data(), 1, d.data(), dn);
        ASSERT_EQ(expected, a) << "e = 3, " << dn << " digits";

        // b^65537 = (b^(2^16)) * b
        expected = b;
        // Sixteen squarings raise the exponent from 1 to 2^16, and the multiplication after the
        // loop adds the last 1.
        for (int i = 0; i < 16; ++i)
            wnrBigModMultiply(expected.data(), expected.data(), expected.data(), d.data(), dn);
        wnrBigModMultiply(expected.data(), expected.data(), b.data(), d.data(), dn);
        e = {65537, 0};  // unused exponent digits are skipped
        wnrBigModPower(a.data(), b.data(), e.data(), 2, d.data(), dn);
        ASSERT_EQ(expected, a) << "e = 65537, " << dn << " digits";
    }
}

TEST(BigModPower, FullSizeExponentMatchesIndependentValue)
{
    const char* const hex[] = {
    // modulus
        "c92bca68261c861855b4c0a7f0611ec6d6b5b8cec30d2a4001cd8d9219659889f30658609e6aca3c2a4fe771a101eada"
        "ce2f307a0ac92aa66161642dcce67426dde3aa614163e669cc3452832ef936ae2f0f168048e468c472ffbd06ad77d09f"
        "b253be39b972dbea0045a9a2c9608b2033a07f4e48c8b756a7ac12766b748647d39cea090dd7b1fe477bbd87851be906"
        "ed6463180803b5b6070b98489c8bea5a2f5ddb2d707019361b86236bdb153e2b8c43766ac88007a09dd397a8d0b884f1"
        "b81bdf65cf94926d0fbc218a9faa700105a7a94b86cf6aba6d33cb78f009528b743c8bf486e6994b3cc17d11b7fd3194"
        "ee8bfa0c5810acfc998b61a250e2e001",
    // base
        "59a01610a34202d88db1cec0d7a245ab52f072825bddde76eb921de6c9976515d21b7c0794f46d08764fa2d97bc36d30"
        "d4270c0d88ce4a0077e847e02aaefe554887592d4a2b60cdd30a2b04ea3394d743a1fbf9e0e3d7926ee5a69abb1a5fe4"
        "66e278ffc3f08539a5f153703e68342bf84cdb1cb53d472cae83f5d911f2d84de59c396b667db890514e4445f00f32da"
        "d85bc7877b89cd3502bf0cdde3dcc49444ad66329d498bbf283df607affe167359855cf792d0de61f7d20afa646caacb"
        "ee8b0ef72382008137c77e795f95074c40d54a37c79af857582b6309b5d57d975edd84717f356ed0f069472d53af6946"
        "c344b264d1b7b3838f2d28381afde707",
    // exponent
        "cc99d6891aff8d8eae22db8f4b0c588ec41426287ed209de13040e5fa5366e6d241daf7198a62bdcc9e95021bba3333c"
        "51e19600796fa12e99ea5086bc4d120a3b3d0048223856ce5a475811dac9fc91137829d60c624aee73e8360dd8d3fd03"
        "1f29f538b1fea7c207ff0e992a22f697173f00ca4c02debab4a06d78452ab32688073ecefe58a2fe2de794a99d923d60"
        "676e8937ff99c8894d3c0254ecf910bcd7d56afcec0cfbf8fad0fde2efd3b688022c66a6aee6e11a6b6dfdee8c7c8ae3"
        "fda71c3cb1280dce01f54b1cd641b93f2b529e0e00fb7addef5e4cb2dde39ed2123245bc1eb1f373911191a9a5735623"
        "d2aca29f0297efbb4f43b8ae9c45c1a0",
    // result
        "88be3d72dab2b457b8f2fd139cb54bb0c1d3fe6d358d9505cf5af5826e954a5d0ab864edf6fbc59c41723fab38e8a7d4"
        "f994fc611924903e91034084b47e2afdb523634d56af4a64b647f0172869a865751acb730c9e13a71958ad29da7f7ea7"
        "0cce4f0f6ea0e24fee262fd30a2adac74f684eacb7b4b7605f7c59ca7432e1f0f213291d77a5a84c3dd77ddff1f80e96"
        "3def04ce422bbbba57b2311f864f31f791559260fabc90163c1209e866d63ba7c958f5c700515545d6e34b82f441d7c5"
        "9b69c6b71d394b8b497e7b3c2791e260b2eab22d050ea9be7bf5d3213bff5ef1960c9149efcf3e0a3a5c51fa6628a837"
        "f5c674827f7fa719e8356015155eb860"
    };
    // The strings come in the order modulus, base, exponent, result. The modulus ends in 01 and is
    // odd, while the exponent ends in a0, so its lowest bits are zero.
    const Digits n = FromHex(hex[0], 64), b = FromHex(hex[1], 64), e = FromHex(hex[2], 64),
                 expected = FromHex(hex[3], 64);
    Digits a(64);
    wnrBigModPower(a.data(), b.data(), e.data(), 64, n.data(), 64);
    EXPECT_EQ(expected, a);

    // In place over the base, with the unused guard digit in the count.
    Digits n65 = n, b65 = b, e65 = e;
    n65.push_back(0);
    b65.push_back(0);
    e65.push_back(0);
    // The destination count follows the modulus, so all 65 digits are written, including a zero in
    // the guard position.
    wnrBigModPower(b65.data(), b65.data(), e65.data(), 65, n65.data(), 65);
    EXPECT_TRUE(SameValue(expected, b65));
}

TEST(BigModPower, EdgeValues)
{
    // The modulus is 2^63 - 5, so its top bit is clear and long division has to shift it first.
    const Digits d = {0xFFFFFFFBu, 0x7FFFFFFFu};  // odd, not normalised
    const Digits zero = {0, 0}, one = {1, 0};
    Digits a(2), e = {65537, 0};

    wnrBigModPower(a.data(), zero.data(), e.data(), 2, d.data(), 2);
    EXPECT_EQ(zero, a) << "base 0";

    const Digits b = {12345, 678};
    wnrBigModPower(a.data(), b.data(), zero.data(), 2, d.data(), 2);
    EXPECT_EQ(one, a) << "exponent 0";
    // The count decides, not the pointer: e still holds 65537, but with a count of 0 none of it
    // takes part and the result is 1.
    wnrBigModPower(a.data(), b.data(), e.data(), 0, d.data(), 2);
    EXPECT_EQ(one, a) << "exponent of no digits";

    // A base above the modulus works as its residue.
    Digits above = b, expected(2);
    // b + d stays below 2^64, so the sum fits the two digits and no carry is lost.
    ReferenceAddInto(above, d);
    wnrBigModPower(expected.data(), b.data(), e.data(), 2, d.data(), 2);
    wnrBigModPower(a.data(), above.data(), e.data(), 2, d.data(), 2);
    EXPECT_EQ(expected, a) << "unreduced base";

    a = {7, 7};
    // A zero modulus clears the result, unlike wnrBigDivide, which leaves its outputs alone when
    // the divisor is zero.
    wnrBigModPower(a.data(), b.data(), e.data(), 2, zero.data(), 2);
    EXPECT_EQ(zero, a) << "zero modulus";
}

// --- Montgomery and division paths of the exponentiation ------------------------------

// The exponentiation by every path there is, checked against the division path: the
// public routine and each Montgomery limb width must give the same digits (the guard
// digits above the modulus included), and a Montgomery path that declines an input must
// leave the destination untouched.
void ExpectPathsAgree(const Digits& b, const Digits& c, const Digits& d, const std::string& label)
{
    const uint32_t dn = static_cast<uint32_t>(d.size());
    const uint32_t cn = static_cast<uint32_t>(c.size());
    // One count describes both the base and the modulus in these routines, so their arrays must be
    // equally long.
    ASSERT_EQ(d.size(), b.size());
    const uint32_t dUsed = wnrBigUsedDigits(d.data(), dn);
    // Restates when the Montgomery paths accept a modulus: odd, because the reduction needs an
    // inverse modulo a power of two, and with at most 64 used digits. Guard digits do not count,
    // so {1, 0, 0} qualifies, while a modulus using all 65 digits is declined. A change to the
    // acceptance rule must be mirrored here.
    const bool montgomery = dUsed != 0 && dUsed < WNR_MAX_DIGITS && (d[0] & 1) != 0;
    const Digits untouched(dn, 0xA5A5A5A5u);

    Digits expected = untouched;
    // The division path handles the even and full-length moduli too, which is why it serves as the
    // yardstick for the others.
    bignum_detail::ModPowerByDivision(expected.data(), b.data(), c.data(), cn, d.data(), dn);

    Digits a = untouched;
    wnrBigModPower(a.data(), b.data(), c.data(), cn, d.data(), dn);
    // The public routine must give this answer whichever path it takes inside, so it is checked
    // for declined moduli as well.
    ASSERT_EQ(expected, a) << label << ": wnrBigModPower";

    using Path = bool (*)(uint32_t*, const uint32_t*, const uint32_t*, uint32_t, const uint32_t*, uint32_t);
    // Both limb widths share one signature, so they can sit in a table. The 64-bit entry is added
    // only where the build has that path.
    std::vector<std::pair<const char*, Path>> paths = {{"32-bit limbs", bignum_detail::ModPowerMontgomery32}};
#if WNR_BIG_HAVE_LIMB64
    paths.emplace_back("64-bit limbs", bignum_detail::ModPowerMontgomery64);
#endif
    for (const auto& [name, path] : paths) {
        a = untouched;
        // The return value tells whether the path took the input. Comparing it with the prediction
        // also catches a path that declines a modulus it should handle, which would otherwise pass
        // unnoticed as a slow fallback.
        ASSERT_EQ(montgomery, path(a.data(), b.data(), c.data(), cn, d.data(), dn)) << label << ": " << name;
        ASSERT_EQ(montgomery ? expected : untouched, a) << label << ": " << name;
    }
}

// A modulus with exactly `used` digits (its top digit non-zero) in `digits` digits.
Digits RandomModulus(std::mt19937& rng, uint32_t used, uint32_t digits, bool odd, bool structured)
{
    Digits d = RandomDigits(rng, used, structured);
    // Growing the array after the random fill leaves zeros above the used digits, which makes them
    // guard digits.
    d.resize(digits, 0);
    if (d[used - 1] == 0)
        d[used - 1] = 1 + rng() % 0xFFFFu;
    // Parity is set last so that it holds even when the modulus has one digit and the step above
    // has just replaced that digit.
    d[0] = odd ? (d[0] | 1) : (d[0] & ~1u);
    return d;
}

TEST(BigModPowerPaths, AgreeOverModuliOfEveryLength)
{
    std::mt19937 rng(8);
    for (uint32_t used = 1; used <= WNR_MAX_DIGITS; ++used) {
        for (const bool odd : {true, false}) {
            // Every third modulus carries a guard digit in its count.
            const uint32_t dn = (used % 3 == 0 && used < WNR_MAX_DIGITS) ? used + 1 : used;
            const Digits d = RandomModulus(rng, used, dn, odd, used % 2 == 0);

            Digits below = RandomDigits(rng, dn, false);
            wnrBigModulo(below.data(), below.data(), dn, d.data(), dn);
            Digits dMinusOne = d;
            // For an even modulus with a low digit of 0 this wraps without borrowing. That value
            // is never used, since the table of bases takes below instead when the modulus is
            // even.
            dMinusOne[0] -= 1;  // d is at least 1 and, when odd, its low digit is too
            const std::vector<std::pair<const char*, Digits>> bases = {
                {"random, mostly above the modulus", RandomDigits(rng, dn, used % 2 == 1)},
                {"below the modulus", below},
                {"modulus - 1", odd ? dMinusOne : below},
                {"the modulus", d},
                {"all ones", Digits(dn, 0xFFFFFFFFu)},
                {"zero", Digits(dn, 0)}};
            // The list holds an exponent without digits, an explicit zero, and a lone top bit
            // under an unused digit, where scanning for the first set bit is easiest to get wrong.
            const std::vector<Digits> exponents = {
                {}, {0}, {1}, {2}, {3}, {65537}, {0x80000000u, 0},
                RandomDigits(rng, 1 + rng() % 3, false)};

            // 65 lengths, two parities, six bases and eight exponents make 6240 comparisons, so
            // the label carries what is needed to find a failing one.
            for (const auto& [baseName, b] : bases) {
                for (const Digits& c : exponents) {
                    ExpectPathsAgree(b, c, d, std::to_string(used) + (odd ? " odd" : " even") + " digits, base " +
                                                  baseName + ", exponent of " + std::to_string(c.size()) + " digits");
                }
            }
        }
    }
}

TEST(BigModPowerPaths, AgreeWithFullLengthExponents)
{
    std::mt19937 rng(9);
    // The lengths stop at 64, the longest the Montgomery paths accept, and mix even counts with
    // odd ones, which fill only half of their last 64-bit limb. The exponent has 65 digits
    // throughout, longer than any of these moduli.
    for (uint32_t used : {1u, 2u, 7u, 16u, 31u, 32u, 33u, 64u}) {
        const Digits d = RandomModulus(rng, used, used, true, false);
        const Digits b = RandomDigits(rng, used, false);
        ExpectPathsAgree(b, RandomDigits(rng, WNR_MAX_DIGITS, false), d, std::to_string(used) + " digits");
    }
}

TEST(BigModPowerPaths, AgreeOnStructuredModuli)
{
    // Moduli whose limbs sit at carry edges: all ones, 2^k + 1, one, three, and a top
    // digit of 1 over an odd number of digits (half a 64-bit limb).
    std::vector<Digits> moduli = {{1}, {3}, {1, 0, 0}, Digits(64, 0xFFFFFFFFu), Digits(33, 0xFFFFFFFFu)};
    Digits twoPower(64, 0);
    twoPower[0] = 1;
    // Bit 31 of digit 63 is bit 2047, so the value is 2^2047 + 1: two set bits with zero digits
    // between them.
    twoPower[63] = 0x80000000u;
    moduli.push_back(twoPower);
    Digits smallTop(33, 0xFFFFFFFFu);
    // With 32 full digits below it, a top digit of 1 makes the modulus 2^1025 - 1.
    smallTop[32] = 1;
    moduli.push_back(smallTop);

    std::mt19937 rng(10);
    for (const Digits& d : moduli) {
        const uint32_t dn = static_cast<uint32_t>(d.size());
        for (const Digits& b : {Digits(dn, 0xFFFFFFFFu), RandomDigits(rng, dn, true), Digits(dn, 0)}) {
            // {0xFFFFFFFF, 3} is 2^34 - 1, an unbroken run of 34 set bits that crosses a digit
            // boundary.
            for (const Digits& c : {Digits{}, Digits{1}, Digits{65537}, Digits{0xFFFFFFFFu, 3}})
                ExpectPathsAgree(b, c, d, "structured modulus of " + std::to_string(dn) + " digits");
        }
    }
}

TEST(BigModPowerPaths, ResultMayOverwriteAnyOperand)
{
    std::mt19937 rng(11);
    const Digits d = RandomModulus(rng, 64, 65, true, false);
    const Digits b = RandomDigits(rng, 65, false);
    Digits c = RandomDigits(rng, 4, false);
    // The result has as many digits as the modulus, so the exponent array must be just as long
    // before it can serve as the destination.
    c.resize(65, 0);  // unused digits in the count
    Digits expected(65);
    bignum_detail::ModPowerByDivision(expected.data(), b.data(), c.data(), 65, d.data(), 65);

    // Each call destroys the operand it writes over, so every case gets its own copy and the other
    // operands stay intact for the next one.
    Digits overBase = b, overExponent = c, overModulus = d;
    wnrBigModPower(overBase.data(), overBase.data(), c.data(), 65, d.data(), 65);
    wnrBigModPower(overExponent.data(), b.data(), overExponent.data(), 65, d.data(), 65);
    wnrBigModPower(overModulus.data(), b.data(), c.data(), 65, overModulus.data(), 65);
    EXPECT_EQ(expected, overBase);
    EXPECT_EQ(expected, overExponent);
    EXPECT_EQ(expected, overModulus);
}

// --- capacity -----------------------------------------------------------------------

TEST(BigCapacity, CountsBeyondTheTemporariesAreRefused)
{
    // Arrays large enough for the oversized counts, so only the routine could overflow.
    const uint32_t big = 2 * WNR_MAX_DIGITS + 2;
    // 264 digits are enough for even the product of two 66-digit operands, so no refused call
    // could run past these arrays.
    Digits ones(2 * big, 1);
    const Digits untouched(2 * big, 0x5A5A5A5Au);
    Digits a = untouched, q = untouched;

    wnrBigMultiply(a.data(), ones.data(), ones.data(), WNR_MAX_DIGITS + 1);
    EXPECT_EQ(untouched, a) << "multiply";
    // The dividend limit is 130 digits and the divisor limit is 65, and the two calls exceed them
    // one at a time. A refusal is silent, so untouched outputs are the only sign of it.
    wnrBigDivide(q.data(), a.data(), ones.data(), 2 * WNR_MAX_DIGITS + 1, ones.data(), 2);
    wnrBigDivide(q.data(), a.data(), ones.data(), 4, ones.data(), WNR_MAX_DIGITS + 1);
    EXPECT_EQ(untouched, q) << "divide";
    EXPECT_EQ(untouched, a) << "divide";
    wnrBigModulo(a.data(), ones.data(), 2 * WNR_MAX_DIGITS + 1, ones.data(), 2);
    wnrBigModulo(a.data(), ones.data(), 2, ones.data(), WNR_MAX_DIGITS + 1);
    EXPECT_EQ(untouched, a) << "modulo";
    wnrBigModMultiply(a.data(), ones.data(), ones.data(), ones.data(), WNR_MAX_DIGITS + 1);
    EXPECT_EQ(untouched, a) << "modular multiply";
    // The exponent count is held to the same 65 digits as the modulus count, and each limit is
    // exceeded separately.
    wnrBigModPower(a.data(), ones.data(), ones.data(), WNR_MAX_DIGITS + 1, ones.data(), 2);
    wnrBigModPower(a.data(), ones.data(), ones.data(), 1, ones.data(), WNR_MAX_DIGITS + 1);
    EXPECT_EQ(untouched, a) << "modular power";
    // A limit check that added 1 to this count would wrap to 0 and let it through.
    wnrBigModPower(a.data(), ones.data(), ones.data(), 1, ones.data(), 0xFFFFFFFFu);
    EXPECT_EQ(untouched, a) << "modular power with a huge count";

    // The largest accepted counts work.
    Digits c(2 * WNR_MAX_DIGITS, 0xFFFFFFFFu), d(WNR_MAX_DIGITS, 0xFFFFFFFFu);
    // The divisor is 2^2080 - 3 and the dividend 2^4160 - 1, so the quotient is 2^2080 + 3 and the
    // remainder 8, as (2^2080 - 3) * (2^2080 + 3) is 2^4160 - 9.
    d[0] = 0xFFFFFFFDu;
    ExpectExactDivision(c, d, "largest counts");
}

}  // namespace
