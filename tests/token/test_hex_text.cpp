// Hex text to bytes for the display family's command templates: the PIN templates' parser
// behind a length byte, so no text may give more than 255 bytes, nor more than the room.
#include "hex_text.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct HexCase {
    std::string text;
    std::uint32_t capacity;
    int result;
    std::string bytes;  // hex, as the parser packs them
};

const HexCase kCases[] = {
    {"00A4040007A0000000030000", 255, 1, "00a4040007a0000000030000"},
    {"80f0400f00", 255, 1, "80f0400f00"},
    {"0,1 0A0B0C", 255, 1, "0a0b0c"},
    {"00D6000001FA\n", 255, 1, "00d6000001fa"},
    {std::string(510, 'F'), 255, 1, std::string(510, 'f')},
    {std::string(512, 'F'), 512, 0, ""},
    {"0011223344", 4, 0, ""},
    {"0011223344", 5, 1, "0011223344"},
    {"00E0 0000", 255, 1, "00e00000"},  // packing stops at the blank; the length counts it
    {"00E0000018X", 255, 0, ""},
    {"0A", 255, 0, ""},
    {"", 255, 0, ""},
};

TEST(HexText, CommandTemplatesToBytes)
{
    for (const HexCase& c : kCases) {
        SCOPED_TRACE(c.text.substr(0, 24));
        std::uint8_t out[512];
        std::memset(out, 0xEE, sizeof out);
        std::uint8_t length = 0xEE;
        ASSERT_EQ(c.result, wnrHexToBytes(c.text.c_str(), out, c.capacity, &length));
        if (c.result == 1) {
            EXPECT_EQ(c.bytes, testdata::ToHex(std::vector<std::uint8_t>(out, out + length)));
        } else {
            EXPECT_EQ(0xEE, length) << "nothing written for a refused text";
        }
    }
    std::uint8_t out[8];
    EXPECT_EQ(0, wnrHexToBytes("0011", out, sizeof out, nullptr));
    EXPECT_EQ(0, wnrHexToBytes(nullptr, out, sizeof out, nullptr));
}

}  // namespace
