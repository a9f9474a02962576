// The device mutex's bounded wait and, on Linux, its lock file: the user's own, created
// for the user alone, and refused (never followed, used or changed) when what lies at its
// path is not a regular file of the user.
#include "platform/device_mutex.h"

#include "common/device_wait_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using platform::WaitResult;

// Under Wine the machine setting is the prefix's, shared with other tests' programs: the
// wait is given to the acquisition here, and the setting is read through a value of the
// test's own (test_settings.cpp); natively the environment is this process's alone.
TEST(DeviceWait, AnotherHolderMakesTheWaitEndWithTheDeviceBusy)
{
#ifdef _WIN32
    const bool setWait = false;
#else
    const bool setWait = true;
#endif
    const WaitResult r = devicewait::WhileBusy(
        [] {
            platform::CDeviceSequence sequence(setWait ? platform::DeviceWaitMilliseconds() : devicewait::kShortWaitMs);
            EXPECT_FALSE(sequence.Held());
            EXPECT_NE(nullptr, std::strstr(sequence.Failure(), "device busy")) << sequence.Failure();
            return sequence.Held() ? WaitResult::Signalled : WaitResult::TimedOut;
        },
        setWait);
    EXPECT_EQ(WaitResult::TimedOut, r);
    platform::CDeviceSequence after;
    EXPECT_TRUE(after.Held()) << "free again once the holder let go";
}

#ifndef _WIN32
TEST(DeviceWait, TheSettingBoundsTheWaitWithTwoMinutesOtherwise)
{
    const struct {
        const char* text;  // null: unset
        std::uint32_t milliseconds;
    } cases[] = {
        {nullptr, 120000}, {"250", 250}, {"1", 1}, {"3600000", 3600000}, {"0", 120000},
        {"3600001", 120000}, {"4294967295", 120000}, {"99999999999", 120000}, {"-5", 120000},
        {"12s", 120000}, {"", 120000},
    };
    for (const auto& c : cases) {
        if (c.text == nullptr)
            unsetenv("ZEUK_DEVICE_WAIT_MS");
        else
            setenv("ZEUK_DEVICE_WAIT_MS", c.text, 1);
        EXPECT_EQ(c.milliseconds, platform::DeviceWaitMilliseconds()) << (c.text ? c.text : "unset");
    }
    unsetenv("ZEUK_DEVICE_WAIT_MS");
}

// A runtime folder of the test's own, so that what is planted at the lock's path is
// planted nowhere else; the process's lock is opened afresh in it.
class LockFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_hadRuntime = old != nullptr;
        if (m_hadRuntime)
            m_oldRuntime = old;
        char folder[] = "/tmp/zeuk-runtime-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        m_folder = folder;
        setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
        platform::CloseDeviceMutex();
    }
    void TearDown() override
    {
        platform::CloseDeviceMutex();
        if (m_hadRuntime)
            setenv("XDG_RUNTIME_DIR", m_oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        for (const char* name : {"MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock", "target"})
            unlink((m_folder + "/" + name).c_str());
        rmdir((m_folder + "/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock").c_str());
        rmdir(m_folder.c_str());
    }
    std::string Path() const { return m_folder + "/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock"; }
    std::string Target() const { return m_folder + "/target"; }

    static WaitResult TakeAndGive(std::uint32_t milliseconds = 0)
    {
        const WaitResult r = platform::AcquireDeviceMutex(milliseconds);
        if (r == WaitResult::Signalled)
            platform::ReleaseDeviceMutex();
        return r;
    }

    std::string m_folder;
    std::string m_oldRuntime;
    bool m_hadRuntime = false;
};

TEST_F(LockFile, CreatedInTheRuntimeFolderForTheUserAlone)
{
    const mode_t old = umask(0);
    const WaitResult r = TakeAndGive();
    umask(old);
    ASSERT_EQ(WaitResult::Signalled, r);
    struct stat st;
    ASSERT_EQ(0, lstat(Path().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777u) << "whatever the umask";
    EXPECT_EQ(geteuid(), st.st_uid);
}

TEST_F(LockFile, WithoutARuntimeFolderTheSharedMemoryNameCarriesTheUserId)
{
    unsetenv("XDG_RUNTIME_DIR");
    // The user's other programs, the tests running beside this one among them, share
    // this lock: it is waited for.
    ASSERT_EQ(WaitResult::Signalled, TakeAndGive(60000));
    const std::string path =
        "/dev/shm/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV." + std::to_string(geteuid()) + ".lock";
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(geteuid(), st.st_uid);
}

// What another user may leave at the path: the lock is refused with the reason, the
// link's target is neither created nor changed, and nothing at the path changes.
TEST_F(LockFile, RefusedWhenNotARegularFileOfTheUser)
{
    const struct {
        const char* name;
        bool targetExists;
        const char* reason;
    } cases[] = {
        {"link to nothing", false, "symbolic link"},
        {"link to a file", true, "symbolic link"},
        {"folder", false, "not a regular file"},
        {"fifo", false, "not a regular file"},
        {"another user's file", false, "another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kind = c.name;
        if (kind == "another user's file" && geteuid() != 0) {
            std::printf("skipped %s: only root can give a file to another user\n", c.name);
            continue;
        }
        if (c.targetExists) {
            const int fd = open(Target().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        if (kind.rfind("link", 0) == 0)
            ASSERT_EQ(0, symlink(Target().c_str(), Path().c_str()));
        else if (kind == "folder")
            ASSERT_EQ(0, mkdir(Path().c_str(), 0700));
        else if (kind == "fifo")
            ASSERT_EQ(0, mkfifo(Path().c_str(), 0600));
        else {
            const int fd = open(Path().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, fchown(fd, 65534, 65534));
            close(fd);
        }
        struct stat before;
        ASSERT_EQ(0, lstat(Path().c_str(), &before));

        EXPECT_EQ(WaitResult::Failed, platform::AcquireDeviceMutex(0));
        EXPECT_NE(nullptr, std::strstr(platform::DeviceMutexFailure(WaitResult::Failed), c.reason))
            << platform::DeviceMutexFailure(WaitResult::Failed);
        platform::CDeviceSequence sequence(0);
        EXPECT_FALSE(sequence.Held());

        struct stat after;
        ASSERT_EQ(0, lstat(Path().c_str(), &after));
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_uid, after.st_uid);
        struct stat target;
        if (c.targetExists) {
            ASSERT_EQ(0, stat(Target().c_str(), &target));
            EXPECT_EQ(0644u, target.st_mode & 07777u) << "the target keeps its mode";
            EXPECT_EQ(0, target.st_size);
        } else {
            EXPECT_NE(0, lstat(Target().c_str(), &target)) << "nothing created where the link points";
        }
        unlink(Target().c_str());
        if (unlink(Path().c_str()) != 0)
            rmdir(Path().c_str());
    }
    EXPECT_EQ(WaitResult::Signalled, TakeAndGive()) << "the user's own file once the path is free";
}

// A lock needs no right to write: a file of the user that nobody may write still locks,
// and keeps its mode.
TEST_F(LockFile, AFileNobodyMayWriteStillLocksAndKeepsItsMode)
{
    const int fd = open(Path().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fchmod(fd, 0444));
    close(fd);
    EXPECT_EQ(WaitResult::Signalled, TakeAndGive());
    struct stat st;
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777u);
}
#endif

}  // namespace
