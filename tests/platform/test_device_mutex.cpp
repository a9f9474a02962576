// The device mutex's bounded wait and, on Linux, its lock file: the user's own, created
// for the user alone in a folder where nobody else can create names, refused (never
// followed, used or changed) when what lies at its path is not a regular file of the user,
// and harmless to its holder and waiters when another program truncates it.
#include "platform/device_mutex.h"

#include "common/device_wait_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A runtime folder and a home folder of the test's own, so that what is planted at the
// lock's path is planted nowhere else; the process's lock is opened afresh in them.
class LockFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        Keep("XDG_RUNTIME_DIR", m_oldRuntime, m_hadRuntime);
        Keep("HOME", m_oldHome, m_hadHome);
        m_folder = MadeFolder();
        m_home = MadeFolder();
        setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
        setenv("HOME", m_home.c_str(), 1);
        platform::CloseDeviceMutex();
    }
    void TearDown() override
    {
        platform::CloseDeviceMutex();
        Restore("XDG_RUNTIME_DIR", m_oldRuntime, m_hadRuntime);
        Restore("HOME", m_oldHome, m_hadHome);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        std::filesystem::remove_all(m_home, ignored);
    }
    std::string Path() const { return m_folder + "/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock"; }
    std::string Target() const { return m_folder + "/target"; }
    std::string HomeLockFolder() const { return m_home + "/.zeuk-runtime"; }

    static WaitResult TakeAndGive(std::uint32_t milliseconds = 0)
    {
        const WaitResult r = platform::AcquireDeviceMutex(milliseconds);
        if (r == WaitResult::Signalled)
            platform::ReleaseDeviceMutex();
        return r;
    }

    // The system's runtime folder of the user, when it would hold the lock ahead of the
    // home folder: the user's, and granting nothing to others.
    static bool UserRuntimeFolderFit()
    {
        struct stat st;
        const std::string folder = "/run/user/" + std::to_string(geteuid());
        return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
               (st.st_mode & 077) == 0;
    }

    static bool IsLockFileOfTheUser(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
               (st.st_mode & 07777) == 0600;
    }

    std::string m_folder;
    std::string m_home;

private:
    static std::string MadeFolder()
    {
        char folder[] = "/tmp/zeuk-lock-folder-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(folder));
        return folder;
    }
    static void Keep(const char* name, std::string& value, bool& had)
    {
        const char* old = std::getenv(name);
        had = old != nullptr;
        if (had)
            value = old;
    }
    static void Restore(const char* name, const std::string& value, bool had)
    {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    std::string m_oldRuntime;
    std::string m_oldHome;
    bool m_hadRuntime = false;
    bool m_hadHome = false;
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

// A runtime folder that others could write in, or that is not the user's, is passed over:
// nothing is created in it, and the lock is taken in the next place of the user's own.
TEST_F(LockFile, NeverInAFolderOthersCanWriteOrAnotherUserOwns)
{
    const struct {
        const char* name;
        mode_t mode;
        bool link;
        bool foreign;
    } cases[] = {
        {"a folder every user can write, as the shared-memory one", 01777, false, false},
        {"a folder others may read", 0755, false, false},
        {"a link to a folder of the user's", 0700, true, false},
        {"another user's folder", 0700, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && geteuid() != 0) {
            std::printf("skipped %s: only root can give a folder to another user\n", c.name);
            continue;
        }
        const std::string planted = m_folder + "/planted";
        const std::string folder = c.link ? m_folder + "/target" : planted;
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
        if (c.foreign)
            ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
        if (c.link)
            ASSERT_EQ(0, symlink(folder.c_str(), planted.c_str()));
        setenv("XDG_RUNTIME_DIR", planted.c_str(), 1);
        platform::CloseDeviceMutex();

        // The next place may be the user's runtime folder, shared with the user's other
        // programs (the tests beside this one among them): the lock is waited for.
        EXPECT_EQ(WaitResult::Signalled, TakeAndGive(60000));
        struct stat st;
        EXPECT_NE(0, lstat((folder + "/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock").c_str(), &st));
        if (!UserRuntimeFolderFit())
            EXPECT_TRUE(IsLockFileOfTheUser(HomeLockFolder() + "/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock"));
        ASSERT_EQ(0, lstat(folder.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777u) << "the folder keeps its mode";

        platform::CloseDeviceMutex();
        unlink(planted.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// Without a runtime folder (a program started outside a login session, from cron, say):
// a folder of the user's own under the home folder, made for the user alone.
TEST_F(LockFile, WithoutARuntimeFolderAFolderOfTheUsersOwnUnderTheHomeFolder)
{
    unsetenv("XDG_RUNTIME_DIR");
    if (UserRuntimeFolderFit())
        GTEST_SKIP() << "the system's runtime folder of the user comes first";
    const mode_t old = umask(0);
    const WaitResult r = TakeAndGive();
    umask(old);
    ASSERT_EQ(WaitResult::Signalled, r);
    struct stat st;
    ASSERT_EQ(0, lstat(HomeLockFolder().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777u) << "whatever the umask";
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_TRUE(IsLockFileOfTheUser(HomeLockFolder() + "/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock"));
}

// The folder under the home folder is taken only when it is the user's alone, and in a
// home folder nobody else can write: otherwise the lock is refused with the reason, and
// nothing planted changes.
TEST_F(LockFile, AHomeFolderNotTheUsersAloneIsRefused)
{
    unsetenv("XDG_RUNTIME_DIR");
    if (UserRuntimeFolderFit())
        GTEST_SKIP() << "the system's runtime folder of the user comes first";
    const struct {
        const char* name;
        mode_t homeMode;
        const char* planted;  // what lies at the folder's path under the home folder
        mode_t mode;
    } cases[] = {
        {"a home folder every user can write", 0777, nullptr, 0},
        {"the folder granting others rights", 0700, "folder", 0755},
        {"the folder being another user's", 0700, "foreign folder", 0700},
        {"a link to a folder of the user's", 0700, "link", 0700},
        {"a file in the folder's place", 0700, "file", 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kind = c.planted != nullptr ? c.planted : "";
        if (kind == "foreign folder" && geteuid() != 0) {
            std::printf("skipped %s: only root can give a folder to another user\n", c.name);
            continue;
        }
        ASSERT_EQ(0, chmod(m_home.c_str(), c.homeMode));
        const std::string at = HomeLockFolder();
        const std::string target = m_home + "/target";
        if (kind == "folder" || kind == "foreign folder") {
            ASSERT_EQ(0, mkdir(at.c_str(), 0700));
            ASSERT_EQ(0, chmod(at.c_str(), c.mode));
            if (kind == "foreign folder")
                ASSERT_EQ(0, chown(at.c_str(), 65534, 65534));
        } else if (kind == "link") {
            ASSERT_EQ(0, mkdir(target.c_str(), c.mode));
            ASSERT_EQ(0, symlink(target.c_str(), at.c_str()));
        } else if (kind == "file") {
            const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, c.mode);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        struct stat before {};
        const bool plantedThere = lstat(at.c_str(), &before) == 0;
        platform::CloseDeviceMutex();

        EXPECT_EQ(WaitResult::Failed, platform::AcquireDeviceMutex(0));
        EXPECT_NE(nullptr, std::strstr(platform::DeviceMutexFailure(WaitResult::Failed), "no folder of the user's own"))
            << platform::DeviceMutexFailure(WaitResult::Failed);
        struct stat after {};
        EXPECT_EQ(plantedThere, lstat(at.c_str(), &after) == 0) << "nothing made under a home others can write";
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_uid, after.st_uid);
        struct stat lock;
        EXPECT_NE(0, lstat((at + "/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock").c_str(), &lock));
        EXPECT_NE(0, lstat((target + "/MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV.lock").c_str(), &lock));

        ASSERT_EQ(0, chmod(m_home.c_str(), 0700));
        std::error_code ignored;
        std::filesystem::remove_all(at, ignored);
        std::filesystem::remove_all(target, ignored);
    }
    platform::CloseDeviceMutex();
    EXPECT_EQ(WaitResult::Signalled, TakeAndGive()) << "the user's own folder once the place is free";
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

// Another program of the user truncates the lock file, whose first bytes count the
// releases, while one program holds the lock and another waits for it: neither dies of the
// count's mapped page, the holder lets go, the waiter has the lock, and the file has its
// count back.
TEST_F(LockFile, ATruncatedLockFileKillsNeitherTheHolderNorTheWaiter)
{
    int toHolder[2];
    int fromHolder[2];
    ASSERT_EQ(0, pipe(toHolder));
    ASSERT_EQ(0, pipe(fromHolder));
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const bool held = platform::AcquireDeviceMutex(60000) == WaitResult::Signalled;
        char go = 0;
        const bool told = write(fromHolder[1], held ? "h" : "f", 1) == 1 && read(toHolder[0], &go, 1) == 1;
        if (held)
            platform::ReleaseDeviceMutex();
        _exit(held && told ? 0 : 1);
    }
    char said = 0;
    ASSERT_EQ(1, read(fromHolder[0], &said, 1));
    ASSERT_EQ('h', said) << "the other program holds the lock";

    std::future<WaitResult> waiter = std::async(std::launch::async, [] { return TakeAndGive(60000); });
    // Once this program has mapped the count it waits on, the file loses it.
    const auto mapped = [this] {
        std::ifstream maps("/proc/self/maps");
        const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        return text.find(Path()) != std::string::npos;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!mapped() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(mapped());
    ASSERT_EQ(0, truncate(Path().c_str(), 0));
    ASSERT_EQ(1, write(toHolder[1], "r", 1));

    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "the holder died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WaitResult::Signalled, waiter.get());
    struct stat st;
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    EXPECT_EQ(4, st.st_size) << "a release gave the count its bytes back";
    for (int fd : {toHolder[0], toHolder[1], fromHolder[0], fromHolder[1]})
        close(fd);
}
#endif

}  // namespace
