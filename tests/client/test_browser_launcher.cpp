// The browser's command line from the registry's command: the quoted executable and the
// quoted page, or nothing for a command without a closing quote or too long a line.
#include "client/browser_launcher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For a refused command line is nullptr, as it is compared only when built is true.
struct CommandCase {
    const char* name;
    std::wstring command;
    bool built;
    const wchar_t* line;
};

class BrowserCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(BrowserCommandLine, Built)
{
    wchar_t line[256];
    // The filler makes an unwritten line or a missing terminator show up as a mismatch.
    std::wmemset(line, L'#', 256);
    const CommandCase& c = GetParam();
    ASSERT_EQ(c.built, BuildBrowserCommandLine(c.command.c_str(), kBankPage, line));
    if (c.built) {
        EXPECT_STREQ(c.line, line);
    }
}

// The quoted executable takes 4 + 230 + 7 = 241 characters and would fit the 256 alone; the space
// and the quoted 24-character page add 27, which makes 268.
const std::wstring kLongPath = L"\"C:\\" + std::wstring(230, L'a') + L"\\b.exe\" \"%1\"";

// What follows the closing quote in the command is dropped: the options and "%1" of the first case
// give way to the quoted page, so it builds the same kind of line as a command with the executable
// alone.
INSTANTIATE_TEST_SUITE_P(
    Commands, BrowserCommandLine,
    ::testing::Values(
        CommandCase{"QuotedWithOptions", L"\"C:\\Program Files\\Web\\web.exe\" -osint -url \"%1\"", true,
                    L"\"C:\\Program Files\\Web\\web.exe\" \"https://www.example.com/\""},
        CommandCase{"QuotedAlone", L"\"C:\\web.exe\"", true, L"\"C:\\web.exe\" \"https://www.example.com/\""},
        CommandCase{"Unquoted", L"C:\\web.exe %1", false, nullptr},
        CommandCase{"OnlyAQuote", L"\"", false, nullptr},
        CommandCase{"Empty", L"", false, nullptr},
        CommandCase{"TooLongForTheLine", kLongPath, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrowserLauncher, PageAndHandles)
{
    EXPECT_EQ(24u, std::wstring(kBankPage).size());
    EXPECT_FALSE(IsBrowserRunning(nullptr));
    TerminateBrowser(nullptr);  // nothing to end
    // The preset text shows that the call wrote to the buffer and did not merely answer 0.
    wchar_t folder[MAX_PATH] = L"untouched";
    ASSERT_EQ(0, GetProgramFilesFolder(folder));
    EXPECT_NE(std::wstring(L"untouched"), folder);
}

}  // namespace
