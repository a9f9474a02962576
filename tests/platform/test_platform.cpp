// The platform base: OS random source, secret wiping and the log-folder rule.
#include "platform/log_folder.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cstdlib>
#include <string>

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

#ifdef _WIN32
TEST(LogFolder, FixedFolderIsUsedOnlyWhenItExists)
{
    std::string path;
    RemoveDirectoryA("c:\\ZEUK");
    EXPECT_FALSE(platform::LogFilePath("x.log", path));
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("c:\\ZEUK")) << "never created by us";

    ASSERT_TRUE(CreateDirectoryA("c:\\ZEUK", nullptr));
    EXPECT_TRUE(platform::LogFilePath("x.log", path));
    EXPECT_EQ("c:\\ZEUK\\x.log", path);
    RemoveDirectoryA("c:\\ZEUK");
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

}  // namespace
