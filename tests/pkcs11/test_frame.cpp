// The module frame: what every export answers before C_Initialize and after C_Finalize,
// the choice of locking in C_Initialize with the application's mutex functions, C_GetInfo,
// the run log, the allocator, and the shipped module loaded by path as applications load it.
#include "p11_fixture.h"

#include "wnr_mutex.h"

#ifdef _WIN32
#include <windows.h>
#undef CreateMutex  // the Cryptoki field, not the Win32 function
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace p11test {
namespace {

// Mutex functions of an application that count their calls and fail on request.
struct CountingMutex {
    // The counters are plain ints, with no atomics, so these functions suit calls from a single
    // thread. The tests that start threads pass CKF_OS_LOCKING_OK and leave the four function
    // pointers null.
    int created = 0, destroyed = 0, locked = 0, unlocked = 0;
    bool failLock = false, failUnlock = false;
    // Its address is the mutex handle given to the module; the value is never read.
    int token = 0;
};
// Cryptoki's mutex callbacks carry no context pointer of the application's, so the counts and
// failure switches have to live in a global.
CountingMutex g_mutex;

CK_RV CreateCounting(void** mutex)
{
    // Each creation hands out the same address, so two mutexes alive at once could not be told
    // apart. The tests rely on the counts for that.
    ++g_mutex.created;
    *mutex = &g_mutex.token;
    return CKR_OK;
}
CK_RV DestroyCounting(void* mutex)
{
    // Counted before the handle is checked, so a call with a wrong handle shows in the count and
    // is also answered with CKR_MUTEX_BAD.
    ++g_mutex.destroyed;
    return mutex == &g_mutex.token ? CKR_OK : CKR_MUTEX_BAD;
}
CK_RV LockCounting(void*)
{
    // Counts attempts, failed ones included: after one refused lock, locked is one ahead of
    // unlocked.
    ++g_mutex.locked;
    return g_mutex.failLock ? CKR_CANT_LOCK : CKR_OK;
}
CK_RV UnlockCounting(void*)
{
    ++g_mutex.unlocked;
    // The count has already gone up here, so a failing unlock still balances its lock in the
    // tests' comparisons.
    return g_mutex.failUnlock ? CKR_MUTEX_NOT_LOCKED : CKR_OK;
}

CK_C_INITIALIZE_ARGS CountingArgs()
{
    // Value initialisation leaves flags 0 and pReserved null. A test that wants flags or a
    // reserved pointer sets them on the returned copy.
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = CreateCounting;
    args.DestroyMutex = DestroyCounting;
    args.LockMutex = LockCounting;
    args.UnlockMutex = UnlockCounting;
    return args;
}

class FrameTest : public CModuleTest {
protected:
    void SetUp() override
    {
        CModuleTest::SetUp();
        // The global outlives each test, so its counts and failure switches must be reset or one
        // test's calls would show in the next. The assignment keeps the address of token, and so
        // the handle, unchanged.
        g_mutex = CountingMutex();
    }
};

// One call of each kind that needs the library initialised.
std::vector<std::pair<const char*, CK_RV>> CallEveryKind(CK_FUNCTION_LIST_PTR p11)
{
    CK_INFO info;
    // Shared by the calls below that report a length or a number. A later call may find what an
    // earlier one wrote, which does no harm because the values are not examined.
    CK_ULONG count = 0;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_SESSION_HANDLE session = 0;
    CK_BYTE random[8];
    // The calls run while the list is built, and a braced list is evaluated from first to last, so
    // they happen one after another in the order shown. The vector's size is therefore the number
    // of calls made, which the lock-counting test compares with its counters. A new entry must
    // answer CKR_CRYPTOKI_NOT_INITIALIZED without C_Initialize and take the lock once with it.
    return {
        {"C_GetInfo", p11->C_GetInfo(&info)},
        {"C_GetSlotList", p11->C_GetSlotList(CK_FALSE, nullptr, &count)},
        {"C_GetSlotInfo", p11->C_GetSlotInfo(0x01000000, &slotInfo)},
        {"C_GetTokenInfo", p11->C_GetTokenInfo(0x01000000, &tokenInfo)},
        {"C_GetMechanismList", p11->C_GetMechanismList(0x01000000, nullptr, &count)},
        {"C_OpenSession", p11->C_OpenSession(0x01000000, CKF_SERIAL_SESSION, nullptr, nullptr, &session)},
        {"C_GetOperationState", p11->C_GetOperationState(0x01010000, nullptr, &count)},
        {"C_GenerateRandom", p11->C_GenerateRandom(0x01010000, random, sizeof random)},
        {"C_GetFunctionStatus", p11->C_GetFunctionStatus(0)},
        {"C_CancelFunction", p11->C_CancelFunction(0)},
    };
}

TEST_F(FrameTest, EveryExportBeforeInitializeAnswersNotInitialized)
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetFunctionList(nullptr));
    ASSERT_EQ(CKR_OK, C_GetFunctionList(&list));
    EXPECT_EQ(2, list->version.major);
    EXPECT_EQ(20, list->version.minor);
    // Compares addresses: the table must point at the exported functions themselves.
    // C_WaitForSlotEvent is the last entry of the 2.20 list, so a table that is shifted or too
    // short would show there.
    EXPECT_EQ(&C_GetSlotList, list->C_GetSlotList);
    EXPECT_EQ(&C_WaitForSlotEvent, list->C_WaitForSlotEvent);

    for (const auto& call : CallEveryKind(m_p11))
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, call.second) << call.first;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, m_p11->C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_ModifyTokenLabel(0x01000000, nullptr));
    // This call answers CKR_FUNCTION_FAILED where the others report the missing initialisation, so
    // it is tested here and cannot be an entry of CallEveryKind.
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(CKR_FUNCTION_FAILED, m_p11->C_WaitForSlotEvent(0, &slot, nullptr)) << "no initialisation check";
}

TEST_F(FrameTest, InitializeArgumentsChooseTheLocking)
{
    struct Row {
        const char* name;
        // The count applies in the order create, destroy, lock, unlock: 2 keeps CreateMutex and
        // DestroyMutex and clears the other two.
        int functions;          // how many of the four mutex functions are set
        CK_FLAGS flags;
        bool reserved;
        CK_RV expected;
    };
    // Cryptoki wants all four functions or none. The row with two functions also sets
    // CKF_OS_LOCKING_OK, which shows that the flag does not excuse a partial set.
    const Row rows[] = {
        {"reserved set", 0, 0, true, CKR_ARGUMENTS_BAD},
        {"one function", 1, 0, false, CKR_ARGUMENTS_BAD},
        {"two functions", 2, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
        {"three functions", 3, 0, false, CKR_ARGUMENTS_BAD},
        {"four functions", 4, 0, false, CKR_OK},
        {"OS locking", 0, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"no locking", 0, 0, false, CKR_OK},
        {"no threads, OS locking", 0, CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK, false, CKR_OK},
    };
    // Lends its address as a non-null reserved pointer; the value plays no part.
    int token = 0;
    for (const Row& row : rows) {
        CK_C_INITIALIZE_ARGS args = CountingArgs();
        // The conditions build on each other, clearing from the last function backwards. With
        // functions = 1 the first three hold, and CreateMutex alone stays set.
        if (row.functions < 4)
            args.UnlockMutex = nullptr;
        if (row.functions < 3)
            args.LockMutex = nullptr;
        if (row.functions < 2)
            args.DestroyMutex = nullptr;
        if (row.functions < 1)
            args.CreateMutex = nullptr;
        args.flags = row.flags;
        args.pReserved = row.reserved ? &token : nullptr;
        EXPECT_EQ(row.expected, m_p11->C_Initialize(&args)) << row.name;
        CK_INFO info;
        // A refused C_Initialize must leave the library uninitialised, so C_GetInfo serves as the
        // probe for both outcomes.
        EXPECT_EQ(row.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED, m_p11->C_GetInfo(&info)) << row.name;
        // Lets each row start uninitialised; otherwise an accepted row would turn the next one
        // into a second initialisation. The answer is ignored because after a refused row there is
        // nothing to finalise.
        m_p11->C_Finalize(nullptr);
    }
    EXPECT_EQ(0u, CI_AllocatedBlocks()) << "the module's own mutex went back";
}

TEST_F(FrameTest, ApplicationLockIsTakenOncePerCallAndNeverAfterFinalize)
{
    CK_C_INITIALIZE_ARGS args = CountingArgs();
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(&args));
    EXPECT_EQ(1, g_mutex.created);
    EXPECT_EQ(0, g_mutex.locked) << "C_Initialize takes no lock";

    // No key is inserted here, so calls that name a slot or a session fail. They are wanted for
    // that: an error path that returned without unlocking would leave unlocked behind locked.
    const auto calls = CallEveryKind(m_p11);
    const int expected = static_cast<int>(calls.size());
    EXPECT_EQ(expected, g_mutex.locked);
    EXPECT_EQ(expected, g_mutex.unlocked) << "failed calls release the lock too";

    ASSERT_EQ(CKR_OK, m_p11->C_Finalize(nullptr));
    EXPECT_EQ(1, g_mutex.destroyed);
    // Taken after C_Finalize, so that whatever locking finalising did itself is already in the
    // snapshot and the comparison covers just the calls that follow.
    const CountingMutex before = g_mutex;
    for (const auto& call : CallEveryKind(m_p11))
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, call.second) << call.first;
    EXPECT_EQ(before.locked, g_mutex.locked) << "no locking function after C_Finalize";
    EXPECT_EQ(before.unlocked, g_mutex.unlocked);
}

TEST_F(FrameTest, LockFailuresTurnIntoGeneralError)
{
    CK_C_INITIALIZE_ARGS args = CountingArgs();
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(&args));
    CK_INFO info;
    g_mutex.failLock = true;
    EXPECT_EQ(CKR_GENERAL_ERROR, m_p11->C_GetInfo(&info));
    // The failed call leaves locked at 1 and unlocked at 0, so both sides are 0. An unlock after
    // the failed lock would make the right side 1.
    EXPECT_EQ(g_mutex.locked - 1, g_mutex.unlocked - 0) << "nothing to release after a failed lock";
    g_mutex.failLock = false;
    g_mutex.failUnlock = true;
    EXPECT_EQ(CKR_GENERAL_ERROR, m_p11->C_GetInfo(&info)) << "the work is done, the unlock failed";
    // With both switches off, the next call must succeed, so neither failure may leave the module
    // stuck. TearDown's C_Finalize also needs working mutex functions.
    g_mutex.failUnlock = false;
    EXPECT_EQ(CKR_OK, m_p11->C_GetInfo(&info));
}

TEST_F(FrameTest, SecondInitializeFinalisesUnderTheOldMutexAndAnswersOk)
{
    CK_C_INITIALIZE_ARGS args = CountingArgs();
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(&args));
    // Null arguments ask for no locking, so any count that rises from here on comes from
    // finalising the first initialisation.
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    EXPECT_EQ(1, g_mutex.locked) << "the old state is finalised under the old mutex";
    EXPECT_EQ(1, g_mutex.destroyed) << "and the old mutex destroyed by its own function";
    CK_INFO info;
    EXPECT_EQ(CKR_OK, m_p11->C_GetInfo(&info));
    EXPECT_EQ(1, g_mutex.locked) << "the new initialisation has no locking";
}

// CKF_LIBRARY_CANT_CREATE_OS_THREADS forbids the module threads of its own and nothing
// else: a threaded application that passes it with its locking keeps that locking, also at
// its first C_Initialize.
TEST_F(FrameTest, CantCreateThreadsStillLocksWithTheApplicationsChoice)
{
    CK_C_INITIALIZE_ARGS args = CountingArgs();
    args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK;
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(&args));
    EXPECT_EQ(1, g_mutex.created) << "the application's mutex";
    EXPECT_FALSE(CI_MayStartThreads());
    CK_INFO info;
    EXPECT_EQ(CKR_OK, m_p11->C_GetInfo(&info));
    EXPECT_EQ(1, g_mutex.locked) << "taken by the call";
    EXPECT_EQ(1, g_mutex.unlocked);
    ASSERT_EQ(CKR_OK, m_p11->C_Finalize(nullptr));
    EXPECT_EQ(1, g_mutex.destroyed) << "destroyed by C_Finalize";
    // Compares the two counts with each other instead of with a fixed number, so the check holds
    // whether or not C_Finalize takes the lock itself.
    EXPECT_EQ(g_mutex.locked, g_mutex.unlocked);

    // Without functions of its own, the module's locking as CKF_OS_LOCKING_OK asks.
    CK_C_INITIALIZE_ARGS osLocking{};
    osLocking.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK;
    // The baseline is taken while the library is finalised, so the one extra block after
    // C_Initialize can be put down to the mutex.
    const std::size_t blocks = CI_AllocatedBlocks();
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(&osLocking));
    EXPECT_EQ(blocks + 1, CI_AllocatedBlocks()) << "the module's own mutex";
    ASSERT_EQ(CKR_OK, m_p11->C_Finalize(nullptr));
    EXPECT_EQ(blocks, CI_AllocatedBlocks());

    // Flags are 0 here. The permission must follow the latest C_Initialize and not stick from the
    // earlier one that forbade threads.
    CK_C_INITIALIZE_ARGS threads{};
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(&threads));
    EXPECT_TRUE(CI_MayStartThreads()) << "an initialisation without the flag allows them again";
    ASSERT_EQ(CKR_OK, m_p11->C_Finalize(nullptr));

    // Any non-null pointer will do. The arguments still hold four valid functions, so the
    // unchanged creation count below shows that the refusal comes before CreateMutex is called.
    args.pReserved = &args;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_Initialize(&args)) << "a reserved pointer is refused first";
    EXPECT_EQ(1, g_mutex.created);
}

// Applications such as pkcs11-tool's thread test call C_Initialize from some threads while
// others list slots or finalise: no call may find the lock it waits on destroyed.
TEST_F(FrameTest, InitializeAndFinalizeRaceWithCallsOfOtherThreads)
{
    // With a key present, listing the slots has a token to deal with while other threads finalise.
    Insert(20);
    // The workers add up wrong answers here, and the main thread checks the sum once they have
    // been joined.
    std::atomic<int> unexpected{0};
    auto worker = [&] {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        for (int round = 0; round < 40; ++round) {
            // The comparison adds 0 or 1. C_Initialize must answer CKR_OK even if another thread
            // has already initialised, whereas the two calls below may also find that another
            // thread has just finalised.
            unexpected += m_p11->C_Initialize(&args) != CKR_OK;
            CK_ULONG count = 0;
            const CK_RV listed = m_p11->C_GetSlotList(CK_FALSE, nullptr, &count);
            unexpected += listed != CKR_OK && listed != CKR_CRYPTOKI_NOT_INITIALIZED;
            const CK_RV finalised = m_p11->C_Finalize(nullptr);
            unexpected += finalised != CKR_OK && finalised != CKR_CRYPTOKI_NOT_INITIALIZED;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(worker);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, unexpected.load());
    // Each worker ends with C_Finalize, so there may be nothing left to finalise; the answer is
    // not looked at. The block count is read after this, with no other caller running.
    m_p11->C_Finalize(nullptr);
    EXPECT_EQ(0u, CI_AllocatedBlocks()) << "every mutex and slot table went back";
}

// Threads that call without pause must not keep C_Finalize out: once it waits, the calls
// that come after it wait behind it. The bound is far above what finalising takes.
TEST_F(FrameTest, FinalizeIsNotStarvedByThreadsThatKeepCalling)
{
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(&args));
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            CK_INFO info;
            // The answers are ignored, since these threads keep calling after C_Finalize has
            // succeeded and are then told that the library is not initialised.
            while (!stop) {
                m_p11->C_GetInfo(&info);
                ++calls;
            }
        });
    // Waits until the threads have made 1000 calls between them, so that C_Finalize meets steady
    // traffic and not threads still starting up.
    while (calls < 1000)
        std::this_thread::yield();
    // Runs on a thread of its own so that the wait below can give up after 20 seconds; called
    // directly, a starved C_Finalize would hang the test.
    auto finalised = std::async(std::launch::async, [&] { return m_p11->C_Finalize(nullptr); });
    const bool returned = finalised.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Set after the timed wait and before the joins. It ends the callers' loops, and with the
    // traffic gone even a starved C_Finalize can finish, so get() below returns.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(returned) << "C_Finalize still waited behind the calling threads";
    EXPECT_EQ(CKR_OK, finalised.get());
}

#ifndef _WIN32
// The run log names keys and containers: a new log file is its owner's alone.
TEST_F(FrameTest, NewRunLogIsReadableByItsOwnerOnly)
{
    // Its constructor removes an existing log, so the line written next has to create the file. An
    // old file would keep the permissions it already had.
    CModuleLog log;
    CI_LogText("first line");
    std::string path;
    ASSERT_TRUE(platform::LogFilePath("wnr_pkcs11.log", path));
    // Tests for equality, so an execute bit, or any right for the group or others, fails as well.
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(path).permissions());
}
#endif

TEST_F(FrameTest, GetInfoBytes)
{
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetInfo(nullptr));
    CK_INFO info;
    // Fills the structure with a non-zero pattern, so that a field or padding byte the call leaves
    // unwritten differs from what is expected.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(CKR_OK, m_p11->C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(20, info.cryptokiVersion.minor);
    // Cryptoki text fields are padded with blanks and have no terminating zero: the 8 characters
    // here are followed by 24 blanks.
    EXPECT_EQ(Padded("ZEMV UK ", 32), Text(info.manufacturerID, 32));
    EXPECT_EQ(0u, info.flags);
    EXPECT_EQ(Padded("ZEMV PKCS#11 Library ", 32), Text(info.libraryDescription, 32));
    EXPECT_EQ(1, info.libraryVersion.major);
    EXPECT_EQ(23, info.libraryVersion.minor);
}

TEST_F(FrameTest, GoldenRunLog)
{
    // Created before C_Initialize, so that the log starts empty and the expected text can begin
    // with the banner.
    CModuleLog log;
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    CK_INFO info;
    ASSERT_EQ(CKR_OK, m_p11->C_GetInfo(&info));
    // Starts at a value other than 0, so the check below proves that the call wrote the count.
    CK_ULONG count = 7;
    ASSERT_EQ(CKR_OK, m_p11->C_GetSlotList(CK_TRUE, nullptr, &count));
    EXPECT_EQ(0u, count);
    CK_SLOT_INFO slotInfo;
    // The failing call belongs to the expected log: its two arrow lines follow the starting line,
    // and no complete line comes after them.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, m_p11->C_GetSlotInfo(0, &slotInfo));
    ASSERT_EQ(CKR_OK, m_p11->C_Finalize(nullptr));

    // The banner is 43 characters wide: a row of 43 stars, or a star, 41 blanks and a star.
    const std::string stars(43, '*');
    const std::string framed = "*" + std::string(41, ' ') + "*\n";
    const std::string expected = stars + "\n" + framed + framed +
                                 "*      PKCS#11 Run Log File               *\n" + framed +
                                 "*        ------> is error                 *\n"
                                 "*        ======> is the run route         *\n" +
                                 framed + stars + "\n" + std::string(43, ' ') + "\n" + std::string(43, ' ') + "\n" +
                                 "C_Initialize starting......\n"
                                 "C_Initialize complete......\n\n"
                                 "C_GetInfo start......\n\n"
                                 "C_GetInfo complete......\n\n"
                                 "C_GetSlotList starting......\n"
                                 "------>Devices not exist...\n"
                                 "C_GetSlotList complete......\n\n"
                                 "C_GetSlotInfo starting......\n"
                                 "------>CKR_SLOT_ID_INVALID\n"
                                 "------>CI_GetSlotData\n"
                                 "C_Finalize starting......\n"
                                 "======>Finalize slot and token......\n"
                                 "C_Finalize complete......\n\n";
    // Compares the whole text, so an added, missing or reordered log line fails here. Text() drops
    // carriage returns, which lets one expected string serve every platform.
    EXPECT_EQ(expected, log.Text());
}

// The failure line of the final and dual-function updates names the export.
TEST_F(FrameTest, FailuresOfSignFinalAndTheDualUpdatesNameTheExport)
{
    Insert(20);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_OpenSession(Slots().at(0), CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    // Created after the session is open, so the lines logged by C_Initialize, the slot listing and
    // C_OpenSession are gone before the failing calls run.
    CModuleLog log;
    CK_BYTE part[8] = {}, out[16];
    CK_ULONG length = sizeof out;
    // No operation was started on the session, so this call and the four after it fail with the
    // same code and each writes its failure line.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_p11->C_SignFinal(session, out, &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_p11->C_DigestEncryptUpdate(session, part, 8, out, &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_p11->C_DecryptDigestUpdate(session, part, 8, out, &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_p11->C_SignEncryptUpdate(session, part, 8, out, &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, m_p11->C_DecryptVerifyUpdate(session, part, 8, out, &length));
    const std::string text = log.Text();
    for (const char* name : {"C_SignFinal", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
                             "C_DecryptVerifyUpdate"}) {
        // The newlines on both sides make the match a complete line, so a longer name or an arrow
        // in mid-line does not count.
        EXPECT_NE(std::string::npos, text.find(std::string("\n------>") + name + "\n")) << name;
        // Adding 2 skips the "C_" prefix: for C_SignFinal the text that must be absent is
        // "------>CI_SignFinal".
        EXPECT_EQ(std::string::npos, text.find(std::string("------>CI_") + (name + 2) + "\n")) << name;
    }
    ASSERT_EQ(CKR_OK, m_p11->C_Finalize(nullptr));
}

TEST_F(FrameTest, HexDumpsAndValues)
{
    CModuleLog log;
    std::uint8_t bytes[17];
    // Multiples of 17 give bytes with two equal hex digits: 1 gives 11 and 15 gives FF. The last,
    // 16 * 17 = 272, is cut to one byte and becomes 10.
    for (std::uint8_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 17);
    CI_LogHex(bytes, 16);
    CI_LogHex(bytes, 17);
    CI_LogValue(0x8010006B);
    const std::string indent(12, ' ');
    const std::string row = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF ";
    // The line break and the next indent follow the 16th byte at once, so a 17th byte lands on a
    // line already indented. The dump uses capital hex digits, while the value line uses small
    // ones.
    EXPECT_EQ(indent + row + "\n" + indent + "\n" +              // 16 bytes end with an indented empty line
                  indent + row + "\n" + indent + "10 \n" + "0x8010006b\n",
              log.Text());
}

TEST_F(FrameTest, NothingIsAllocatedAfterFinalize)
{
    const std::string serial = Insert(20);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    ASSERT_EQ(1u, Slots().size());
    // Shows that the initialised library does hold blocks, without which the zero after C_Finalize
    // would prove nothing.
    EXPECT_LT(0u, CI_AllocatedBlocks());
    ASSERT_EQ(CKR_OK, m_p11->C_Finalize(nullptr));
    EXPECT_EQ(0u, CI_AllocatedBlocks());
    wnr_free(&g_mutex);  // not a block of the allocator: logged, the process goes on
}

// The shipped module, loaded by path as applications load it.
TEST_F(FrameTest, ShippedModuleExportsTheFunctions)
{
    static const char* const kNames[] = {
        "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
        "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
        "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
        "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
        "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
        "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
        "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
        "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal",
        "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
        "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
        "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey",
        "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
        "C_CancelFunction", "C_WaitForSlotEvent", "C_ModifyTokenLabel",
    };
    // Ties the list to the expected number of exports, so a name dropped or added by mistake stops
    // the build.
    static_assert(sizeof kNames / sizeof kNames[0] == 69, "69 exports");
#ifdef _WIN32
    HMODULE module = LoadLibraryA("Kerno_ZEUK_pkcs11.dll");
    ASSERT_NE(nullptr, module);
    // The cast gives the lookup the same result type as the dlsym version, so the checks below are
    // shared by both platforms.
    auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
#else
    // RTLD_NOW resolves the functions the module needs while loading, so an unresolved one fails
    // here and not at a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
    // afterwards.
    void* module = dlopen(ZEUK_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    auto find = [&](const char* name) { return dlsym(module, name); };
#endif
    for (const char* name : kNames)
        EXPECT_NE(nullptr, find(name)) << name;
    // From here on the calls go through the loaded module's own list and not through m_p11, which
    // comes from the C_GetFunctionList this program links.
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(find("C_GetFunctionList"));
    ASSERT_NE(nullptr, getList);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(CKR_OK, getList(&list));
    CK_INFO info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, list->C_GetInfo(&info));
    ASSERT_EQ(CKR_OK, list->C_Initialize(nullptr));
    EXPECT_EQ(CKR_OK, list->C_GetInfo(&info));
    EXPECT_EQ(Padded("ZEMV PKCS#11 Library ", 32), Text(info.libraryDescription, 32));
    // TearDown finalises through m_p11, so the loaded module has to be finalised here, before it
    // is unloaded and its function list becomes invalid.
    EXPECT_EQ(CKR_OK, list->C_Finalize(nullptr));
    EXPECT_EQ(nullptr, find("CI_GetSlotList")) << "internals stay inside";
#ifdef _WIN32
    FreeLibrary(module);
#else
    dlclose(module);
#endif
}

}  // namespace
}  // namespace p11test
