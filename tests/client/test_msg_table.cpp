// The message table against the published rows, code point by code point; the
// placeholders of every row equal across its three columns; the language chain, the
// language identifiers and the saved value; the PIN error texts.
#include "client/language.h"
#include "client/msg_table.h"
#include "published_rows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A cell with its embedded NULs: up to the empty text for the filter-list rows.
std::u16string Cell(const wchar_t* text, bool list)
{
    // wchar_t is 16 bits wide on Windows, so each unit passes into a char16_t unchanged and the
    // result can be compared directly with a published row.
    std::u16string out;
    for (;;) {
        for (; *text; ++text)
            out += static_cast<char16_t>(*text);
        // In a list, a NUL only separates items and a second NUL ends it: "a\0b\0\0" comes out as
        // a, NUL, b. The character after the NUL is read only for a list, because a plain text may
        // end right there.
        if (!list || text[1] == L'\0')
            return out;
        out += u'\0';
        ++text;
    }
}

std::u16string Published(const char16_t* text, bool list)
{
    // The walk is the same as in Cell, so both sides of a comparison keep their separators and
    // drop their closing NULs alike.
    std::u16string out;
    for (;;) {
        for (; *text; ++text)
            out += *text;
        if (!list || text[1] == u'\0')
            return out;
        out += u'\0';
        ++text;
    }
}

// The wsprintf placeholders of a text, in order ("%d", "%08X", ...).
std::vector<std::wstring> Placeholders(const wchar_t* text)
{
    std::vector<std::wstring> found;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p != L'%')
            continue;
        // The item grows until the first letter, which closes it: "%08X" collects 0 and 8, then
        // ends with X.
        std::wstring item = L"%";
        while (*++p && !std::iswalpha(*p))
            item += *p;
        // A percent sign with no letter after it leaves p on the terminator. Leaving here keeps
        // the outer loop's increment from stepping past the end of the text.
        if (!*p)
            break;
        item += *p;
        found.push_back(item);
    }
    return found;
}

class MsgTable : public ::testing::Test {
protected:
    // The language is a global that outlives a test, so it is put back even when an assertion ends
    // the test early.
    void TearDown() override { SetLanguage(kEnglish); }
};

TEST_F(MsgTable, PublishedRowsAreStoredExactly)
{
    ASSERT_EQ(static_cast<std::size_t>(kMsgRows), sizeof(clienttest::kPublishedRows) / sizeof(clienttest::kPublishedRows[0]));
    for (const auto& published : clienttest::kPublishedRows) {
        const int row = published.row;
        // Rows 1 and 4 hold lists with embedded NULs. Compared as plain texts they would match on
        // their first item alone.
        const bool list = row == 1 || row == 4;
        const char16_t* columns[] = {published.english, published.simplified, published.traditional};
        for (int language = 0; language < kLanguages; ++language) {
            // The table is flat, one row's languages side by side: with three columns, column 2 of
            // row 20 is entry 62.
            const wchar_t* cell = g_msgTable[row * kLanguages + language];
            ASSERT_NE(nullptr, cell) << "row " << row;
            // A null column has no published text to compare with, so its cell need only be
            // non-empty.
            if (columns[language])
                EXPECT_EQ(Published(columns[language], list), Cell(cell, list)) << "row " << row << " column " << language;
            else
                EXPECT_NE(L'\0', cell[0]) << "row " << row << " column " << language;
        }
    }
}

TEST_F(MsgTable, PlaceholdersAndLineBreaksAgreeAcrossColumns)
{
    for (int row = 0; row < kMsgRows; ++row) {
        const wchar_t* english = g_msgTable[row * kLanguages];
        for (int language = 1; language < kLanguages; ++language) {
            const wchar_t* cell = g_msgTable[row * kLanguages + language];
            // The vectors compare order as well as content. One call supplies the same arguments
            // whatever the language, so a column with swapped placeholders would format the wrong
            // argument.
            EXPECT_EQ(Placeholders(english), Placeholders(cell)) << "row " << row << " column " << language;
            const std::wstring e(english), c(cell);
            EXPECT_EQ(std::count(e.begin(), e.end(), L'\n'), std::count(c.begin(), c.end(), L'\n')) << "row " << row;
            EXPECT_EQ(std::count(e.begin(), e.end(), L'\r'), std::count(c.begin(), c.end(), L'\r')) << "row " << row;
        }
    }
}

TEST_F(MsgTable, LookupFollowsTheLanguageAndRefusesRowsOutside)
{
    // Rows 213 and -1 must yield an empty text and not null, which EXPECT_STREQ tells apart.
    const struct {
        int language;
        int row;
        const wchar_t* text;
    } cases[] = {
        {kEnglish, 20, L"Get private key data error!"},
        {kSimplifiedChinese, 20, L"获取私钥数据错误！"},
        {kTraditionalChinese, 20, L"獲取私鑰資料錯誤！"},
        {kEnglish, 34, L"QRN UKey Client "},
        {kEnglish, 213, L""},
        {kEnglish, -1, L""},
    };
    for (const auto& c : cases) {
        SetLanguage(c.language);
        EXPECT_STREQ(c.text, GetMsgText(c.row)) << c.row;
    }
    // Values outside the known languages must leave the current one in force. Starting from a
    // language other than English shows that they do not fall back to it either.
    SetLanguage(kTraditionalChinese);
    SetLanguage(3);
    SetLanguage(-1);
    EXPECT_EQ(kTraditionalChinese, g_nLanguage);
}

TEST_F(MsgTable, FormattedRowsStayInTheirBuffer)
{
    wchar_t buffer[16];
    wmemset(buffer, L'#', 16);
    // The size of 12 includes the terminator: 11 characters fit, "Modify PIN " with its blank, and
    // the NUL lands at index 11. Index 12 must still hold the fill character.
    FormatMsg(buffer, 12, 41, 0x1234u);  // "Modify PIN fail, error code:0X%X"
    EXPECT_STREQ(L"Modify PIN ", buffer);
    EXPECT_EQ(L'#', buffer[12]);
    wchar_t wide[64];
    EXPECT_STREQ(L"Container 3", FormatMsg(wide, 64, 69, 3));
}

// ---- Language ---------------------------------------------------------------------------

struct Chain {
    // It becomes part of the test's name, so it may hold only letters and digits and must differ
    // from the other rows' names.
    const char* name;
    std::uint32_t values[5];  // saved, user UI, system UI, user default, system default
    int language;
};

// The sources take no arguments, so each test puts its values here for them to return. They must
// be filled before InitLanguage runs.
std::uint32_t g_values[5];
std::uint32_t Source0() { return g_values[0]; }
std::uint32_t Source1() { return g_values[1]; }
std::uint32_t Source2() { return g_values[2]; }
std::uint32_t Source3() { return g_values[3]; }
std::uint32_t Source4() { return g_values[4]; }

class LanguageChain : public ::testing::TestWithParam<Chain> {
protected:
    void TearDown() override { SetLanguage(kEnglish); }
};

TEST_P(LanguageChain, FirstRecognisedSourceDecides)
{
    std::copy(std::begin(GetParam().values), std::end(GetParam().values), g_values);
    // Starting from a language other than English means the NoneRecognised row passes only if
    // InitLanguage sets English itself.
    SetLanguage(kTraditionalChinese);
    InitLanguage({Source0, Source1, Source2, Source3, Source4});
    EXPECT_EQ(GetParam().language, g_nLanguage);
}

// A source of 0 or of an unsupported language hands over to the next: in SavedGermanPassedOver
// 1031 is skipped and 2052 decides. Only the low 16 bits count, so 0x10000 | 1028 is still 1028.
INSTANTIATE_TEST_SUITE_P(
    Sources, LanguageChain,
    ::testing::Values(Chain{"SavedBritish", {2057, 2052, 2052, 2052, 2052}, kEnglish},
                      Chain{"SavedTraditional", {1028, 1033, 1033, 1033, 1033}, kTraditionalChinese},
                      Chain{"SavedGermanPassedOver", {1031, 2052, 1033, 1033, 1033}, kSimplifiedChinese},
                      Chain{"NoValueEnglishUi", {0, 1033, 2052, 2052, 2052}, kEnglish},
                      Chain{"GermanUserChineseSystem", {0, 1031, 1031, 1031, 2052}, kSimplifiedChinese},
                      Chain{"AustralianSystemUi", {0, 1031, 3081, 2052, 2052}, kEnglish},
                      Chain{"HighBitsIgnored", {0x10000 | 1028, 0, 0, 0, 0}, kTraditionalChinese},
                      Chain{"NoneRecognised", {1031, 1036, 0, 1041, 1049}, kEnglish}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Language, IdentifiersBothWays)
{
    EXPECT_EQ(1033u, LanguageToLangId(kEnglish));
    EXPECT_EQ(2052u, LanguageToLangId(kSimplifiedChinese));
    EXPECT_EQ(1028u, LanguageToLangId(kTraditionalChinese));
    EXPECT_EQ(1033u, LanguageToLangId(7));
    SetLanguage(kSimplifiedChinese);
    // A refused identifier returns false and leaves the language untouched.
    EXPECT_FALSE(LangIdToLanguage(1031));
    EXPECT_EQ(kSimplifiedChinese, g_nLanguage);
    // 3081 is 0x0C09. Its low ten bits are 9, the primary language it shares with 1033 (0x0409),
    // so it counts as English.
    EXPECT_TRUE(LangIdToLanguage(3081));
    EXPECT_EQ(kEnglish, g_nLanguage);
}

TEST(Language, SavedValueRoundTripsThroughTheRegistry)
{
    // This works on the current user's real key. Deleting it first makes the read below start with
    // nothing saved, which is reported as 0.
    RegDeleteKeyW(HKEY_CURRENT_USER, kClientRegistryKey);
    EXPECT_EQ(0u, ReadSavedLanguage());
    SaveLanguage(kTraditionalChinese);  // creates the key
    EXPECT_EQ(1028u, ReadSavedLanguage());
    SaveLanguage(kSimplifiedChinese);
    EXPECT_EQ(2052u, ReadSavedLanguage());
    SaveLanguage(5);  // ignored
    EXPECT_EQ(2052u, ReadSavedLanguage());
    // Only the variable changes here. The registry still holds 2052, so InitLanguage has to bring
    // Simplified Chinese back from there.
    SetLanguage(kEnglish);
    InitLanguage();
    EXPECT_EQ(kSimplifiedChinese, g_nLanguage);
    SaveLanguage(kEnglish);
    SetLanguage(kEnglish);

    // A value of another type is not a language.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kClientRegistryKey, 0, KEY_SET_VALUE, &key));
    // The size is in bytes: four digits and the terminator at two bytes each make 10. The text
    // would be a valid identifier if read as a number, so only the type can rule it out.
    RegSetValueExW(key, L"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1028"), 10);
    RegCloseKey(key);
    EXPECT_EQ(0u, ReadSavedLanguage());
    RegDeleteKeyW(HKEY_CURRENT_USER, kClientRegistryKey);
}

TEST(Language, PinErrorTexts)
{
    // The tries count shows only with 0x8010006B. The last row passes 9 tries with another status
    // and still gets the time-out text, as status 0 does.
    const struct {
        int language;
        std::uint8_t tries;
        std::uint32_t status;
        const wchar_t* text;
    } cases[] = {
        {kEnglish, 5, 0x8010006B, L"PIN verification fail, you have 5 chance(s) left to retry"},
        {kSimplifiedChinese, 3, 0x8010006B, L"密码错误，还有3次机会。"},
        {kEnglish, 0, 0x80100003, L"Invalid device"},
        {kEnglish, 0, 0x8010006C, L"Device locked!"},
        {kTraditionalChinese, 0, 0x8010006E, L"用戶取消"},
        {kEnglish, 0, 0, L"Time out!"},
        {kEnglish, 9, 0x6A82, L"Time out!"},
    };
    for (const auto& c : cases) {
        SetLanguage(c.language);
        EXPECT_STREQ(c.text, GetPinErrorText(c.tries, c.status)) << std::hex << c.status;
    }
    SetLanguage(kEnglish);
}

}  // namespace
