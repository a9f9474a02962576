// The file commands of both families over a fake card: the bytes of each command, the
// line-encryption flag and GET RESPONSE option it is sent with, the retries of the
// commands that take three tries, the argument limits, and the answers' lengths checked
// before anything reaches a caller's buffer.
#include "card_files.h"
#include "fake_card.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using cardtest::Bytes;
using cardtest::CFakeCard;
using cardtest::H;
using cardtest::Reply;

// File identifiers are held high byte first, in the order they go into the command: DF 01 becomes
// the last two bytes of 00A4000002DF01.
const std::uint8_t kDf01[2] = {0xDF, 0x01};
const std::uint8_t kAbab[2] = {0xAB, 0xAB};
const std::uint8_t kAb99[2] = {0xAB, 0x99};
const std::uint8_t kCb01[2] = {0xCB, 0x01};
// In the display family, selecting the MF means selecting an application by name: P1 is 04 and the
// length byte 10 covers the sixteen bytes that follow it.
const std::string kAppletSelect = "00A4040010A000000077010303000000F100000002";

// One command as the fake card must have received it. The bytes are upper-case hex because the
// comparison converts the sent bytes to upper case first.
struct Expected {
    std::string apdu;
    std::uint8_t flag;
    bool autoGet;
    // kWnrSecretAnswer for the read, kWnrSecretCommand for the update, and 0 for commands that
    // carry only identifiers or file attributes.
    std::uint8_t secrets;
};

// One call with its status and the full sequence of commands it may send. An empty list is a check
// too: the call must then send nothing, whether it succeeds or is refused.
struct CommandCase {
    const char* name;
    std::uint8_t type;
    std::function<WNR_STATUS(WNR_DEVICE_INFO*)> call;
    WNR_STATUS status;
    std::vector<Expected> commands;
};

// Kept at namespace scope so that the lambdas in the tables can use it without a capture.
const Bytes kData = H("AABBCC");

// The maker rows send P1 00 for each SELECT and have flag 00 for the MF and DF but 80 for an EF.
// The display rows use P1 04, 01 and 02 for application, DF and EF, all with flag 80. Type 17
// belongs to neither named family and must act like display. In the create rows the kind is the
// first byte under tag 82: 18 gives 12, 19 gives 13, 20 gives 14. The lengths nest: 4+4+4+10 bytes
// make hex 16, and two more for the outer tag make 18.
const CommandCase kCases[] = {
    {"maker_select_mf", 20, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectMF(d); }, WNR_OK,
     {{"00A40000023F00", 0x00, false, 0}}},
    {"display_select_mf", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectMF(d); }, WNR_OK,
     {{kAppletSelect, 0x80, false, 0}}},
    {"maker_select_df", 36, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectDF(d, kDf01); }, WNR_OK,
     {{"00A4000002DF01", 0x00, false, 0}}},
    {"display_select_df", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectDF(d, kAbab); }, WNR_OK,
     {{"00A4010002ABAB", 0x80, false, 0}}},
    {"other_type_is_display", 17, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectDF(d, kAbab); }, WNR_OK,
     {{"00A4010002ABAB", 0x80, false, 0}}},
    {"maker_select_ef", 39, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectEF(d, kAb99); }, WNR_OK,
     {{"00A4000002AB99", 0x80, false, 0}}},
    {"display_select_ef", 1, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectEF(d, kAb99); }, WNR_OK,
     {{"00A4020002AB99", 0x80, false, 0}}},
    {"container_file", 21, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectContainerInfoEF(d); }, WNR_OK,
     {{"00A4000002AB99", 0x80, false, 0}}},
    {"object_file", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectObjectEF(d); }, WNR_OK,
     {{"00A4020002AB77", 0x80, false, 0}}},
    {"symkey_file", 35, [](WNR_DEVICE_INFO* d) { return wnrSelectSymKeyEF(d); }, WNR_OK,
     {{"00A4000002AB88", 0x80, false, 0}}},
    {"maker_pki_df_unforced", 20, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectPkiWorkDF(d, 0); }, WNR_OK,
     {{"00A40000023F00", 0x00, false, 0}, {"00A4000002DF01", 0x00, false, 0}}},
    {"display_pki_df_unforced_sends_nothing", 34,
     [](WNR_DEVICE_INFO* d) { return wnrTokenSelectPkiWorkDF(d, 0); }, WNR_OK, {}},
    {"display_pki_df_forced", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectPkiWorkDF(d, 1); }, WNR_OK,
     {{kAppletSelect, 0x80, false, 0}, {"00A4010002ABAB", 0x80, false, 0}}},
    {"read_binary", 20,
     [](WNR_DEVICE_INFO* d) {
         // The buffer is as long as the read. Offset 0x0110 is split into P1 01 and P2 10, and the
         // length 16 becomes the last byte, again 10.
         std::uint8_t b[16];
         return wnrTokenReadBinary(d, 0x0110, 16, b);
     },
     WNR_OK, {{"00B0011010", 0x80, true, kWnrSecretAnswer}}},
    {"update_binary", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenUpdateBinary(d, 0x7FFF, 3, kData.data()); },
     WNR_OK, {{"00E27C78839D94E6", 0x80, false, kWnrSecretCommand}}},
    {"create_certificate", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenCreateEF(d, kCb01, 1); }, WNR_OK,
     {{"00E00000186216820201018302CB01850207008608" "00000000FFFFFFFF", 0x80, false, 0}}},
    {"create_public_key", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenCreateEF(d, kCb01, 18); }, WNR_OK,
     {{"00E00000186216820212008302CB0185020400860825FF00FF00FF00FF", 0x80, false, 0}}},
    {"create_private_key_19", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenCreateEF(d, kCb01, 19); }, WNR_OK,
     {{"00E00000186216820213008302CB01850204008608" "2525FF25FF25FFFF", 0x80, false, 0}}},
    {"create_private_key_20", 33, [](WNR_DEVICE_INFO* d) { return wnrTokenCreateEF(d, kCb01, 20); }, WNR_OK,
     {{"00E00000186216820214008302CB01850204008608" "2525FF25FF25FFFF", 0x80, false, 0}}},
    {"create_unknown_kind", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenCreateEF(d, kCb01, 2); }, 1630, {}},
    {"maker_create_unsupported", 20, [](WNR_DEVICE_INFO* d) { return wnrTokenCreateEF(d, kCb01, 1); },
     WNR_SCARD_E_UNSUPPORTED_FEATURE, {}},
    {"delete", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenDeleteEF(d, kCb01); }, WNR_OK,
     {{"00E4020002CB01", 0x80, false, 0}}},
    {"maker_delete_unsupported", 38, [](WNR_DEVICE_INFO* d) { return wnrTokenDeleteEF(d, kCb01); },
     WNR_SCARD_E_UNSUPPORTED_FEATURE, {}},
};

class CardFileCommands : public ::testing::TestWithParam<CommandCase> {};

// Runs one row against a fresh card and compares the whole log of sent commands, so an extra
// command fails the row just as a missing or altered one does.
TEST_P(CardFileCommands, SendWhatTheFamilyTakes)
{
    CFakeCard card;
    // The files that the EF select rows and the delete row name, so that these commands find
    // something to act on.
    for (std::uint16_t fid : {0xAB99, 0xAB77, 0xAB88, 0xCB01})
        card.files[fid] = Bytes(16, 0);
    // Reads and updates are answered here because their rows select no file first. Returning
    // nullopt leaves any other command to the fake card's own handling of its files.
    card.responder = [](const Bytes& a) -> std::optional<Reply> {
        // The answer has the length asked for in the fifth command byte; a shorter one would make
        // wnrTokenReadBinary fail with WNR_SCARD_E_UNEXPECTED.
        if (a[1] == 0xB0)
            return Reply{Bytes(a[4], 0x5A), 0x9000};
        if (a[1] == 0xD6)
            return Reply{{}, 0x9000};
        return std::nullopt;
    };
    WNR_DEVICE_INFO device = CFakeCard::Device(GetParam().type);
    EXPECT_EQ(GetParam().status, GetParam().call(&device));
    // An assertion that stops the test, because the loop below indexes the expected commands by
    // the position of the sent ones.
    ASSERT_EQ(GetParam().commands.size(), card.sent.size());
    for (std::size_t i = 0; i < card.sent.size(); ++i) {
        const Expected& e = GetParam().commands[i];
        EXPECT_EQ(e.apdu, cardtest::Upper(card.sent[i].Hex())) << i;
        EXPECT_EQ(e.flag, card.sent[i].lineFlag) << i;
        EXPECT_EQ(e.autoGet, card.sent[i].autoGetResponse) << i;
        EXPECT_EQ(e.secrets, card.sent[i].secrets) << i;
    }
}
INSTANTIATE_TEST_SUITE_P(Families, CardFileCommands, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three tries: sent again while it fails, the last status returned; one try: once.
struct RetryCase {
    const char* name;
    std::uint8_t type;
    std::function<WNR_STATUS(WNR_DEVICE_INFO*)> call;
    // How many commands go out when each one fails: 3 for the commands that are repeated, 1 for
    // those that are not.
    std::size_t sendsWhenFailing;
};

// Selecting the MF appears twice because the families differ: the maker command has three tries,
// the display application select only one. CREATE and DELETE also go out once, so a failure there
// reaches the caller at once.
const RetryCase kRetries[] = {
    {"select_df", 20, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectDF(d, kDf01); }, 3},
    {"select_ef", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectEF(d, kAb99); }, 3},
    {"maker_select_mf", 21, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectMF(d); }, 3},
    {"display_select_mf", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenSelectMF(d); }, 1},
    {"read", 20,
     [](WNR_DEVICE_INFO* d) {
         std::uint8_t b[4];
         return wnrTokenReadBinary(d, 0, 4, b);
     },
     3},
    {"update", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenUpdateBinary(d, 0, 3, kData.data()); }, 3},
    {"create", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenCreateEF(d, kCb01, 1); }, 1},
    {"delete", 34, [](WNR_DEVICE_INFO* d) { return wnrTokenDeleteEF(d, kCb01); }, 1},
};

class CardFileRetries : public ::testing::TestWithParam<RetryCase> {};

// Checks the count with a card that never succeeds, then checks that success on the last permitted
// try hides the earlier failures.
TEST_P(CardFileRetries, FailingCommandsAreTriedAsOften)
{
    CFakeCard card;
    // The same error answers every command, so the number of sent commands is the number of tries.
    card.responder = [](const Bytes&) { return Reply{{}, 0x6A81}; };
    WNR_DEVICE_INFO device = CFakeCard::Device(GetParam().type);
    EXPECT_EQ(0x6A81u, GetParam().call(&device));
    EXPECT_EQ(GetParam().sendsWhenFailing, card.sent.size());

    // A failure that passes: the third try's success is the result.
    card.Clear();
    // Sixteen bytes are more than the four the read row asks for, so one answer serves all the
    // rows.
    card.responder = [](const Bytes&) { return Reply{Bytes(16, 0), 0x9000}; };
    const std::size_t tries = GetParam().sendsWhenFailing;
    // Positions in failAt count from 1. With three tries the loop fails commands 1 and 2 and
    // leaves the third to succeed; with one try the loop body never runs and the single command
    // succeeds.
    for (std::size_t i = 1; i < tries; ++i)
        card.failAt[i] = 0x6581;
    EXPECT_EQ(WNR_OK, GetParam().call(&device));
}
INSTANTIATE_TEST_SUITE_P(Commands, CardFileRetries, ::testing::ValuesIn(kRetries),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the limits from both sides: reads of 1 to 198 bytes, updates of at most 195, and offsets up
// to 32767. Offset 32768 would set the top bit of P1, which in READ BINARY and UPDATE BINARY no
// longer means a plain offset.
TEST(CardFileLimits, ArgumentsOutsideTheCommandsAreRefusedBeforeAnyCommand)
{
    CFakeCard card;
    WNR_DEVICE_INFO device = CFakeCard::Device(20);
    // Longer than any length passed below, so even the refused lengths 199 and 196 stay within the
    // array.
    std::uint8_t buffer[200] = {};
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenReadBinary(&device, 0, 199, buffer));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenReadBinary(&device, 0, 0, buffer));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenReadBinary(&device, 32768, 1, buffer));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenReadBinary(&device, 0, 1, nullptr));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenUpdateBinary(&device, 0, 196, buffer));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenUpdateBinary(&device, 32768, 1, buffer));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenUpdateBinary(&device, 0, 1, nullptr));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenSelectEF(&device, nullptr));
    // A null device has its own status, distinct from the one for a bad argument.
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrTokenSelectMF(nullptr));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrTokenReadBinary(nullptr, 0, 1, buffer));
    // Every refusal above must come before the card is addressed, so the log is still empty here.
    EXPECT_TRUE(card.sent.empty());
    // The largest of each goes out.
    card.files[0x0001] = Bytes(400, 0x42);
    const std::uint8_t fid[2] = {0x00, 0x01};
    // The select is command 0 in the log, which makes the read command 1 and the update command 2
    // in the checks below.
    ASSERT_EQ(WNR_OK, wnrTokenSelectEF(&device, fid));
    // Offset 1 plus 198 bytes ends at 199, well inside the 400-byte file. The length appears in
    // the command as C6.
    EXPECT_EQ(WNR_OK, wnrTokenReadBinary(&device, 1, 198, buffer));
    EXPECT_EQ(WNR_OK, wnrTokenUpdateBinary(&device, 0, 195, buffer));
    EXPECT_EQ("00B00001C6", cardtest::Upper(card.sent[1].Hex()));
    // Five header bytes and 195 data bytes make 200.
    EXPECT_EQ(200u, card.sent[2].apdu.size());
}

TEST(CardFileLimits, ReadAnswersAreCheckedAgainstTheLengthAskedFor)
{
    CFakeCard card;
    WNR_DEVICE_INFO device = CFakeCard::Device(34);
    Bytes reply;
    // The lambda holds the reply by reference, so each step below changes the card's answer just
    // by assigning to it.
    card.responder = [&](const Bytes&) { return Reply{reply, 0x9000}; };
    std::uint8_t buffer[16];
    // The fill value differs from all the reply bytes used here, so a byte that was written shows
    // up.
    std::memset(buffer, 0xEE, sizeof buffer);
    // Fewer bytes than asked for with 90 00: the buffer is left alone.
    reply = H("0102030405");
    // Five bytes arrive where eight were asked for. The status is an error although the card
    // reported success, and none of the five may be copied.
    EXPECT_EQ(WNR_SCARD_E_UNEXPECTED, wnrTokenReadBinary(&device, 0, 8, buffer));
    EXPECT_EQ(Bytes(16, 0xEE), Bytes(buffer, buffer + 16));
    // More: only what was asked for is copied.
    reply = Bytes(300, 0x77);
    // A surplus is not an error by itself: of 300 bytes the first eight are copied and bytes 8 to
    // 15 keep their fill.
    EXPECT_EQ(WNR_OK, wnrTokenReadBinary(&device, 0, 8, buffer));
    EXPECT_EQ(Bytes(8, 0x77), Bytes(buffer, buffer + 8));
    EXPECT_EQ(Bytes(8, 0xEE), Bytes(buffer + 8, buffer + 16));
    // An answer longer than any card command's is malformed: never "buffer too small".
    reply = Bytes(1100, 0x77);
    EXPECT_EQ(WNR_SCARD_E_UNEXPECTED, wnrTokenReadBinary(&device, 0, 8, buffer));
    // An end-of-file warning is not a read.
    card.responder = [](const Bytes&) { return Reply{H("0102"), 0x6282}; };
    // The card's own status comes back unchanged, so a caller can tell a warning from a malformed
    // answer.
    EXPECT_EQ(0x6282u, wnrTokenReadBinary(&device, 0, 8, buffer));
}

}  // namespace
