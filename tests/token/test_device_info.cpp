// The device-information calls over a fake card: the maker's serial text, the card-OS
// version, the PIN and capability outputs, language codes, random bytes filled to the
// last one, the label and configuration file EF01 with its short-file rule (6A86), and
// the text sent to the key; the display family's device data object, whose entries are
// walked within the answer.
#include "device_info.h"
#include "fake_card.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using cardtest::Bytes;
using cardtest::CFakeCard;
using cardtest::H;
using cardtest::Reply;

// `answer` is hex for H, with spaces for reading only. It holds parts that each start with a
// length byte, text and packed digits in turn, and `text` is the expected joined string.
struct SerialCase {
    const char* answer;
    const char* text;
};

// In the first row, 04 takes 41 31 42 32 as "A1B2", then 05 takes 27 03 56 81 4F as digits and
// drops the closing F, which gives 13 characters. An FF where a length is due runs past the end
// and stops the walk, keeping what came before.
const SerialCase kSerials[] = {
    {"04 41314232 05 2703568 14F", "A1B2270356814"},
    {"04 41314232 05 270356814F FF FFFF", "A1B2270356814"},
    {"02 5A45 03 000001 FF", "ZE000001"},
    {"00 04 12345678", "12345678"},
    {"02 5A45 02 123F", "ZE123"},
    {"02 5A45 02 F123", "ZEF123"},            // only a final F is a filler
    {"02 5A45 05 1234", "ZE"},                // a part running past the answer ends the text
    {"FF 02 5A45", ""},
    {"", ""},
    {"03 414243 00 02 4445 01 99", "ABCDE99"},  // an empty number part, then text again
    {"20 4142434445464748494A4B4C4D4E4F505152535455565758595A303132333435 02 9999",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},     // cut at 32 characters
};

TEST(DeviceInfoSerial, PartsBecomeText)
{
    for (const SerialCase& c : kSerials) {
        const Bytes answer = H(c.answer);
        char text[kWnrMaxSerialText + 1];
        // Filling with 'x' makes a missing NUL visible, since the string comparison below would
        // run on into the filler.
        std::memset(text, 'x', sizeof text);
        // An exact-size copy, so a read past the answer is caught by the sanitizer.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[answer.size() + 1]);
        std::copy(answer.begin(), answer.end(), exact.get());
        const std::uint32_t n = wnrFormatSerial(exact.get(), static_cast<std::uint32_t>(answer.size()), text);
        EXPECT_EQ(std::string(c.text), std::string(text)) << c.answer;
        // The returned length leaves out the NUL, unlike the lengths that wrnTokenGetSn reports
        // further down.
        EXPECT_EQ(std::strlen(c.text), n);
    }
}

// Every prefix of an answer, each in a buffer of its exact size: the parts and entries
// are read within it (the sanitizer catches a read past it) and a prefix gives a prefix.
TEST(DeviceInfoSerial, EveryPrefixStaysWithinTheAnswer)
{
    const Bytes answer = H("04 41314232 05 270356814F FF");
    for (std::size_t n = 0; n <= answer.size(); ++n) {
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n == 0 ? 1 : n]);
        std::copy(answer.begin(), answer.begin() + n, exact.get());
        char text[kWnrMaxSerialText + 1];
        const std::uint32_t length = wnrFormatSerial(exact.get(), static_cast<std::uint32_t>(n), text);
        // The first `length` characters of the expected text are compared with the whole C string,
        // so the NUL must also stand exactly at `length`.
        EXPECT_EQ(0, std::string("A1B2270356814").compare(0, length, text)) << n;
        // The text part is complete after 1 + 4 = 5 bytes and gives 4 characters. The number part
        // needs 1 + 5 more, so it counts from 11 bytes on and brings the total to 13. Between 6
        // and 10 bytes the unfinished number adds nothing, not even the digits already present.
        EXPECT_EQ(n >= 11 ? 13u : n >= 5 ? 4u : 0u, length) << n;
    }
    const Bytes block = H("540A 58020000 4304 01020304");
    for (std::size_t n = 0; n <= block.size(); ++n) {
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n == 0 ? 1 : n]);
        std::copy(block.begin(), block.begin() + n, exact.get());
        std::uint32_t value = 0;
        // The outer length 0A covers all ten bytes after the header, and the wanted entry comes
        // last, so any shorter block must report that no value was found.
        EXPECT_EQ(n == block.size(), wnrConfigValue(exact.get(), static_cast<std::uint32_t>(n), value)) << n;
    }
}

// A fake card with an answer per command head (the first four bytes, hex).
class DeviceInfo : public ::testing::Test {
protected:
    // The responder reads `answers` at the time of each command, so a test can change a reply
    // between calls. Returning nullopt leaves the command to the fake card's own handling, which
    // the label tests need: they leave `answers` empty and work on `card.files`. Commands must
    // have at least four bytes.
    void SetUp() override
    {
        card.responder = [this](const Bytes& a) -> std::optional<Reply> {
            // Keys in `answers` must be upper-case hex. They stop before the length byte, so one
            // entry serves a command whatever length it asks for.
            const std::string head = cardtest::Upper(testdata::ToHex(Bytes(a.begin(), a.begin() + 4)));
            auto it = answers.find(head);
            if (it == answers.end())
                return std::nullopt;
            return it->second;
        };
    }
    std::vector<std::string> Sent() const { return card.Hexes(); }

    CFakeCard card;
    std::map<std::string, Reply> answers;
};

TEST_F(DeviceInfo, MakerSerialNumber)
{
    WNR_DEVICE_INFO d = CFakeCard::Device(20);
    answers["00F00000"] = Reply{H("0441314232052703568 14F"), 0x9000};
    char serial[64];
    // 13 holds the characters but not the NUL. The refused call raises `length` to 14, and the
    // next call uses that value as it stands.
    std::uint32_t length = 13;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenGetSn(&d, serial, &length));
    EXPECT_EQ(14u, length) << "the text and its NUL";
    EXPECT_EQ(WNR_OK, wnrTokenGetSn(&d, serial, &length));
    EXPECT_STREQ("A1B2270356814", serial);
    EXPECT_EQ(14u, length);
    EXPECT_EQ("00F0000010", card.Hexes().back());
    EXPECT_EQ(0x00, card.sent.back().lineFlag);
    EXPECT_TRUE(card.sent.back().autoGetResponse);

    // A key that holds the short serial area refuses Le 10.
    card.Clear();
    answers.clear();
    // The first command after Clear fails with 6700, and the call repeats it asking for 8 bytes
    // instead of 16. The six-byte answer then gives "ZE1234".
    card.failAt[1] = 0x6700;
    card.responder = [](const Bytes&) { return Reply{H("02 5A45 02 1234"), 0x9000}; };
    length = sizeof serial;
    EXPECT_EQ(WNR_OK, wnrTokenGetSn(&d, serial, &length));
    EXPECT_EQ((std::vector<std::string>{"00F0000010", "00F0000008"}), card.Hexes());
    EXPECT_STREQ("ZE1234", serial);
    card.Clear();
    // The shorter retry belongs to 6700 alone. Another status word is returned unchanged after a
    // single command.
    card.failAt[1] = 0x6A82;
    EXPECT_EQ(0x6A82u, wnrTokenGetSn(&d, serial, &length));
    EXPECT_EQ(1u, card.sent.size());
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenGetSn(&d, serial, nullptr));
}

// The display family's device data object, for the serial, version, label and PIN state.
const std::string kDeviceData = "53 08 564B303030303432"      // "S" VK000042
                                "4E 0D 4C6162656C0041424344454647"  // "N": "Label", then bytes after a NUL
                                "C3 04 56322E30"               // C3 "V2.0"
                                "50 02 1300";                  // "P": factory PIN, 3 tries, no preset

TEST_F(DeviceInfo, DisplayDeviceDataObject)
{
    WNR_DEVICE_INFO d = CFakeCard::Device(34);
    answers["D0390000"] = Reply{H(kDeviceData), 0x9000};
    char text[64];
    std::uint32_t length = sizeof text;
    ASSERT_EQ(WNR_OK, wnrTokenGetSn(&d, text, &length));
    EXPECT_STREQ("VK000042", text);
    EXPECT_EQ(9u, length);
    EXPECT_EQ("D0390000", card.Hexes().back());
    EXPECT_EQ(0x80, card.sent.back().lineFlag);
    length = sizeof text;
    ASSERT_EQ(WNR_OK, wnrTokenGetCosVersion(&d, text, &length));
    EXPECT_STREQ("V2.0", text);
    EXPECT_EQ(5u, length);
    length = sizeof text;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceLabel(&d, text, &length));
    EXPECT_STREQ("Label", text);
    // The entry is 13 bytes long, but the text stops at its first NUL, so the size is five
    // characters plus the terminator.
    EXPECT_EQ(6u, length);
    length = 5;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenGetDeviceLabel(&d, text, &length));
    EXPECT_EQ(6u, length);

    std::uint32_t changed = 7, preset = 7;
    std::uint8_t tries = 7, third = 0xA5;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&d, &changed, &tries, &third, &preset));
    EXPECT_EQ(0u, changed) << "high nibble 1: the factory PIN";
    EXPECT_EQ(3, tries);
    EXPECT_EQ(0xA5, third) << "not written on this family";
    EXPECT_EQ(0u, preset);
    // In 02 01 the high nibble is 0, so `changed` becomes 1. The low nibble 2 is the try count,
    // not asked for here, and the second byte sets `preset`. Null outputs are skipped.
    answers["D0390000"] = Reply{H("5002 0201"), 0x9000};
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&d, &changed, nullptr, nullptr, &preset));
    EXPECT_EQ(1u, changed);
    EXPECT_EQ(1u, preset);
    EXPECT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&d, nullptr, nullptr, nullptr, nullptr));

    // Entries missing, empty, of the wrong length, or running past the answer.
    const struct {
        const char* data;
        WNR_STATUS serial, label, info;
    } rows[] = {
        {"", WNR_SCARD_E_UNKNOWN_READER, WNR_SCARD_E_UNKNOWN_READER, WNR_SCARD_E_UNKNOWN_READER},
        {"5300 4E00 500113", WNR_NTE_NOT_FOUND, WNR_NTE_NOT_FOUND, WNR_SCARD_E_UNKNOWN_READER},
        {"530A 41", WNR_SCARD_E_UNKNOWN_READER, WNR_SCARD_E_UNKNOWN_READER, WNR_SCARD_E_UNKNOWN_READER},
        {"4E0141 5003 130000", WNR_SCARD_E_UNKNOWN_READER, WNR_OK, WNR_SCARD_E_UNKNOWN_READER},
    };
    for (const auto& r : rows) {
        answers["D0390000"] = Reply{H(r.data), 0x9000};
        length = sizeof text;
        EXPECT_EQ(r.serial, wnrTokenGetSn(&d, text, &length)) << r.data;
        length = sizeof text;
        EXPECT_EQ(r.label, wnrTokenGetDeviceLabel(&d, text, &length)) << r.data;
        EXPECT_EQ(r.info, wnrTokenGetDeviceInfo(&d, &changed, &tries, nullptr, &preset)) << r.data;
    }
    answers["D0390000"] = Reply{{}, 0x6A88};
    EXPECT_EQ(0x6A88u, wnrTokenGetSn(&d, text, &length));

    // Types without a label in the object, and codes of neither family.
    answers["D0390000"] = Reply{H(kDeviceData), 0x9000};
    // Type 1 reads its serial from the same object, yet the label is refused although the reply
    // contains an "N" entry: the type decides, not the data.
    WNR_DEVICE_INFO reader = CFakeCard::Device(1);
    length = sizeof text;
    EXPECT_EQ(WNR_OK, wnrTokenGetSn(&reader, text, &length));
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenGetDeviceLabel(&reader, text, &length));
    WNR_DEVICE_INFO other = CFakeCard::Device(17);
    // Clearing here lets the final check prove that each call for type 17 is refused before
    // anything goes to the card.
    card.Clear();
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenGetSn(&other, text, &length));
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenGetCosVersion(&other, text, &length));
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenGetDeviceInfo(&other, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenSetLanguage(&other, 2052));
    std::uint8_t random[8];
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenGenRandom(&other, random, 8));
    EXPECT_TRUE(card.sent.empty());
}

TEST_F(DeviceInfo, MakerVersionAndInformation)
{
    WNR_DEVICE_INFO d = CFakeCard::Device(37);
    answers["00FA0000"] = Reply{H("5A452D434F532056332E3132"), 0x9000};
    char version[16];
    // The filler shows that no terminator is written: the thirteenth character must still be 'x'
    // after the twelve-byte version has been copied.
    std::memset(version, 'x', sizeof version);
    std::uint32_t length = 11;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenGetCosVersion(&d, version, &length));
    EXPECT_EQ(12u, length) << "twelve bytes, no NUL";
    ASSERT_EQ(WNR_OK, wnrTokenGetCosVersion(&d, version, &length));
    EXPECT_EQ("ZE-COS V3.12x", std::string(version, 13));
    EXPECT_EQ("00FA00000C", card.Hexes().back());

    // Entries are tag, length, value. 82 gives `changed`, 81 gives `tries` (0A is 10) and 80 gives
    // `most` (0F is 15). The later 81 entry has two bytes and must not replace the 10.
    answers["00800201"] = Reply{H("820101 81010A 80010F 8302FFFF 8102AAAA"), 0x9000};
    // `preset` comes from the two-byte 80 entry of the second command: 0104 gives 1 here and 0103
    // gives 0 below. The one-byte 80 entry before it is passed over.
    answers["00800100"] = Reply{H("8001FF 80020104"), 0x9000};
    std::uint32_t changed = 7, preset = 7;
    std::uint8_t tries = 7, most = 7;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&d, &changed, &tries, &most, &preset));
    EXPECT_EQ(1u, changed);
    EXPECT_EQ(10, tries) << "entries of another length are passed over";
    EXPECT_EQ(15, most);
    EXPECT_EQ(1u, preset);
    // The two version calls above are still in the record, so the information commands sit at
    // indexes 2 and 3.
    EXPECT_EQ((std::vector<std::string>{"00FA00000C", "00FA00000C", "0080020100", "0080010000"}), card.Hexes());
    EXPECT_EQ(0x80, card.sent[2].lineFlag);
    EXPECT_EQ(0x80, card.sent[3].lineFlag);

    answers["00800201"] = Reply{H("820100 810100"), 0x9000};
    answers["00800100"] = Reply{H("80020103"), 0x9000};
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&d, &changed, &tries, nullptr, &preset));
    EXPECT_EQ(0u, changed);
    EXPECT_EQ(0, tries);
    EXPECT_EQ(0u, preset);
    // The second command failing: the first three outputs are written all the same.
    answers["00800201"] = Reply{H("820101 810105"), 0x9000};
    answers["00800100"] = Reply{{}, 0x6D00};
    // 9 is a value the call would not produce, so finding it afterwards shows that `preset` was
    // left alone when its command failed.
    preset = 9;
    EXPECT_EQ(0x6D00u, wnrTokenGetDeviceInfo(&d, &changed, &tries, &most, &preset));
    EXPECT_EQ(1u, changed);
    EXPECT_EQ(5, tries);
    EXPECT_EQ(0, most) << "absent: 0";
    EXPECT_EQ(9u, preset);
}

TEST_F(DeviceInfo, LanguageCodes)
{
    // Each identifier whose low byte is 09 gives 02, 1028 gives 01, and the others fall back to
    // 00. The upper 16 bits do not count: 0x10409 is treated like 1033, which is 0x0409.
    const struct {
        std::uint32_t id;
        const char* code;
    } rows[] = {{2052, "00"}, {1028, "01"}, {1033, "02"}, {2057, "02"}, {3081, "02"},
                {0x0C09, "02"}, {1041, "00"}, {0, "00"}, {0x10409, "02"}, {0xFFFF0804, "00"}};
    WNR_DEVICE_INFO d = CFakeCard::Device(34);
    for (const auto& r : rows) {
        card.Clear();
        EXPECT_EQ(WNR_OK, wnrTokenSetLanguage(&d, r.id));
        ASSERT_EQ(1u, card.sent.size());
        EXPECT_EQ(std::string("D047000001") + r.code, card.Hexes()[0]) << r.id;
        EXPECT_EQ(0x80, card.sent[0].lineFlag);
    }
    // Type 21 accepts the call and sends nothing, unlike type 17 above, which gets an error.
    WNR_DEVICE_INFO maker = CFakeCard::Device(21);
    card.Clear();
    EXPECT_EQ(WNR_OK, wnrTokenSetLanguage(&maker, 1033));
    EXPECT_TRUE(card.sent.empty());
}

TEST_F(DeviceInfo, RandomFillsTheWholeRequest)
{
    std::uint8_t counter = 0;
    // The reply has as many bytes as the command's fifth byte asks for, numbered on across
    // commands. A block that is lost, repeated or stored at the wrong offset therefore breaks the
    // sequence checked below.
    card.responder = [&](const Bytes& a) -> std::optional<Reply> {
        Bytes data(a[4]);
        for (std::uint8_t& b : data)
            b = ++counter;
        return Reply{data, 0x9000};
    };
    struct Row {
        std::uint8_t type;
        std::uint32_t length;
        std::vector<std::string> commands;
    };
    // Types 20 and 36 fetch 8 bytes at a time, so 248 bytes take 31 commands. Type 34 takes up to
    // 240 (F0) at once, so 512 splits into 240 + 240 + 32. A zero length succeeds without a
    // command.
    const Row rows[] = {
        {20, 8, {"0084000008"}},
        {20, 248, std::vector<std::string>(31, "0084000008")},
        {36, 256, std::vector<std::string>(32, "0084000008")},
        {20, 0, {}},
        {34, 16, {"0084000010"}},
        {34, 240, {"00840000F0"}},
        {34, 512, {"00840000F0", "00840000F0", "0084000020"}},
    };
    for (const Row& r : rows) {
        card.Clear();
        counter = 0;
        WNR_DEVICE_INFO d = CFakeCard::Device(r.type);
        // The extra byte is a guard: it must still be EE after the call, which shows that the last
        // block did not run past the request.
        std::vector<std::uint8_t> buffer(r.length + 1, 0xEE);
        EXPECT_EQ(WNR_OK, wnrTokenGenRandom(&d, buffer.data(), r.length)) << r.length;
        EXPECT_EQ(r.commands, card.Hexes()) << r.length;
        // The counter is one byte and wraps after 255, so the expected value is cut to a byte in
        // the same way for requests of 256 and more.
        for (std::uint32_t i = 0; i < r.length; ++i)
            ASSERT_EQ(static_cast<std::uint8_t>(i + 1), buffer[i]) << "byte " << i << " of " << r.length;
        EXPECT_EQ(0xEE, buffer[r.length]);
        for (const cardtest::Sent& s : card.sent)
            EXPECT_EQ(r.type == 34 ? 0x80 : 0x00, s.lineFlag);
    }
    WNR_DEVICE_INFO d = CFakeCard::Device(20);
    std::uint8_t buffer[32];
    card.Clear();
    // On type 20 a length that is not a multiple of 8 is refused with status 24 before any
    // command, although the buffer has room for more.
    EXPECT_EQ(24u, wnrTokenGenRandom(&d, buffer, 12));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenGenRandom(&d, nullptr, 8));
    EXPECT_TRUE(card.sent.empty());
    // A short answer or a failure ends the call with a status, never with success.
    card.responder = [](const Bytes&) { return Reply{Bytes(7, 1), 0x9000}; };
    EXPECT_EQ(WNR_SCARD_E_UNEXPECTED, wnrTokenGenRandom(&d, buffer, 16));
    card.responder = nullptr;
    card.Clear();
    // 32 bytes need four commands. The third fails, its status is returned, and the fourth is
    // never sent.
    card.failAt[3] = 0x6A82;
    card.responder = [](const Bytes&) { return Reply{Bytes(8, 1), 0x9000}; };
    EXPECT_EQ(0x6A82u, wnrTokenGenRandom(&d, buffer, 32));
    EXPECT_EQ(3u, card.sent.size());
}

TEST_F(DeviceInfo, MakerLabelAndConfigurationFile)
{
    WNR_DEVICE_INFO d = CFakeCard::Device(20);
    card.files[0xEF01] = Bytes(256, 0);
    // The label is written as a full block of 128 (80 hex) bytes at offset 0: six characters and
    // 122 zero bytes, which are the 244 zeros in the expected hex. The zeros also clear the rest
    // of a longer earlier label.
    ASSERT_EQ(WNR_OK, wnrTokenModifyDeviceLabel(&d, "My key", 6));
    EXPECT_EQ((std::vector<std::string>{"00A4000002EF01", "00D6000080" + cardtest::Upper(testdata::ToHex(Bytes{'M', 'y', ' ', 'k', 'e', 'y'})) + std::string(244, '0')}),
              card.Hexes());
    char label[200];
    std::uint32_t length = sizeof label;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceLabel(&d, label, &length));
    EXPECT_STREQ("My key", label);
    EXPECT_EQ(7u, length);
    EXPECT_EQ("00B0000080", card.Hexes().back());

    // A label of 128 characters fills its block and leaves no NUL in the file. Reading must stop
    // at the block's end and add the terminator itself, hence the 129 bytes needed.
    const std::string full(128, 'L');
    ASSERT_EQ(WNR_OK, wnrTokenModifyDeviceLabel(&d, full.data(), 128));
    length = 128;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenGetDeviceLabel(&d, label, &length)) << "128 bytes and the NUL";
    EXPECT_EQ(129u, length);
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceLabel(&d, label, &length));
    EXPECT_EQ(full, std::string(label));
    card.Clear();
    EXPECT_EQ(WNR_SCARD_E_WRITE_TOO_MANY, wnrTokenModifyDeviceLabel(&d, full.data(), 129));
    EXPECT_EQ(1u, card.sent.size()) << "the SELECT only";

    // Configuration on the 256-byte file of the personalisation: the block past its end
    // is absent, reading and writing alike.
    std::uint32_t value = 0x12345678;
    // The two texts take the blocks at offsets 0 and 128, and the value belongs at 256, just past
    // this file. The call still succeeds, so its status does not tell whether the value was
    // stored.
    ASSERT_EQ(WNR_OK, wnrTokenModifyDeviceConfigInfo(&d, "one", 3, "two", 3, 0xA1B2C3D4));
    char t1[200], t2[200];
    std::uint32_t l1 = sizeof t1, l2 = sizeof t2;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceConfigInfo(&d, t1, &l1, t2, &l2, &value));
    EXPECT_STREQ("one", t1);
    EXPECT_STREQ("two", t2);
    EXPECT_EQ(4u, l2);
    EXPECT_EQ(0x12345678u, value) << "no configuration block: not written";

    // With the block: "T", L, entries; "C" 04 and the value little-endian.
    card.files[0xEF01].resize(384, 0);
    ASSERT_EQ(WNR_OK, wnrTokenModifyDeviceConfigInfo(&d, nullptr, 0, nullptr, 0, 0xA1B2C3D4));
    // 06 counts the entry header and its four value bytes, and A1B2C3D4 is stored lowest byte
    // first. The trailing zeros are padding.
    EXPECT_EQ(H("5406 4304 D4C3B2A1 0000"), Bytes(card.files[0xEF01].begin() + 256, card.files[0xEF01].begin() + 266));
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceConfigInfo(&d, nullptr, nullptr, nullptr, nullptr, &value));
    EXPECT_EQ(0xA1B2C3D4u, value);
    // Zero is stored as an empty "T" block with no "C" entry. A later read then succeeds without
    // touching the caller's variable, so callers must preset it: 77 stays below.
    ASSERT_EQ(WNR_OK, wnrTokenModifyDeviceConfigInfo(&d, nullptr, 0, nullptr, 0, 0));
    EXPECT_EQ(H("5400 0000"), Bytes(card.files[0xEF01].begin() + 256, card.files[0xEF01].begin() + 260));
    value = 77;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceConfigInfo(&d, nullptr, nullptr, nullptr, nullptr, &value));
    EXPECT_EQ(77u, value);
    // An entry of another tag before "C".
    const Bytes block = H("540A 58020000 4304 01020304");
    std::copy(block.begin(), block.end(), card.files[0xEF01].begin() + 256);
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceConfigInfo(&d, nullptr, nullptr, nullptr, nullptr, &value));
    EXPECT_EQ(0x04030201u, value);

    // Text results: a size query with a null buffer, too small, skipped.
    l1 = 0;
    EXPECT_EQ(WNR_OK, wnrTokenGetDeviceConfigInfo(&d, nullptr, &l1, nullptr, nullptr, nullptr)) << "skipped";
    EXPECT_EQ(0u, l1);
    l1 = 2;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenGetDeviceConfigInfo(&d, t1, &l1, nullptr, nullptr, nullptr));
    // "one" is still stored and needs 4 bytes with its NUL: the writes with null texts above
    // changed the value block and left the label as it was.
    EXPECT_EQ(4u, l1);
    l1 = 50;
    EXPECT_EQ(WNR_OK, wnrTokenGetDeviceConfigInfo(&d, nullptr, &l1, nullptr, nullptr, nullptr));
    EXPECT_EQ(4u, l1);
    EXPECT_EQ(WNR_SCARD_E_WRITE_TOO_MANY, wnrTokenModifyDeviceConfigInfo(&d, "x", 129, nullptr, 0, 0));

    // A file that ends after the label: the second block is absent too.
    card.files[0xEF01] = Bytes(128, 0);
    // "gone" has no block to go to and is dropped without an error. Reading it back gives an empty
    // string with length 1, for the NUL.
    EXPECT_EQ(WNR_OK, wnrTokenModifyDeviceConfigInfo(&d, "solo", 4, "gone", 4, 5));
    l1 = sizeof t1;
    l2 = sizeof t2;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceConfigInfo(&d, t1, &l1, t2, &l2, &value));
    EXPECT_STREQ("solo", t1);
    EXPECT_STREQ("", t2);
    EXPECT_EQ(1u, l2);
    // Other failures end the calls.
    card.failRead[128] = 0x6581;
    EXPECT_EQ(0x6581u, wnrTokenGetDeviceConfigInfo(&d, t1, &l1, t2, &l2, &value));
}

TEST_F(DeviceInfo, TextSentToTheKey)
{
    WNR_DEVICE_INFO d = CFakeCard::Device(39);
    ASSERT_EQ(WNR_OK, wnrTokenSetString(&d, "Pay 100"));
    // After the four header bytes, 00 000A is an extended length of 10: the three bytes 6F 00 07
    // and the seven characters of the text.
    EXPECT_EQ("0072000000000A6F0007" + cardtest::Upper(testdata::ToHex(Bytes{'P', 'a', 'y', ' ', '1', '0', '0'})),
              card.Hexes().back());
    EXPECT_EQ(0x00, card.sent.back().lineFlag);
    // 1014 characters plus 3 bytes of tag and length plus 7 bytes of command header make exactly
    // 1024, the largest command accepted. One more character is refused before anything is sent.
    const std::string longest(1014, 'x');
    ASSERT_EQ(WNR_OK, wnrTokenSetString(&d, longest.c_str()));
    EXPECT_EQ(1024u, card.sent.back().apdu.size());
    EXPECT_EQ("0072000000", card.Hexes().back().substr(0, 10));
    card.Clear();
    EXPECT_EQ(WNR_SCARD_E_WRITE_TOO_MANY, wnrTokenSetString(&d, std::string(1015, 'x').c_str()));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenSetString(&d, nullptr));
    EXPECT_TRUE(card.sent.empty());
}

}  // namespace
