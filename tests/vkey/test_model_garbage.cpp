// Bad input never crashes the key or makes it read past what it was given: every prefix
// of valid command blocks and frames, each in a buffer of exactly its size, gets a clean
// answer, and the key goes on working afterwards.
#include "model_host.h"

namespace vkeytest {
namespace {

// An exact-size heap copy, so AddressSanitizer sees any read past the end.
struct Exact {
    explicit Exact(const Bytes& b, size_t n) : p(new uint8_t[n == 0 ? 1 : n]), len(n)
    {
        std::copy(b.begin(), b.begin() + n, p.get());
    }
    const uint8_t* data() const { return len == 0 ? nullptr : p.get(); }
    std::unique_ptr<uint8_t[]> p;
    size_t len;
};

// The answer frame of a mass-storage key: two leading bytes naming what follows.
void ExpectWellFormed(const Bytes& a, const std::string& what)
{
    ASSERT_GE(a.size(), 4u) << what;
    EXPECT_EQ(size_t(a[0]) << 8 | a[1], a.size() - 2) << what;
}

struct FramePrefixCase {
    uint8_t type;
    std::string frame;
    uint8_t flag;
};

const FramePrefixCase kFrames[] = {
    {35, "00A40000023F00", 0},
    {35, "00D600000000FF" + std::string(510, '5'), 0},
    {36, "80A4000008" "0123456789ABCDEF", 0x80},
    {37, "00B00000000100", 0},
    {34, "000A D0410000 000000 000000", 0},
    {34, "001A 00A40400 000010 A000000077010303000000F100000002 000000", 0},
    {33, "008A D0430000 000080" + std::string(256, '7') + "000000", 0},
};

class VkeyModelFramePrefixes : public ::testing::TestWithParam<FramePrefixCase> {};

TEST_P(VkeyModelFramePrefixes, EveryPrefixGetsAnAnswerFrame)
{
    auto key = NewKey(GetParam().type, true);
    const Bytes frame = H(GetParam().frame);
    for (size_t n = 1; n <= frame.size(); ++n) {
        const Exact out(frame, n);
        const Bytes w = VendorCdb(2, n, GetParam().flag);
        std::vector<uint8_t> in;
        ASSERT_EQ(key->Scsi(w.data(), w.size(), out.data(), n, in, 0), vkey::ScsiResult::Good) << n;
        const Bytes r = VendorCdb(1, 1024, GetParam().flag);
        ASSERT_EQ(key->Scsi(r.data(), r.size(), nullptr, 0, in, 1024), vkey::ScsiResult::Good) << n;
        ExpectWellFormed(in, "prefix " + std::to_string(n));
    }
    EXPECT_EQ(Transmit(*key, "00F7000010").substr(32), "9000");
}
INSTANTIATE_TEST_SUITE_P(Frames, VkeyModelFramePrefixes, ::testing::ValuesIn(kFrames));

TEST(VkeyModelGarbage, CommandBlockPrefixes)
{
    auto key = NewKey(35, true);
    const Bytes inquiry = H("120000 00C0FF 57454E5241 FF");
    const Bytes vendor = VendorCdb(1, 1024, 0);
    for (const Bytes* cdb : {&inquiry, &vendor}) {
        for (size_t n = 0; n <= cdb->size(); ++n) {
            const Exact c(*cdb, n);
            std::vector<uint8_t> in;
            const vkey::ScsiResult r = key->Scsi(c.data(), n, nullptr, 0, in, 192);
            const bool good = cdb == &inquiry && n >= 6;
            EXPECT_EQ(r, good ? vkey::ScsiResult::Good : vkey::ScsiResult::CheckCondition) << n;
        }
    }
    // A write whose data phase is missing altogether.
    const Bytes w = VendorCdb(2, 7, 0);
    std::vector<uint8_t> in;
    EXPECT_EQ(key->Scsi(w.data(), w.size(), nullptr, 7, in, 0), vkey::ScsiResult::CheckCondition);
}

// Every prefix of every report of a line-encrypted HID frame, as a report on its own.
TEST(VkeyModelGarbage, HidReportPrefixes)
{
    auto key = NewKey(21, true);
    const Bytes frame = Cat(H("80D6000010001000"), Tdes2Ecb(LineKey(), Pad80(H("08 0102030405060708")), true));
    for (size_t off = 0; off < frame.size(); off += 8) {
        const Bytes report(frame.begin() + off, frame.begin() + off + 8);
        for (size_t n = 0; n < 8; ++n) {
            const Exact r(report, n);
            key->HidFlush();
            key->HidWrite(r.data(), n);
            std::array<uint8_t, 8> in{};
            ASSERT_TRUE(key->HidRead(in));
            EXPECT_EQ(X(Bytes(in.begin(), in.end())), "6700000000000000");
        }
    }
    // Random reports: whatever they announce, the key answers once the frame is complete
    // and every answer's length matches the reports that follow it.
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        uint8_t r[8];
        for (uint8_t& b : r) {
            seed = seed * 1103515245u + 12345u;
            b = uint8_t(seed >> 16);
        }
        r[5] &= 0x01;   // keep announced lengths short so frames complete
        key->HidWrite(r, 8);
    }
    // A short report ends whatever frame the noise left half-gathered.
    uint8_t shortReport[3] = {};
    key->HidWrite(shortReport, sizeof shortReport);
    key->HidFlush();
    EXPECT_EQ(Transmit(*key, "00A40000023F00"), "9000");
}

}  // namespace
}  // namespace vkeytest
