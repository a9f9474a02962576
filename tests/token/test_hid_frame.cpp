// Line encryption and framing of the HID transport, without a device: command forms
// (ISO cases, extended APDUs in their short or long HID form), the enciphered plaintext's
// length field and padding, answer decryption with its length checks, the 8-byte frame
// header, and every prefix of an enciphered answer in an exact-size buffer.
#include "hid_frame.h"
#include "line_key.h"
#include "token_test_support.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

Bytes Repeat(std::size_t n, std::uint8_t first = 0x01)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

WNR_STATUS Wrap(const Bytes& in, Bytes& out, std::uint8_t flag, std::uint32_t direction,
                std::uint32_t capacity = kWnrHidMaxWrapped)
{
    out.assign(capacity, 0xEE);
    std::uint32_t length = capacity;
    const WNR_STATUS status = wnrHidWrapApdu(in.data(), static_cast<std::uint32_t>(in.size()), out.data(), &length,
                                             flag, direction);
    out.resize(status == WNR_OK ? length : 0);
    return status;
}

// ---- commands: exact bytes ---------------------------------------------------------------

struct CommandRow {
    const char* name;
    const char* apdu;
    std::uint8_t flag;
    WNR_STATUS status;
    const char* wrapped;  // on success
};

// The enciphered rows' ciphertexts are two-key triple DES under the built-in line key,
// computed independently (OpenSSL's des-ede-ecb).
const CommandRow kCommandRows[] = {
    {"Case1Clear", "00A40000", 0x00, WNR_OK, "00A40000"},
    {"Case1LineSetsClassBit", "00A40000", 0x80, WNR_OK, "80A40000"},
    {"Case2Clear", "00F7000010", 0x00, WNR_OK, "00F7000010"},
    {"Case2LineSetsClassBitOnly", "00F7000010", 0x8F, WNR_OK, "80F7000010"},
    {"Case3Clear", "00A40000023F00", 0x00, WNR_OK, "00A40000023F00"},
    {"FlagOutsideLineRangeIsClear", "00A40000023F00", 0x90, WNR_OK, "00A40000023F00"},
    // Plaintext 02 3F 00 80 00 00 00 00: Lc, data, padding to one block.
    {"Case3LinePadded", "00A40000023F00", 0x80, WNR_OK, "80A4000008E5B2CACBB00F9B75"},
    // 13 bytes: plaintext of 9 bytes (Lc 08 and 8 data bytes) padded to 16.
    {"Case3LineNinePlainBytes", "00D60000081122334455667788", 0x80, WNR_OK,
     "80D60000103CEA1E147D13C529941B457E93318721"},
    // Lc 7: the plaintext is one whole block and gets no padding.
    {"Case3LineWholeBlockUnpadded", "00D6000007A1A2A3A4A5A6A7", 0x80, WNR_OK, "80D600000886B655474935A8F1"},
    {"ClassBitsKept", "84A40000023F00", 0x80, WNR_OK, "84A4000008E5B2CACBB00F9B75"},
    // Extended APDUs that fit the short forms.
    {"Extended2Le256", "00B00000000100", 0x00, WNR_OK, "00B0000000"},
    {"Extended2Le255", "00B000000000FF", 0x00, WNR_OK, "00B00000FF"},
    {"Extended3ShortData", "00D60000000002ABCD", 0x00, WNR_OK, "00D6000002ABCD"},
    // Refused: case 4 (data and Le), lengths that do not match Lc, Le beyond 256.
    {"Case4Short", "00A40000023F0000", 0x00, WNR_STATUS_APDU_LENGTH, nullptr},
    {"Case4ShortLine", "00A40000023F0000", 0x80, WNR_STATUS_APDU_LENGTH, nullptr},
    {"LcLongerThanData", "00A40000033F00", 0x00, WNR_STATUS_APDU_LENGTH, nullptr},
    {"SixBytesP3Zero", "00A4000000FF", 0x00, WNR_STATUS_APDU_LENGTH, nullptr},
    {"Extended2Le257", "00B00000000101", 0x00, WNR_STATUS_APDU_LENGTH, nullptr},
    {"Extended2Le65536", "00B00000000000", 0x00, WNR_STATUS_APDU_LENGTH, nullptr},
    {"Extended3ZeroLc", "00D600000000001122", 0x00, WNR_STATUS_APDU_LENGTH, nullptr},
    {"Extended4", "00D60000000002ABCD0000", 0x00, WNR_STATUS_APDU_LENGTH, nullptr},
    {"ExtendedDataShort", "00D60000000003ABCD", 0x00, WNR_STATUS_APDU_LENGTH, nullptr},
    {"ThreeBytes", "00A400", 0x00, WNR_STATUS_FRAME_LENGTH, nullptr},
    {"Empty", "", 0x80, WNR_STATUS_FRAME_LENGTH, nullptr},
};

class WrapCommand : public ::testing::TestWithParam<CommandRow> {};

TEST_P(WrapCommand, GivesTheHidForm)
{
    const CommandRow& row = GetParam();
    Bytes out;
    ASSERT_EQ(row.status, Wrap(FromHex(row.apdu), out, row.flag, kWnrWrapCommand));
    if (row.wrapped != nullptr) {
        EXPECT_EQ(ToHex(FromHex(row.wrapped)), ToHex(out));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WrapCommand, ::testing::ValuesIn(kCommandRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- commands: long data, enciphered -------------------------------------------------------

struct LongRow {
    const char* name;
    std::size_t dataLength;
    bool extended;          // sent as 00 Lh Ll (else short Lc)
    bool line;
    bool longHeader;        // expected: P3 00 and a two-byte length
    std::size_t bodyLength; // expected data (clear) or ciphertext length
    std::size_t prefix;     // expected length field in the plaintext: 1 or 3
};

const LongRow kLongRows[] = {
    {"Short255Clear", 255, false, false, false, 255, 0},
    {"Extended256Clear", 256, true, false, true, 256, 0},
    {"Extended1017Clear", 1017, true, false, true, 1017, 0},
    // Lc 246: plaintext 247, padded to 248: still a short ciphertext.
    {"Short246Line", 246, false, true, false, 248, 1},
    // Lc 250: plaintext 251, padded to 256: the ciphertext no longer fits a one-byte Lc.
    {"Short250LineGoesLong", 250, false, true, true, 256, 1},
    // Lc 254: one-byte length field, plaintext 255, padded to 256.
    {"Short254Line", 254, false, true, true, 256, 1},
    // Lc 255: the length field is 00 00 FF, plaintext 258, padded to 264.
    {"Short255LineLongField", 255, false, true, true, 264, 3},
    // A signing-sized block: 00 01 00 and 256 bytes, plaintext 259, padded to 264.
    {"Extended256Line", 256, true, true, true, 264, 3},
    // The largest command: 1017 data bytes, plaintext 1020, padded to 1024.
    {"Extended1017Line", 1017, true, true, true, 1024, 3},
};

class WrapLongCommand : public ::testing::TestWithParam<LongRow> {};

TEST_P(WrapLongCommand, CarriesTheDataWhole)
{
    const LongRow& row = GetParam();
    const Bytes data = Repeat(row.dataLength, 0x30);
    Bytes apdu = FromHex("00D60102");
    if (row.extended) {
        apdu.push_back(0);
        apdu.push_back(static_cast<std::uint8_t>(row.dataLength >> 8));
        apdu.push_back(static_cast<std::uint8_t>(row.dataLength));
    } else {
        apdu.push_back(static_cast<std::uint8_t>(row.dataLength));
    }
    apdu = Cat(apdu, data);

    Bytes out;
    ASSERT_EQ(WNR_OK, Wrap(apdu, out, row.line ? 0x80 : 0x00, kWnrWrapCommand));
    EXPECT_EQ(row.line ? 0x80 : 0x00, out[0]);
    EXPECT_EQ(ToHex(FromHex("D60102")), ToHex(Bytes(out.begin() + 1, out.begin() + 4)));
    std::size_t header = 5;
    if (row.longHeader) {
        ASSERT_EQ(0, out[4]);
        EXPECT_EQ(row.bodyLength, std::size_t{out[5]} << 8 | out[6]);
        header = 7;
    } else {
        EXPECT_EQ(row.bodyLength, out[4]);
    }
    ASSERT_EQ(header + row.bodyLength, out.size());
    const Bytes body(out.begin() + static_cast<std::ptrdiff_t>(header), out.end());
    if (!row.line) {
        EXPECT_EQ(data, body);
        return;
    }
    const Bytes plain = tokentest::TripleDesEcb(tokentest::kBuiltInLineKey, body, false);
    if (row.prefix == 1) {
        EXPECT_EQ(row.dataLength, plain[0]);
    } else {
        EXPECT_EQ(ToHex(Bytes{0, static_cast<std::uint8_t>(row.dataLength >> 8),
                              static_cast<std::uint8_t>(row.dataLength)}),
                  ToHex(Bytes(plain.begin(), plain.begin() + 3)));
    }
    const auto dataBegin = plain.begin() + static_cast<std::ptrdiff_t>(row.prefix);
    EXPECT_EQ(data, Bytes(dataBegin, dataBegin + static_cast<std::ptrdiff_t>(row.dataLength)));
    const std::size_t end = row.prefix + row.dataLength;
    if (end % 8 != 0) {
        EXPECT_EQ(0x80, plain[end]);
        for (std::size_t i = end + 1; i < plain.size(); ++i)
            EXPECT_EQ(0, plain[i]) << i;
    }
    EXPECT_EQ((end + 7) / 8 * 8, plain.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, WrapLongCommand, ::testing::ValuesIn(kLongRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WrapCommandBounds, TooSmallOutputGivesTheNeededLength)
{
    const Bytes apdu = FromHex("00D60000081122334455667788");
    Bytes out(20, 0xEE);
    std::uint32_t length = 20;  // needs 5 + 16
    EXPECT_EQ(WNR_ERROR_MORE_DATA,
              wnrHidWrapApdu(apdu.data(), static_cast<std::uint32_t>(apdu.size()), out.data(), &length, 0x80, 1));
    EXPECT_EQ(21u, length);
    length = 3;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrHidWrapApdu(apdu.data(), 4, out.data(), &length, 0x00, 1));
    EXPECT_EQ(4u, length);
}

TEST(WrapCommandBounds, RefusesMoreThanTheWorkBuffer)
{
    Bytes apdu = Cat(FromHex("00D6000000040A"), Repeat(1025 - 7));
    Bytes out(2048);
    std::uint32_t length = 2048;
    EXPECT_EQ(WNR_STATUS_APDU_SIZE,
              wnrHidWrapApdu(apdu.data(), static_cast<std::uint32_t>(apdu.size()), out.data(), &length, 0x80, 1));
}

TEST(WrapCommandBounds, NullBuffersAndUnknownDirection)
{
    std::uint8_t out[16];
    std::uint32_t length = sizeof out;
    const std::uint8_t apdu[4] = {0, 0xA4, 0, 0};
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrHidWrapApdu(nullptr, 4, out, &length, 0, 1));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrHidWrapApdu(apdu, 4, nullptr, &length, 0, 1));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrHidWrapApdu(apdu, 4, out, nullptr, 0, 1));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrHidWrapApdu(apdu, 4, out, &length, 0, 3));
}

// ---- answers ---------------------------------------------------------------------------------

struct AnswerRow {
    const char* name;
    Bytes answer;          // as it came off the line
    std::uint8_t flag;
    std::uint32_t capacity;
    WNR_STATUS status;
    Bytes expected;        // on success; on 234 its first two bytes hold the needed length
};

Bytes Sw(Bytes body, std::uint16_t sw)
{
    body.push_back(static_cast<std::uint8_t>(sw >> 8));
    body.push_back(static_cast<std::uint8_t>(sw));
    return body;
}

Bytes Enciphered(const Bytes& plain)
{
    return tokentest::TripleDesEcb(tokentest::kBuiltInLineKey, plain, true);
}

std::vector<AnswerRow> AnswerRows()
{
    const Bytes model = {'K', 'D', 'M', '3', '7', '2', '-', '5', '1', '9'};
    const Bytes long300 = Repeat(300, 0x10);
    return {
        {"ClearPassesUnchanged", Sw(model, 0x9000), 0x00, 64, WNR_OK, Sw(model, 0x9000)},
        {"StatusWordOnlyPassesUnchanged", FromHex("6A82"), 0x80, 64, WNR_OK, FromHex("6A82")},
        {"ShortLengthField", Sw(tokentest::EncipherBody(model), 0x9000), 0x80, 64, WNR_OK, Sw(model, 0x9000)},
        {"StatusWordKeptInClear", Sw(tokentest::EncipherBody(model), 0x6283), 0x80, 64, WNR_OK, Sw(model, 0x6283)},
        {"LongLengthField", Sw(tokentest::EncipherBody(long300), 0x9000), 0x80, 400, WNR_OK, Sw(long300, 0x9000)},
        // 02 and 2 data bytes: a length that the plaintext holds exactly.
        {"WholeBlockAnswer", Sw(Enciphered(FromHex("07A1A2A3A4A5A6A7")), 0x9000), 0x80, 16, WNR_OK,
         Sw(FromHex("A1A2A3A4A5A6A7"), 0x9000)},
        // A first plaintext byte 0 is an empty answer (its short field, then the padding
        // 80 00..) unless the two bytes after it give 255 or more that the plaintext holds.
        {"EmptyAnswerAsSent", Sw(Enciphered(FromHex("0080000000000000")), 0x9000), 0x80, 16, WNR_OK,
         FromHex("9000")},
        {"EmptyAnswerKeepsItsStatusWord", Sw(Enciphered(FromHex("0080000000000000")), 0x6283), 0x80, 2, WNR_OK,
         FromHex("6283")},
        {"ZeroThenZeros", Sw(Enciphered(FromHex("0000008000000000")), 0x9000), 0x80, 16, WNR_OK,
         FromHex("9000")},
        {"ZeroThenLengthBelow255", Sw(Enciphered(FromHex("000006A1A2A3A4A5")), 0x9000), 0x80, 64, WNR_OK,
         FromHex("9000")},
        {"ZeroThenLengthBeyondPlaintext", Sw(Enciphered(Cat(FromHex("00012C"), Repeat(293))), 0x9000), 0x80, 400,
         WNR_OK, FromHex("9000")},
        {"ZeroThenHugeLength", Sw(Enciphered(FromHex("00FFFF0000000000")), 0x9000), 0x80, 64, WNR_OK, FromHex("9000")},
        {"LongFieldOf255", Sw(tokentest::EncipherBody(Repeat(255, 0x21)), 0x9000), 0x80, 300, WNR_OK,
         Sw(Repeat(255, 0x21), 0x9000)},
        // Refused: a one-byte length field claims more than was deciphered.
        {"ShortFieldBeyondPlaintext", Sw(Enciphered(FromHex("08A1A2A3A4A5A6A7")), 0x9000), 0x80, 64,
         WNR_ERROR_INVALID_DATA, {}},
        // Refused: a body that is not whole blocks, or longer than the work area.
        {"BodyNotWholeBlocks", Sw(Repeat(9), 0x9000), 0x80, 64, WNR_ERROR_INVALID_DATA, {}},
        {"OneByteBody", Sw(Repeat(1), 0x9000), 0x80, 64, WNR_ERROR_INVALID_DATA, {}},
        {"BodyAboveWorkArea", Sw(Repeat(1032), 0x9000), 0x80, 2048, WNR_ERROR_INVALID_DATA, {}},
        // A caller buffer that the plaintext does not fit.
        {"PlainDoesNotFit", Sw(tokentest::EncipherBody(model), 0x9000), 0x80, 11, WNR_ERROR_MORE_DATA,
         {0, 12}},
        {"ClearDoesNotFit", Sw(model, 0x9000), 0x00, 11, WNR_ERROR_MORE_DATA, {0, 12}},
    };
}

class UnwrapAnswer : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(UnwrapAnswer, GivesDataAndStatusWord)
{
    const AnswerRow& row = GetParam();
    Bytes out(row.capacity, 0xEE);
    std::uint32_t length = row.capacity;
    const WNR_STATUS status = wnrHidWrapApdu(row.answer.data(), static_cast<std::uint32_t>(row.answer.size()),
                                             out.data(), &length, row.flag, kWnrWrapAnswer);
    ASSERT_EQ(row.status, status);
    if (status == WNR_OK) {
        out.resize(length);
        EXPECT_EQ(ToHex(row.expected), ToHex(out));
    } else if (status == WNR_ERROR_MORE_DATA) {
        EXPECT_EQ(std::uint32_t{row.expected[0]} << 8 | row.expected[1], length);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnwrapAnswer, ::testing::ValuesIn(AnswerRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnwrapAnswerPrefixes, EveryPrefixIsRefusedOrPassedWithoutOverread)
{
    const Bytes full = Sw(tokentest::EncipherBody(Repeat(40)), 0x9000);
    for (std::size_t n = 0; n <= full.size(); ++n) {
        // Exact-size copies, so that a read past the end is caught by the sanitizers.
        std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[n == 0 ? 1 : n]);
        std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n), in.get());
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[64]);
        std::uint32_t length = 64;
        const WNR_STATUS status = wnrHidWrapApdu(in.get(), static_cast<std::uint32_t>(n), out.get(), &length, 0x80, 2);
        // No body (passed on as it came) or the whole answer succeed; every cut is refused.
        const WNR_STATUS expected = n <= 2 || n == full.size() ? WNR_OK : WNR_ERROR_INVALID_DATA;
        EXPECT_EQ(expected, status) << n;
    }
}

TEST(UnwrapAnswerPrefixes, WrongKeyIsCaughtByTheLengthCheckOrGivesOtherBytes)
{
    // Deciphering under another key is not detected by the cipher; what the caller gets is
    // decided by the length field, and never more than the deciphered bytes.
    const Bytes other(16, 0x11);
    const Bytes data = Repeat(40);
    const Bytes answer = Sw(tokentest::EncipherBody(data, other), 0x9000);
    Bytes out(1100, 0);
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    const WNR_STATUS status = wnrHidWrapApdu(answer.data(), static_cast<std::uint32_t>(answer.size()), out.data(),
                                             &length, 0x80, 2);
    if (status == WNR_OK) {
        EXPECT_LE(length, answer.size() - 1);
    } else {
        EXPECT_EQ(WNR_ERROR_INVALID_DATA, status);
    }
}

// ---- the frame header ---------------------------------------------------------------------

struct FrameRow {
    const char* name;
    const char* wrapped;
    std::uint32_t capacity;
    WNR_STATUS status;
    const char* frame;
};

const FrameRow kFrameRows[] = {
    {"Case1", "00A40000", 64, WNR_OK, "00A4000000000000"},
    {"Case2", "00F7000010", 64, WNR_OK, "00F7000010000000"},
    {"Case3RepeatsLcAsLength", "00A40000023F00", 64, WNR_OK, "00A40000020002003F00"},
    {"Extended2IsNoFrameForm", "00B00000000100", 64, WNR_STATUS_APDU_LENGTH, nullptr},
    {"ShortCommand", "00A400", 64, WNR_STATUS_FRAME_LENGTH, "6700"},
    {"CapacityBelowHeader", "00A40000", 7, WNR_ERROR_MORE_DATA, nullptr},
    {"DataDoNotFit", "00A40000023F00", 9, WNR_ERROR_MORE_DATA, nullptr},
    {"Case4", "00A40000023F0000", 64, WNR_STATUS_APDU_LENGTH, nullptr},
};

class BuildFrame : public ::testing::TestWithParam<FrameRow> {};

TEST_P(BuildFrame, WritesTheHeader)
{
    const FrameRow& row = GetParam();
    const Bytes wrapped = FromHex(row.wrapped);
    Bytes frame(row.capacity, 0xEE);
    std::uint32_t length = row.capacity;
    ASSERT_EQ(row.status, wnrHidBuildFrame(wrapped.data(), static_cast<std::uint32_t>(wrapped.size()), frame.data(),
                                           &length));
    if (row.frame != nullptr) {
        frame.resize(length);
        EXPECT_EQ(ToHex(FromHex(row.frame)), ToHex(frame));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BuildFrame, ::testing::ValuesIn(kFrameRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuildFrameLong, PutsTheLengthInBytesFiveAndSix)
{
    const Bytes wrapped = Cat(FromHex("80D60000000108"), Repeat(264));
    Bytes frame(kWnrHidMaxFrame);
    std::uint32_t length = kWnrHidMaxFrame;
    ASSERT_EQ(WNR_OK, wnrHidBuildFrame(wrapped.data(), static_cast<std::uint32_t>(wrapped.size()), frame.data(), &length));
    ASSERT_EQ(8u + 264u, length);
    EXPECT_EQ("80d6000000010800", ToHex(Bytes(frame.begin(), frame.begin() + 8)));
    EXPECT_EQ(Bytes(wrapped.begin() + 7, wrapped.end()), Bytes(frame.begin() + 8, frame.begin() + 272));
}

}  // namespace
