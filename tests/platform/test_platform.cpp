// The platform base: OS random source, secret wiping and the log-folder rule.
#include "platform/log_folder.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

TEST(OsRandom, FillsWholeBufferWithFreshBytes)
{
    std::array<std::uint8_t, 300> a{}, b{};
    ASSERT_EQ(0u, platform::OsRandomBytes(a.data(), a.size()));
    ASSERT_EQ(0u, platform::OsRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // The last bytes are written too, not only a first chunk.
    std::array<std::uint8_t, 32> tail{};
    EXPECT_NE(0, std::memcmp(a.data() + a.size() - tail.size(), tail.data(), tail.size()));
    EXPECT_EQ(0u, platform::OsRandomBytes(nullptr, 0));
    EXPECT_NE(0u, platform::OsRandomBytes(nullptr, 4));
}

TEST(SecureWipe, ZeroesEveryByte)
{
    std::array<std::uint8_t, 37> secret;
    secret.fill(0xA5);
    platform::SecureWipe(secret.data(), secret.size());
    for (auto b : secret)
        EXPECT_EQ(0, b);
    platform::SecureWipe(nullptr, 10);  // tolerated
}

// Whether condition turns true within a few seconds, asked every 20 ms.
bool SoonTrue(const std::function<bool()>& condition)
{
    for (int i = 0; i < 150; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void WaitOutKeptAnswer()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(platform::kLogFolderKeptMilliseconds + 100));
}

#ifdef _WIN32
// Programs of other tests running beside this one log into c:\ZEUK while it exists, so the
// folder goes only once their files are gone.
bool RemoveFixedLogFolder()
{
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA("c:\\ZEUK\\*.log", &found);
    if (search != INVALID_HANDLE_VALUE) {
        do
            DeleteFileA((std::string("c:\\ZEUK\\") + found.cFileName).c_str());
        while (FindNextFileA(search, &found));
        FindClose(search);
    }
    if (RemoveDirectoryA("c:\\ZEUK"))
        return true;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

TEST(LogFolder, FixedFolderIsUsedOnlyWhenItExists)
{
    std::string path;
    ASSERT_TRUE(SoonTrue(RemoveFixedLogFolder));
    WaitOutKeptAnswer();
    EXPECT_FALSE(platform::LogFilePath("x.log", path));
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("c:\\ZEUK")) << "never created by us";

    ASSERT_TRUE(CreateDirectoryA("c:\\ZEUK", nullptr));
    WaitOutKeptAnswer();
    EXPECT_TRUE(platform::LogFilePath("x.log", path));
    EXPECT_EQ("c:\\ZEUK\\x.log", path);
    EXPECT_TRUE(SoonTrue(RemoveFixedLogFolder));
}
#else
TEST(LogFolder, SettingNamesAnExistingFolder)
{
    std::string path;
    unsetenv("ZEUK_LOG_DIR");
    EXPECT_FALSE(platform::LogFilePath("x.log", path));
    setenv("ZEUK_LOG_DIR", "", 1);
    EXPECT_FALSE(platform::LogFilePath("x.log", path));
    setenv("ZEUK_LOG_DIR", "/nonexistent/zeuk-log", 1);
    EXPECT_FALSE(platform::LogFilePath("x.log", path));
    struct stat info {};
    EXPECT_NE(0, stat("/nonexistent/zeuk-log", &info)) << "never created by us";

    char folder[] = "/tmp/zeuk-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    setenv("ZEUK_LOG_DIR", folder, 1);
    EXPECT_TRUE(platform::LogFilePath("x.log", path));
    EXPECT_EQ(std::string(folder) + "/x.log", path);
    rmdir(folder);
    unsetenv("ZEUK_LOG_DIR");
}
#endif

// The answer is kept for a while, not for good: a folder made while the process runs is
// used within about a second, and one removed stops being used as soon.
TEST(LogFolder, FollowsTheFolderAsItComesAndGoes)
{
#ifdef _WIN32
    ASSERT_TRUE(SoonTrue(RemoveFixedLogFolder));
    auto make = [] { return CreateDirectoryA("c:\\ZEUK", nullptr) != FALSE; };
    auto remove = [] { return SoonTrue(RemoveFixedLogFolder); };
#else
    char made[] = "/tmp/zeuk-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(made));
    const std::string folder = made;
    rmdir(made);
    setenv("ZEUK_LOG_DIR", made, 1);
    auto make = [&folder] { return mkdir(folder.c_str(), 0700) == 0; };
    auto remove = [&folder] { return rmdir(folder.c_str()) == 0; };
#endif
    EXPECT_TRUE(SoonTrue([] { return !platform::LogFolderExists(); }));
    ASSERT_TRUE(make());
    EXPECT_TRUE(SoonTrue([] { return platform::LogFolderExists(); }));
    ASSERT_TRUE(remove());
    EXPECT_TRUE(SoonTrue([] { return !platform::LogFolderExists(); }));
    std::string path;
    EXPECT_FALSE(platform::LogFilePath("x.log", path));
    EXPECT_TRUE(path.empty());
#ifndef _WIN32
    unsetenv("ZEUK_LOG_DIR");
#endif
}

}  // namespace
