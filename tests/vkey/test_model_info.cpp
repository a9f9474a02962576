// What a key says about itself on the device model: the maker's serial area, card-OS
// version and PIN and card information, the display key's device data object and
// language, GET CHALLENGE of both families, and the text the maker's keys take.
#include "model_host.h"

namespace vkeytest {
namespace {

std::unique_ptr<vkey::CVirtualKey> KeyWithSerial(uint8_t type, const std::string& serial)
{
    std::string error;
    auto key = vkey::CVirtualKey::Create(type, "", serial, true, DefaultSettings(), error);
    EXPECT_NE(key, nullptr) << error;
    return key;
}

struct SerialCase {
    const char* serial;
    const char* area;   // the 16 bytes 00 F0 answers
};

// A text part up to the last non-digit, the digits after it in BCD (F-filled); the area
// is cut to 16 bytes, from the text's end first.
const SerialCase kSerials[] = {
    {"A1B2270356814", "03413142 052270356814 FFFFFFFFFFFF"},
    {"VK000001", "02564B 03000001 FFFFFFFFFFFFFFFFFF"},
    {"ZE123", "025A45 02123F FFFFFFFFFFFFFFFFFFFF"},
    {"12345678", "00 0412345678 FFFFFFFFFFFFFFFFFFFF"},
    {"KEY-", "044B45592D FFFFFFFFFFFFFFFFFFFFFF"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZ12", "0D4142434445464748494A4B4C4D 0112"},
    {"12345678901234567890123456789012", "00 0E1234567890123456789012345678"},
};

std::string Clean(const char* hex)
{
    std::string s;
    for (const char* p = hex; *p != '\0'; ++p)
        if (*p != ' ')
            s += *p;
    return s;
}

TEST(VkeyModelInfo, MakerSerialArea)
{
    for (const SerialCase& c : kSerials) {
        auto key = KeyWithSerial(20, c.serial);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(Transmit(*key, "00F0000010"), Clean(c.area) + "9000") << c.serial;
        EXPECT_EQ(Transmit(*key, "00F0000008"), Clean(c.area).substr(0, 16) + "9000") << c.serial;
    }
    auto key = KeyWithSerial(36, "A1B2270356814");
    EXPECT_EQ(Transmit(*key, "00F000000C"), "6700");
    EXPECT_EQ(Transmit(*key, "00F0000000"), "6700");
    EXPECT_EQ(Transmit(*key, "00F0010010"), "6A86");
}

struct InfoStep {
    const char* apdu;
    const char* answer;
};

TEST(VkeyModelInfo, MakerVersionAndInformation)
{
    auto key = NewKey(38, true);
    const InfoStep steps[] = {
        {"00FA00000C", "5A452D434F532056332E31329000"},   // "ZE-COS V3.12"
        {"00FA000004", "5A452D439000"},
        {"0080010000", "800201029000"},                   // capability word 01 02
        {"0080020100", "82010081010F80010F9000"},         // the MF's key record 1
        {"00A4000002DF01", "9000"},
        {"0080020100", "82010081010A80010A9000"},         // user PIN: factory value, 10 of 10
        {"0080020500", "82010081010A80010A9000"},         // SO PIN
        {"0080030000", "6A86"},
        {"0080020700", "6A88"},                           // no record 7
        {"008002010100", "6700"},
        {"007200000B6F00084142434445464748", "9000"},   // a text for the display
        {"00720000046F000341", "6A80"},
        {"00720000036E0000", "6A80"},
    };
    for (const InfoStep& s : steps)
        EXPECT_EQ(Transmit(*key, Clean(s.apdu)), Clean(s.answer)) << s.apdu;
}

TEST(VkeyModelInfo, ChallengesAreFreshAndSizedPerFamily)
{
    auto maker = NewKey(20, true);
    const std::string a = Transmit(*maker, "0084000008");
    const std::string b = Transmit(*maker, "0084000008");
    EXPECT_EQ(a.size(), 20u);
    EXPECT_EQ(a.substr(16), "9000");
    EXPECT_NE(a, b);
    EXPECT_EQ(Transmit(*maker, "0084000010"), "6700") << "the maker's OS draws eight bytes at a time";
    EXPECT_EQ(Transmit(*maker, "0084010008"), "6A86");

    auto display = NewKey(34, true);
    const std::string c = Transmit(*display, "00840000F0");
    EXPECT_EQ(c.size(), 2 * 240u + 4);
    EXPECT_EQ(c.substr(480), "9000");
    EXPECT_EQ(Transmit(*display, "0084000010").size(), 36u);
    EXPECT_EQ(Transmit(*display, "0084000000"), "6700") << "Le 00 asks for nothing the key can give";
}

TEST(VkeyModelInfo, DisplayDeviceDataAndLanguage)
{
    auto key = KeyWithSerial(34, "VK000042");
    ASSERT_NE(key, nullptr);
    const std::string serial = "5308564B303030303432";                       // "S" 08 VK000042
    const std::string label = "4E0A6F705469766120333730";                    // "N" 0A "opTiva 370"
    const std::string cos = "C30C5A452D504B492056322E3036";                  // C3 0C "ZE-PKI V2.06"
    EXPECT_EQ(Transmit(*key, "D039000000"), serial + label + cos + "5002" "1300" "9000");
    // The user PIN changed and one wrong try: "P" shows 0 in the high nibble, 2 tries.
    const std::string old = X(Bytes{'5', '0', '9', '3', '6', '0', '4', '2'}) + std::string(112, 'F');
    const std::string fresh = X(Bytes{'1', '2', '3', '4'}) + std::string(120, 'F');
    ASSERT_EQ(Transmit(*key, "0024000180" + old + fresh), "9000");
    ASSERT_EQ(Transmit(*key, "0020008140" + old), "63C2");
    // A new label in EF01 is what "N" reports.
    ASSERT_EQ(Transmit(*key, "00A4020002EF01"), "9000");
    ASSERT_EQ(Transmit(*key, "00D6000004 4B657931"), "9000");
    EXPECT_EQ(Transmit(*key, "D039000000"), serial + "4E0A4B6579317661203337" "30" + cos + "5002" "0200" "9000");
    EXPECT_EQ(Transmit(*key, "D039010000"), "6A86");

    for (const char* code : {"00", "01", "02"})
        EXPECT_EQ(Transmit(*key, std::string("D047000001") + code), "9000") << code;
    EXPECT_EQ(Transmit(*key, "D047000001" "03"), "6A80");
    EXPECT_EQ(Transmit(*key, "D047000002" "0101"), "6700");

    // A blank display key still names itself, with no label and no PIN state.
    std::string error;
    auto blank = vkey::CVirtualKey::Create(34, "", "VK000042", false, DefaultSettings(), error);
    ASSERT_NE(blank, nullptr) << error;
    EXPECT_EQ(Transmit(*blank, "D039000000"), serial + cos + "9000");
}

}  // namespace
}  // namespace vkeytest
