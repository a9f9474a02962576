// The module frame: library initialisation and finalisation with the locking the
// application chose, C_GetInfo, C_GetFunctionList, the run log and the tracked
// allocator, and the export frames of every other function (the work of each is in the
// file of its family).
#include "wnr_mutex.h"

#include "CI_interface.h"
#include "wnr_digest.h"
#include "wnr_enc.h"
#include "wnr_keygen.h"
#include "wnr_mechanism.h"
#include "wnr_object.h"
#include "wnr_operation.h"
#include "wnr_session.h"
#include "wnr_sign.h"
#include "wnr_token_object.h"

#include "platform/log_folder.h"
#include "platform/secure_wipe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace {

// Holds the process-wide state of the module: the chosen locking, the initialised flag, the table
// of live blocks and, per thread, the session the running export named. C_Initialize chooses the
// locking, starts the device environment and creates the mutex last; C_Finalize goes the other
// way, both under the exclusive life lock. The exports of sessions, slots, objects and operations
// go through CI_Frame, with helpers that turn a slot ID, session handle or key handle into its
// entry before the CI_ function does the work. A failing step leaves its name in the run log and
// its code goes back to the application.
constexpr const char* kSourceName = "wnr_mutex";

// ---- Run log -------------------------------------------------------------------------

void AppendToLog(const char* format, const char* text)
{
    std::string path;
    // Without a path or an open file the entry is dropped silently; logging does not change the
    // result of a call.
    if (!platform::LogFilePath("wnr_pkcs11.log", path))
        return;
    // The file is opened and closed for each entry, so an entry has left the process's buffers
    // before the next step runs.
    std::FILE* file = platform::OpenLogFile(path);
    if (file == nullptr)
        return;
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    std::fprintf(file, format, text);
    std::fclose(file);
}

// Writes eleven entries at each C_Initialize. A framed line is one star, 41 blanks and one star,
// 43 characters like the full star line, so the text lines must keep that width too.
void LogBanner()
{
    const std::string stars(43, '*');
    const std::string framed = "*" + std::string(41, ' ') + "*";
    const std::string lines[] = {
        stars, framed, framed,
        "*      PKCS#11 Run Log File               *",
        framed,
        "*        ------> is error                 *",
        "*        ======> is the run route         *",
        framed, stars, std::string(43, ' '), std::string(43, ' '),
    };
    for (const std::string& line : lines)
        CI_LogText(line.c_str());
}

// ---- Tracked allocator ---------------------------------------------------------------

struct BlockRecord {
    // The number of bytes asked for, which is also how many wnr_free wipes.
    std::size_t size;
    // The pointer itself is kept, not a copy of the text, so it must stay valid as long as the
    // block lives; a string constant does.
    const char* source;
    int line;
};

// A local static is built on first use, under the language's own guard, so an allocation during
// static initialisation elsewhere finds the lock ready.
std::mutex& AllocationLock()
{
    static std::mutex lock;
    return lock;
}

// Every live block of the module by its address.
using CI_MEMORY_TABLE = std::map<void*, BlockRecord>;

// Callers hold AllocationLock while they use the table. Its nodes come from the standard
// allocator, not from wnr_malloc, so recording a block does not lead back into the tracked
// allocator.
CI_MEMORY_TABLE& AllocationTable()
{
    static CI_MEMORY_TABLE table;
    return table;
}

// ---- Locking -------------------------------------------------------------------------

struct Locking {
    // While this is true the four CI_Thread functions for the mutex answer CKR_OK without touching
    // the pointers below, which may then be null.
    bool off = true;
    CK_CREATEMUTEX create = nullptr;
    CK_DESTROYMUTEX destroy = nullptr;
    CK_LOCKMUTEX lock = nullptr;
    CK_UNLOCKMUTEX unlock = nullptr;
    // The object made by create. It is null from the choice of the locking until
    // CI_ThreadCreateMutex has run.
    void* mutex = nullptr;
};

// Replaced only by C_Initialize, C_Finalize and the helpers they call, while the life lock is held
// exclusively; the application's mutex cannot guard the structure that contains it.
Locking g_locking;
// Set once the locking is chosen and the device environment is up; cleared by CI_Finalize.
bool g_initialised = false;
// False while the application's C_Initialize said the module may not start threads.
bool g_mayStartThreads = true;

// The module's own locking functions, used when the application asks for the operating
// system's locking without passing functions of its own.
CK_RV CreateOwnMutex(void** mutex)
{
    CI_LogText("======>Create WIN32 mutex object");
    // The mutex is constructed in place in a tracked block, so DestroyOwnMutex has to undo both
    // halves. If there is no memory, the caller's pointer is not written.
    void* block = WNR_MALLOC(sizeof(std::mutex));
    if (block == nullptr) {
        CI_LogText("------>wnr_malloc");
        return CKR_HOST_MEMORY;
    }
    *mutex = new (block) std::mutex();
    return CKR_OK;
}

// The mutex must not be held when it comes here: destroying a locked std::mutex is undefined.
// C_Finalize and the reinitialisation therefore unlock before they destroy.
CK_RV DestroyOwnMutex(void* mutex)
{
    CI_LogText("======>destroy WIN32 mutex object");
    if (mutex != nullptr) {
        // The destructor runs first, because wnr_free overwrites the bytes before it releases
        // them.
        static_cast<std::mutex*>(mutex)->~mutex();
        wnr_free(mutex);
    }
    return CKR_OK;
}

// A std::mutex is not recursive: a thread that already holds it must not come here again before
// unlocking.
CK_RV LockOwnMutex(void* mutex)
{
    static_cast<std::mutex*>(mutex)->lock();
    return CKR_OK;
}

// Must run on the thread that locked the mutex, as std::mutex demands.
CK_RV UnlockOwnMutex(void* mutex)
{
    static_cast<std::mutex*>(mutex)->unlock();
    return CKR_OK;
}

// Chooses between no locking, the application's four functions and the module's own. No arguments,
// or neither functions nor CKF_OS_LOCKING_OK, means no locking. The choice is built in a local and
// stored at the end, so refused arguments leave g_locking and g_mayStartThreads unchanged.
CK_RV CI_SetMutexFunctions(const CK_C_INITIALIZE_ARGS* args)
{
    Locking chosen;
    if (args == nullptr) {
        g_locking = chosen;
        g_mayStartThreads = true;
        return CKR_OK;
    }
    if (args->pReserved != nullptr) {
        CI_LogText("------>pReseved is not NULL_PTR ");
        return CKR_ARGUMENTS_BAD;
    }
    // The flag forbids only threads of the module's own; the locking is chosen from the
    // other fields all the same, or a threaded application would get none.
    if (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
        CI_LogText("------>CKF_LIBRARY_CANT_CREATE_OS_THREADS ");
    // Each comparison counts as 0 or 1. An application that sets only CreateMutex and DestroyMutex
    // gives 2 and is refused, since the module could create a mutex but not lock it.
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) {
        CI_LogText("------>Mutex supply part in CI_SetMutexFunctions");
        return CKR_ARGUMENTS_BAD;
    }
    // The application's functions win even if CKF_OS_LOCKING_OK is set as well. The mutex member
    // stays null in both branches; C_Initialize creates the object later.
    if (given == 4) {
        chosen = {false, args->CreateMutex, args->DestroyMutex, args->LockMutex, args->UnlockMutex, nullptr};
    } else if (args->flags & CKF_OS_LOCKING_OK) {
        chosen = {false, CreateOwnMutex, DestroyOwnMutex, LockOwnMutex, UnlockOwnMutex, nullptr};
    }
    g_locking = chosen;
    // Flags of 3 carry both CKF_LIBRARY_CANT_CREATE_OS_THREADS (1) and CKF_OS_LOCKING_OK (2):
    // without functions given, the module locks with its own mutex and may not start threads.
    g_mayStartThreads = (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
    return CKR_OK;
}

// Neither locks nor checks that the module is initialised; the callers see to both. The reserved
// argument is tested before any state is given up, so a refused call leaves the module
// initialised.
CK_RV CI_Finalize(void* reserved)
{
    if (reserved != nullptr) {
        CI_LogText("------>pReserved");
        return CKR_ARGUMENTS_BAD;
    }
    CI_FinalizeSlotAndToken();
    g_initialised = false;
    return CKR_OK;
}

// A second C_Initialize: the old state is finalised under the old mutex, which is then
// destroyed with the old function, before the new arguments are looked at.
void FinaliseForReinitialisation()
{
    CI_LogText("------>CKR_CRYPTOKI_ALREADY_INITIALIZED");
    CI_ThreadLockMutex();
    // The result can be ignored: with a null argument CI_Finalize has no failing path.
    CI_Finalize(nullptr);
    // Unlocked before it is destroyed, and both through the old functions, which are still in
    // g_locking at this point.
    CI_ThreadUnlockMutex();
    CI_ThreadDestroyMutex();
    // The object is gone, while the old function pointers remain until the new choice replaces
    // them.
    g_locking.mutex = nullptr;
}

// Ends an earlier initialisation, chooses the locking and starts the device environment, in this
// order. It does not create the mutex; C_Initialize does that after success. Since the old state
// is ended first, a second call that fails leaves the module uninitialised.
CK_RV CI_Initialize(void* initArgs)
{
    if (g_initialised)
        FinaliseForReinitialisation();
    CK_RV rv = CI_SetMutexFunctions(static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs));
    if (rv != CKR_OK) {
        // After a reinitialisation g_locking would still hold the old functions with a null mutex.
        // The default turns locking off, so later lock calls do not reach them.
        g_locking = Locking();
        return CI_Failed("CI_SetMutexFunctions", rv);
    }
    // Any status other than zero is a failure. kDeviceNotEntered becomes CKR_DEVICE_ERROR, the
    // others become CKR_FUNCTION_FAILED, and the locking just chosen is dropped because no mutex
    // will be made for it.
    if (const std::uint32_t status = CI_I_InitDeviceEnv()) {
        CI_LogText("------>CI_I_InitDeviceEnv error");
        g_locking = Locking();
        return status == kDeviceNotEntered ? CKR_DEVICE_ERROR : CKR_FUNCTION_FAILED;
    }
    // Set last, so that the failing paths above leave it false.
    g_initialised = true;
    return CKR_OK;
}

CK_RV CI_GetInfo(CK_INFO* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    // Major 2, minor 20: the same version that CI_FillFunctionList puts at the head of the
    // function list.
    info->cryptokiVersion = {2, 20};
    // The text fields of CK_INFO have a fixed length and no ending NUL, so the size of the field
    // goes along with the text.
    CI_PadText(info->manufacturerID, sizeof info->manufacturerID, "ZEMV UK ");
    info->flags = 0;
    CI_PadText(info->libraryDescription, sizeof info->libraryDescription, "ZEMV PKCS#11 Library ");
    info->libraryVersion = {1, 23};
    return CKR_OK;
}

// C_GetFunctionList hands out the address of this object, so it has to live as long as the module
// is loaded.
CK_FUNCTION_LIST g_functionList;

}  // namespace

// ---- Log functions -----------------------------------------------------------------------

void CI_LogText(const char* text)
{
    // The format adds one line end. A text that brings its own, as the \"complete\" lines do,
    // leaves an empty line after it.
    AppendToLog("%s\n", text);
}

void CI_LogValue(std::uint32_t value)
{
    if (!platform::LogFolderExists())
        return;
    char text[16];
    // Ten characters and the NUL fit the 16 of the buffer; 0x1F is written as 0x0000001f.
    std::snprintf(text, sizeof text, "0x%08x", value);
    CI_LogText(text);
}

void CI_LogHex(const void* bytes, std::size_t length)
{
    if (!platform::LogFolderExists())
        return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::string dump(12, ' ');
    // A byte takes two digits, a blank and the NUL, exactly the four characters of hex. After 16
    // bytes a new line begins with the same indent of 12 blanks, so 20 bytes give a row of 16 and
    // a row of 4. A length of 0 logs the indent alone.
    for (std::size_t i = 0; i < length; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", p[i]);
        dump += hex;
        if ((i + 1) % 16 == 0)
            dump += "\n" + std::string(12, ' ');
    }
    CI_LogText(dump.c_str());
}

void CI_LogHandleBytes(const char* line, std::uint32_t handle)
{
    CI_LogText(line);
    // Split by shifts from the lowest byte up, so the order does not depend on the machine:
    // 0x12345678 is logged as 78 56 34 12.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8),
                                   static_cast<std::uint8_t>(handle >> 16), static_cast<std::uint8_t>(handle >> 24)};
    CI_LogHex(bytes, sizeof bytes);
}

// Hands rv back unchanged, so that a call can be wrapped where it stands. On failure the log gets
// the name of the step, not the code.
CK_RV CI_Failed(const char* step, CK_RV rv)
{
    if (rv != CKR_OK && platform::LogFolderExists())
        CI_LogText(("------>" + std::string(step)).c_str());
    return rv;
}

// Keeps the raw device status in the caller's field and answers with the PKCS#11 code that
// CI_DeviceErrorOf maps it to, so the detail lost in the mapping can still be read there.
CK_RV CI_DeviceFailure(CK_ULONG& deviceError, const char* line, std::uint32_t status)
{
    CI_LogText(line);
    CI_LogValue(status);
    deviceError = status;
    return CI_DeviceErrorOf(status);
}

// ---- Allocator ---------------------------------------------------------------------------

void* wnr_malloc(const char* source, int line, std::size_t size)
{
    // malloc may answer null for a size of 0. Asking for one byte instead keeps null as the sign
    // of missing memory; the record still says 0.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        return nullptr;
    // Inserting the record can itself run out of memory and throw. The block is then given back
    // and null returned, because wnr_free would refuse a block without a record.
    try {
        std::lock_guard<std::mutex> guard(AllocationLock());
        AllocationTable()[block] = BlockRecord{size, source, line};
    } catch (...) {
        std::free(block);
        CI_LogText("memory malloc too many error...\n");
        return nullptr;
    }
    return block;
}

void wnr_free(void* block)
{
    if (block == nullptr)
        return;
    std::size_t size = 0;
    {
        // The record is removed before the memory is released. In the opposite order another
        // thread could get the same address from malloc and record it, and this call would then
        // erase the new record.
        std::lock_guard<std::mutex> guard(AllocationLock());
        auto found = AllocationTable().find(block);
        // Reached for an address that was not handed out by wnr_malloc or has already been freed.
        // The memory is left alone.
        if (found == AllocationTable().end()) {
            // A fault of the module; the host process must not end for it.
            CI_LogText("free error...\n");
            return;
        }
        // Copied out because the record is gone when the wipe needs the size.
        size = found->second.size;
        AllocationTable().erase(found);
    }
    // Wiped before the release, over the size asked for, so that key material and PINs kept in
    // such blocks do not stay behind in the heap. The allocation lock is already free here.
    platform::SecureWipe(block, size);
    std::free(block);
}

// Counts blocks, not bytes. The module's own mutex is one of them while that locking is in use.
std::size_t CI_AllocatedBlocks()
{
    std::lock_guard<std::mutex> guard(AllocationLock());
    return AllocationTable().size();
}

// ---- Locking -----------------------------------------------------------------------------

CK_RV CI_ThreadCreateMutex()
{
    // The create function stores its object straight into g_locking, so CI_SetMutexFunctions must
    // have stored its choice before this runs.
    return g_locking.off ? CKR_OK : g_locking.create(&g_locking.mutex);
}

// Leaves the mutex pointer as it is; the callers clear it or reset g_locking afterwards.
CK_RV CI_ThreadDestroyMutex()
{
    return g_locking.off ? CKR_OK : g_locking.destroy(g_locking.mutex);
}

// The result of the lock function is passed on, and a caller that gets an error must not go on as
// if it held the mutex.
CK_RV CI_ThreadLockMutex()
{
    return g_locking.off ? CKR_OK : g_locking.lock(g_locking.mutex);
}

// Pairs with a CI_ThreadLockMutex that succeeded on the same thread.
CK_RV CI_ThreadUnlockMutex()
{
    return g_locking.off ? CKR_OK : g_locking.unlock(g_locking.mutex);
}

// Holds what the last accepted C_Initialize arguments said; C_Finalize does not reset it.
bool CI_MayStartThreads()
{
    return g_mayStartThreads;
}

// Reads a plain flag without a lock of its own, so the caller has to keep C_Initialize and
// C_Finalize from running at the same time.
CK_RV CI_CheckInitialized()
{
    return g_initialised ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

namespace {

// The session the running export of this thread named, for its device-error field.
thread_local CK_SESSION_HANDLE t_exportSession = 0;

}  // namespace

// Notes the refusal on the session the export named, if there is one, and answers
// CKR_DEVICE_ERROR. For exports that name a slot the handle is still 0 and nothing is stored.
CK_RV ci_detail::AnswerDeviceRefused()
{
    CI_SESSION* session = nullptr;
    // Looked up again: the work may have closed the session meanwhile.
    if (t_exportSession != 0 && CI_SearchSessionTable(t_exportSession, session) == CKR_OK)
        session->deviceError = kDeviceNotEntered;
    return CKR_DEVICE_ERROR;
}

CK_RV ci_detail::AnswerLoginEnded()
{
    CI_LogOutEndedLogins();
    return CKR_USER_NOT_LOGGED_IN;
}

void ci_detail::Start(const char* exportName)
{
    // Cleared even when nothing is logged. A handle left over from the thread's previous export
    // would make AnswerDeviceRefused mark a session that the present call did not name.
    t_exportSession = 0;
    if (!platform::LogFolderExists())
        return;
    if (std::strcmp(exportName, "C_GetInfo") == 0)
        CI_LogText("C_GetInfo start......\n");
    else
        CI_LogText((std::string(exportName) + " starting......").c_str());
}

// Created with the process, never destroyed while the module is loaded: C_Initialize and
// C_Finalize run without the application's lock (there is none yet, or it is being
// replaced), so they need one that outlives every choice of locking.
ci_detail::CWriterFirstLock& ci_detail::LifeLock()
{
    static CWriterFirstLock lock;
    return lock;
}

// Takes the lock exclusively. Example: with two readers inside, a writer raises m_writersWaiting
// to 1 and waits; a third reader now has to wait as well, and the writer enters when m_readers has
// gone from 2 to 0. Without the count, a steady flow of readers could hold it off forever.
void ci_detail::CWriterFirstLock::lock()
{
    std::unique_lock<std::mutex> guard(m_state);
    ++m_writersWaiting;
    // The condition is tested again after each wake-up, because a notification goes to all waiters
    // and another writer may have been faster.
    m_changed.wait(guard, [this] { return !m_writing && m_readers == 0; });
    // From here m_writing keeps the others out, so this writer no longer counts as waiting. Both
    // fields change under m_state, without a gap for a reader to slip through.
    --m_writersWaiting;
    m_writing = true;
}

void ci_detail::CWriterFirstLock::unlock()
{
    {
        // The inner block gives m_state back before the notification, so that the woken threads do
        // not run straight into it.
        std::lock_guard<std::mutex> guard(m_state);
        m_writing = false;
    }
    // Readers and writers wait on the same condition variable. Waking a single thread could pick a
    // reader that must still wait for a queued writer, and the writer would sleep on.
    m_changed.notify_all();
}

// Waits for queued writers as well as for an active one. A thread must therefore not take the
// shared lock twice: if a writer queues in between, the second call waits for the writer and the
// writer waits for the first hold.
void ci_detail::CWriterFirstLock::lock_shared()
{
    std::unique_lock<std::mutex> guard(m_state);
    m_changed.wait(guard, [this] { return !m_writing && m_writersWaiting == 0; });
    ++m_readers;
}

void ci_detail::CWriterFirstLock::unlock_shared()
{
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(m_state);
        // The reader count goes down in every case, as it is the left side of the condition.
        // Waking is needed only when the last reader leaves and a writer waits, since readers do
        // not wait for one another.
        last = --m_readers == 0 && m_writersWaiting != 0;
    }
    if (last)
        m_changed.notify_all();
}

// Ends an export that holds the application's mutex and releases it on both paths. A failure code
// of the work goes back even if the unlock fails too; after successful work a failing unlock turns
// the answer into CKR_GENERAL_ERROR.
CK_RV ci_detail::Finish(const char* exportName, CK_RV rv)
{
    if (rv != CKR_OK) {
        CI_ThreadUnlockMutex();
        return rv;
    }
    // Written while the mutex is still held, so with locking on the line comes before the entries
    // of the next export to get the mutex.
    if (platform::LogFolderExists())
        CI_LogText((std::string(exportName) + " complete......\n").c_str());
    if (CI_ThreadUnlockMutex() != CKR_OK) {
        CI_LogText("------>thread unlock");
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

// ---- Exports of the frame ---------------------------------------------------------------

extern "C" CK_RV C_Initialize(CK_VOID_PTR initArgs)
{
    // The caller may be plain C, so no C++ exception may cross the export; whatever is thrown
    // becomes CKR_GENERAL_ERROR.
    try {
        // Waits until no thread holds the life lock in either mode and keeps it to the end of the
        // call, through the change of g_locking.
        std::unique_lock<ci_detail::CWriterFirstLock> life(ci_detail::LifeLock());
        LogBanner();
        CI_LogText("C_Initialize starting......");
        CK_RV rv;
        {
            // The sequence object lives for this block alone and is gone before the mutex is
            // created.
            CI_DeviceSequence sequence;
            rv = CI_Initialize(initArgs);
        }
        if (rv != CKR_OK)
            return CI_Failed("CI_Initialize", rv);
        CI_LogText("C_Initialize complete......\n");
        // Created last: a failed CI_Initialize then has no mutex to clean up, and the life lock
        // covers the time without one.
        rv = CI_ThreadCreateMutex();
        if (rv != CKR_OK) {
            CI_LogText("------>Create mutex error");
            // Takes the initialisation back, which also clears g_initialised. Resetting the
            // locking afterwards keeps later calls from locking a mutex that was not made.
            CI_Finalize(nullptr);
            g_locking = Locking();
            return rv;
        }
        return CKR_OK;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Works under two locks: the life lock, and inside it the application's mutex, which this function
// itself destroys at the end. The order is finalise, unlock, destroy, reset; the mutex functions
// have to stay in g_locking until the destroy call is done.
extern "C" CK_RV C_Finalize(CK_VOID_PTR reserved)
{
    try {
        std::unique_lock<ci_detail::CWriterFirstLock> life(ci_detail::LifeLock());
        if (CI_ThreadLockMutex() != CKR_OK) {
            CI_LogText("------>thread lock");
            return CKR_GENERAL_ERROR;
        }
        CI_LogText("C_Finalize starting......");
        // Without an earlier C_Initialize the locking is off, so the lock call above has passed
        // and this check gives CKR_CRYPTOKI_NOT_INITIALIZED.
        CK_RV rv = CI_CheckInitialized();
        if (rv == CKR_OK) {
            CI_DeviceSequence sequence;
            rv = CI_Failed("CI_Finalize", CI_Finalize(reserved));
        }
        else
            CI_LogText("------>CI_CheckInitialized");
        // The mutex is released but not destroyed. After a refused reserved argument the module is
        // still initialised and goes on using it.
        if (rv != CKR_OK) {
            CI_ThreadUnlockMutex();
            return rv;
        }
        CI_LogText("C_Finalize complete......\n");
        // The mutex has to be free before it is destroyed.
        if (CI_ThreadUnlockMutex() != CKR_OK) {
            CI_LogText("------>thread unlock");
            return CKR_GENERAL_ERROR;
        }
        rv = CI_ThreadDestroyMutex();
        if (rv != CKR_OK) {
            CI_LogText("------>CI_ThreadDestroyMutex error");
            return rv;
        }
        // Back to no locking, so that a lock call after this point does not use the destroyed
        // object.
        g_locking = Locking();
        return CKR_OK;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

extern "C" CK_RV C_GetInfo(CK_INFO_PTR info)
{
    // The lambda is the work of the export. It runs inside the frame, and its return value becomes
    // the result the frame goes on with.
    return CI_Frame("C_GetInfo", [&] { return CI_Failed("CI_GetInfo", CI_GetInfo(info)); });
}

// Fills the function list (defined with the other exports).
void CI_FillFunctionList(CK_FUNCTION_LIST& list);

// Runs outside the frame and needs no C_Initialize before it, since an application gets the
// address of C_Initialize itself from this list.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR functionList)
{
    if (functionList == nullptr) {
        CI_LogText("ppFunctionList is NULL......\n");
        return CKR_ARGUMENTS_BAD;
    }
    // Filled anew at each call with the same values, so a list handed out earlier keeps its
    // content.
    CI_FillFunctionList(g_functionList);
    *functionList = &g_functionList;
    CI_LogText("C_GetFunctionList complete......\n");
    return CKR_OK;
}

// ---- Export frames of slots, tokens and mechanisms -------------------------------------------

namespace {

// Logs its own step name, so an unknown slot ID can be told in the log from a failure of the work.
CK_RV WithSlot(CK_SLOT_ID id, CI_SLOT*& slot)
{
    return CI_Failed("CI_GetSlotData", CI_GetSlotData(id, slot));
}

CK_RV WithSession(CK_SESSION_HANDLE handle, CI_SESSION*& session)
{
    const CK_RV rv = CI_Failed("CI_SearchSessionTable", CI_SearchSessionTable(handle, session));
    // The handle is noted once it is known to name a session. AnswerDeviceRefused reads it if the
    // device refuses later in the same export.
    if (rv == CKR_OK)
        t_exportSession = handle;
    return rv;
}

// Frames an export whose work takes the slot entry the ID names.
template <typename Work>
CK_RV WithSlotFrame(const char* exportName, const char* step, CK_SLOT_ID slotID, Work&& work)
{
    // The slot is looked up inside the frame, not before it, and the work is skipped if that
    // fails. The step name appears in the log only when the work itself fails.
    return CI_Frame(exportName, [&] {
        CI_SLOT* slot = nullptr;
        const CK_RV rv = WithSlot(slotID, slot);
        return rv != CKR_OK ? rv : CI_Failed(step, work(*slot));
    });
}

}  // namespace

// Names no slot, so it uses the frame directly.
extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    return CI_Frame("C_GetSlotList",
                    [&] { return CI_Failed("CI_GetSlotList", CI_GetSlotList(tokenPresent, list, count)); });
}

extern "C" CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR info)
{
    return WithSlotFrame("C_GetSlotInfo", "CI_GetSlotInfo", slotID,
                         [&](CI_SLOT& s) { return CI_GetSlotInfo(&s, info); });
}

extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR info)
{
    return WithSlotFrame("C_GetTokenInfo", "CI_GetTokenInfo", slotID,
                         [&](CI_SLOT& s) { return CI_GetTokenInfo(&s, info); });
}

// Answers from the table CI_InitMechanismTable put on the slot. An application usually calls
// twice, first with a null list to learn the count.
extern "C" CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    return WithSlotFrame("C_GetMechanismList", "CI_GetMechanismList", slotID,
                         [&](CI_SLOT& s) { return CI_GetMechanismList(&s, list, count); });
}

extern "C" CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    return WithSlotFrame("C_GetMechanismInfo", "CI_GetMechanismInfo", slotID,
                         [&](CI_SLOT& s) { return CI_GetMechanismInfo(&s, type, info); });
}

// The label comes without a length: PKCS#11 makes it 32 bytes filled up with blanks, unlike the
// NUL-ended label of C_ModifyTokenLabel.
extern "C" CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label)
{
    return WithSlotFrame("C_InitToken", "CI_InitToken", slotID,
                         [&](CI_SLOT& s) { return CI_InitToken(&s, pin, pinLen, label); });
}

extern "C" CK_RV C_InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    return CI_Frame("C_InitPIN", [&] {
        CI_SESSION* session = nullptr;
        const CK_RV rv = WithSession(handle, session);
        return rv != CKR_OK ? rv : CI_Failed("CI_InitPIN", CI_InitPIN(session, pin, pinLen));
    });
}

// Each PIN travels with its own length, so neither needs an ending NUL.
extern "C" CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                          CK_ULONG newLen)
{
    return CI_Frame("C_SetPIN", [&] {
        CI_SESSION* session = nullptr;
        const CK_RV rv = WithSession(handle, session);
        return rv != CKR_OK ? rv : CI_Failed("CI_SetPIN", CI_SetPIN(session, oldPin, oldLen, newPin, newLen));
    });
}

// The handle is checked although the function is not supported: an unknown session gets the error
// of the lookup, a known one CKR_FUNCTION_NOT_SUPPORTED. The output arguments are not written.
extern "C" CK_RV C_GetOperationState(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CI_Frame("C_GetOperationState", [&] {
        CI_SESSION* session = nullptr;
        const CK_RV rv = WithSession(handle, session);
        return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
    });
}

// Answers in the same order as C_GetOperationState: first the handle, then the missing support.
extern "C" CK_RV C_SetOperationState(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                     CK_OBJECT_HANDLE)
{
    return CI_Frame("C_SetOperationState", [&] {
        CI_SESSION* session = nullptr;
        const CK_RV rv = WithSession(handle, session);
        return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
    });
}

namespace {

// No function runs in parallel with the application: there is nothing to ask about or
// cancel.
CK_RV CI_GetFunctionStatus()
{
    CI_LogText("------>CI_GetFunctionStatus");
    return CKR_OK;
}

CK_RV CI_CancelFunction()
{
    CI_LogText("------>CI_CancelFunction");
    return CKR_OK;
}

// The module raises no slot events: a key that comes or goes shows at the next listing.
CK_RV CI_WaitForSlotEvent()
{
    // CI_Failed returns the constant code and puts the step into the log on the way.
    return CI_Failed("CI_WaitForSlotEvent", CKR_FUNCTION_FAILED);
}

}  // namespace

// The session handle is not looked at, so an unknown one is not refused here.
extern "C" CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    return CI_Frame("C_GetFunctionStatus", [] { return CI_GetFunctionStatus(); });
}

extern "C" CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    return CI_Frame("C_CancelFunction", [] { return CI_CancelFunction(); });
}

// The flags and pointers are ignored, and the slot the application passes is not written.
extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR)
{
    return CI_Frame("C_WaitForSlotEvent", [] { return CI_WaitForSlotEvent(); }, false);
}

// Exported beside the function list: (slot, NUL-ended label).
extern "C" CK_RV C_ModifyTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR label)
{
    return WithSlotFrame("C_ModifyTokenLabel", "C_ModifyTokenLabel", slotID,
                         [&](CI_SLOT& s) { return CI_ModifyTokenLabel(&s, reinterpret_cast<const char*>(label)); });
}

// ---- Exports of sessions and objects ------------------------------------------------------------

namespace {

// Frames an export whose work takes the session the handle names.
template <typename Work>
CK_RV WithSessionFrame(const char* exportName, const char* step, CK_SESSION_HANDLE handle, Work&& work)
{
    // The counterpart of WithSlotFrame for session handles. Once the work has returned, the
    // session is not touched again, which lets C_CloseSession use this frame although its work
    // ends the session.
    return CI_Frame(exportName, [&] {
        CI_SESSION* session = nullptr;
        const CK_RV rv = WithSession(handle, session);
        return rv != CKR_OK ? rv : CI_Failed(step, work(*session));
    });
}

}  // namespace

// Framed by the slot, as there is no session yet. A device refusal during this call is therefore
// not noted in a session.
extern "C" CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                               CK_SESSION_HANDLE_PTR phSession)
{
    return WithSlotFrame("C_OpenSession", "CI_OpenSession", slotID,
                         [&](CI_SLOT& s) { return CI_OpenSession(s, flags, application, notify, phSession); });
}

// The noted handle outlives the session here, which is why AnswerDeviceRefused searches for it
// again instead of keeping a pointer.
extern "C" CK_RV C_CloseSession(CK_SESSION_HANDLE handle)
{
    return WithSessionFrame("C_CloseSession", "CI_CloseSession", handle,
                            [&](CI_SESSION& s) { return CI_CloseSession(&s); });
}

// Takes a slot ID, not a session handle, and so reaches the sessions through the slot entry.
extern "C" CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return WithSlotFrame("C_CloseAllSessions", "CI_CloseAllSessions", slotID,
                         [&](CI_SLOT& s) { return CI_CloseAllSessions(s); });
}

extern "C" CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info)
{
    return WithSessionFrame("C_GetSessionInfo", "CI_GetSessionInfo", handle,
                            [&](CI_SESSION& s) { return CI_GetSessionInfo(s, info); });
}

extern "C" CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    return WithSessionFrame("C_Login", "CI_Login", handle,
                            [&](CI_SESSION& s) { return CI_Login(s, userType, pin, pinLen); });
}

extern "C" CK_RV C_Logout(CK_SESSION_HANDLE handle)
{
    return WithSessionFrame("C_Logout", "CI_Logout", handle, [&](CI_SESSION& s) { return CI_Logout(s); });
}

extern "C" CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                CK_OBJECT_HANDLE_PTR object)
{
    return WithSessionFrame("C_CreateObject", "CI_CreateObject", handle,
                            [&](CI_SESSION& s) { return CI_CreateObject(s, attributes, count, object); });
}

// The object handle goes on unresolved, as in the other object exports; the CI_ function gets the
// session to look it up in. The key exports further down resolve their handles in the frame.
extern "C" CK_RV C_CopyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR copy)
{
    return WithSessionFrame("C_CopyObject", "CI_CopyObject", handle,
                            [&](CI_SESSION& s) { return CI_CopyObject(s, object, attributes, count, copy); });
}

extern "C" CK_RV C_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
    return WithSessionFrame("C_DestroyObject", "CI_DestroyObject", handle,
                            [&](CI_SESSION& s) { return CI_DestroyObject(s, object); });
}

extern "C" CK_RV C_GetObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR size)
{
    return WithSessionFrame("C_GetObjectSize", "CI_GetObjectSize", handle,
                            [&](CI_SESSION& s) { return CI_GetObjectSize(s, object, size); });
}

// The attribute array is input and output at once: the application names the types and buffers,
// and values and lengths come back in the same entries.
extern "C" CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                                     CK_ULONG count)
{
    return WithSessionFrame("C_GetAttributeValue", "CI_GetAttributeValue", handle,
                            [&](CI_SESSION& s) { return CI_GetAttributeValue(s, object, attributes, count); });
}

extern "C" CK_RV C_SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                                     CK_ULONG count)
{
    return WithSessionFrame("C_SetAttributeValue", "CI_SetAttributeValue", handle,
                            [&](CI_SESSION& s) { return CI_SetAttributeValue(s, object, attributes, count); });
}

// Begins a search that lasts over several calls: C_FindObjects is then repeated until it reports 0
// handles, and C_FindObjectsFinal ends it.
extern "C" CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    return WithSessionFrame("C_FindObjectsInit", "CI_FindObjectsInit", handle,
                            [&](CI_SESSION& s) { return CI_FindObjectsInit(s, attributes, count); });
}

// maxCount is the room in the objects array; count receives how many handles were stored.
extern "C" CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
                               CK_ULONG_PTR count)
{
    return WithSessionFrame("C_FindObjects", "CI_FindObjects", handle,
                            [&](CI_SESSION& s) { return CI_FindObjects(s, objects, maxCount, count); });
}

extern "C" CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle)
{
    return WithSessionFrame("C_FindObjectsFinal", "CI_FindObjectsFinal", handle,
                            [&](CI_SESSION& s) { return CI_FindObjectsFinal(s); });
}

extern "C" CK_RV C_SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG seedLen)
{
    return WithSessionFrame("C_SeedRandom", "CI_SeedRandom", handle,
                            [&](CI_SESSION& s) { return CI_SeedRandom(s, seed, seedLen); });
}

extern "C" CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length)
{
    return WithSessionFrame("C_GenerateRandom", "CI_GenerateRandom", handle,
                            [&](CI_SESSION& s) { return CI_GenerateRandom(s, data, length); });
}

// ---- Exports of the cryptographic operations ------------------------------

namespace {

// The key object the handle names, as the device holds it now, for the work.
template <typename Work>
CK_RV WithKey(CI_SESSION& session, CK_OBJECT_HANDLE key, Work&& work)
{
    // Lookup, in-use check, work, in this order. The work reads the template and storage of the
    // node, so it must not start before CI_CheckKeyInUse has accepted the object.
    CI_OBJECT* node = nullptr;
    CK_RV rv = CI_SearchObjectTable(session, key, node);
    if (rv != CKR_OK)
        return CI_Failed("CI_SearchObjectTable", rv);
    if ((rv = CI_CheckKeyInUse(session, *node)) != CKR_OK)
        return CI_Failed("CI_CheckKeyInUse", rv);
    return work(session, *node);
}

// Frames an export whose work takes the session and the key object the handles name.
template <typename Work>
CK_RV WithKeyFrame(const char* exportName, const char* step, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key,
                   Work&& work)
{
    // A failure in WithKey shows twice in the log: for an unknown key in C_DigestKey first
    // CI_SearchObjectTable, from WithKey, then CI_DigestKey, from the session frame.
    return WithSessionFrame(exportName, step, handle,
                            [&](CI_SESSION& session) { return WithKey(session, key, work); });
}

// The same for a call whose key's attribute for the use must allow it. An operation's Init
// takes its own first step (an active operation of its kind refused or, for a signature,
// released) before the key is looked up or checked, so that a refused key never hides
// CKR_OPERATION_ACTIVE nor leaves the old signature active.
template <typename Work>
CK_RV WithKeyForUse(const char* exportName, const char* step, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key,
                    CK_ATTRIBUTE_TYPE use, CK_RV (*firstStep)(CI_SESSION*), Work&& work)
{
    return WithSessionFrame(exportName, step, handle, [&](CI_SESSION& session) {
        // A null firstStep means that the call has no operation of its kind to look at;
        // C_UnwrapKey passes one.
        const CK_RV first = firstStep != nullptr ? firstStep(&session) : CKR_OK;
        if (first != CKR_OK)
            return first;
        return WithKey(session, key, [&](CI_SESSION& s, CI_OBJECT& object) {
            // Tested after CI_CheckKeyInUse, on the template as it stands then. A refused use
            // returns without a line of its own; the session frame logs the step name.
            const CK_RV rv = CI_CheckKeyUse(object.templ, use);
            return rv != CKR_OK ? rv : work(s, object);
        });
    });
}

}  // namespace

// The order for this call: session, CI_RefuseActiveEncryption, key lookup, in-use check,
// CKA_ENCRYPT, then CI_EncryptInit. A second C_EncryptInit during an active encryption thus
// answers CKR_OPERATION_ACTIVE even with a wrong key handle.
extern "C" CK_RV C_EncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    return WithKeyForUse("C_EncryptInit", "CI_EncryptInit", handle, key, CKA_ENCRYPT, CI_RefuseActiveEncryption,
                         [&](CI_SESSION& s, CI_OBJECT& k) { return CI_EncryptInit(&s, mechanism, k.templ, k.storage); });
}

// Takes no key: the operation begun by C_EncryptInit belongs to the session, which is all that is
// handed on besides the data. The same holds for the update and final calls.
extern "C" CK_RV C_Encrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                           CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_Encrypt", "CI_Encrypt", handle,
                            [&](CI_SESSION& s) { return CI_Encrypt(&s, data, len, out, outLen); });
}

extern "C" CK_RV C_EncryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len, CK_BYTE_PTR out,
                                 CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_EncryptUpdate", "CI_EncryptUpdate", handle,
                            [&](CI_SESSION& s) { return CI_EncryptUpdate(&s, part, len, out, outLen); });
}

extern "C" CK_RV C_EncryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_EncryptFinal", "CI_EncryptFinal", handle,
                            [&](CI_SESSION& s) { return CI_EncryptFinal(&s, out, outLen); });
}

// The first step looks at decryption alone, so an active encryption in the same session does not
// stop it; the combined update calls depend on both kinds being able to run side by side.
extern "C" CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    return WithKeyForUse("C_DecryptInit", "CI_DecryptInit", handle, key, CKA_DECRYPT, CI_RefuseActiveDecryption,
                        [&](CI_SESSION& s, CI_OBJECT& k) { return CI_DecryptInit(&s, mechanism, k.templ, k.storage); });
}

extern "C" CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                           CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_Decrypt", "CI_Decrypt", handle,
                            [&](CI_SESSION& s) { return CI_Decrypt(&s, data, len, out, outLen); });
}

extern "C" CK_RV C_DecryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len, CK_BYTE_PTR out,
                                 CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_DecryptUpdate", "CI_DecryptUpdate", handle,
                            [&](CI_SESSION& s) { return CI_DecryptUpdate(&s, part, len, out, outLen); });
}

extern "C" CK_RV C_DecryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_DecryptFinal", "CI_DecryptFinal", handle,
                            [&](CI_SESSION& s) { return CI_DecryptFinal(&s, out, outLen); });
}

// A digest needs no key, so the session frame is enough and there is no first step here.
extern "C" CK_RV C_DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism)
{
    return WithSessionFrame("C_DigestInit", "CI_DigestInit", handle,
                            [&](CI_SESSION& s) { return CI_DigestInit(&s, mechanism); });
}

extern "C" CK_RV C_Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR digest,
                          CK_ULONG_PTR digestLen)
{
    return WithSessionFrame("C_Digest", "CI_Digest", handle,
                            [&](CI_SESSION& s) { return CI_Digest(&s, data, len, digest, digestLen); });
}

extern "C" CK_RV C_DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len)
{
    return WithSessionFrame("C_DigestUpdate", "CI_DigestUpdate", handle,
                            [&](CI_SESSION& s) { return CI_DigestUpdate(&s, part, len); });
}

// Looks the key up and checks that it is in use, but tests no usage attribute in the frame.
extern "C" CK_RV C_DigestKey(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key)
{
    return WithKeyFrame("C_DigestKey", "CI_DigestKey", handle, key,
                        [&](CI_SESSION& s, CI_OBJECT& k) { return CI_DigestKey(&s, k.templ); });
}

extern "C" CK_RV C_DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR digest, CK_ULONG_PTR digestLen)
{
    return WithSessionFrame("C_DigestFinal", "CI_DigestFinal", handle,
                            [&](CI_SESSION& s) { return CI_DigestFinal(&s, digest, digestLen); });
}

// The first step releases an active signature instead of refusing the call, so a second C_SignInit
// starts afresh. The old signature is gone even if the new key is then refused.
extern "C" CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    return WithKeyForUse("C_SignInit", "CI_SignInit", handle, key, CKA_SIGN, CI_ReleaseActiveSignature,
                        [&](CI_SESSION& s, CI_OBJECT& k) { return CI_SignInit(&s, mechanism, k.templ, k.storage); });
}

// signatureLen is a pointer because it carries the buffer size in and the signature length out;
// C_Verify takes its length by value.
extern "C" CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature,
                        CK_ULONG_PTR signatureLen)
{
    return WithSessionFrame("C_Sign", "CI_Sign", handle,
                            [&](CI_SESSION& s) { return CI_Sign(&s, data, len, signature, signatureLen); });
}

extern "C" CK_RV C_SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len)
{
    return WithSessionFrame("C_SignUpdate", "CI_SignUpdate", handle,
                            [&](CI_SESSION& s) { return CI_SignUpdate(&s, part, len); });
}

extern "C" CK_RV C_SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen)
{
    return WithSessionFrame("C_SignFinal", "C_SignFinal", handle,
                            [&](CI_SESSION& s) { return CI_SignFinal(&s, signature, signatureLen); });
}

// Unlike C_SignInit this refuses while a signature is active. The key needs CKA_SIGN_RECOVER, not
// CKA_SIGN.
extern "C" CK_RV C_SignRecoverInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    return WithKeyForUse("C_SignRecoverInit", "CI_SignRecoverInit", handle, key, CKA_SIGN_RECOVER,
                         CI_RefuseActiveSignature,
                        [&](CI_SESSION& s, CI_OBJECT& k) {
                            return CI_SignRecoverInit(&s, mechanism, k.templ, k.storage);
                        });
}

extern "C" CK_RV C_SignRecover(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature,
                               CK_ULONG_PTR signatureLen)
{
    return WithSessionFrame("C_SignRecover", "CI_SignRecover", handle,
                            [&](CI_SESSION& s) { return CI_SignRecover(&s, data, len, signature, signatureLen); });
}

// An active verification is refused, not released, so the application has to finish it before it
// can begin another.
extern "C" CK_RV C_VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    return WithKeyForUse("C_VerifyInit", "CI_VerifyInit", handle, key, CKA_VERIFY, CI_RefuseActiveVerify,
                        [&](CI_SESSION& s, CI_OBJECT& k) { return CI_VerifyInit(&s, mechanism, k.templ, k.storage); });
}

extern "C" CK_RV C_Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature,
                          CK_ULONG signatureLen)
{
    return WithSessionFrame("C_Verify", "CI_Verify", handle,
                            [&](CI_SESSION& s) { return CI_Verify(&s, data, len, signature, signatureLen); });
}

extern "C" CK_RV C_VerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len)
{
    return WithSessionFrame("C_VerifyUpdate", "CI_VerifyUpdate", handle,
                            [&](CI_SESSION& s) { return CI_VerifyUpdate(&s, part, len); });
}

extern "C" CK_RV C_VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signatureLen)
{
    return WithSessionFrame("C_VerifyFinal", "CI_VerifyFinal", handle,
                            [&](CI_SESSION& s) { return CI_VerifyFinal(&s, signature, signatureLen); });
}

// Shares its first step with C_VerifyInit, so whatever CI_RefuseActiveVerify counts as active
// stops both calls. They differ in the attribute asked of the key.
extern "C" CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    return WithKeyForUse("C_VerifyRecoverInit", "CI_VerifyRecoverInit", handle, key, CKA_VERIFY_RECOVER,
                         CI_RefuseActiveVerify,
                        [&](CI_SESSION& s, CI_OBJECT& k) { return CI_VerifyRecoverInit(&s, mechanism, k.templ, k.storage); });
}

extern "C" CK_RV C_VerifyRecover(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signatureLen,
                                 CK_BYTE_PTR data, CK_ULONG_PTR dataLen)
{
    return WithSessionFrame("C_VerifyRecover", "CI_VerifyRecover", handle,
                            [&](CI_SESSION& s) { return CI_VerifyRecover(&s, signature, signatureLen, data, dataLen); });
}

// Needs two operations begun before it on the same session, by C_DigestInit and by C_EncryptInit.
// One call then feeds the same part to both.
extern "C" CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len, CK_BYTE_PTR out,
                                       CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_DigestEncryptUpdate", "C_DigestEncryptUpdate", handle,
                            [&](CI_SESSION& s) { return CI_DigestEncryptUpdate(&s, part, len, out, outLen); });
}

// The reverse of C_DigestEncryptUpdate: the part is ciphertext, and the digest is taken over the
// plaintext recovered from it.
extern "C" CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len, CK_BYTE_PTR out,
                                       CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_DecryptDigestUpdate", "C_DecryptDigestUpdate", handle,
                            [&](CI_SESSION& s) { return CI_DecryptDigestUpdate(&s, part, len, out, outLen); });
}

// Needs an active signature and an active encryption in the session; the signature covers the
// plaintext.
extern "C" CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len, CK_BYTE_PTR out,
                                     CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_SignEncryptUpdate", "C_SignEncryptUpdate", handle,
                            [&](CI_SESSION& s) { return CI_SignEncryptUpdate(&s, part, len, out, outLen); });
}

// Needs an active decryption and an active verification; the recovered plaintext is what gets
// verified.
extern "C" CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG len, CK_BYTE_PTR out,
                                       CK_ULONG_PTR outLen)
{
    return WithSessionFrame("C_DecryptVerifyUpdate", "C_DecryptVerifyUpdate", handle,
                            [&](CI_SESSION& s) { return CI_DecryptVerifyUpdate(&s, part, len, out, outLen); });
}

extern "C" CK_RV C_GenerateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                               CK_ULONG count, CK_OBJECT_HANDLE_PTR key)
{
    return WithSessionFrame("C_GenerateKey", "CI_GenerateKey", handle,
                            [&](CI_SESSION& s) { return CI_GenerateKey(&s, mechanism, templ, count, key); });
}

// The two templates have their own counts and the two keys their own handles; public comes before
// private in both pairs, and the compiler would not notice a swap.
extern "C" CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                                   CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                   CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    return WithSessionFrame("C_GenerateKeyPair", "CI_GenerateKeyPair", handle, [&](CI_SESSION& s) {
        return CI_GenerateKeyPair(&s, mechanism, publicTemplate, publicCount, privateTemplate, privateCount, publicKey,
                                  privateKey);
    });
}

extern "C" CK_RV C_WrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                           CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLen)
{
    // The key to wrap is looked up before the wrapping key.
    return WithKeyFrame("C_WrapKey", "CI_WrapKey", handle, key, [&](CI_SESSION& s, CI_OBJECT& k) {
        // The frame has resolved the key to wrap as k; node is the wrapping key, whose template
        // and storage go to CI_WrapKey before the template of k.
        CI_OBJECT* node = nullptr;
        const CK_RV rv = CI_SearchObjectTable(s, wrappingKey, node);
        return rv != CKR_OK ? CI_Failed("CI_SearchObjectTable", rv)
                            : CI_WrapKey(&s, mechanism, node->templ, node->storage, k.templ, wrapped, wrappedLen);
    });
}

// Unwrapping is done in one call and leaves no operation active, hence the null first step. The
// attributes in templ describe the new key, while CKA_UNWRAP is asked of the unwrapping key.
extern "C" CK_RV C_UnwrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                             CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                             CK_OBJECT_HANDLE_PTR key)
{
    return WithKeyForUse("C_UnwrapKey", "CI_UnwrapKey", handle, unwrappingKey, CKA_UNWRAP, nullptr,
                         [&](CI_SESSION& s, CI_OBJECT& u) {
                             return CI_UnwrapKey(&s, mechanism, u.templ, u.storage, wrapped, wrappedLen, templ, count,
                                                 key);
                         });
}

// Nothing is derived: every call fails before its arguments are looked at.
extern "C" CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR)
{
    return CI_Frame("C_DeriveKey", [] { return CI_Failed("CI_DeriveKey", CI_DeriveKey()); });
}

// The entries are matched by position, so their order must be that of the members of
// CK_FUNCTION_LIST. Many of the functions share a signature: C_EncryptUpdate and C_DecryptUpdate
// could be swapped and still compile, and applications would then call the wrong one.
// C_ModifyTokenLabel has no place in the standard list and is reached by its exported name.
void CI_FillFunctionList(CK_FUNCTION_LIST& list)
{
    list = CK_FUNCTION_LIST{
        {2, 20},
        C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
        C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
        C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
        C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
        C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
        C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
        C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
        C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
        C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
        C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
        C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
    };
}
