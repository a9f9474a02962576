// The PINs of both families on the device model: try counters that run down to blocked
// and come back through the SO PIN, the security state a verification opens (and what
// ends it), the access rules it opens on private files, the display key's factory user
// PIN (69FA), and PIN entry on the display key's keypad.
#include "model_host.h"

namespace vkeytest {
namespace {

// A PIN in a field of n bytes, padded with FF.
std::string Field(const std::string& pin, size_t n)
{
    std::string hex = X(Bytes(pin.begin(), pin.end()));
    while (hex.size() < 2 * n)
        hex += "FF";
    return hex;
}

const std::string kDefault = "50936042";
std::string M(const std::string& pin) { return Field(pin, 16); }   // maker field
std::string U(const std::string& pin) { return Field(pin, 64); }   // display user field
const std::string kKeypad16(32, 'F');
const std::string kKeypad64(128, 'F');

struct Step {
    std::string apdu;
    std::string answer;
    const char* why;
};

struct Script {
    const char* name;
    uint8_t type;
    std::vector<Step> steps;
};

const Script kScripts[] = {
    {"maker_verify_change_reset", 20,
     {
         {"00A4000002DF01", "9000", "the PIN file FF02 lies in DF01"},
         {"00A4000002FF11", "9000", "a private-key file: read never, update and use by the user PIN"},
         {"00D600000100", "6982", "no PIN verified yet"},
         {"0020000110" + M("1111"), "63C9", "a wrong user PIN: nine tries left"},
         {"0020000110" + M(kDefault), "9000", "the right one restores all ten"},
         {"00D600000100", "9000", "the user PIN opens the update"},
         {"00B0000001", "6982", "a private key is never read"},
         {"0080020100", "820100 81010A 80010A 9000", "factory value, ten of ten tries"},
         {"0020000110" + M("1111"), "63C9", "a failed verification"},
         {"00D600000100", "6982", "ends the security state"},
         {"0028000121" + M(kDefault) + "FF" + M("123456"), "9000", "change: old, FF, new"},
         {"0080020100", "820101 81010A 80010A 9000", "set by its holder now"},
         {"00D600000100", "9000", "a change verifies"},
         {"0020000110" + M(kDefault), "63C9", "the old PIN is gone"},
         {"0028000121" + M("123456") + "00" + M("654321"), "6A80", "no FF between the fields"},
         {"0028000120" + M("123456") + M("6543"), "6700", "the separator missing"},
         {"002000010F" + M("123456").substr(0, 30), "6700", "a short field"},
         {"0020000610" + M("1"), "6A88", "an empty record"},
         {"0020000910" + M("1"), "6A88", "a reference past the file"},
         {"0020010110" + M("1"), "6A86", "P1 must be 00"},
         {"002C000110" + M("777777"), "6982", "a reset needs the SO PIN"},
         {"0020000510" + M(kDefault), "9000", "the SO PIN (reference 5)"},
         {"002C000110" + M("777777"), "9000", "the user PIN set by the SO"},
         {"0080020100", "820101 81010A 80010A 9000", ""},
         {"00D600000100", "6982", "a reset PIN must be verified afresh"},
         {"0020000110" + M("777777"), "9000", ""},
         {"002C000510" + M("1"), "6982", "nobody resets the SO PIN"},
     }},
    {"display_verify_change_forget", 34,
     {
         {"0020008140" + U("1111"), "63C2", "three tries on the display key"},
         {"0020008140" + U(kDefault), "69FA", "right, but still the factory value"},
         {"00E0000018" "6216 82021300 8302AB02 85020400 8608 2525FF25FF25FFFF", "9000",
          "a private-key file as the library creates it"},
         {"00D600000100", "6982", "the factory PIN opened nothing"},
         {"00A4040007A0000000030000", "69FA", "nor the card manager"},
         {"0024000180" + U(kDefault) + U("246810"), "9000", "change: old, new, 64 bytes each"},
         {"00D600000100", "9000", "a change verifies"},
         {"00B0000001", "6982", "a private key is never read"},
         {"802E002100", "9000", "forget the user PIN's verification"},
         {"00D600000100", "6982", ""},
         {"0020008140" + U("246810"), "9000", "the new PIN verifies without 69FA"},
         {"00D600000100", "9000", ""},
         {"802E002100", "9000", ""},
         {"0020008410" + M("1"), "63C2", "a wrong SO PIN"},
         {"00D600000100", "6982", ""},
         {"0020008410" + M(kDefault), "9000", ""},
         {"00D600000100", "9000", "25: the user or the SO PIN"},
         {"0024000420" + M(kDefault) + M("13579"), "9000", "the SO PIN changed"},
         {"0020008440" + U("1"), "6700", "the SO field is 16 bytes"},
         {"0020000140" + U("1"), "6A86", "a verification names the PIN with bit 80"},
         {"0020008240" + U("1"), "6A88", "no PIN 2"},
         {"0024010142" "0340" + U("1"), "6A89", "a PIN object is made once, by the personalisation"},
         {"002400017F" + (U("246810") + U("1")).substr(0, 254), "6700", "a short change"},
         {"802E002800", "6A86", "no PIN 8"},
         {"00A4040007A0000000030000", "9000", "the card manager, now that the PIN is the user's"},
         {"0020008140" + U("246810"), "6D00", "no PINs there"},
         {"00A4040010A000000077010303000000F100000002", "9000", ""},
         {"00A4010002ABAB", "9000", ""},
         {"00A4020002AB02", "9000", ""},
         {"00D600000100", "6982", "leaving the applet ended the security state"},
     }},
};

class VkeyModelPins : public ::testing::TestWithParam<Script> {};

TEST_P(VkeyModelPins, Steps)
{
    auto key = NewKey(GetParam().type, true);
    int n = 0;
    for (const Step& s : GetParam().steps) {
        ++n;
        const std::string got = Transmit(*key, s.apdu);
        if (s.answer.empty())
            continue;
        std::string want;
        for (char c : s.answer)
            if (c != ' ')
                want += c;
        EXPECT_EQ(got, want) << "step " << n << " (" << s.why << "): " << s.apdu.substr(0, 10);
    }
}
INSTANTIATE_TEST_SUITE_P(Families, VkeyModelPins, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// Each family's user PIN runs down to blocked, stays blocked for the right PIN, and comes
// back when the SO PIN sets a new one; the SO PIN blocks the same way and nothing unblocks it.
struct BlockCase {
    const char* name;
    uint8_t type;
    std::string selectPkiDf;
    std::string verifyUser;    // head of the user-PIN VERIFY, the field follows
    size_t userField;
    std::string verifySo;
    std::string unblock;       // the whole unblock command
    int tries;
};

const BlockCase kBlockCases[] = {
    {"maker", 21, "00A4000002DF01", "0020000110", 16, "0020000510",
     "002C000110" + M("4444"), 10},
    {"display", 34, "00A4000002ABAB", "0020008140", 64, "0020008410",
     "002C000150" + M(kDefault) + U("4444"), 3},
};

class VkeyModelPinBlocking : public ::testing::TestWithParam<BlockCase> {};

TEST_P(VkeyModelPinBlocking, TriesRunDownToBlockedAndTheSoPinUnblocks)
{
    const BlockCase& c = GetParam();
    auto key = NewKey(c.type, true);
    ASSERT_EQ(Transmit(*key, c.selectPkiDf), "9000");
    const std::string wrong = c.verifyUser + Field("0000", c.userField);
    for (int left = c.tries - 1; left >= 0; --left) {
        char sw[16];
        std::snprintf(sw, sizeof sw, "63C%X", left);
        EXPECT_EQ(Transmit(*key, wrong), sw) << left;
    }
    EXPECT_EQ(Transmit(*key, wrong), "6983");
    EXPECT_EQ(Transmit(*key, c.verifyUser + Field(kDefault, c.userField)), "6983") << "blocked for the right PIN too";
    if (c.type == 21) {
        ASSERT_EQ(Transmit(*key, c.verifySo + M(kDefault)), "9000");
    }
    EXPECT_EQ(Transmit(*key, c.unblock), "9000");
    EXPECT_EQ(Transmit(*key, c.verifyUser + Field("4444", c.userField)), "9000") << "unblocked, set and not the factory's";

    // The SO PIN: the last wrong try blocks it, and then nothing resets the user PIN.
    const std::string wrongSo = c.verifySo + M("0000");
    int soTries = c.type == 21 ? 10 : 3;
    for (int left = soTries - 1; left >= 0; --left)
        Transmit(*key, wrongSo);
    EXPECT_EQ(Transmit(*key, c.verifySo + M(kDefault)), "6983");
    EXPECT_NE(Transmit(*key, c.unblock), "9000");
}
INSTANTIATE_TEST_SUITE_P(Families, VkeyModelPinBlocking, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 00 2A 00 01 00 after the SO PIN gives a blocked maker user PIN its tries back and keeps
// its value; without the SO PIN it is refused. On the display family 2A is the security
// operation, which knows no such P1-P2.
TEST(VkeyModelPinUnblock, MakerGivesTriesBackAndKeepsThePin)
{
    for (uint8_t type : {20, 21, 35}) {
        auto key = NewKey(type, true);
        ASSERT_EQ(Transmit(*key, "00A4000002DF01"), "9000");
        for (int i = 0; i < 10; ++i)
            Transmit(*key, "0020000110" + M("0000"));
        ASSERT_EQ(Transmit(*key, "0020000110" + M(kDefault)), "6983") << int(type);
        EXPECT_EQ(Transmit(*key, "002A000100"), "6982") << "no SO PIN verified";
        EXPECT_EQ(Transmit(*key, "0020000510" + M("0000")), "63C9");
        EXPECT_EQ(Transmit(*key, "002A000100"), "6982") << "a wrong SO PIN opens nothing";
        ASSERT_EQ(Transmit(*key, "0020000510" + M(kDefault)), "9000");
        EXPECT_EQ(Transmit(*key, "002A010100"), "6A86");
        EXPECT_EQ(Transmit(*key, "002A000600"), "6A88") << "no record 6";
        EXPECT_EQ(Transmit(*key, "002A00010100"), "6700") << "it carries no data";
        EXPECT_EQ(Transmit(*key, "002A000500"), "6982") << "nobody may unblock the SO PIN";
        EXPECT_EQ(Transmit(*key, "002A000100"), "9000");
        EXPECT_EQ(Transmit(*key, "0080020100"), "82010081010A80010A9000") << "still the factory PIN, all tries";
        EXPECT_EQ(Transmit(*key, "0020000110" + M("0000")), "63C9") << "ten tries again";
        EXPECT_EQ(Transmit(*key, "0020000110" + M(kDefault)), "9000") << "the PIN kept its value";
    }
    auto display = NewKey(34, true);
    EXPECT_EQ(Transmit(*display, "0020008410" + M(kDefault)), "9000");
    EXPECT_EQ(Transmit(*display, "002A000100"), "6A86");
}

// A field of FF bytes only is a PIN typed on the display key: from the keypad, oldest
// entry first; a cancel on the key answers 69F0, a key left alone 69F5.
TEST(VkeyModelKeypad, PinsTypedOnTheDisplayKey)
{
    auto key = NewKey(34, true);
    const std::string verify = "0020008140" + kKeypad64;
    EXPECT_EQ(Transmit(*key, verify), "69F5") << "nobody typed";
    key->DisplayCancel();
    EXPECT_EQ(Transmit(*key, verify), "69F0");
    EXPECT_EQ(Transmit(*key, verify), "69F5") << "the cancel was taken";
    key->KeypadEnter("1111");
    EXPECT_EQ(Transmit(*key, verify), "63C2") << "a wrong PIN on the keypad counts";
    // The factory PIN replaced on the key: old and new typed in turn.
    key->KeypadEnter(kDefault);
    key->KeypadEnter("97531");
    EXPECT_EQ(Transmit(*key, "0024000180" + kKeypad64 + kKeypad64), "9000");
    key->KeypadEnter("97531");
    EXPECT_EQ(Transmit(*key, verify), "9000");
    // Fields from the host and the keypad mix: the SO PIN sent, the new user PIN typed.
    key->KeypadEnter("8642");
    EXPECT_EQ(Transmit(*key, "002C000150" + M(kDefault) + kKeypad64), "9000");
    key->KeypadEnter("8642");
    EXPECT_EQ(Transmit(*key, verify), "9000");
    key->KeypadEnter("");
    key->KeypadEnter("");
    EXPECT_EQ(Transmit(*key, "0024000180" + kKeypad64 + kKeypad64), "63C2") << "an empty entry is no PIN";
    key->KeypadEnter(std::string(65, '1'));
    EXPECT_EQ(Transmit(*key, verify), "63C1") << "the keypad keeps 64 digits";
    // The SO field of 16 bytes takes a keypad entry too.
    key->KeypadEnter(kDefault);
    EXPECT_EQ(Transmit(*key, "0020008410" + kKeypad16), "9000");
}

// The security state and the counters are part of the key's state: they survive a save
// and a load (the daemon keeps keys across its restarts).
TEST(VkeyModelPinState, CountersAndSecurityStateAreKept)
{
    auto key = NewKey(34, true);
    ASSERT_EQ(Transmit(*key, "0024000180" + U(kDefault) + U("1357")), "9000");
    ASSERT_EQ(Transmit(*key, "0020008410" + M("1")), "63C2");
    ASSERT_EQ(Transmit(*key, "00E0000018" "6216 82021300 8302AB02 85020400 8608 2525FF25FF25FFFF"), "9000");
    key->KeypadEnter("2468");
    std::string error;
    auto again = vkey::CVirtualKey::Load(key->Save(), DefaultSettings(), error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(Transmit(*again, "00D600000100"), "9000") << "the user PIN is still verified";
    EXPECT_EQ(Transmit(*again, "0020008410" + M("1")), "63C1") << "the SO counter went on";
    EXPECT_EQ(Transmit(*again, "0020008140" + kKeypad64), "63C2") << "the keypad entry waited";
    EXPECT_EQ(Transmit(*again, "00A4040007A0000000030000"), "9000") << "no longer the factory PIN";
}

// The maker's counters live in its PIN file: a record a personalisation writes is what
// the card verifies against.
TEST(VkeyModelPinRecords, MakerRecordsComeFromThePinFile)
{
    auto key = NewKey(20, false);
    for (const char* apdu : {"00E0000010" "3F00 00000000 01 000002 0000 00000000",
                             "00E0000010" "DF01 00000000 01 010102 0000 00000000",
                             "00E0000010" "FF02 00000000 05 FFFFFF 0030 00000000"})
        ASSERT_EQ(Transmit(*key, apdu), "9000");
    // Reference 1: "1234", two tries, reset by reference 2; reference 2: "99", one try.
    ASSERT_EQ(Transmit(*key, "00D6000018" + M("1234") + "020202FF5A000000"), "9000");
    ASSERT_EQ(Transmit(*key, "00D6001818" + M("99") + "0101FFFF5A000000"), "9000");
    EXPECT_EQ(Transmit(*key, "0020000110" + M("1")), "63C1");
    EXPECT_EQ(Transmit(*key, "0020000110" + M("1")), "63C0");
    EXPECT_EQ(Transmit(*key, "0020000110" + M("1234")), "6983");
    EXPECT_EQ(Transmit(*key, "0020000210" + M("99")), "9000");
    EXPECT_EQ(Transmit(*key, "002C000110" + M("5678")), "9000");
    EXPECT_EQ(Transmit(*key, "0020000110" + M("5678")), "9000");
}

}  // namespace
}  // namespace vkeytest
