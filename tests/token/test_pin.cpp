// The PIN calls over a fake card: the commands' bytes with their FF-padded fields for both
// families, the line-encryption flag and the secret mark of each, the length limits that
// refuse a PIN before any command, the status mapping (tries written back, blocked PINs,
// cancel and time-out on the display key, 69FA passed through), and the template parser
// the commands are built with.
#include "fake_card.h"
#include "pin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

namespace {

using cardtest::Bytes;
using cardtest::CFakeCard;
using cardtest::Reply;

// Takes the characters as they are with no terminator, so size() is the PIN's length: "123456"
// gives the six bytes 31 32 33 34 35 36.
Bytes P(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A PIN in its field, as hex.
std::string F(const std::string& pin, std::size_t field)
{
    // Expected strings are built in upper case because the tests raise the sent bytes to upper
    // case before they compare.
    std::string hex = cardtest::Upper(testdata::ToHex(P(pin)));
    // Two digits stand for one byte, so a six-byte PIN in a field of 16 starts at 12 digits and
    // gains ten FF pairs to reach 32. A PIN that fills its field gets none, and a longer one would
    // come back uncut.
    while (hex.size() < 2 * field)
        hex += "FF";
    return hex;
}

// The tables pass these PINs with literal lengths (6, 6, 8 and 16), so a change to one of them
// needs the same change in every row that uses it.
const Bytes kOld = P("123456");
const Bytes kNew = P("654321");
const Bytes kSo = P("87654321");
const Bytes k16 = P("0123456789ABCDEF");

// One command the card must receive: its bytes in upper-case hex, and the line flag it must travel
// with.
struct Sent {
    std::string apdu;
    std::uint8_t flag;
};

// One call and everything it must put on the card. The commands are listed in sending order, and
// an empty list means that the call must send nothing.
struct PinCase {
    const char* name;
    std::uint8_t type;
    std::function<WNR_STATUS(WNR_DEVICE_INFO*)> call;
    WNR_STATUS status;
    std::vector<Sent> commands;
};

// The length byte of each row is the sum of its fields. The maker change has 0x21 = 33: 16 bytes,
// one FF between the PINs, 16 bytes. The display change has no separator: 0x80 = 64 + 64 for the
// user PIN, 0x20 = 16 + 16 for the SO PIN. The display unblock sends the SO PIN twice, first alone
// and then before the new user PIN, 0x50 = 16 + 64. Its SO verification is flagged 0x80, while the
// same command sent on its own, or in the maker unblock, has flag 0.
const PinCase kCases[] = {
    {"maker_verify_user", 20,
     [](WNR_DEVICE_INFO* d) { return wnrTokenVerifyUserPin(d, kOld.data(), 6, nullptr); }, WNR_OK,
     {{"0020000110" + F("123456", 16), 0x80}}},
    {"maker_verify_full_field", 36,
     [](WNR_DEVICE_INFO* d) { return wnrTokenVerifyUserPin(d, k16.data(), 16, nullptr); }, WNR_OK,
     {{"0020000110" "30313233343536373839414243444546", 0x80}}},
    {"maker_verify_empty", 21, [](WNR_DEVICE_INFO* d) { return wnrTokenVerifyUserPin(d, nullptr, 0, nullptr); },
     WNR_OK, {{"0020000110" + std::string(32, 'F'), 0x80}}},
    {"maker_verify_so_in_clear", 38,
     [](WNR_DEVICE_INFO* d) { return wnrTokenVerifySoPin(d, kSo.data(), 8, nullptr); }, WNR_OK,
     {{"0020000510" + F("87654321", 16), 0x00}}},
    {"maker_change_user", 20,
     [](WNR_DEVICE_INFO* d) { return wnrTokenModifyUserPin(d, kOld.data(), 6, kNew.data(), 6, nullptr); }, WNR_OK,
     {{"0028000121" + F("123456", 16) + "FF" + F("654321", 16), 0x80}}},
    {"maker_change_so", 39,
     [](WNR_DEVICE_INFO* d) { return wnrTokenModifySoPin(d, kSo.data(), 8, k16.data(), 16, nullptr); }, WNR_OK,
     {{"0028000521" + F("87654321", 16) + "FF" + F("0123456789ABCDEF", 16), 0x80}}},
    {"maker_set_user", 20, [](WNR_DEVICE_INFO* d) { return wnrTokenSetUserPin(d, kNew.data(), 6, 5); }, WNR_OK,
     {{"002C000110" + F("654321", 16), 0x80}}},
    {"maker_unblock", 35,
     [](WNR_DEVICE_INFO* d) { return wnrTokenUnlockUserPin(d, kSo.data(), 8, kNew.data(), 6); }, WNR_OK,
     {{"0020000510" + F("87654321", 16), 0x00}, {"002C000110" + F("654321", 16), 0x80}}},
    {"display_verify_user", 34,
     [](WNR_DEVICE_INFO* d) { return wnrTokenVerifyUserPin(d, kOld.data(), 6, nullptr); }, WNR_OK,
     {{"0020008140" + F("123456", 64), 0x80}}},
    {"display_verify_on_the_key", 34,
     [](WNR_DEVICE_INFO* d) { return wnrTokenVerifyUserPin(d, nullptr, 0, nullptr); }, WNR_OK,
     {{"0020008140" + std::string(128, 'F'), 0x80}}},
    {"display_verify_so_in_clear", 34,
     [](WNR_DEVICE_INFO* d) { return wnrTokenVerifySoPin(d, kSo.data(), 8, nullptr); }, WNR_OK,
     {{"0020008410" + F("87654321", 16), 0x00}}},
    {"display_change_user", 34,
     [](WNR_DEVICE_INFO* d) { return wnrTokenModifyUserPin(d, kOld.data(), 6, kNew.data(), 6, nullptr); }, WNR_OK,
     {{"0024000180" + F("123456", 64) + F("654321", 64), 0x80}}},
    {"display_change_on_the_key", 34,
     [](WNR_DEVICE_INFO* d) { return wnrTokenModifyUserPin(d, nullptr, 0, nullptr, 0, nullptr); }, WNR_OK,
     {{"0024000180" + std::string(256, 'F'), 0x80}}},
    {"display_change_so", 33,
     [](WNR_DEVICE_INFO* d) { return wnrTokenModifySoPin(d, kSo.data(), 8, kOld.data(), 6, nullptr); }, WNR_OK,
     {{"0024000420" + F("87654321", 16) + F("123456", 16), 0x80}}},
    {"display_unblock", 34,
     [](WNR_DEVICE_INFO* d) { return wnrTokenUnlockUserPin(d, kSo.data(), 8, kNew.data(), 6); }, WNR_OK,
     {{"0020008410" + F("87654321", 16), 0x80}, {"002C000150" + F("87654321", 16) + F("654321", 64), 0x80}}},
    {"display_set_user_unsupported", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenSetUserPin(d, kNew.data(), 6, 5); },
     WNR_SCARD_E_UNSUPPORTED_FEATURE, {}},
    {"display_forget", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenResetUserPinVerifyFlag(d); }, WNR_OK,
     {{"802E002100", 0x80}}},
    {"maker_forget_sends_nothing", 21, [](WNR_DEVICE_INFO* d) { return wnrTokenResetUserPinVerifyFlag(d); }, WNR_OK,
     {}},
    {"other_type_forget_unknown", 17, [](WNR_DEVICE_INFO* d) { return wnrTokenResetUserPinVerifyFlag(d); },
     WNR_SCARD_E_UNKNOWN_READER, {}},
};

class PinCommands : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinCommands, FieldsFlagsAndMarks)
{
    CFakeCard card;
    WNR_DEVICE_INFO device = CFakeCard::Device(GetParam().type);
    EXPECT_EQ(GetParam().status, GetParam().call(&device));
    // Has to stop the test on a mismatch: the loop runs over the sent commands and uses the same
    // index in the expected list, which would be overrun if the call sent more.
    ASSERT_EQ(GetParam().commands.size(), card.sent.size());
    for (std::size_t i = 0; i < card.sent.size(); ++i) {
        EXPECT_EQ(GetParam().commands[i].apdu, cardtest::Upper(card.sent[i].Hex())) << i;
        EXPECT_EQ(GetParam().commands[i].flag, card.sent[i].lineFlag) << i;
        // Marked secret: a command with a PIN of the caller's in it. Fields of FF only
        // (the PINs typed on the key) carry none, and are marked nothing.
        const Bytes& apdu = card.sent[i].apdu;
        // The fields start after the five header bytes. The size check is needed because all_of is
        // true for an empty range, so a bare header would otherwise count as a command with empty
        // fields. For maker_verify_empty the 16 bytes after the header are all FF, and the
        // expected mark is kWnrSecretNone.
        const bool fieldsEmpty =
            apdu.size() > 5 && std::all_of(apdu.begin() + 5, apdu.end(), [](std::uint8_t b) { return b == 0xFF; });
        // The forget command 802E002100 is a header alone, so fieldsEmpty is false for it; its
        // second byte, 2E, is what rules it out as a PIN carrier.
        const bool carriesPin = apdu[1] != 0x2E && !fieldsEmpty;
        EXPECT_EQ(carriesPin ? kWnrSecretCommand : kWnrSecretNone, card.sent[i].secrets) << i;
        // Commands other than 2E must have autoGetResponse off. For 2E either setting passes.
        EXPECT_FALSE(card.sent[i].autoGetResponse && apdu[1] != 0x2E) << i;
    }
}
// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, PinCommands, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// PINs longer than their fields never reach a command.
struct LimitCase {
    const char* name;
    std::uint8_t type;
    // Receives the one PIN whose length is being varied; the row supplies any other PIN itself.
    std::function<WNR_STATUS(WNR_DEVICE_INFO*, const Bytes&)> call;
    // The longest length, in bytes, that the call must still accept.
    std::size_t field;
};

// Any second PIN in a row is short enough for its field, so a refusal can only come from the PIN
// under test. In the unblock_new rows that PIN belongs to the second command, so an empty record
// there shows that its length is checked before the SO verification goes out.
const LimitCase kLimits[] = {
    {"maker_user", 20, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenVerifyUserPin(d, p.data(), std::uint32_t(p.size()), nullptr); }, 16},
    {"maker_so", 20, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenVerifySoPin(d, p.data(), std::uint32_t(p.size()), nullptr); }, 16},
    {"maker_new_user", 36, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenModifyUserPin(d, kOld.data(), 6, p.data(), std::uint32_t(p.size()), nullptr); }, 16},
    {"maker_old_so", 36, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenModifySoPin(d, p.data(), std::uint32_t(p.size()), kOld.data(), 6, nullptr); }, 16},
    {"maker_set", 21, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenSetUserPin(d, p.data(), std::uint32_t(p.size()), 5); }, 16},
    {"maker_unblock_new", 21, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenUnlockUserPin(d, kSo.data(), 8, p.data(), std::uint32_t(p.size())); }, 16},
    {"display_user", 34, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenVerifyUserPin(d, p.data(), std::uint32_t(p.size()), nullptr); }, 64},
    {"display_so", 34, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenVerifySoPin(d, p.data(), std::uint32_t(p.size()), nullptr); }, 16},
    {"display_new_user", 34, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenModifyUserPin(d, kOld.data(), 6, p.data(), std::uint32_t(p.size()), nullptr); }, 64},
    {"display_new_so", 34, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenModifySoPin(d, kSo.data(), 8, p.data(), std::uint32_t(p.size()), nullptr); }, 16},
    {"display_unblock_so", 34, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenUnlockUserPin(d, p.data(), std::uint32_t(p.size()), kNew.data(), 6); }, 16},
    {"display_unblock_new", 34, [](WNR_DEVICE_INFO* d, const Bytes& p) { return wnrTokenUnlockUserPin(d, kSo.data(), 8, p.data(), std::uint32_t(p.size())); }, 64},
};

class PinLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PinLimits, LongerThanTheFieldIsRefusedBeforeAnyCommand)
{
    CFakeCard card;
    WNR_DEVICE_INFO device = CFakeCard::Device(GetParam().type);
    // The limit itself is allowed: a PIN that fills the field exactly, 16 or 64 bytes, must go
    // through.
    const Bytes fits(GetParam().field, '7');
    EXPECT_EQ(WNR_OK, GetParam().call(&device, fits));
    EXPECT_FALSE(card.sent.empty());
    // Drops the commands of the accepted call, so that the empty record below speaks for the
    // refused one alone.
    card.Clear();
    const Bytes over(GetParam().field + 1, '7');
    EXPECT_EQ(WNR_NTE_BAD_LEN, GetParam().call(&device, over));
    EXPECT_TRUE(card.sent.empty());
    // 4096 is 0x1000, whose low byte is 0: a length cut to one byte would pass for an empty PIN,
    // which the calls on a single user PIN accept.
    const Bytes huge(4096, '7');
    EXPECT_EQ(WNR_NTE_BAD_LEN, GetParam().call(&device, huge));
    EXPECT_TRUE(card.sent.empty());
}
INSTANTIATE_TEST_SUITE_P(Fields, PinLimits, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// A null PIN is an error only together with a length; null with length 0 is the valid empty PIN of
// the command table. A null device has its own status, different from that of a bad PIN argument.
TEST(PinArguments, NullPinsWithALengthAndNullDevices)
{
    CFakeCard card;
    WNR_DEVICE_INFO device = CFakeCard::Device(20);
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenVerifyUserPin(&device, nullptr, 4, nullptr));
    // The old PIN is good here, so the refusal comes from the new one.
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenModifyUserPin(&device, kOld.data(), 6, nullptr, 6, nullptr));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrTokenVerifyUserPin(nullptr, kOld.data(), 6, nullptr));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrTokenResetUserPinVerifyFlag(nullptr));
    EXPECT_TRUE(card.sent.empty());
}

// The key's answer to a verification or change, as the caller sees it.
struct MappingCase {
    std::uint8_t type;
    std::uint16_t sw;
    WNR_STATUS status;
    int tries;  // -1: the tries byte stays as it was
};

// The low digit of 63Cx is the number of tries left: 63C9 writes 9 and 63CF writes 15, while 63C0
// writes 0 and counts as blocked. 6983 also means blocked but holds no count, so the byte stays.
// 69F0 and 69F5 are translated for types 1, 33 and 34 only; on 17, 20 and 39 they reach the caller
// unchanged.
const MappingCase kMappings[] = {
    {20, 0x9000, WNR_OK, -1},
    {20, 0x63C2, WNR_SCARD_W_WRONG_CHV, 2},
    {34, 0x63C9, WNR_SCARD_W_WRONG_CHV, 9},
    {20, 0x63CF, WNR_SCARD_W_WRONG_CHV, 15},
    {20, 0x63C0, WNR_SCARD_W_CHV_BLOCKED, 0},
    {34, 0x63C0, WNR_SCARD_W_CHV_BLOCKED, 0},
    {20, 0x6983, WNR_SCARD_W_CHV_BLOCKED, -1},
    {34, 0x6983, WNR_SCARD_W_CHV_BLOCKED, -1},
    {34, 0x69F0, WNR_SCARD_W_CANCELLED_BY_USER, -1},
    {34, 0x69F5, WNR_SCARD_E_TIMEOUT, -1},
    {33, 0x69F0, WNR_SCARD_W_CANCELLED_BY_USER, -1},
    {1, 0x69F5, WNR_SCARD_E_TIMEOUT, -1},
    {20, 0x69F0, 0x69F0, -1},
    {39, 0x69F5, 0x69F5, -1},
    {17, 0x69F0, 0x69F0, -1},
    {34, 0x69FA, 0x69FA, -1},
    {20, 0x69FA, 0x69FA, -1},
    {20, 0x6982, 0x6982, -1},
    {34, 0x6A88, 0x6A88, -1},
};

class PinStatusMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(PinStatusMapping, VerifyAndChangeAnswerAlike)
{
    const MappingCase& c = GetParam();
    CFakeCard card;
    // Gives the row's status word, without data, to whatever command arrives, so the four calls
    // can share one card.
    card.responder = [&](const Bytes&) { return Reply{{}, c.sw}; };
    WNR_DEVICE_INFO device = CFakeCard::Device(c.type);
    // 0xA5 is 165, above the 15 that one hex digit can hold, so an unwritten byte can't be
    // mistaken for a count.
    const std::uint8_t untouched = 0xA5;
    const std::function<WNR_STATUS(std::uint8_t*)> calls[] = {
        [&](std::uint8_t* t) { return wnrTokenVerifyUserPin(&device, kOld.data(), 6, t); },
        [&](std::uint8_t* t) { return wnrTokenVerifySoPin(&device, kSo.data(), 8, t); },
        [&](std::uint8_t* t) { return wnrTokenModifyUserPin(&device, kOld.data(), 6, kNew.data(), 6, t); },
        [&](std::uint8_t* t) { return wnrTokenModifySoPin(&device, kSo.data(), 8, kNew.data(), 6, t); },
    };
    for (const auto& call : calls) {
        // Set afresh for each call, or a count written by the one before could hide a missing
        // write.
        std::uint8_t tries = untouched;
        EXPECT_EQ(c.status, call(&tries)) << std::hex << c.sw;
        EXPECT_EQ(c.tries < 0 ? untouched : c.tries, tries) << std::hex << c.sw;
        // The tries pointer is optional: leaving it out must not change the status.
        EXPECT_EQ(c.status, call(nullptr)) << "without a tries byte";
    }
}
INSTANTIATE_TEST_SUITE_P(StatusWords, PinStatusMapping, ::testing::ValuesIn(kMappings));

TEST(PinUnblock, StatusesOfEachStep)
{
    CFakeCard card;
    WNR_DEVICE_INFO maker = CFakeCard::Device(20);
    // Maker: the SO verification's mapped status ends the call; the reset's comes back as is.
    card.failAt[1] = 0x63C1;
    EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, wnrTokenUnlockUserPin(&maker, kSo.data(), 8, kNew.data(), 6));
    // A single command means that the reset with the new PIN was not sent after the failed
    // verification.
    EXPECT_EQ(1u, card.sent.size());
    card.Clear();
    // Replacing the whole map also removes the entry for command 1, so the verification succeeds
    // and the reset meets 6983. From a verification that word would come back as
    // WNR_SCARD_W_CHV_BLOCKED.
    card.failAt = {{2, 0x6983}};
    EXPECT_EQ(0x6983u, wnrTokenUnlockUserPin(&maker, kSo.data(), 8, kNew.data(), 6)) << "not mapped";
    // Display: both statuses unmapped.
    WNR_DEVICE_INFO display = CFakeCard::Device(34);
    card.Clear();
    card.failAt = {{1, 0x63C1}};
    // A plain SO verification on type 34 would turn 63C1 into WNR_SCARD_W_WRONG_CHV; as a step of
    // the unblock it stays raw, though it still ends the call before the reset.
    EXPECT_EQ(0x63C1u, wnrTokenUnlockUserPin(&display, kSo.data(), 8, kNew.data(), 6));
    EXPECT_EQ(1u, card.sent.size());
    card.Clear();
    card.failAt = {{2, 0x69F0}};
    EXPECT_EQ(0x69F0u, wnrTokenUnlockUserPin(&display, kSo.data(), 8, kNew.data(), 6));
}

struct TemplateCase {
    const char* text;
    // 1 for a parsed text, 0 for a refused one; the bytes are compared only for 1.
    int result;
    const char* bytes;  // the first count bytes, hex
};

// The count follows the text's length, not the digits packed. Two blanks and "0A0B" are six
// characters, so three bytes, the last of them zero. "00 A4" is five characters, so two bytes, and
// the second stays zero because A4 is not reached. Text before a blank can also be skipped, as in
// "0,1 0A0B0C", and a line feed ends the template where a tab makes it invalid.
const TemplateCase kTemplates[] = {
    {"0020000110FFFF", 1, "0020000110FFFF"},
    {"00a4", 1, "00A4"},
    {"  0A0B", 1, "0A0B00"} /* blanks count in the length, not in the bytes */,
    {"0,1 0A0B0C", 1, "0A0B0C"},
    {"00A4\n0000", 1, "00A4"},
    {"ab", 0, ""},
    {"", 0, ""},
    {"00G4", 0, ""},
    {"00A4\t00", 0, ""},
    {"00A4 zz", 0, ""},
    {"00 A4", 1, "0000"} /* packing stops at the blank */,
};

TEST(PinTemplates, ParsedAsTheCommandsNeedThem)
{
    for (const TemplateCase& c : kTemplates) {
        std::uint8_t out[64];
        // The fill shows up any byte that is counted but not written: the closing 00 of 0A0B00 has
        // to come from the parser.
        std::memset(out, 0xEE, sizeof out);
        std::uint32_t count = 999;
        ASSERT_EQ(c.result, wnrParsePinTemplate(c.text, out, sizeof out, &count)) << c.text;
        if (c.result == 1) {
            EXPECT_EQ(c.bytes, cardtest::Upper(testdata::ToHex(Bytes(out, out + count)))) << c.text;
        }
    }
    std::uint8_t small[4];
    std::uint32_t count = 0;
    // Ten digits make five bytes for a buffer of four: the text is refused, not cut to fit.
    EXPECT_EQ(0, wnrParsePinTemplate("0011223344", small, sizeof small, &count)) << "more bytes than room";
    EXPECT_EQ(0, wnrParsePinTemplate(nullptr, small, sizeof small, &count));
}

}  // namespace
