// PIN-change notices: a key's stamp moves on at every notice and reads back the same in
// every program; anything that cannot be read as a notice of ours fails safe (the cached
// PIN is not sent), and a serial, which is text from the key, never leads the notice
// elsewhere.
#include "platform/pin_notice.h"

#include "platform/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using platform::kNoPinNotice;

// A serial no other test or run has used, so that its notice starts absent.
std::string FreshSerial()
{
    std::uint8_t bytes[8] = {};
    EXPECT_EQ(0u, platform::OsRandomBytes(bytes, sizeof bytes));
    char text[2 * sizeof bytes + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", bytes[i]);
    return std::string("ZE") + text;
}

bool Read(const std::string& serial, std::uint64_t& stamp)
{
    return platform::ReadPinNotice(serial.data(), serial.size(), stamp);
}

bool Leave(const std::string& serial, std::uint64_t& stamp)
{
    return platform::LeavePinNotice(serial.data(), serial.size(), stamp);
}

#ifndef _WIN32
// A runtime folder of the test's own, so that the notices land nowhere else.
class NoticeFolder {
public:
    NoticeFolder()
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        char folder[] = "/tmp/zeuk-notice-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(folder));
        m_folder = folder;
        setenv("XDG_RUNTIME_DIR", folder, 1);
    }
    ~NoticeFolder()
    {
        if (m_had)
            setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
    std::string m_old;
    bool m_had = false;
};
#endif

TEST(PinNotice, EveryNoticeMovesTheStampOnAndEveryReaderSeesIt)
{
#ifndef _WIN32
    const NoticeFolder folder;
#endif
    // Any byte a key may answer in its serial, path and registry separators among them.
    for (const std::string& serial : {FreshSerial(), FreshSerial() + "/../x\\y", std::string("\xff\x01", 2)}) {
        std::uint64_t stamp = 1;
        ASSERT_TRUE(Read(serial, stamp));
        EXPECT_EQ(kNoPinNotice, stamp) << "no notice yet";
        EXPECT_TRUE(platform::PinNoticeUnchanged(serial.data(), serial.size(), kNoPinNotice));

        std::uint64_t first = kNoPinNotice;
        ASSERT_TRUE(Leave(serial, first));
        EXPECT_NE(kNoPinNotice, first);
        ASSERT_TRUE(Read(serial, stamp));
        EXPECT_EQ(first, stamp);
        EXPECT_FALSE(platform::PinNoticeUnchanged(serial.data(), serial.size(), kNoPinNotice));
        EXPECT_TRUE(platform::PinNoticeUnchanged(serial.data(), serial.size(), first));

        // The serial as the key answers it, with its closing NUL, is the same key.
        const std::string answered = serial + std::string(1, '\0');
        EXPECT_TRUE(platform::PinNoticeUnchanged(answered.data(), answered.size(), first));

        std::uint64_t second = kNoPinNotice;
        ASSERT_TRUE(Leave(serial, second));
        EXPECT_NE(first, second);
        EXPECT_FALSE(platform::PinNoticeUnchanged(serial.data(), serial.size(), first));
    }
#ifndef _WIN32
    // Nothing but the notices themselves: a serial never names a path of its own.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Folder())) {
        EXPECT_EQ(0u, entry.path().filename().string().rfind("pin-notice-", 0)) << entry.path();
        ++files;
    }
    EXPECT_EQ(3u, files);
#endif
}

TEST(PinNotice, WhatCannotBeReadAsANoticeFailsSafe)
{
#ifndef _WIN32
    const NoticeFolder folder;
#endif
    std::uint64_t stamp = kNoPinNotice;
    const std::string tooLong(platform::kPinNoticeSerialMax + 1, 'A');
    for (const std::string& serial : {std::string(), std::string(1, '\0'), tooLong, tooLong + std::string(1, '\0')}) {
        EXPECT_FALSE(Read(serial, stamp));
        EXPECT_FALSE(Leave(serial, stamp));
        EXPECT_FALSE(platform::PinNoticeUnchanged(serial.data(), serial.size(), kNoPinNotice));
    }
    EXPECT_FALSE(platform::ReadPinNotice(nullptr, 4, stamp));
    const std::string longest(platform::kPinNoticeSerialMax, 'A');
    EXPECT_TRUE(Read(longest, stamp));

    // A notice that is not one of ours: the stamp of a PIN cached before it cannot be
    // told, so the cached PIN is not sent.
    const std::string serial = FreshSerial();
    std::string name = "pin-notice-";
    for (unsigned char c : serial) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        name += hex;
    }
#ifdef _WIN32
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\AppDataLow\\ZE MALVEK IT Co.,Ltd.\\UKey PIN Notices", 0,
                                             nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr));
    const std::string value = name.substr(std::string("pin-notice-").size());
    const DWORD number = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, value.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                            sizeof number));
    RegCloseKey(key);
    EXPECT_FALSE(Read(serial, stamp)) << "a value of another type";
#else
    const std::string path = folder.Folder() + "/" + name;
    const struct {
        const char* what;
        std::string content;  // written to a regular file; "link" and "fifo" plant those
    } planted[] = {{"short", "1234567"}, {"long", "123456789"}, {"link", "link"}, {"fifo", "fifo"}};
    for (const auto& p : planted) {
        std::filesystem::remove(path);
        if (p.content == "link")
            ASSERT_EQ(0, symlink("/etc/hostname", path.c_str()));
        else if (p.content == "fifo")
            ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        else {
            FILE* file = std::fopen(path.c_str(), "wb");
            ASSERT_NE(nullptr, file);
            std::fwrite(p.content.data(), 1, p.content.size(), file);
            std::fclose(file);
        }
        EXPECT_FALSE(Read(serial, stamp)) << p.what;
        EXPECT_FALSE(platform::PinNoticeUnchanged(serial.data(), serial.size(), kNoPinNotice)) << p.what;
    }
    // A notice written over what was planted replaces it, never writing through it.
    std::uint64_t left = kNoPinNotice;
    std::filesystem::remove(path);
    ASSERT_EQ(0, symlink((folder.Folder() + "/target").c_str(), path.c_str()));
    ASSERT_TRUE(Leave(serial, left));
    EXPECT_FALSE(std::filesystem::exists(folder.Folder() + "/target"));
    EXPECT_TRUE(platform::PinNoticeUnchanged(serial.data(), serial.size(), left));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // No folder of the user's own (the runtime and home folders open to others): nothing
    // is read or left.
    ASSERT_EQ(0, chmod(folder.Folder().c_str(), 0777));
    const char* home = std::getenv("HOME");
    const std::string keptHome = home != nullptr ? home : "";
    setenv("HOME", folder.Folder().c_str(), 1);
    const bool fitRuntime = access(("/run/user/" + std::to_string(geteuid())).c_str(), F_OK) == 0;
    if (!fitRuntime) {
        EXPECT_FALSE(Read(serial, stamp));
        EXPECT_FALSE(Leave(serial, left));
    }
    setenv("HOME", keptHome.c_str(), 1);
    chmod(folder.Folder().c_str(), 0700);
#endif
}

}  // namespace
