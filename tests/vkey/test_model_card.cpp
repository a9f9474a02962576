// The card core of both families through their transports in clear: the formatted
// layouts as the personalisation leaves them, the file commands and the status words a
// card gives for what it cannot do, and the blank cards.
#include "model_host.h"

namespace vkeytest {
namespace {

struct Step {
    std::string apdu;
    std::string answer;   // data and status word, hex
};

struct Script {
    const char* name;
    uint8_t type;
    bool formatted;
    std::vector<Step> steps;
};

std::string Zeros(size_t n)
{
    return std::string(2 * n, '0');
}

const std::string kMakerCreate = "00E0000010";   // fid, 4 zero bytes, kind, access, size, 4 zero bytes

const Script kScripts[] = {
    {"maker_formatted", 20, true,
     {
         // Power-up: the MF is current, no EF.
         {"00B0000001", "6986"},
         {"00A4000002AB99", "6A82"},                 // AB99 lies in DF01, not in the MF
         {"00A4000002DF01", "9000"},
         {"00A4000002AB99", "9000"},
         {"00B0000010", "F14F0000AB11FF11CB01AB21FF21CB029000"},
         {"00B0011004", "F24F00009000"},             // slot 1 at 272
         {"00B0033004", "F44F00009000"},             // slot 3 at 816
         {"00B0043C08", "000000006282"},             // 4 bytes left before the end of 1088
         {"00B0044001", "6A86"},                     // offset at the end: wrong P1-P2 on this OS
         {"00B0800001", "6A86"},                     // short EF identifier
         {"00D6000201" "55", "9000"},
         {"00B0000203", "5500AB9000"},
         {"00D6043F02" "AABB", "6700"},              // runs past the end
         {"00D6044001" "AA", "6A86"},
         {"00A4000002EF01", "9000"},
         {"00B0000008", "5A4520554B6579009000"},     // "ZE UKey"
         {"00A4000002AB77", "9000"},
         {"00B0004019", "54686973277320 6E6F7420496E69742E2E2E2E6279206B7674 9000"},
         {"00A4000002FF02", "9000"},                 // PIN file: never readable, never updated
         {"00B0000008", "6982"},
         {"00D6000001" "00", "6982"},
         {"00A4000002FF11", "9000"},                 // private-key file
         {"00B0000001", "6982"},
         {"00A4000002DF01", "9000"},                 // the current DF itself
         {"00A40000023F00", "9000"},
         {"00A4000002DF01", "9000"},                 // a DF of the current DF again
         {"00A4000002FF02", "9000"},
         {"00A40000023F00", "9000"},
         {"00A4000002FF02", "9000"},                 // the MF's own key file
         {"00B0000001", "6982"},
         {"00A4000003DF0100", "6700"},
         {"00A4080002DF01", "6A86"},
         {"00A4010002DF01", "6A86"},                 // the maker's OS selects with P1 00 only
         {"00A4000002DF01", "9000"},
         // CREATE FILE: an EF in DF01, selected at once and writable.
         {"00E0000010" "1234 00000000 05 000000 0010 00000000", "9000"},
         {"00D6000002CAFE", "9000"},
         {"00B0000003", "CAFE009000"},
         {"00E0000010" "1234 00000000 05 000000 0010 00000000", "6A89"},
         {"00E0000010" "DF01 00000000 05 000000 0010 00000000", "6A89"},   // the DF's own id
         {"00E0000010" "3F00 00000000 01 000002 0000 00000000", "6A89"},   // a second MF
         {"00E0000010" "1235 00000000 07 000000 0010 00000000", "6A80"},   // unknown kind
         {"00E0000010" "3FFF 00000000 05 000000 0010 00000000", "6A80"},   // reserved id
         {"00E000000F" "1235 00000000 05 000000 0010 000000", "6700"},
         {"00E0010010" "1235 00000000 05 000000 0010 00000000", "6A86"},
         {"00E0000010" "5555 00000000 05 000000 FFFF 00000000", "6A84"},   // beyond the memory
         {"00E4000002AB99", "6D00"},                 // no DELETE FILE in the maker's OS
         {"10A4000002DF01", "6E00"},
         {"00F7000010", "4B444D3337322D35313848" + Zeros(5) + "9000"},
         {"00C0000010", "6985"},
     }},
    {"maker_blank_then_built", 20, false,
     {
         {"00A40000023F00", "6A82"},                 // how the personalisation sees a blank key
         {"00B0000001", "6986"},
         {"00E0000010" "FF02 00000000 05 FFFFFF 0030 00000000", "6985"},  // nothing before the MF
         {"00E0000010" "3F00 00000000 01 000002 0000 00000000", "9000"},
         {"00E0000010" "FF02 00000000 05 FFFFFF 0030 00000000", "9000"},
         {"00D6000018" + std::string(32, 'A') + "0F0FFFFF5A000000", "9000"},   // creation state: writable
         {"00B0000002", "AAAA9000"},
         {"00A40000023F00", "9000"},
         {"00E0000010" "DF01 00000000 01 010102 0000 00000000", "9000"},
         {"00E0000010" "AB99 00000000 05 000000 0004 00000000", "9000"},
         {"00D6000004 01020304", "9000"},
         {"00A40000023F00", "9000"},
         {"00A4000002FF02", "9000"},
         {"0044000000", "9000"},                     // ACTIVATE the key file: its rules hold now
         {"00B0000002", "6982"},
         {"00A4000002DF01", "9000"},
         {"00A4000002AB99", "9000"},
         {"0044000000", "9000"},
         {"00B0000004", "010203049000"},             // open file stays open
         {"0044010000", "6A86"},
     }},
    {"display_formatted", 34, true,
     {
         // Power-up: the applet is the default selection, standing in its work DF.
         {"00B0000001", "6986"},
         {"00A4020002EF01", "9000"},
         {"00A4040010A000000077010303000000F100000002", "9000"},
         {"00A4020002EF01", "6A82"},                 // the applet's root holds no EF01
         {"00A4010002ABAB", "9000"},
         {"00A4020002EF01", "9000"},
         {"00B0000010", "6F705469766120333730" + Zeros(6) + "9000"},   // "opTiva 370"
         {"00B0003F02", "006282"},                   // 64-byte label file
         {"00A4020002BB11", "9000"},
         {"00B0000008", "FA000000000000009000"},
         {"00A4020002AB99", "9000"},
         {"00B0000002", "F14F9000"},
         {"00B000040C", "AB01AB02CB01AB03AB04CB029000"},   // slot 0's identifiers at 4
         {"00B003340C", "AB31AB32CB31AB33AB34CB329000"},   // slot 3 at 816 + 4
         {"00B0043F01", "009000"},                   // four slots of 272 bytes
         {"00B0044001", "6B00"},
         {"00A4010002EF01", "6A82"},                 // P1 01 wants a DF
         {"00A4020002ABAB", "6A82"},                 // P1 02 wants an EF
         {"00A4000003ABAB00", "6700"},
         {"00A4000C02ABAB", "9000"},                 // P1 00, no answer data
         {"00A4030002ABAB", "6A86"},
         {"00A4040005A000000077", "9000"},           // right-truncated AID
         {"00A4000002AA11", "9000"},                 // the session pair's files in the root
         {"00A4000002ABAB", "9000"},
         // wnrTokenCreateEF's certificate template; then delete it.
         {"00E0000018" "6216 82020101 8302CB01 85020700 8608 00000000FFFFFFFF", "9000"},
         {"00D6000007 01020304050607", "9000"},
         {"00D606FF01 FF", "9000"},                  // tag 85 in bytes: 0x0700 = 1792
         {"00D6070001 FF", "6B00"},
         {"00B006FF01", "FF9000"},
         {"00E0000018" "6216 82020101 8302CB01 85020700 8608 00000000FFFFFFFF", "6A89"},
         {"00E4020002CB01", "9000"},
         {"00E4020002CB01", "6A82"},
         // 85 02 00 07 is 7 bytes, not a class of sizes: the first 7 are there, the 8th not.
         {"00E0000018" "6216 82020101 8302CB01 85020007 8608 00000000FFFFFFFF", "9000"},
         {"00D6000007 01020304050607", "9000"},
         {"00D6000701 FF", "6B00"},
         {"00E4020002CB01", "9000"},
         {"00E0000018" "6216 82021400 8302AB04 85020400 8608 2525FF25FF25FFFF", "9000"},
         {"00E4010002AB04", "6A82"},                 // P1 01 wants a DF
         {"00E4000002AB04", "9000"},
         {"00E0000005" "6203 820101", "6A80"},        // descriptor of one byte
         {"00E0000008" "6206 8302CB01 8502", "6A80"},  // item past the end
         {"00E000000A" "6208 820201018302CB01", "6A80"},   // an EF without a size
         {"00E0000006" "6205 82020101", "6700"},      // template length disagrees
         {"00E0000014" "6212 82023800 8302CC01 8608 0000000000000000", "9000"},   // a DF
         {"00A4020002EF01", "6A82"},                 // the new DF is current
         {"00A4000002ABAB", "9000"},                 // its parent
         {"00E4010002CC01", "9000"},
         {"00E4000002CC01", "6A82"},
         {"00E4030002EF01", "6A86"},
         {"00A4040007A0000000030000", "69FA"},       // not while the user PIN is the factory's
         {"D099000000", "6D00"},
         {"80B0000001", "6E00"},
         {"00F7000010", std::string(32, 'F') + "9000"},
     }},
};

class VkeyModelCard : public ::testing::TestWithParam<Script> {};

TEST_P(VkeyModelCard, Steps)
{
    auto key = NewKey(GetParam().type, GetParam().formatted);
    int n = 0;
    for (const Step& s : GetParam().steps) {
        ++n;
        EXPECT_EQ(Transmit(*key, s.apdu), [&] {
            std::string a;
            for (char c : s.answer)
                if (c != ' ')
                    a += c;
            return a;
        }()) << "step " << n << ": " << s.apdu;
    }
}
INSTANTIATE_TEST_SUITE_P(Families, VkeyModelCard, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// Every maker file the personalisation creates, with its size.
TEST(VkeyModelCardLayout, MakerFormattedFiles)
{
    auto key = NewKey(36, true);
    struct File {
        const char* fid;
        size_t size;
        bool readable;
    };
    const File files[] = {
        {"FF01", 128, false}, {"FF02", 192, false}, {"FE03", 112, true},  {"AB88", 2065, true},
        {"AB99", 1088, true}, {"FF11", 1536, false}, {"FF31", 1536, false}, {"FF51", 1536, false},
        {"FF71", 1536, false}, {"FF21", 1536, false}, {"FF41", 1536, false}, {"FF61", 1536, false},
        {"FF81", 1536, false}, {"CB01", 2048, true}, {"CB02", 2048, true}, {"CB03", 2048, true},
        {"CB04", 2048, true}, {"CB05", 2048, true}, {"CB06", 2048, true}, {"CB07", 2048, true},
        {"CB08", 2048, true}, {"EF01", 256, true}, {"AB77", 8192, true},
    };
    ASSERT_EQ(Transmit(*key, "00A4000002DF01"), "9000");
    for (const File& f : files) {
        ASSERT_EQ(Transmit(*key, std::string("00A4000002") + f.fid), "9000") << f.fid;
        if (!f.readable) {
            EXPECT_EQ(Transmit(*key, "00B0000001"), "6982") << f.fid;
            continue;
        }
        // The last byte is readable, the one after it is not there.
        char at[16];
        std::snprintf(at, sizeof at, "00B0%04zX01", f.size - 1);
        EXPECT_EQ(Transmit(*key, at).size(), 6u) << f.fid;
        std::snprintf(at, sizeof at, "00B0%04zX01", f.size);
        EXPECT_EQ(Transmit(*key, at), "6A86") << f.fid;
    }
    for (const char* absent : {"AB11", "AB21", "FF91", "CB09"})
        EXPECT_EQ(Transmit(*key, std::string("00A4000002") + absent), "6A82") << absent;
}

}  // namespace
}  // namespace vkeytest
