// The HID transport of types 20 and 21 on the key's side: the reports the host writes for
// an APDU, in clear and line-encrypted, the answer reports, the long header form, the
// scripted 61xx / 6Cxx / status word / removal, and reports that do not make a frame.
#include "model_host.h"

#include <chrono>
#include <thread>

namespace vkeytest {
namespace {

TEST(VkeyModelHid, IdentityIsOurOwnUsbIds)
{
    auto plain = NewKey(20, true);
    auto button = NewKey(21, true);
    EXPECT_TRUE(plain->IsHid());
    EXPECT_EQ(plain->Identity().usbVendorId, 0x5A45);
    EXPECT_EQ(plain->Identity().usbProductId, vkey::kHidProductPlain);
    EXPECT_EQ(button->Identity().usbProductId, vkey::kHidProductButton);
    EXPECT_NE(plain->Identity().usbVendorId, 0x845E);
    EXPECT_TRUE(plain->Identity().inquiryText.empty());
}

// SELECT MF in clear: reports 00A4000002000200 and 3F00 zero-filled; answer 9000 with L 0.
TEST(VkeyModelHid, ClearApduReportsOnTheWire)
{
    auto key = NewKey(20, true);
    key->ClearTrace();
    const HidAnswer a = HidExchange(*key, HidFrame(H("00A40000023F00")));
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(X(a.reports[0]), "9000000000000000");
    std::vector<std::string> outs, ins, kinds;
    for (const vkey::TraceEntry& e : key->Trace()) {
        kinds.push_back(e.kind);
        if (e.kind == "hid-out")
            outs.push_back(X(e.wire));
        if (e.kind == "hid-in")
            ins.push_back(X(e.wire));
        if (e.kind == "apdu") {
            EXPECT_EQ(X(e.clear), "00A40000023F00");
        }
    }
    EXPECT_EQ(outs, (std::vector<std::string>{"00A4000002000200", "3F00000000000000"}));
    EXPECT_EQ(ins, (std::vector<std::string>{"9000000000000000"}));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "hid-flush"), 2);
}

// UPDATE BINARY of 8 bytes line-encrypted: plaintext 08 + data + 80 00.., 16 bytes under
// the line key, CLA 80 and Lc 16; then a line-encrypted READ BINARY whose answer body is
// the ciphertext of 08 + data + padding; status words in clear.
TEST(VkeyModelHid, LineEncryptedCommandAndAnswer)
{
    auto key = NewKey(21, true);
    ASSERT_EQ(Transmit(*key, "00A40000023F00"), "9000");
    ASSERT_EQ(Transmit(*key, "00A4000002DF01"), "9000");
    ASSERT_EQ(Transmit(*key, "00A4000002AB99"), "9000");
    const Bytes data = H("1122334455667788");
    const Bytes plain = Pad80(Cat({0x08}, data));
    ASSERT_EQ(plain.size(), 16u);
    const Bytes cipher = Tdes2Ecb(LineKey(), plain, true);
    key->ClearTrace();
    HidAnswer a = HidExchange(*key, Cat(H("80D6000010001000"), cipher));
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_TRUE(a.body.empty());
    for (const vkey::TraceEntry& e : key->Trace())
        if (e.kind == "apdu") {
            EXPECT_EQ(X(e.wire), "80D6000010" + X(cipher));
            EXPECT_EQ(X(e.clear), "00D6000008" + X(data));
        }

    a = HidExchange(*key, H("80B0000008000000"));
    EXPECT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.body.size(), 16u);
    EXPECT_EQ(X(a.reports[0]), "9000001000000000");
    EXPECT_EQ(X(Tdes2Ecb(LineKey(), a.body, false)), X(plain));

    // An aligned plaintext (Lc 7: 07 + 7 bytes) travels without padding.
    const Bytes seven = H("A1A2A3A4A5A6A7");
    const Bytes c7 = Tdes2Ecb(LineKey(), Cat({0x07}, seven), true);
    ASSERT_EQ(c7.size(), 8u);
    EXPECT_EQ(HidExchange(*key, Cat(H("80D6000008000800"), c7)).sw, 0x9000);
    EXPECT_EQ(Transmit(*key, "00B0000007"), X(seven) + "9000");
}

// Data past 255 bytes: P3 00 and the 16-bit length in header bytes 5-6; line-encrypted
// the plaintext starts 00 hi lo; an enciphered answer over 254 bytes has the long prefix.
TEST(VkeyModelHid, LongHeaderFormBothWays)
{
    auto key = NewKey(20, true);
    for (const char* sel : {"00A40000023F00", "00A4000002DF01", "00A4000002AB99"})
        ASSERT_EQ(Transmit(*key, sel), "9000");
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 1);
    EXPECT_EQ(HidExchange(*key, Cat(H("00D6000000012C00"), data)).sw, 0x9000);

    const Bytes plain = Pad80(Cat(H("00012C"), data));   // 303 -> 304 bytes
    const Bytes cipher = Tdes2Ecb(LineKey(), plain, true);
    ASSERT_EQ(cipher.size(), 304u);
    EXPECT_EQ(HidExchange(*key, Cat(H("80D6012C00013000"), cipher)).sw, 0x9000);

    const Bytes head = H(Transmit(*key, "00B0000010"));
    ASSERT_EQ(head.size(), 18u);
    EXPECT_EQ(X(Bytes(head.begin(), head.begin() + 16)), X(Bytes(data.begin(), data.begin() + 16)));
    // Le 00 reads 256 bytes; enciphered that is 00 01 00 + 256 bytes + padding = 264.
    const HidAnswer a = HidExchange(*key, H("80B0012C00000000"));
    EXPECT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.body.size(), 264u);
    const Bytes back = Tdes2Ecb(LineKey(), a.body, false);
    EXPECT_EQ(X(Bytes(back.begin(), back.begin() + 3)), "000100");
    EXPECT_EQ(X(Bytes(back.begin() + 3, back.begin() + 259)), X(Bytes(data.begin(), data.begin() + 256)));
}

struct BadHidCase {
    const char* name;
    const char* frame;   // reports written, hex
    const char* firstReport;
};

// Frames the key refuses: 6700 for disagreeing lengths, 6988 for a ciphertext that does
// not open to length + data + padding, 6700 for one that is not whole blocks, and 6700 at
// once for a header announcing more than the key's buffer (its data are not waited for).
const BadHidCase kBadHid[] = {
    {"p3_disagrees", "00A4000003000200" "3F00000000000000", "6700000000000000"},
    {"cipher_not_blocks", "80D6000005000500" "0102030405000000", "6700000000000000"},
    {"cipher_garbage", "80D6000008000800" "0102030405060708", "6988000000000000"},
    {"data_too_long", "00D6000000080000", "6700000000000000"},
    {"data_far_too_long", "00D60000FFFFFF00", "6700000000000000"},
};

class VkeyModelHidBad : public ::testing::TestWithParam<BadHidCase> {};

TEST_P(VkeyModelHidBad, AnsweredWithAStatusOnly)
{
    auto key = NewKey(20, true);
    const HidAnswer a = HidExchange(*key, H(GetParam().frame));
    ASSERT_FALSE(a.reports.empty());
    EXPECT_EQ(X(a.reports[0]), GetParam().firstReport);
    EXPECT_EQ(Transmit(*key, "00A40000023F00"), "9000") << "the key still works";
}
INSTANTIATE_TEST_SUITE_P(Frames, VkeyModelHidBad, ::testing::ValuesIn(kBadHid),
                         [](const auto& info) { return std::string(info.param.name); });

// Every reader (an open handle) receives each answer report in a queue of its own, as
// Windows delivers input reports; a flush empties the flusher's queue alone.
TEST(VkeyModelHid, EveryReaderHasItsOwnInputQueue)
{
    auto key = NewKey(20, true);
    constexpr std::uint64_t kFirst = 7, kSecond = 8;
    key->HidFlush(kFirst);
    key->HidFlush(kSecond);
    const Bytes frame = HidFrame(H("00A40000023F00"));
    for (std::size_t at = 0; at < frame.size(); at += 8)
        key->HidWrite(frame.data() + at, 8, kFirst);
    std::array<uint8_t, 8> first{}, second{};
    ASSERT_TRUE(key->HidRead(first, kFirst));
    ASSERT_TRUE(key->HidRead(second, kSecond)) << "the other handle gets the answer too";
    EXPECT_EQ(X(Bytes(first.begin(), first.end())), X(Bytes(second.begin(), second.end())));
    EXPECT_FALSE(key->HidRead(first, kFirst));

    // The second reader's flush leaves what waits for the first.
    for (std::size_t at = 0; at < frame.size(); at += 8)
        key->HidWrite(frame.data() + at, 8, kFirst);
    key->HidFlush(kSecond);
    EXPECT_FALSE(key->HidRead(second, kSecond));
    EXPECT_TRUE(key->HidRead(first, kFirst));
}

// A report of the wrong size ends the frame being gathered with 67 00.
TEST(VkeyModelHid, ShortReportsInExactBuffers)
{
    auto key = NewKey(20, true);
    const Bytes header = H("00A4000002000200");
    for (size_t len = 0; len < 8; ++len) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len == 0 ? 1 : len]);
        std::copy(header.begin(), header.begin() + len, exact.get());
        key->HidFlush();
        key->HidWrite(len == 0 ? nullptr : exact.get(), len);
        std::array<uint8_t, 8> r{};
        ASSERT_TRUE(key->HidRead(r)) << len;
        EXPECT_EQ(X(Bytes(r.begin(), r.end())), "6700000000000000");
        EXPECT_FALSE(key->HidRead(r));
    }
    // A header followed by a short data report: the frame is dropped, not half-run.
    key->HidWrite(header.data(), 8);
    key->HidWrite(header.data(), 3);
    std::array<uint8_t, 8> r{};
    ASSERT_TRUE(key->HidRead(r));
    EXPECT_EQ(r[0], 0x67);
    EXPECT_EQ(Transmit(*key, "00A40000023F00"), "9000");
}

TEST(VkeyModelHid, ScriptedGetResponseAndWrongLength)
{
    auto key = NewKey(20, true);
    // 6Cxx: a 4-byte probe (P3 00) is told the length, the resend with P3 10 gets the text.
    key->ScriptWrongLength(1);
    EXPECT_EQ(Transmit(*key, "00F70000"), "6C10");
    EXPECT_EQ(Transmit(*key, "00F7000010"), X(Cat(H("4B444D3337322D35313848"), Bytes(5, 0))) + "9000");

    // 61xx: the data wait for GET RESPONSE, line-encrypted when it is.
    for (const char* sel : {"00A4000002DF01", "00A4000002AB99"})
        ASSERT_EQ(Transmit(*key, sel), "9000");
    key->ScriptGetResponse(1);
    EXPECT_EQ(Transmit(*key, "00B0000004"), "6104");
    const HidAnswer g = HidExchange(*key, H("80C0000004000000"));
    EXPECT_EQ(g.sw, 0x9000);
    EXPECT_EQ(X(Tdes2Ecb(LineKey(), g.body, false)), "04F14F0000800000");
    // Taken once: nothing more is pending, and another command drops what was.
    EXPECT_EQ(Transmit(*key, "00C0000004"), "6985");
    key->ScriptGetResponse(1);
    EXPECT_EQ(Transmit(*key, "00B0000004"), "6104");
    EXPECT_EQ(Transmit(*key, "00C0000008"), "6C04");
    EXPECT_EQ(Transmit(*key, "00C0000002"), "F14F6102");
    EXPECT_EQ(Transmit(*key, "00C0000002"), "00009000");
}

TEST(VkeyModelHid, ScriptedStatusWordLeavesTheCardAlone)
{
    auto key = NewKey(20, true);
    for (const char* sel : {"00A4000002DF01", "00A4000002AB99"})
        ASSERT_EQ(Transmit(*key, sel), "9000");
    key->ScriptStatusWord(2, 0x6581);
    EXPECT_EQ(Transmit(*key, "00B0000001"), "F19000");
    EXPECT_EQ(Transmit(*key, "00D6000001EE"), "6581");
    EXPECT_EQ(Transmit(*key, "00B0000001"), "F19000");
}

// A frame left half-written is dropped when its writer goes away or after a pause, so the
// next frame's header is not taken for its data; another writer's going changes nothing.
TEST(VkeyModelHid, HalfWrittenFrameIsDropped)
{
    auto key = NewKey(21, true);
    const Bytes f = HidFrame(H("00A4000002DF01"));
    key->HidWrite(f.data(), 8, 7);
    key->HidWriterGone(8);
    key->HidWrite(f.data() + 8, 8, 7);
    std::array<uint8_t, 8> r{};
    ASSERT_TRUE(key->HidRead(r));
    EXPECT_EQ(X(Bytes(r.begin(), r.end())), "9000000000000000") << "the writer's own frame runs";

    key->HidWrite(f.data(), 8, 7);
    key->HidWriterGone(7);
    EXPECT_EQ(Transmit(*key, "00A40000023F00"), "9000");

    key->HidWrite(f.data(), 8, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // past the key's one-second pause
    EXPECT_EQ(Transmit(*key, "00A40000023F00"), "9000");
}

TEST(VkeyModelHid, RemovalDuringACommand)
{
    auto key = NewKey(21, true);
    key->ScriptRemoveDuring(2);
    EXPECT_EQ(Transmit(*key, "00A40000023F00"), "9000");
    EXPECT_FALSE(key->Removed());
    const Bytes f = HidFrame(H("00A4000002DF01"));
    key->HidWrite(f.data(), 8);
    key->HidWrite(f.data() + 8, 8);
    EXPECT_TRUE(key->Removed());
    std::array<uint8_t, 8> r{};
    EXPECT_FALSE(key->HidRead(r));
    key->HidWrite(f.data(), 8);
    EXPECT_FALSE(key->HidRead(r));
}

}  // namespace
}  // namespace vkeytest
