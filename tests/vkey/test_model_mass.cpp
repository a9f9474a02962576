// The mass-storage side of types 33 to 39: INQUIRY, the vendor command blocks, 10X frames
// in clear and line-encrypted with both length-field forms, the model probe, and what the
// drive answers to command blocks it cannot take.
#include "model_host.h"

namespace vkeytest {
namespace {

const Bytes kInquiryCdb = H("120000 00C0FF 57454E5241 FF");

struct InquiryCase {
    uint8_t type;
    const char* model;
    std::string match;   // the library's match text for the model's row
};

const InquiryCase kInquiry[] = {
    {35, "", "Wenra   opTiva519"},
    {38, "", std::string("Wenra opTiva 518 ") + vkey::kMassProductA},
    {37, "", std::string("Wenra opTiva 518 ") + vkey::kMassProductB},
    {36, "", std::string("Wenra opTiva 518 ") + vkey::kMassProductC},
    {35, "opTiva518-5A35", std::string("Wenra opTiva 518 ") + vkey::kMassProductD},
    {39, "", std::string("MalVekZE-UK372   ") + vkey::kMassProductB},
    {34, "", "Wenra   opTiva376"},
    {33, "", "Wenra   opTiva374"},
};

class VkeyModelInquiry : public ::testing::TestWithParam<InquiryCase> {};

TEST_P(VkeyModelInquiry, DataFromByte8BeginWithTheMatchText)
{
    auto key = NewKey(GetParam().type, false, GetParam().model);
    EXPECT_FALSE(key->IsHid());
    std::vector<uint8_t> in;
    ASSERT_EQ(key->Scsi(kInquiryCdb.data(), kInquiryCdb.size(), nullptr, 0, in, 192), vkey::ScsiResult::Good);
    ASSERT_EQ(in.size(), 192u);
    EXPECT_EQ(in[4], 192 - 5);
    const std::string text(in.begin() + 8, in.begin() + 36);
    EXPECT_EQ(text.substr(0, GetParam().match.size()), GetParam().match);
    EXPECT_EQ(text, key->Identity().inquiryText);
    // A smaller allocation length or buffer gets the head of the same data.
    Bytes cdb = kInquiryCdb;
    cdb[4] = 36;
    std::vector<uint8_t> head;
    ASSERT_EQ(key->Scsi(cdb.data(), cdb.size(), nullptr, 0, head, 192), vkey::ScsiResult::Good);
    EXPECT_EQ(head, std::vector<uint8_t>(in.begin(), in.begin() + 36));
}
INSTANTIATE_TEST_SUITE_P(Models, VkeyModelInquiry, ::testing::ValuesIn(kInquiry));

// The model probe and the listing's filter rule: cut at the first 00 or FF, kept when the
// text starts with "KDM372" or "ZE-UK372" or is empty.
struct ProbeCase {
    uint8_t type;
    const char* model;
    const char* text;
    bool kept;
};

const ProbeCase kProbe[] = {
    {20, "", "KDM372-518H", true},      {21, "", "KDM372-518HB", true},
    {35, "", "KDM372-519", true},       {35, "opTiva518-5A35", "KDM372-518D", true},
    {36, "", "KDM372-518C", true},      {37, "", "KDM372-518B", true},
    {38, "", "KDM372-518A", true},      {39, "", "ZE-UK372 V1", true},
    {34, "", "", true},                 {33, "", "", true},
    {35, "opTiva519-retail", "RTL519", false},
};

class VkeyModelProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(VkeyModelProbe, ModelText)
{
    auto key = NewKey(GetParam().type, true, GetParam().model);
    const Bytes answer = H(Transmit(*key, "00F7000010"));
    ASSERT_EQ(answer.size(), 18u);
    EXPECT_EQ(X(Bytes(answer.end() - 2, answer.end())), "9000");
    std::string text;
    for (uint8_t b : answer) {
        if (b == 0x00 || b == 0xFF)
            break;
        text += char(b);
    }
    EXPECT_EQ(text, GetParam().text);
    const bool kept = text.empty() || text.rfind("KDM372", 0) == 0 || text.rfind("ZE-UK372", 0) == 0;
    EXPECT_EQ(kept, GetParam().kept);
}
INSTANTIATE_TEST_SUITE_P(Models, VkeyModelProbe, ::testing::ValuesIn(kProbe));

TEST(VkeyModelTenX, ClearFrameBothWaysOnTheWire)
{
    auto key = NewKey(35, true);
    key->ClearTrace();
    EXPECT_EQ(X(ScsiExchange(*key, H("00A40000023F00"), 0)), "00029000");
    std::vector<std::string> cdbs;
    for (const vkey::TraceEntry& e : key->Trace())
        if (e.kind == "cdb")
            cdbs.push_back(X(e.wire));
    EXPECT_EQ(cdbs, (std::vector<std::string>{"FF57454E524102000700", "FF57454E524101040000"}));
}

// 00 A4 00 00 02 3F 00 with the flag 80: 80 A4 00 00 08 and the ciphertext of
// 02 3F 00 80 00 00 00 00; a line-encrypted READ BINARY answers 00 1A, the ciphertext of
// 10 + 16 bytes + padding, 90 00.
TEST(VkeyModelTenX, LineEncryptedFrameBothWays)
{
    auto key = NewKey(37, true);
    const Bytes c = Tdes2Ecb(LineKey(), H("023F008000000000"), true);
    EXPECT_EQ(X(ScsiExchange(*key, Cat(H("80A4000008"), c), 0x80)), "00029000");
    EXPECT_EQ(X(ScsiExchange(*key, Cat(H("80A4000008"), Tdes2Ecb(LineKey(), H("02DF018000000000"), true)), 0x80)),
              "00029000");
    EXPECT_EQ(Transmit(*key, "00A4000002AB99"), "9000");
    const Bytes a = ScsiExchange(*key, H("80B0000010"), 0x80);
    ASSERT_EQ(a.size(), 28u);
    EXPECT_EQ(X(Bytes(a.begin(), a.begin() + 2)), "001A");
    EXPECT_EQ(X(Bytes(a.end() - 2, a.end())), "9000");
    EXPECT_EQ(X(Tdes2Ecb(LineKey(), Bytes(a.begin() + 2, a.end() - 2), false)),
              "10F14F0000AB11FF11CB01AB21FF21CB0280000000000000");
}

// Three-byte length fields: 255 data bytes as 00 00 FF; Le 256 as 00 01 00; a 300-byte
// enciphered update (plaintext 00 01 2C + data, 304 bytes of ciphertext, length 00 01 30).
TEST(VkeyModelTenX, ThreeByteLengthFields)
{
    auto key = NewKey(38, true);
    for (const char* sel : {"00A4000002DF01", "00A4000002AB99"})
        ASSERT_EQ(Transmit(*key, sel), "9000");
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0xA0 ^ i);
    const Bytes d255(data.begin(), data.begin() + 255);
    EXPECT_EQ(X(ScsiExchange(*key, Cat(H("00D600000000FF"), d255), 0)), "00029000");
    const Bytes read = ScsiExchange(*key, H("00B00000000100"), 0);
    ASSERT_EQ(read.size(), 2u + 256 + 2);
    EXPECT_EQ(X(Bytes(read.begin(), read.begin() + 2)), "0102");
    EXPECT_EQ(X(Bytes(read.begin() + 2, read.begin() + 257)), X(d255));

    const Bytes cipher = Tdes2Ecb(LineKey(), Pad80(Cat(H("00012C"), data)), true);
    ASSERT_EQ(cipher.size(), 304u);
    EXPECT_EQ(X(ScsiExchange(*key, Cat(H("80D6000000 0130"), cipher), 0x80)), "00029000");
    // Read back 300 bytes enciphered: the answer's plaintext has the long prefix 00 01 2C.
    const Bytes a = ScsiExchange(*key, H("80B00000 00012C"), 0x80);
    ASSERT_EQ(a.size(), 2u + 304 + 2);
    const Bytes plain = Tdes2Ecb(LineKey(), Bytes(a.begin() + 2, a.end() - 2), false);
    EXPECT_EQ(X(plain), X(Pad80(Cat(H("00012C"), data))));
}

struct TenXBadCase {
    const char* name;
    const char* frame;
    uint8_t flag;
    const char* answer;
};

const TenXBadCase kTenXBad[] = {
    {"too_short", "00A40000", 0, "00026700"},
    {"class", "40A40000023F00", 0, "00026E00"},
    {"cla_without_flag", "80A40000023F00", 0, "00026988"},
    {"flag_without_cla", "00A40000023F00", 0x80, "00026988"},
    {"length_field_short", "00A40000033F00", 0, "00026700"},
    {"long_field_short", "00D6000000000302", 0, "00026700"},
    {"cipher_not_blocks", "80D60000053F00112233", 0x80, "00026700"},
    {"unknown_ins", "00CA000010", 0, "00026D00"},
    {"case4_le_sent", "00A40000023F0000", 0, "00026700"},
};

class VkeyModelTenXBad : public ::testing::TestWithParam<TenXBadCase> {};

TEST_P(VkeyModelTenXBad, RefusedWithAStatusFrame)
{
    auto key = NewKey(36, true);
    EXPECT_EQ(X(ScsiExchange(*key, H(GetParam().frame), GetParam().flag)), GetParam().answer);
    EXPECT_EQ(Transmit(*key, "00A40000023F00"), "9000");
}
INSTANTIATE_TEST_SUITE_P(Frames, VkeyModelTenXBad, ::testing::ValuesIn(kTenXBad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VkeyModelScsi, CommandBlocksTheDriveRefuses)
{
    auto key = NewKey(35, true);
    std::vector<uint8_t> in;
    const Bytes frame = H("00A40000023F00");
    struct Row {
        Bytes cdb;
        Bytes out;
        size_t cap;
    };
    const Row rows[] = {
        {VendorCdb(1, 1024, 0), {}, 1024},                // nothing waiting to be read
        {VendorCdb(2, 8, 0), frame, 0},                   // length disagrees with the data phase
        {VendorCdb(3, 7, 0), frame, 0},                   // no such direction
        {H("FF57454E5241020007"), frame, 0},              // block cut at 9 bytes
        {H("FF57454E5242020007 00"), frame, 0},           // another vendor word
        {H("280000000000000001 00"), {}, 512},            // READ(10): not a disk to read
        {H("1200"), {}, 192},                             // shorter than any command block
        {H("120100 00C0FF"), {}, 192},                    // vital product data page
        {VendorCdb(2, 1025, 0), Bytes(1025, 0), 0},       // longer than the key's buffer
    };
    for (const Row& r : rows) {
        EXPECT_EQ(key->Scsi(r.cdb.data(), r.cdb.size(), r.out.data(), r.out.size(), in, r.cap),
                  vkey::ScsiResult::CheckCondition)
            << X(r.cdb);
        EXPECT_TRUE(in.empty());
    }
    // An answer longer than the read allows stays waiting for a read that can take it.
    const Bytes w = VendorCdb(2, 5, 0);
    const Bytes probe = H("00F7000010");
    ASSERT_EQ(key->Scsi(w.data(), w.size(), probe.data(), probe.size(), in, 0), vkey::ScsiResult::Good);
    const Bytes small = VendorCdb(1, 8, 0);
    EXPECT_EQ(key->Scsi(small.data(), small.size(), nullptr, 0, in, 8), vkey::ScsiResult::CheckCondition);
    const Bytes big = VendorCdb(1, 64, 0);
    EXPECT_EQ(key->Scsi(big.data(), big.size(), nullptr, 0, in, 64), vkey::ScsiResult::Good);
    EXPECT_EQ(in.size(), 20u);
    // A HID key has no drive behind it.
    auto hid = NewKey(20, true);
    EXPECT_EQ(hid->Scsi(kInquiryCdb.data(), kInquiryCdb.size(), nullptr, 0, in, 192),
              vkey::ScsiResult::CheckCondition);
}

TEST(VkeyModelScsi, RemovalDuringACommand)
{
    auto key = NewKey(39, true);
    key->ScriptRemoveDuring(1);
    std::vector<uint8_t> in;
    const Bytes frame = H("00A40000023F00");
    const Bytes w = VendorCdb(2, frame.size(), 0);
    EXPECT_EQ(key->Scsi(w.data(), w.size(), frame.data(), frame.size(), in, 0), vkey::ScsiResult::Removed);
    EXPECT_TRUE(key->Removed());
    EXPECT_EQ(key->Scsi(kInquiryCdb.data(), kInquiryCdb.size(), nullptr, 0, in, 192), vkey::ScsiResult::Removed);
}

TEST(VkeyModelTenX, ScriptedWrongLengthAndGetResponse)
{
    auto key = NewKey(35, true);
    key->ScriptWrongLength(1);
    EXPECT_EQ(Transmit(*key, "00F7000020"), "6C10");
    EXPECT_EQ(Transmit(*key, "00F7000010"), X(Cat(H("4B444D3337322D353139"), Bytes(6, 0))) + "9000");
    key->ScriptGetResponse(1);
    EXPECT_EQ(Transmit(*key, "00F7000010"), "6110");
    EXPECT_EQ(Transmit(*key, "00C0000010"), X(Cat(H("4B444D3337322D353139"), Bytes(6, 0))) + "9000");
}

}  // namespace
}  // namespace vkeytest
