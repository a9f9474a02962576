// The run log: the exact line, value and dump formats, one append per call, nothing at all
// while the folder is missing, and secret buffers written by their length alone.
#include "run_log.h"
#include "token_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using tokentest::Bytes;
using tokentest::CLogFolder;

const std::string kPrefix(12, ' ');

struct DumpRow {
    const char* name;
    std::uint32_t length;
    std::string text;  // bytes 0, 1, 2, ...
};

std::string Values(int from, int to)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = from; i < to; ++i) {
        s += kDigits[i >> 4];
        s += kDigits[i & 15];
        s += ' ';
    }
    return s;
}

const DumpRow kDumpRows[] = {
    {"Empty", 0, kPrefix + "\n"},
    {"OneByte", 1, kPrefix + "00 \n"},
    {"FifteenBytes", 15, kPrefix + Values(0, 15) + "\n"},
    // A full line is followed by an empty prefixed line.
    {"SixteenBytes", 16, kPrefix + Values(0, 16) + "\n" + kPrefix + "\n"},
    {"SeventeenBytes", 17, kPrefix + Values(0, 16) + "\n" + kPrefix + "10 \n"},
    {"ThirtyThreeBytes", 33, kPrefix + Values(0, 16) + "\n" + kPrefix + Values(16, 32) + "\n" + kPrefix + "20 \n"},
};

class LogDump : public ::testing::TestWithParam<DumpRow> {};

TEST_P(LogDump, HasTheLayout)
{
    CLogFolder folder;
    const DumpRow& row = GetParam();
    Bytes data(row.length);
    for (std::uint32_t i = 0; i < row.length; ++i)
        data[i] = static_cast<std::uint8_t>(i);
    wnrLogHex(data.data(), row.length);
    EXPECT_EQ(row.text, folder.Log());
}

INSTANTIATE_TEST_SUITE_P(Rows, LogDump, ::testing::ValuesIn(kDumpRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunLog, LinesAndValuesAppend)
{
    CLogFolder folder;
    wnrLogLine("wnrTokenConnect ok.......");
    wnrLogCode(0x6A82);
    wnrLogCode(0x80100009u);
    const std::uint8_t bytes[2] = {0xAB, 0x0C};
    wnrLogHex(bytes, 2);
    EXPECT_EQ("wnrTokenConnect ok.......\n0x00006a82\n0x80100009\n" + kPrefix + "AB 0C \n", folder.Log());
}

#ifndef _WIN32
// Run logs name keys and commands: a new log file is its owner's alone.
TEST(RunLog, NewFileIsReadableByItsOwnerOnly)
{
    CLogFolder folder;
    wnrLogLine("first line");
    ASSERT_TRUE(folder.LogExists());
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(folder.LogPath()).permissions());
}
#endif

TEST(RunLog, NothingWithoutTheFolder)
{
    std::string folder;
    if (!CLogFolder::MakeMissing(folder))
        GTEST_SKIP() << folder << " exists on this machine";
    const std::uint8_t bytes[3] = {1, 2, 3};
    wnrLogLine("a line");
    wnrLogCode(1);
    wnrLogHex(bytes, 3);
    wnrLogBuffer(bytes, 3, false);
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(folder, ec)) << "the log folder must never be created";
}

// A folder made while the library runs receives its lines within about a second, exactly
// as they are written; removed, the lines stop and the folder is not made again.
TEST(RunLog, LinesFollowTheFolderAsItComesAndGoes)
{
    std::string folder;
    if (!CLogFolder::MakeMissing(folder))
        GTEST_SKIP() << folder << " exists on this machine";
    wnrLogLine("before");
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directory(folder, ec));
    const std::filesystem::path log = std::filesystem::path(folder) / "ZEUK_lib.log";
    int written = 0;
    for (; written < 150 && !std::filesystem::exists(log, ec); ++written) {
        wnrLogLine("after");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(log, ec)) << "no line within three seconds of the folder";
    std::string expected;
    while (expected.size() < tokentest::ReadText(log.string()).size())
        expected += "after\n";
    EXPECT_EQ(expected, tokentest::ReadText(log.string()));

    std::filesystem::remove(log, ec);
    ASSERT_TRUE(std::filesystem::remove(folder, ec));
    for (int i = 0; i < 75; ++i) {
        wnrLogLine("gone");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(folder, ec)) << "the log folder must never be created";
}

TEST(RunLog, BadArgumentsWriteNothing)
{
    CLogFolder folder;
    wnrLogLine(nullptr);
    wnrLogHex(nullptr, 4);
    EXPECT_FALSE(folder.LogExists());
}

TEST(RunLog, SecretBufferByLengthAlone)
{
    CLogFolder folder;
    // A VERIFY command with the PIN "483920" as it would be built.
    const Bytes verify = {0x00, 0x20, 0x00, 0x01, 0x06, '4', '8', '3', '9', '2', '0'};
    wnrLogBuffer(verify.data(), static_cast<std::uint32_t>(verify.size()), true);
    const std::string log = folder.Log();
    EXPECT_EQ("0x0000000b\n", log);
    EXPECT_EQ(std::string::npos, log.find("483920"));
    EXPECT_EQ(std::string::npos, log.find("34 38 33 39 32 30"));

    wnrLogBuffer(verify.data(), static_cast<std::uint32_t>(verify.size()), false);
    EXPECT_NE(std::string::npos, folder.Log().find("34 38 33 39 32 30"))
        << "the same buffer unmarked is dumped: the check above would have seen it";
}

}  // namespace
