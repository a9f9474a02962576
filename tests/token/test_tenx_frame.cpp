// The 10X frames of the mass-storage keys (types 35 to 39), without a device: the APDU
// forms the parser takes and refuses, the frame's one- and three-byte length fields in
// clear and line-encrypted, the answer frame in clear and deciphered with its length
// checks, and every prefix of an answer frame in an exact-size buffer.
#include "tenx_frame.h"
#include "token_test_support.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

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

WNR_STATUS Build(const Bytes& apdu, Bytes& frame, std::uint8_t flag, std::uint32_t capacity = kWnrTenXBuffer)
{
    frame.assign(capacity, 0xEE);
    std::uint32_t length = capacity;
    const WNR_STATUS status =
        Gen10XSendbuf(apdu.data(), static_cast<std::uint32_t>(apdu.size()), frame.data(), &length, flag);
    frame.resize(status == WNR_OK ? length : 0);
    return status;
}

WNR_STATUS Parse(const Bytes& frame, Bytes& answer, std::uint8_t flag, std::uint32_t capacity = kWnrTenXBuffer)
{
    answer.assign(capacity, 0xEE);
    std::uint32_t length = capacity;
    const WNR_STATUS status =
        Parse10XRecvbuf(frame.data(), static_cast<std::uint32_t>(frame.size()), answer.data(), &length, flag);
    answer.resize(status == WNR_OK ? length : 0);
    return status;
}

// ---- command frames: exact bytes ---------------------------------------------------------

struct FrameRow {
    const char* name;
    const char* apdu;
    std::uint8_t flag;
    WNR_STATUS status;
    const char* frame;  // on success
};

// The enciphered rows' ciphertexts are two-key triple DES under the built-in line key,
// computed independently (OpenSSL's des-ede-ecb).
const FrameRow kFrameRows[] = {
    {"Case3Clear", "00A40000023F00", 0x00, WNR_OK, "00A40000023F00"},
    {"ClassByteNotSent", "84A40000023F00", 0x00, WNR_OK, "00A40000023F00"},
    {"Case4KeepsOnlyData", "00A40000023F0010", 0x00, WNR_OK, "00A40000023F00"},
    {"Case4ExtendedLeKeepsOnlyData", "00A40000023F00000100", 0x00, WNR_OK, "00A40000023F00"},
    {"Case2ShortLe", "00B0000010", 0x00, WNR_OK, "00B0000010"},
    {"Case2Le254OneByte", "00B00000FE", 0x00, WNR_OK, "00B00000FE"},
    {"Case2Le255ThreeBytes", "00B00000FF", 0x00, WNR_OK, "00B000000000FF"},
    {"Case2ExtendedLe256", "00B00000000100", 0x00, WNR_OK, "00B00000000100"},
    {"Case2ExtendedLe16OneByte", "00B00000000010", 0x00, WNR_OK, "00B0000010"},
    {"Case3ExtendedShortData", "00D60000000002ABCD", 0x00, WNR_OK, "00D6000002ABCD"},
    {"SixByteNoDataLe", "00B000000020", 0x00, WNR_OK, "00B0000020"},
    {"FlagOtherThan80IsClear", "00A40000023F00", 0x81, WNR_OK, "00A40000023F00"},
    {"LineWithoutDataOnlyMarksClass", "00B0000010", 0x80, WNR_OK, "80B0000010"},
    // Plaintext 02 3F 00 80 00 00 00 00: length field, data, padding to one block.
    {"Case3Line", "00A40000023F00", 0x80, WNR_OK, "80A4000008E5B2CACBB00F9B75"},
    {"Case4LineDropsLe", "00A40000023F0010", 0x80, WNR_OK, "80A4000008E5B2CACBB00F9B75"},
    // Plaintext of 9 bytes padded to 16.
    {"Case3LineNinePlainBytes", "00D60000081122334455667788", 0x80, WNR_OK,
     "80D60000103CEA1E147D13C529941B457E93318721"},
    // Seven data bytes and their length field are one whole block: no padding.
    {"Case3LineWholeBlockUnpadded", "00D6000007A1A2A3A4A5A6A7", 0x80, WNR_OK, "80D600000886B655474935A8F1"},
    // Refused.
    {"FourBytes", "00A40000", 0x00, WNR_STATUS_APDU_SIZE, nullptr},
    {"FourBytesLine", "00A40000", 0x80, WNR_STATUS_APDU_SIZE, nullptr},
    {"LcBeyondData", "00A40000053F00", 0x00, WNR_STATUS_APDU_SIZE, nullptr},
    {"TwoBytesAfterData", "00A40000023F000010", 0x00, WNR_STATUS_APDU_SIZE, nullptr},
    {"FourBytesAfterData", "00A40000023F0000000010", 0x00, WNR_STATUS_APDU_SIZE, nullptr},
    {"ExtendedLcBeyondData", "00D60000000003ABCD", 0x00, WNR_STATUS_APDU_SIZE, nullptr},
    {"ExtendedTwoBytesAfterData", "00D60000000002ABCD0100", 0x00, WNR_STATUS_APDU_SIZE, nullptr},
};

class TenXFrame : public ::testing::TestWithParam<FrameRow> {};

TEST_P(TenXFrame, Bytes)
{
    const FrameRow& row = GetParam();
    Bytes frame;
    ASSERT_EQ(row.status, Build(FromHex(row.apdu), frame, row.flag));
    if (row.status == WNR_OK) {
        EXPECT_EQ(ToHex(FromHex(row.frame)), ToHex(frame));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TenXFrame, ::testing::ValuesIn(kFrameRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- command frames: length fields of long data ----------------------------------------

struct LengthRow {
    const char* name;
    std::size_t dataLength;
    bool extendedApdu;       // the APDU carries Lc as 00 Lh Ll
    std::uint8_t flag;
    const char* lengthField; // in the frame, after CLA' INS P1 P2
    std::size_t sentLength;  // bytes after the length field
};

const LengthRow kLengthRows[] = {
    {"Clear254OneByte", 254, false, 0x00, "FE", 254},
    {"Clear255ThreeBytes", 255, false, 0x00, "0000FF", 255},
    {"Clear255Extended", 255, true, 0x00, "0000FF", 255},
    {"Clear300Extended", 300, true, 0x00, "00012C", 300},
    {"Clear993Largest", 993, true, 0x00, "0003E1", 993},
    // Enciphered: the plaintext's own length field, then padding to whole blocks.
    {"Line100OneByte", 100, false, 0x80, "68", 104},      // 1 + 100 -> 104
    {"Line247OneByte", 247, false, 0x80, "F8", 248},      // 1 + 247 = 248, whole blocks
    {"Line254ThreeBytes", 254, false, 0x80, "000100", 256},  // 1 + 254 -> 256
    {"Line255ThreeBytes", 255, false, 0x80, "000108", 264},  // 3 + 255 -> 264
    {"Line300Extended", 300, true, 0x80, "000130", 304},     // 3 + 300 -> 304
};

class TenXLength : public ::testing::TestWithParam<LengthRow> {};

TEST_P(TenXLength, FieldAndPlaintext)
{
    const LengthRow& row = GetParam();
    const Bytes data = Repeat(row.dataLength, 0x21);
    Bytes apdu = FromHex("00D60000");
    if (row.extendedApdu)
        apdu = Cat(apdu, {0x00, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())});
    else
        apdu.push_back(static_cast<std::uint8_t>(data.size()));
    apdu = Cat(apdu, data);
    Bytes frame;
    ASSERT_EQ(WNR_OK, Build(apdu, frame, row.flag));
    const Bytes field = FromHex(row.lengthField);
    const Bytes head = Cat({static_cast<std::uint8_t>(row.flag == 0x80 ? 0x80 : 0x00), 0xD6, 0x00, 0x00}, field);
    ASSERT_EQ(head.size() + row.sentLength, frame.size());
    EXPECT_EQ(ToHex(head), ToHex(Bytes(frame.begin(), frame.begin() + static_cast<long>(head.size()))));
    const Bytes sent(frame.begin() + static_cast<long>(head.size()), frame.end());
    if (row.flag == 0x80) {
        EXPECT_EQ(ToHex(tokentest::EncipherBody(data)), ToHex(sent));
    }
    else
        EXPECT_EQ(ToHex(data), ToHex(sent));
}

INSTANTIATE_TEST_SUITE_P(Rows, TenXLength, ::testing::ValuesIn(kLengthRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TenXCommand, SizeLimits)
{
    Bytes frame;
    const Bytes largest = Cat(FromHex("00D6000000" "03E1"), Repeat(993));
    ASSERT_EQ(1000u, largest.size());
    EXPECT_EQ(WNR_OK, Build(largest, frame, 0x80));
    const Bytes tooLong = Cat(FromHex("00D6000000" "03E2"), Repeat(994));
    EXPECT_EQ(WNR_STATUS_APDU_SIZE, Build(tooLong, frame, 0x00));
    // A frame buffer that is too small names the length needed.
    Bytes apdu = FromHex("00A40000023F00");
    frame.assign(6, 0);
    std::uint32_t length = 6;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, Gen10XSendbuf(apdu.data(), 7, frame.data(), &length, 0));
    EXPECT_EQ(7u, length);
}

// ---- answer frames -------------------------------------------------------------------

struct AnswerRow {
    const char* name;
    const char* frame;       // hex; "{E:hex}" is replaced by the enciphered body of hex
    std::uint8_t flag;
    std::uint32_t capacity;
    WNR_STATUS status;
    const char* answer;      // on success
};

const AnswerRow kAnswerRows[] = {
    {"StatusOnly", "00029000", 0x00, 1024, WNR_OK, "9000"},
    {"DataAndStatus", "0004AABB6A82", 0x00, 1024, WNR_OK, "AABB6A82"},
    {"LeadingBytesNotRead", "FFFFAABB9000", 0x00, 1024, WNR_OK, "AABB9000"},
    {"FlagOtherThan80IsClear", "0004AABB9000", 0x81, 1024, WNR_OK, "AABB9000"},
    {"LineStatusOnly", "00029000", 0x80, 1024, WNR_OK, "9000"},
    {"LineData", "000A{E:112233}9000", 0x80, 1024, WNR_OK, "1122339000"},
    // An empty answer enciphered as a key sends it: 00, then the padding 80 00.. .
    {"LineEmptyAnswer", "000A{E:}9000", 0x80, 1024, WNR_OK, "9000"},
    {"LineEmptyAnswerInTwoBytes", "000A{E:}6A82", 0x80, 2, WNR_OK, "6A82"},
    {"TooShort", "009000", 0x00, 1024, WNR_STATUS_FRAME_LENGTH, nullptr},
    {"TooShortLine", "0090", 0x80, 1024, WNR_STATUS_FRAME_LENGTH, nullptr},
    // 14 bytes: a body of 10, not whole blocks.
    {"LineBodyNotWholeBlocks", "000C112233445566778899AA9000", 0x80, 1024, WNR_STATUS_FRAME_LENGTH, nullptr},
    {"DoesNotFit", "0006AABBCCDD9000", 0x00, 5, WNR_STATUS_ANSWER_TOO_LONG, nullptr},
    {"FitsExactly", "0006AABBCCDD9000", 0x00, 6, WNR_OK, "AABBCCDD9000"},
    {"LineDoesNotFit", "000A{E:112233}9000", 0x80, 4, WNR_STATUS_ANSWER_TOO_LONG, nullptr},
};

Bytes ExpandFrame(const std::string& text)
{
    Bytes out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find("{E:", at);
        if (open == std::string::npos) {
            out = Cat(out, FromHex(text.substr(at)));
            break;
        }
        out = Cat(out, FromHex(text.substr(at, open - at)));
        const std::size_t close = text.find('}', open);
        out = Cat(out, tokentest::EncipherBody(FromHex(text.substr(open + 3, close - open - 3))));
        at = close + 1;
    }
    return out;
}

class TenXAnswer : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(TenXAnswer, Bytes)
{
    const AnswerRow& row = GetParam();
    Bytes answer;
    ASSERT_EQ(row.status, Parse(ExpandFrame(row.frame), answer, row.flag, row.capacity));
    if (row.status == WNR_OK) {
        EXPECT_EQ(ToHex(FromHex(row.answer)), ToHex(answer));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TenXAnswer, ::testing::ValuesIn(kAnswerRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TenXAnswerLength, LongLengthField)
{
    // 300 data bytes: the plaintext's length field is 00 01 2C.
    const Bytes data = Repeat(300, 0x40);
    const Bytes frame = Cat(Cat(FromHex("0000"), tokentest::EncipherBody(data)), FromHex("9000"));
    Bytes answer;
    ASSERT_EQ(WNR_OK, Parse(frame, answer, 0x80));
    EXPECT_EQ(ToHex(Cat(data, FromHex("9000"))), ToHex(answer));
}

TEST(TenXAnswerLength, ClaimsBeyondTheDecipheredBytes)
{
    const Bytes key = tokentest::kBuiltInLineKey;
    // One block whose length byte claims 8 bytes (7 follow it).
    const Bytes beyond = Cat(Cat(FromHex("0000"), tokentest::TripleDesEcb(key, FromHex("0811223344556677"), true)),
                             FromHex("9000"));
    Bytes answer;
    EXPECT_EQ(WNR_ERROR_INVALID_DATA, Parse(beyond, answer, 0x80));
    // A first plaintext byte 0 is an empty answer unless the two bytes after it give a
    // length of 255 or more that the plaintext holds: the empty answer as a key sends it
    // (00, then the padding 80 00..; once read as 0x8000 bytes and refused), a zero
    // length, a long claim of 256 with 5 bytes after it, the largest claim 00 FF FF, and
    // a claim below 255.
    for (const char* plain : {"0080000000000000", "0000008000000000", "0001001122334455", "00FFFF0000000000",
                              "0000FE1122334455"}) {
        const Bytes empty = Cat(Cat(FromHex("0000"), tokentest::TripleDesEcb(key, FromHex(plain), true)), FromHex("6A82"));
        Bytes none;
        ASSERT_EQ(WNR_OK, Parse(empty, none, 0x80)) << plain;
        EXPECT_EQ(Hex("6A82"), ToHex(none)) << plain;
    }
    // The claims of exactly what follows are taken, in the long form too (LongLengthField).
    const Bytes exact = Cat(Cat(FromHex("0000"), tokentest::TripleDesEcb(key, FromHex("0711223344556677"), true)),
                            FromHex("9000"));
    ASSERT_EQ(WNR_OK, Parse(exact, answer, 0x80));
    EXPECT_EQ(Hex("112233445566779000"), ToHex(answer));
    // A body longer than the work area is refused before it is deciphered.
    const Bytes huge = Cat(Cat(FromHex("0000"), Bytes(1032, 0)), FromHex("9000"));
    EXPECT_EQ(WNR_ERROR_INVALID_DATA, Parse(huge, answer, 0x80, 2048));
}

TEST(TenXAnswerPrefixes, EveryPrefixInAnExactBuffer)
{
    const Bytes frames[] = {
        Cat(Cat(FromHex("0000"), tokentest::EncipherBody(Repeat(300))), FromHex("9000")),
        Cat(Cat(FromHex("0000"), tokentest::EncipherBody(Repeat(20))), FromHex("6A82")),
        Cat(FromHex("0000"), Cat(Repeat(40), FromHex("9000"))),
    };
    for (const Bytes& whole : frames)
        for (std::uint8_t flag : {std::uint8_t{0x00}, std::uint8_t{0x80}})
            for (std::size_t n = 0; n <= whole.size(); ++n) {
                const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n == 0 ? 1 : n]);
                if (n != 0)
                    std::memcpy(exact.get(), whole.data(), n);
                std::uint8_t answer[kWnrTenXBuffer];
                std::uint32_t length = sizeof answer;
                const WNR_STATUS status =
                    Parse10XRecvbuf(exact.get(), static_cast<std::uint32_t>(n), answer, &length, flag);
                if (status == WNR_OK) {
                    EXPECT_GE(length, 2u);
                    EXPECT_LE(length, n);
                }
            }
}

}  // namespace
