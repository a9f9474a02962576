// Named events, mutexes and shared blocks: what the device service's bridge relies on.
// Names carry the process id, so that test runs of several builds never meet.
#include "platform/device_mutex.h"
#include "platform/named_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using platform::KernelObject;
using platform::WaitResult;

// These tests play two handles of one named object against each other: a signal, a lock or a byte
// put in through one must show through the other. Create, open, map and signal calls answer 0 on
// success, so setup is asserted against 0u, while waits answer a WaitResult. Other threads come in
// where ownership matters, because a mutex belongs to the thread whose wait took it. There is no
// shared fixture: a test builds its name, creates the object and only then opens it.
std::string UniqueName(const char* what)
{
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    // The kind keeps the tests of one process apart: "event" in process 4242 gives
    // Global\ZEUK-TEST-event-4242.
    return std::string("Global\\ZEUK-TEST-") + what + "-" + std::to_string(pid);
}

// Closes what a test opened, also when an assertion ends it early.
struct CObjects {
    // Both start as kNoObject, which CloseObject accepts, so the destructor may run after a create
    // or open that failed.
    KernelObject a = platform::kNoObject;
    KernelObject b = platform::kNoObject;
    ~CObjects()
    {
        platform::CloseObject(b);
        platform::CloseObject(a);
    }
};

TEST(NamedEvent, IsAutoResetAndNeverCountsSignals)
{
    const std::string name = UniqueName("event");
    CObjects o;
    ASSERT_EQ(0u, platform::CreateNamedEvent(name.c_str(), platform::ObjectAccess::Everyone, o.a));
    ASSERT_EQ(0u, platform::OpenNamedEvent(name.c_str(), o.b));

    EXPECT_EQ(WaitResult::TimedOut, platform::WaitForObject(o.b, 0)) << "created not signalled";
    // Signalled through the creator's handle and waited for through the other, which shows that
    // both reach one event. A timeout of 0 only polls.
    ASSERT_EQ(0u, platform::SignalEvent(o.a));
    EXPECT_EQ(WaitResult::Signalled, platform::WaitForObject(o.b, 0));
    EXPECT_EQ(WaitResult::TimedOut, platform::WaitForObject(o.b, 0)) << "the wait took the signal";

    // The second signal finds the event already set and adds nothing: two signals, one successful
    // wait, then a timeout.
    ASSERT_EQ(0u, platform::SignalEvent(o.b));
    ASSERT_EQ(0u, platform::SignalEvent(o.b));
    EXPECT_EQ(WaitResult::Signalled, platform::WaitForObject(o.a, 0));
    EXPECT_EQ(WaitResult::TimedOut, platform::WaitForObject(o.a, 0)) << "two signals wake one wait";
}

TEST(NamedEvent, WakesAWaiterOfAnotherThread)
{
    const std::string name = UniqueName("event-thread");
    CObjects o;
    ASSERT_EQ(0u, platform::CreateNamedEvent(name.c_str(), platform::ObjectAccess::Default, o.a));
    // Stays -1 when the thread cannot open the event, since it then leaves without waiting.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        KernelObject mine = platform::kNoObject;
        if (platform::OpenNamedEvent(name.c_str(), mine) != 0)
            return;
        result = static_cast<int>(platform::WaitForObject(mine, platform::kWaitForever));
        platform::CloseObject(mine);
    });
    // May come before the thread waits or has even opened the event. The event stays set until a
    // wait takes it, so either order wakes the thread.
    ASSERT_EQ(0u, platform::SignalEvent(o.a));
    waiter.join();
    EXPECT_EQ(static_cast<int>(WaitResult::Signalled), result.load());
}

TEST(NamedMutex, ExcludesOtherThreadsUntilReleased)
{
    const std::string name = UniqueName("mutex");
    CObjects o;
    ASSERT_EQ(0u, platform::CreateNamedMutex(name.c_str(), platform::ObjectAccess::Everyone, o.a));
    ASSERT_EQ(0u, platform::OpenNamedMutex(name.c_str(), o.b));
    // This wait also takes the mutex: the test's thread owns it from here until the release
    // through o.b below.
    ASSERT_EQ(WaitResult::Signalled, platform::WaitForObject(o.b, 0)) << "created not owned";

    // The attempt needs a thread of its own, as ownership goes by thread. It waits on o.a although
    // the lock was taken through o.b, so the lock must belong to the object and not to the handle.
    auto tryFromOtherThread = [&](std::uint32_t ms) {
        WaitResult r = WaitResult::Failed;
        std::thread t([&] {
            r = platform::WaitForObject(o.a, ms);
            // Abandoned hands over ownership just as Signalled does, so both must be released, and
            // by this same thread.
            if (r == WaitResult::Signalled || r == WaitResult::Abandoned)
                platform::ReleaseNamedMutex(o.a);
        });
        t.join();
        return r;
    };
    EXPECT_EQ(WaitResult::TimedOut, tryFromOtherThread(50));
    ASSERT_EQ(0u, platform::ReleaseNamedMutex(o.b));
    EXPECT_EQ(WaitResult::Signalled, tryFromOtherThread(platform::kWaitForever));
}

TEST(DeviceMutex, NestsForItsHolderAndExcludesOtherThreadsUntilTheLastRelease)
{
    // No name or handle is passed: the device mutex is found by the platform layer itself. A
    // successful attempt gives it back before the thread ends, so the next one starts from a free
    // mutex.
    auto tryFromOtherThread = [](std::uint32_t ms) {
        WaitResult r = WaitResult::Failed;
        std::thread t([&r, ms] {
            r = platform::AcquireDeviceMutex(ms);
            if (r == WaitResult::Signalled || r == WaitResult::Abandoned)
                platform::ReleaseDeviceMutex();
        });
        t.join();
        return r;
    };
    {
        platform::CDeviceSequence outer;
        ASSERT_TRUE(outer.Held());
        {
            // Holds go from one to two here and back to one at the closing brace, so the attempt
            // from the other thread must still time out. Only the end of outer frees the mutex.
            platform::CDeviceSequence inner(0);
            EXPECT_TRUE(inner.Held()) << "the holder takes it again at once";
        }
        EXPECT_EQ(WaitResult::TimedOut, tryFromOtherThread(50)) << "still held by the outer sequence";
    }
    EXPECT_EQ(WaitResult::Signalled, tryFromOtherThread(platform::kWaitForever));
}

TEST(SharedBlock, ViewsOfTwoOpeningsShareTheBytes)
{
    const std::string name = UniqueName("block");
    // Two and a half pages of 4096 bytes, so the last byte, at 10239, lies in a page that the
    // block fills only in part.
    constexpr std::size_t kSize = 10240;
    CObjects o;
    ASSERT_EQ(0u, platform::CreateSharedBlock(name.c_str(), kSize, platform::ObjectAccess::Everyone, o.a));
    ASSERT_EQ(0u, platform::OpenSharedBlock(name.c_str(), o.b));
    void* va = nullptr;
    void* vb = nullptr;
    // The two views may sit at different addresses, so the test compares bytes and not pointers.
    ASSERT_EQ(0u, platform::MapSharedBlock(o.a, kSize, va));
    ASSERT_EQ(0u, platform::MapSharedBlock(o.b, kSize, vb));
    auto* a = static_cast<unsigned char*>(va);
    auto* b = static_cast<unsigned char*>(vb);
    EXPECT_EQ(0, b[0]);
    EXPECT_EQ(0, b[kSize - 1]) << "created zero-filled";
    a[0] = 0x5A;
    a[kSize - 1] = 0xA5;
    EXPECT_EQ(0x5A, b[0]);
    EXPECT_EQ(0xA5, b[kSize - 1]);

    // Starts non-null, so that the null found below can only come from the failed call.
    void* tooLarge = reinterpret_cast<void*>(1);
    // Asks for 75776 bytes. The excess of 65536 is more than rounding the block up to whole pages
    // could cover.
    EXPECT_NE(0u, platform::MapSharedBlock(o.b, kSize + 65536, tooLarge)) << "a view past the block's end";
    EXPECT_EQ(nullptr, tooLarge);
    platform::UnmapSharedBlock(va, kSize);
    platform::UnmapSharedBlock(vb, kSize);
}

TEST(NamedObjects, MissingNamesFailToOpen)
{
    const std::string name = UniqueName("absent");
    // Starts as something other than kNoObject, to show that a failed open resets the handle.
    KernelObject o = 1;
    EXPECT_NE(0u, platform::OpenNamedEvent(name.c_str(), o));
    EXPECT_EQ(platform::kNoObject, o);
    EXPECT_NE(0u, platform::OpenNamedMutex(name.c_str(), o));
    EXPECT_NE(0u, platform::OpenSharedBlock(name.c_str(), o));
    EXPECT_EQ(platform::kNoObject, o);
    platform::CloseObject(platform::kNoObject);  // tolerated
}

TEST(NamedObjects, GoAwayWhenTheCreatorClosesTheLastHandle)
{
    const std::string name = UniqueName("gone");
    KernelObject event = platform::kNoObject;
    KernelObject block = platform::kNoObject;
    ASSERT_EQ(0u, platform::CreateNamedEvent(name.c_str(), platform::ObjectAccess::Everyone, event));
    // On Windows events and file mappings share one namespace, so the block needs a name different
    // from the event's.
    const std::string blockName = name + "-block";
    ASSERT_EQ(0u, platform::CreateSharedBlock(blockName.c_str(), 64, platform::ObjectAccess::Everyone, block));
    // Closed by hand and not through CObjects, because the opens below must run after the last
    // handle is gone.
    platform::CloseObject(event);
    platform::CloseObject(block);
    KernelObject o = platform::kNoObject;
    EXPECT_NE(0u, platform::OpenNamedEvent(name.c_str(), o));
    EXPECT_NE(0u, platform::OpenSharedBlock(blockName.c_str(), o));
}

TEST(NamedObjects, LowIntegrityLabelIsAccepted)
{
    const std::string name = UniqueName("label");
    CObjects o;
    ASSERT_EQ(0u, platform::CreateNamedEvent(name.c_str(), platform::ObjectAccess::Everyone, o.a));
    // The label is set through the creator's handle, on an object that already exists.
    EXPECT_TRUE(platform::SetLowIntegrityLabel(o.a));
}

}  // namespace
