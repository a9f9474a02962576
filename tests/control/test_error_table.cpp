// The control's error table, its lookup, the retry sentence and the tries left.
#include "control/error_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

// Checks the code table row by row, then the lookup over it, then the helpers that turn a code
// into a sentence and a number of tries. A code other than -1 is expected to find its row with the
// low byte cleared, so 0x10603 gives the text of 0x10600. That low byte carries the tries left for
// the two wrong-password codes.
struct LookupCase {
    std::int32_t code;
    const char16_t* text;  // null: no row
};

TEST(ErrorTable, RowsInOrderWithTheirTexts)
{
    // The order is not sorted: -1 stands at index 11, between 0x10400 and 0x10600, and 0x600 at
    // index 30.
    const std::int32_t codes[39] = {0x0,     0x100,   0x200,   0x300,   0x400,   0x500,   0x10000, 0x10100,
                                    0x10200, 0x10300, 0x10400, -1,      0x10600, 0x10700, 0x10800, 0x10900,
                                    0x10A00, 0x10B00, 0x10C00, 0x10D00, 0x10E00, 0x10F00, 0x11000, 0x11100,
                                    0x11200, 0x11300, 0x11400, 0x11500, 0x11600, 0x11700, 0x600,   0x11800,
                                    0x11900, 0x11A00, 0x11B00, 0x11C00, 0x11D00, 0x11E00, 0x11F00};
    for (int i = 0; i < 39; ++i) {
        EXPECT_EQ(codes[i], ErrorTextTable[i].code) << "row " << i;
        // A null text marks the end row, so one here would cut the table short.
        ASSERT_NE(nullptr, ErrorTextTable[i].text) << "row " << i;
    }
    EXPECT_EQ(nullptr, ErrorTextTable[39].text) << "end row";
    EXPECT_EQ(std::u16string(u"函数操作成功"), ErrorTextTable[0].text);
    EXPECT_EQ(std::u16string(u"读取的证书不是完整的X509格式的证书"), ErrorTextTable[28].text);
    EXPECT_EQ(std::u16string(u"管理员新密码不能与旧密码相同，请重新输入！"), ErrorTextTable[38].text);
}

TEST(ErrorTable, Lookup)
{
    const LookupCase cases[] = {
        {0, u"函数操作成功"},
        {-1, u"用户密码被锁定"},
        {0x10603, u"输入的密码错误。"},       // tries in the low byte
        {0x111FF, u"管理员用户的密码错误。"},
        {0x300, u"没有设备被打开"},
        {0x3FF, u"没有设备被打开"},           // any low byte finds its row
        {0x12000, nullptr},                   // GetRandom: no row
        {0x12300, nullptr},                   // unblock failed: no row
        {-2, nullptr},                        // only -1 is looked up as itself
        {0x7FFFFFFF, nullptr},
    };
    for (const LookupCase& c : cases) {
        const char16_t* text = LookupErrorText(c.code);
        if (c.text == nullptr)
            EXPECT_EQ(nullptr, text) << std::hex << c.code;
        else
            EXPECT_EQ(std::u16string(c.text), text != nullptr ? std::u16string(text) : u"<none>") << std::hex << c.code;
    }
}

TEST(ErrorTable, LastErrorTextAndTries)
{
    struct Case {
        std::int32_t code;
        bool hasText;
        const char16_t* text;
        std::int32_t tries;
    } cases[] = {
        {0x10602, true, u"输入的密码错误。还剩2次重试机会。", 2},
        {0x10600, true, u"输入的密码错误。还剩0次重试机会。", -1},
        {0x106FF, true, u"输入的密码错误。还剩255次重试机会。", 255},
        {0x11105, true, u"管理员用户的密码错误。还剩5次重试机会。", 5},
        {-1, true, u"用户密码被锁定", -1},
        {0, true, u"函数操作成功", 0},
        {0x10700, true, u"验证用户密码失败", 0x10700},
        {0x12000, false, u"", 0x12000},
        {0x12300, false, u"", 0x12300},
    };
    for (const Case& c : cases) {
        // The old content must not survive: a code without a row has to leave the text empty.
        std::u16string text = u"stale";
        EXPECT_EQ(c.hasText, LastErrorText(c.code, text)) << std::hex << c.code;
        EXPECT_EQ(std::u16string(c.text), text) << std::hex << c.code;
        // 0x10602 gives 2, but 0x10600 gives -1 although its sentence says 0 tries. Codes without
        // tries come back unchanged, as 0x10700 does.
        EXPECT_EQ(c.tries, TriesLeftOf(c.code)) << std::hex << c.code;
    }
}

}  // namespace
