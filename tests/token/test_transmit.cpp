// The command layer over the fake HID key: GET RESPONSE after 61xx, the resend after
// 6Cxx, the status word as result, the device-type dispatch and the refusals that never
// reach a device.
#include "fake_key_fixture.h"
#include "token_test_support.h"

namespace {

using faketest::AnswerReports;
using faketest::CFakeKeyTest;
using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

// ToHex writes lower-case digits, so the expected strings in these tests are lower case while the
// commands are written in upper case.
std::string FrameHex(const Bytes& frame) { return ToHex(frame); }

class CommandLayer : public CFakeKeyTest {};

// Both halves expect the status word in two places: as the return value (9000 becoming WNR_OK) and
// as the last two bytes of the answer. An answer with an error status is therefore still filled
// in, here with the two bytes 6A 82.
TEST_F(CommandLayer, StatusWordIsTheResultAndStaysInTheAnswer)
{
    WNR_DEVICE_INFO key = Connected();
    fake.responder = [](const Bytes&) { return AnswerReports(FromHex("0102"), 0x9000); };
    Bytes answer;
    EXPECT_EQ(WNR_OK, Transmit(key, "00B0000002", answer));
    EXPECT_EQ("01029000", ToHex(answer));
    fake.responder = [](const Bytes&) { return AnswerReports({}, 0x6A82); };
    EXPECT_EQ(0x6A82u, Transmit(key, "00A40000023F01", answer));
    EXPECT_EQ("6a82", ToHex(answer));
}

// One answer without data: sw is what the fake key sends, status what the command layer must
// return for it.
struct StatusWordRow {
    std::uint16_t sw;
    WNR_STATUS status;
};

// Status words ISO 7816 defines are the result as they stand; others make the answer
// malformed, since as a result they could read as success or as a library code.
const StatusWordRow kStatusWordRows[] = {
    {0x9000, WNR_OK},          {0x6283, 0x6283},          {0x69FA, 0x69FA},
    {0x9F10, 0x9F10},          {0x6F00, 0x6F00},          {0x0000, WNR_SCARD_E_UNEXPECTED},
    {0x00EA, WNR_SCARD_E_UNEXPECTED}, {0x0015, WNR_SCARD_E_UNEXPECTED}, {0x6000, WNR_SCARD_E_UNEXPECTED},
    {0x7000, WNR_SCARD_E_UNEXPECTED}, {0xA000, WNR_SCARD_E_UNEXPECTED},
};

TEST_F(CommandLayer, StatusWordsAsResults)
{
    WNR_DEVICE_INFO key = Connected();
    for (const StatusWordRow& row : kStatusWordRows) {
        // The responder holds row by reference, which works because it is replaced in each pass
        // before the next command is sent.
        fake.responder = [&](const Bytes&) { return AnswerReports({}, row.sw); };
        Bytes answer;
        EXPECT_EQ(row.status, Transmit(key, "00A40000023F00", answer)) << std::hex << row.sw;
    }
}

// 6110 announces 16 waiting bytes. The layer must send GET RESPONSE with P3 = 10 by itself and
// hand back only the second answer, so the intermediate 6110 does not show up in the result.
TEST_F(CommandLayer, GetResponseFetchesPendingData)
{
    WNR_DEVICE_INFO key = Connected();
    const Bytes data = FromHex("00112233445566778899AABBCCDDEEFF");
    fake.responder = [&](const Bytes& frame) {
        // The second frame byte is the instruction; C0 is GET RESPONSE, and every other command
        // gets the 61xx answer.
        if (frame[1] == 0xC0)
            return AnswerReports(data, 0x9000);
        return AnswerReports({}, 0x6110);
    };
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(key, "00B0000000", answer, 1));
    ASSERT_EQ(2u, fake.frames.size());
    // Five command bytes, 00 C0 00 00 10, filled with zeros to eight.
    EXPECT_EQ("00c0000010000000", FrameHex(fake.frames[1]));
    EXPECT_EQ(ToHex(data) + "9000", ToHex(answer));
}

// With automatic GET RESPONSE off, 61xx counts as success: the result is WNR_OK and the caller
// finds the count of waiting bytes in the answer. Compare GetResponseIsSentOnce, where a 61xx that
// remains after the automatic fetch is returned as the status.
TEST_F(CommandLayer, WithoutAutomaticGetResponse61xxStays)
{
    WNR_DEVICE_INFO key = Connected();
    fake.responder = [](const Bytes&) { return AnswerReports({}, 0x6110); };
    Bytes answer;
    EXPECT_EQ(WNR_OK, Transmit(key, "00B0000000", answer, 0));
    EXPECT_EQ("6110", ToHex(answer));
    EXPECT_EQ(1u, fake.frames.size());
}

// The fake answers 6108 to GET RESPONSE as well. A layer that followed each 61xx would never end
// here, so exactly two frames are expected and the second 6108 becomes the result.
TEST_F(CommandLayer, GetResponseIsSentOnce)
{
    WNR_DEVICE_INFO key = Connected();
    fake.responder = [](const Bytes&) { return AnswerReports({}, 0x6108); };
    Bytes answer;
    EXPECT_EQ(0x6108u, Transmit(key, "00B0000000", answer, 1));
    EXPECT_EQ(2u, fake.frames.size());
}

// The follow-up command must carry the caller's line flag, seen as class byte 80 in its frame;
// otherwise the enciphered body would be returned undeciphered. P3 is 03, the clear length,
// although the body travels as one block of eight bytes: 03 A1 A2 A3 80 00 00 00 before
// encipherment.
TEST_F(CommandLayer, GetResponseKeepsTheLineFlag)
{
    WNR_DEVICE_INFO key = Connected();
    const Bytes data = FromHex("A1A2A3");
    fake.responder = [&](const Bytes& frame) {
        if (frame[1] == 0xC0)
            return AnswerReports(tokentest::EncipherBody(data), 0x9000);
        return AnswerReports({}, 0x6103);
    };
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(key, "00B0000000", answer, 1, 0x80));
    EXPECT_EQ("80c0000003000000", FrameHex(fake.frames[1]));
    EXPECT_EQ("a1a2a39000", ToHex(answer));
}

struct WrongLengthRow {
    const char* name;
    const char* apdu;
    const char* resentFrame;
};

const WrongLengthRow kWrongLengthRows[] = {
    // A 4-byte command gains P3 = SW2.
    {"Case1", "00B00000", "00b0000020000000"},
    {"Case2", "00B0000000", "00b0000020000000"},
    // An extended Le is resent in its short form.
    {"Extended2", "00B00000000100", "00b0000020000000"},
};

// CFakeKeyTest already serves as a test fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second testing::Test base.
class TransmitWrongLength : public CFakeKeyTest, public ::testing::WithParamInterface<WrongLengthRow> {};

TEST_P(TransmitWrongLength, ResendsWithTheLengthTheKeyAsks)
{
    WNR_DEVICE_INFO key = Connected();
    const Bytes data(32, 0x5A);
    // The fake has recorded the frame by the time it calls the responder, so a count of one means
    // the first command. That one gets 6C20, the resent one gets the 32 bytes.
    fake.responder = [&](const Bytes&) {
        return fake.frames.size() == 1 ? AnswerReports({}, 0x6C20) : AnswerReports(data, 0x9000);
    };
    Bytes answer;
    // Automatic GET RESPONSE is off here, which shows that the resend after 6Cxx does not depend
    // on it.
    ASSERT_EQ(WNR_OK, Transmit(key, GetParam().apdu, answer, 0));
    ASSERT_EQ(2u, fake.frames.size());
    EXPECT_EQ(GetParam().resentFrame, FrameHex(fake.frames[1]));
    EXPECT_EQ(ToHex(data) + "9000", ToHex(answer));
}

INSTANTIATE_TEST_SUITE_P(Rows, TransmitWrongLength, ::testing::ValuesIn(kWrongLengthRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Only one resend is allowed: the second 6C20 goes back to the caller instead of starting another
// round.
TEST_F(CommandLayer, WrongLengthTwiceIsTheResult)
{
    WNR_DEVICE_INFO key = Connected();
    fake.responder = [](const Bytes&) { return AnswerReports({}, 0x6C20); };
    Bytes answer;
    EXPECT_EQ(0x6C20u, Transmit(key, "00B00000", answer));
    EXPECT_EQ(2u, fake.frames.size());
}

// The key returns 100 data bytes and the buffer holds 50. The length reported must include the
// status word, 100 + 2 = 102, so that a caller can allocate exactly that much.
TEST_F(CommandLayer, AnswerBiggerThanTheBufferGivesTheNeededLength)
{
    WNR_DEVICE_INFO key = Connected();
    fake.responder = [](const Bytes&) { return AnswerReports(Bytes(100, 1), 0x9000); };
    Bytes answer;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, Transmit(key, "00B0000064", answer, 0, 0, 50));
    EXPECT_EQ(102u, answerLength);
}

TEST_F(CommandLayer, RemovalDuringTheExchangeIsTheDevicesError)
{
    WNR_DEVICE_INFO key = Connected();
    // Counted from the reads made so far, so that any reads done while connecting do not shift the
    // failure; the next read, the one for this command's answer, is the one that fails.
    fake.failReadAt = fake.reads + 1;
    Bytes answer;
    EXPECT_EQ(1167u, Transmit(key, "00A40000", answer));
}

// ---- refusals ---------------------------------------------------------------------------------

TEST_F(CommandLayer, DeviceTypesWithoutTransportAnswerUnknownReader)
{
    WNR_DEVICE_INFO key = Connected();
    for (std::uint8_t type : {0, 1, 17, 18, 22, 33, 40, 255}) {
        // Only the type differs from a connected key's record. The handle stays valid, so the
        // refusal must come from the type dispatch.
        WNR_DEVICE_INFO other = key;
        other.type = type;
        Bytes answer;
        // The type is printed as an int because a std::uint8_t would be streamed as a character.
        EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, Transmit(other, "00A40000", answer)) << int{type};
    }
    EXPECT_EQ(0u, fake.Count("write"));
}

// Each call leaves out one pointer and keeps the rest valid, so a result belongs to that argument
// alone. A missing device record is reported as a bad handle, the other three as bad parameters.
TEST_F(CommandLayer, ArgumentsAreChecked)
{
    WNR_DEVICE_INFO key = Connected();
    std::uint8_t apdu[4] = {0x00, 0xA4, 0x00, 0x00};
    std::uint8_t answer[8];
    std::uint32_t length = sizeof answer;
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrTokenTransmit(nullptr, apdu, 4, answer, &length, 100000, 1, 0));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenTransmit(&key, nullptr, 4, answer, &length, 100000, 1, 0));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenTransmit(&key, apdu, 4, nullptr, &length, 100000, 1, 0));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenTransmit(&key, apdu, 4, answer, nullptr, 100000, 1, 0));
    EXPECT_EQ(0u, fake.Count("write"));
}

TEST_F(CommandLayer, ApduLongerThanTheWorkBufferIsRefused)
{
    WNR_DEVICE_INFO key = Connected();
    Bytes apdu = FromHex("00D60000000402");
    apdu.resize(1025, 0x11);
    std::uint8_t answer[8];
    std::uint32_t length = sizeof answer;
    EXPECT_EQ(WNR_STATUS_APDU_SIZE, wnrTokenTransmit(&key, apdu.data(), 1025, answer, &length, 100000, 1, 0));
    EXPECT_EQ(0u, fake.Count("write"));
}

// Both commands carry data and an Le: the short form has Lc 02, 3F 00 and Le 00, the extended one
// Lc 00 00 02, 3F 00 and Le 01 00. This transport refuses them, whereas Gen10XSendbuf accepts a
// short case 4 command and drops its Le.
TEST_F(CommandLayer, Case4AndExtendedCase4NeverReachTheDevice)
{
    WNR_DEVICE_INFO key = Connected();
    Bytes answer;
    EXPECT_EQ(WNR_STATUS_APDU_LENGTH, Transmit(key, "00A40000023F0000", answer));
    EXPECT_EQ(WNR_STATUS_APDU_LENGTH, Transmit(key, "00A400000000023F000100", answer));
    EXPECT_EQ(0u, fake.Count("write"));
}

// A non-null handle that was never opened and a null one must give the same error. The first is an
// arbitrary number, so it has to be recognised by comparison, without reading through it.
TEST_F(CommandLayer, HandleNotInTheTableIsInvalid)
{
    WNR_DEVICE_INFO key = Connected();
    WNR_DEVICE_INFO forged = key;
    forged.handle = reinterpret_cast<void*>(std::uintptr_t{0x7777});
    Bytes answer;
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(forged, "00A40000", answer));
    forged.handle = nullptr;
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(forged, "00A40000", answer));
}

}  // namespace
