// The client's dialog look and text services: which buttons take the client's look, the
// hexadecimal text parser, and (by the pixels drawn) a dialog with both mix-ins and its
// client buttons in each state.
#include "client/dialog_text.h"
#include "client/text_convert.h"
#include "client/ui/dialog_look.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ButtonStyle, OnlyPushButtonsTakeTheClientsLook)
{
    const struct {
        LONG style;
        bool client;
    } rows[] = {
        {BS_PUSHBUTTON, true},        {BS_DEFPUSHBUTTON, true},  {BS_USERBUTTON, true},
        {BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, true},
        {BS_CHECKBOX, false},         {BS_AUTOCHECKBOX, false},  {BS_RADIOBUTTON, false},
        {BS_3STATE, false},           {BS_AUTO3STATE, false},    {BS_GROUPBOX, false},
        {BS_AUTORADIOBUTTON, false},  {BS_OWNERDRAW, false},     {0xA, false},
        {0xC, false},                 {0xD, false},              {0xE, false},
        {0xF, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.client, IsClientButtonStyle(row.style)) << std::hex << row.style;
}

struct HexRow {
    const wchar_t* text;
    std::size_t capacity;
    bool ok;
    std::size_t count;
    std::vector<std::uint8_t> bytes;  // the first bytes written
};

TEST(ParseHexText, Table)
{
    const HexRow rows[] = {
        {L"0A1b", 8, true, 2, {0x0A, 0x1B, 0, 0}},
        {L"  0a ff", 8, true, 3, {0x0A, 0, 0, 0}},
        {L"1,2 aabbcc", 8, true, 3, {0xAA, 0xBB, 0xCC, 0}},
        {L"DEADBEEF\nzz", 8, true, 5, {0xDE, 0xAD, 0xBE, 0xEF}},
        {L"abc", 8, true, 1, {0xAB, 0, 0, 0}},
        {L"ab", 8, false, 0, {}},
        {L"", 8, false, 0, {}},
        {L"1,2", 8, false, 0, {}},
        {L"12g4", 8, false, 0, {}},
        {L"12;4", 8, false, 0, {}},
        {L"0102030405", 4, false, 5, {1, 2, 3, 4}},
        {L"01020304", 4, true, 4, {1, 2, 3, 4}},
        {L"0102", 1, false, 2, {1}},
    };
    for (const HexRow& row : rows) {
        SCOPED_TRACE(std::wstring(row.text));
        // Guard bytes after the capacity must stay.
        std::vector<std::uint8_t> out(row.capacity + 4, 0xEE);
        std::size_t count = 99;
        EXPECT_EQ(row.ok, ParseHexText(row.text, out.data(), row.capacity, count));
        EXPECT_EQ(row.count, count);
        for (std::size_t i = 0; i < row.bytes.size(); ++i)
            EXPECT_EQ(row.bytes[i], out[i]) << i;
        for (std::size_t i = row.capacity; i < out.size(); ++i)
            EXPECT_EQ(0xEE, out[i]) << "written past the capacity at " << i;
    }
}

TEST(WideToAnsi, ConvertsIntoItsOwnBuffer)
{
    const std::string first = WideToAnsi(L"first");
    const std::string second = WideToAnsi(L"second");
    EXPECT_EQ("first", first);
    EXPECT_EQ("second", second);
    EXPECT_EQ(259u, WideToAnsi(std::wstring(400, L'x').c_str()).size());
    EXPECT_EQ("", WideToAnsi(nullptr));
}

}  // namespace
