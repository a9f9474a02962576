// Context acquisition through CryptoAPI (advapi32 loads the registered provider) and
// through the provider's exports (whose handles are the provider's own records), against
// virtual keys: the flag cases and name rules, key choice with dialog 107, the keys'
// record table across removals, threads, the device mutex and the registry values.
#include "csp_exports.h"
#include "csp_objects.h"
#include "csp_test_support.h"

#include "common/device_wait_fixture.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using csptest::kProviderName;

struct Result {
    BOOL ok;
    DWORD error;
    HCRYPTPROV provider;
};

Result Acquire(const char* name, DWORD flags)
{
    HCRYPTPROV provider = 0;
    SetLastError(0);
    const BOOL ok = CryptAcquireContextA(&provider, name, kProviderName, PROV_RSA_FULL, flags);
    return {ok, ok ? 0 : GetLastError(), provider};
}

// Opens and at once releases; the last error, or 0.
DWORD OpenClose(const char* name, DWORD flags)
{
    const Result r = Acquire(name, flags);
    if (r.ok && r.provider != 0)
        CryptReleaseContext(r.provider, 0);
    return r.error;
}

// The provider's exports called directly: handles are its records.
struct Exports {
    HMODULE module = LoadLibraryA("Kerno_ZEUK_csp64.dll");
    decltype(&CPAcquireContext) acquire =
        reinterpret_cast<decltype(&CPAcquireContext)>(GetProcAddress(module, "CPAcquireContext"));
    decltype(&CPReleaseContext) release =
        reinterpret_cast<decltype(&CPReleaseContext)>(GetProcAddress(module, "CPReleaseContext"));
    decltype(&CPSetProvParam) setProvParam =
        reinterpret_cast<decltype(&CPSetProvParam)>(GetProcAddress(module, "CPSetProvParam"));
    ~Exports() { FreeLibrary(module); }
};

std::string RegistryText(HKEY root, const char* key, const char* value)
{
    char text[512] = {};
    DWORD size = sizeof text - 1;
    RegGetValueA(root, key, value, RRF_RT_REG_SZ, nullptr, text, &size);
    return text;
}

std::string LoggedOnUser()
{
    char name[128] = {};
    DWORD size = sizeof name;
    GetUserNameA(name, &size);
    return name;
}

bool SentVerify(const std::string& serial)
{
    for (const std::string& apdu : csptest::Apdus(serial))
        if (apdu.compare(2, 2, "20") == 0)
            return true;
    return false;
}

class CspAcquire : public ::testing::Test {
protected:
    void TearDown() override { csptest::RemoveAll(); }
};

TEST_F(CspAcquire, TheProviderIsRegisteredByNameOnly)
{
    const std::string key = std::string("Software\\Microsoft\\Cryptography\\Defaults\\Provider\\") + kProviderName;
    EXPECT_EQ(csptest::ProgramFolder() + "Kerno_ZEUK_csp64.dll", RegistryText(HKEY_LOCAL_MACHINE, key.c_str(), "Image Path"));
    DWORD type = 0;
    DWORD size = sizeof type;
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "Type", RRF_RT_REG_DWORD, nullptr, &type, &size));
    EXPECT_EQ(1u, type);
    EXPECT_NE(kProviderName, RegistryText(HKEY_LOCAL_MACHINE,
                                          "Software\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 001",
                                          "Name"));
}

TEST_F(CspAcquire, WithoutAKeyOnlyVerifyOnlyOpens)
{
    EXPECT_EQ(0u, OpenClose(nullptr, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(0u, OpenClose("any", CRYPT_VERIFYCONTEXT | CRYPT_SILENT));

    csptest::CDialogWatcher watcher({{L"Tip"}});
    EXPECT_EQ(0x9000000Du, OpenClose("any", 0));
    const auto& seen = watcher.Finish();
    EXPECT_EQ(L"Please insert your ZEUkey device!", seen[0].texts.at(1001));
    EXPECT_EQ(L"Ok", seen[0].texts.at(IDOK));

    // Silent: no dialog, the status kept.
    EXPECT_EQ(0x9000000Du, OpenClose("any", CRYPT_SILENT));
}

class CspContainers : public ::testing::TestWithParam<std::uint8_t> {
protected:
    void TearDown() override { csptest::RemoveAll(); }
};

TEST_P(CspContainers, CreateOpenDeleteOnEveryKeyType)
{
    const std::string serial = csptest::Insert(GetParam());
    EXPECT_EQ(0u, OpenClose("csp-one", CRYPT_NEWKEYSET));
    EXPECT_EQ(0u, OpenClose("csp-one", 0));
    EXPECT_EQ(0u, OpenClose("csp-one", CRYPT_SILENT));
    EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), OpenClose("csp-One", 0));  // names match case by case
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), OpenClose("csp-one", CRYPT_MACHINE_KEYSET));

    // Verify-only never writes to the key, whatever else is asked.
    EXPECT_EQ(0u, OpenClose("csp-verify", CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET));
    EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), OpenClose("csp-verify", 0));

    HCRYPTPROV deleted = 1;
    EXPECT_TRUE(CryptAcquireContextA(&deleted, "csp-one", kProviderName, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(0u, deleted);
    EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), OpenClose("csp-one", 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), OpenClose("csp-one", CRYPT_DELETEKEYSET));

    EXPECT_EQ("csp-one", RegistryText(HKEY_CURRENT_USER, "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client",
                                      "LastContainerName"));
    EXPECT_FALSE(RegistryText(HKEY_CURRENT_USER, "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client", "LastConnectDevice")
                     .empty());
}

INSTANTIATE_TEST_SUITE_P(Types, CspContainers, ::testing::Values(20, 21, 34, 35, 36, 37, 38, 39),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

TEST_F(CspAcquire, NameRules)
{
    csptest::Insert(35);
    Exports csp;
    ASSERT_NE(nullptr, csp.acquire);
    EXPECT_EQ(0u, OpenClose("first", CRYPT_NEWKEYSET));

    // A long name is cut to 64 characters on creation, and the context carries the cut.
    const std::string hundred(100, 'n');
    HCRYPTPROV raw = 0;
    ASSERT_TRUE(csp.acquire(&raw, hundred.c_str(), CRYPT_NEWKEYSET, nullptr));
    EXPECT_EQ(std::string(64, 'n'), csptest::RecordOf<CSP_CONTEXT>(raw)->container.name);
    EXPECT_TRUE(csp.release(raw, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), OpenClose(hundred.c_str(), 0));
    EXPECT_EQ(0u, OpenClose(std::string(64, 'n').c_str(), 0));

    // Null: the logon user's container, else the first; an empty name has no fallback.
    const std::string user = LoggedOnUser();
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(0u, OpenClose(user.c_str(), CRYPT_NEWKEYSET));
    ASSERT_TRUE(csp.acquire(&raw, nullptr, 0, nullptr));
    EXPECT_EQ(user, csptest::RecordOf<CSP_CONTEXT>(raw)->container.name);
    EXPECT_TRUE(csp.release(raw, 0));
    EXPECT_EQ(0u, OpenClose(user.c_str(), CRYPT_DELETEKEYSET));
    ASSERT_TRUE(csp.acquire(&raw, nullptr, 0, nullptr));
    EXPECT_EQ("first", std::string(csptest::RecordOf<CSP_CONTEXT>(raw)->container.name));
    EXPECT_TRUE(csp.release(raw, 0));
    ASSERT_FALSE(csp.acquire(&raw, "", 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), GetLastError());

    // Verify-only: no container, the key kept.
    ASSERT_TRUE(csp.acquire(&raw, "first", CRYPT_VERIFYCONTEXT, nullptr));
    const auto* context = csptest::RecordOf<CSP_CONTEXT>(raw);
    EXPECT_EQ(1u, context->verifyOnly);
    EXPECT_EQ('\0', context->container.name[0]);
    EXPECT_NE(nullptr, context->device);
    EXPECT_TRUE(csp.release(raw, 0));
}

TEST_F(CspAcquire, TwoKeysSearchAndChoice)
{
    const std::string mass = csptest::Insert(35);
    const std::string hid = csptest::Insert(20);  // listed first
    {
        csptest::CDialogWatcher watcher({{L"Select Device", "", -1, IDCANCEL}});
        EXPECT_EQ(0x9000000Du, OpenClose("chosen", CRYPT_NEWKEYSET));
        const auto& seen = watcher.Finish();
        ASSERT_TRUE(watcher.AllDone());
        EXPECT_EQ(2u, seen[0].items.size());
        EXPECT_EQ(L"Please select device:", seen[0].texts.at(1001));
        EXPECT_EQ(L"S/N:", seen[0].texts.at(1007));
        EXPECT_FALSE(seen[0].texts.at(1006).empty());
    }
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), OpenClose("chosen", CRYPT_NEWKEYSET | CRYPT_SILENT));
    {
        csptest::CDialogWatcher watcher({{L"Select Device", "", 1, IDOK}});
        EXPECT_EQ(0u, OpenClose("chosen", CRYPT_NEWKEYSET));
        ASSERT_TRUE(watcher.AllDone());
    }
    // A plain open searches both keys; the container is on the second.
    EXPECT_EQ(0u, OpenClose("chosen", 0));
    csptest::Remove(mass);
    EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), OpenClose("chosen", 0));
}

TEST_F(CspAcquire, AContextStaysOnItsKey)
{
    const std::string first = csptest::Insert(35);
    EXPECT_EQ(0u, OpenClose("stay", CRYPT_NEWKEYSET));
    Exports csp;
    HCRYPTPROV raw = 0;
    ASSERT_TRUE(csp.acquire(&raw, "stay", 0, nullptr));
    csptest::Remove(first);
    const std::string second = csptest::Insert(36);
    EXPECT_EQ(0u, OpenClose(nullptr, CRYPT_VERIFYCONTEXT));  // lists the keys again
    csptest::Apdus(second);

    EXPECT_FALSE(csp.setProvParam(raw, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("50936042"), 0));
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_INVALID_CHV), GetLastError());
    EXPECT_FALSE(SentVerify(second));
    EXPECT_TRUE(csp.release(raw, 0));
}

// The table has a place for 16 keys. Keys that leave while a context still points at
// each, with one that stays, fill it; a key inserted then finds no place and is not
// offered, but the key listed after it still is, until a context lets a place go.
TEST_F(CspAcquire, AKeyWithoutAPlaceHidesNoOther)
{
    Exports csp;
    csptest::Insert(35);  // a mass-storage key: listed after every HID key
    EXPECT_EQ(0u, OpenClose("stays", CRYPT_NEWKEYSET));
    // Other contexts of the process may hold places already: keys are added until one
    // finds none, which shows as a verify-only context that does not open on it.
    std::vector<HCRYPTPROV> held;
    bool full = false;
    for (std::uint32_t i = 0; i < WNR_MAX_DEVICES && !full; ++i) {
        const std::string inserted = csptest::Insert(20);  // listed first
        HCRYPTPROV raw = 0;
        ASSERT_TRUE(csp.acquire(&raw, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
        held.push_back(raw);
        const WNR_DEVICE_INFO* on = csptest::RecordOf<CSP_CONTEXT>(raw)->device;
        full = on == nullptr || std::strcmp(on->path, csptest::ListedKey(inserted).path) != 0;
        if (!full)
            csptest::Remove(inserted);
    }
    ASSERT_TRUE(full);
    ASSERT_LT(1u, held.size());

    EXPECT_EQ(0u, OpenClose("stays", CRYPT_SILENT));
    // The key that stays is the only one offered: a container is made there without a choice.
    EXPECT_EQ(0u, OpenClose("only", CRYPT_NEWKEYSET | CRYPT_SILENT));
    // Released, the context on a key that left lets its place go to the new key.
    EXPECT_TRUE(csp.release(held.front(), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_SILENT_CONTEXT), OpenClose("both", CRYPT_NEWKEYSET | CRYPT_SILENT));
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_TRUE(csp.release(held[i], 0));
}

TEST_F(CspAcquire, HandleChecksOfTheExports)
{
    Exports csp;
    EXPECT_FALSE(csp.release(0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    std::uint32_t notAContext[64] = {kTagKey};
    EXPECT_FALSE(csp.release(reinterpret_cast<HCRYPTPROV>(notAContext), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
    EXPECT_FALSE(csp.setProvParam(reinterpret_cast<HCRYPTPROV>(notAContext), PP_SIGNATURE_PIN, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());

    HCRYPTPROV raw = 0;
    ASSERT_FALSE(csp.acquire(nullptr, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    ASSERT_TRUE(csp.acquire(&raw, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    EXPECT_EQ(nullptr, csptest::RecordOf<CSP_CONTEXT>(raw)->device);
    EXPECT_FALSE(csp.release(raw, 1));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    EXPECT_FALSE(csp.setProvParam(raw, PP_CONTAINER, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_TYPE), GetLastError());
    // Without a key: a null PIN succeeds, a PIN fails.
    EXPECT_TRUE(csp.setProvParam(raw, PP_SIGNATURE_PIN, nullptr, 0));
    EXPECT_FALSE(csp.setProvParam(raw, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("123456"), 0));
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_INVALID_CHV), GetLastError());
    EXPECT_TRUE(csp.release(raw, 0));

    // The other entry points exist and check their context first.
    for (const char* name : {"CPGenKey", "CPSignHash", "CPGetProvParam", "CPGetCSPName"})
        EXPECT_NE(nullptr, GetProcAddress(csp.module, name)) << name;
    auto genRandom = reinterpret_cast<decltype(&CPGenRandom)>(GetProcAddress(csp.module, "CPGenRandom"));
    BYTE buffer[4];
    EXPECT_FALSE(genRandom(0, sizeof buffer, buffer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(genRandom(reinterpret_cast<HCRYPTPROV>(notAContext), sizeof buffer, buffer));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
}

TEST_F(CspAcquire, ThreadsAcquireAndReleaseAtOnce)
{
    csptest::Insert(35);
    EXPECT_EQ(0u, OpenClose("threads", CRYPT_NEWKEYSET));
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 8; ++i)
                failures[t] += OpenClose(i % 2 == 0 ? "threads" : nullptr, i % 2 == 0 ? 0 : CRYPT_VERIFYCONTEXT) != 0;
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(0, failures[t]) << t;
}

// Another program holds the device past the device wait: the acquisition fails with
// SCARD_E_TIMEOUT after the wait, the run log says the device was busy, and the next one
// once the device is free succeeds.
TEST_F(CspAcquire, ABusyDeviceFailsAfterTheWait)
{
    csptest::CreateLogFolder();
    const Result r = devicewait::WhileBusy([] { return Acquire(nullptr, CRYPT_VERIFYCONTEXT); });
    const std::string logs = csptest::ReadLogFolder();
    csptest::RemoveLogFolder();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_TIMEOUT), r.error);
    EXPECT_NE(std::string::npos, logs.find("device busy"));
    if (r.ok)
        CryptReleaseContext(r.provider, 0);
    EXPECT_EQ(0u, OpenClose(nullptr, CRYPT_VERIFYCONTEXT));
}

const char kSharedMutex[] = "MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV";
const char kProviderMutex[] = "MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV_CSP_X64";

// True when another thread or process holds the mutex (one that was free is given back).
bool HeldElsewhere(HANDLE mutex)
{
    const DWORD result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
        ReleaseMutex(mutex);
    return result == WAIT_TIMEOUT;
}

TEST_F(CspAcquire, TheDeviceMutexBlocksAndGrantsOnlyWaitAndRelease)
{
    const Result keep = Acquire(nullptr, CRYPT_VERIFYCONTEXT);  // keeps the provider loaded
    ASSERT_TRUE(keep.ok);
    for (const char* name : {kSharedMutex, kProviderMutex}) {
        SCOPED_TRACE(name);
        HANDLE named = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE, name);
        ASSERT_NE(nullptr, named);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  GetSecurityInfo(named, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor));
        CloseHandle(named);
        ASSERT_NE(nullptr, dacl);
        ASSERT_EQ(1u, dacl->AceCount);
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        EXPECT_EQ(static_cast<DWORD>(SYNCHRONIZE | MUTEX_MODIFY_STATE), ace->Mask);
        LocalFree(descriptor);
    }
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kSharedMutex);
    ASSERT_NE(nullptr, mutex);

    HANDLE event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "Global\\ZEUK_EVENT_CERT_CHANGE_X64");
    EXPECT_NE(nullptr, event);
    CloseHandle(event);

    // Held elsewhere, the mutex holds an acquisition back until it is released.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    std::atomic<bool> done{false};
    std::thread other([&done] {
        OpenClose(nullptr, CRYPT_VERIFYCONTEXT);
        done = true;
    });
    Sleep(500);
    EXPECT_FALSE(done);
    ReleaseMutex(mutex);
    other.join();
    EXPECT_TRUE(done);
    CloseHandle(mutex);
    CryptReleaseContext(keep.provider, 0);
}

// Other software that holds the provider's own mutex keeps the provider off the key: an
// acquisition takes the shared mutex, then waits for the provider's with it held, and
// goes on once the provider's is free; both are given up after.
TEST_F(CspAcquire, TheProvidersOwnMutexIsTakenInsideTheSharedOne)
{
    const Result keep = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(keep.ok);
    HANDLE shared = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kSharedMutex);
    HANDLE own = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kProviderMutex);
    ASSERT_NE(nullptr, shared);
    ASSERT_NE(nullptr, own);

    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(own, 0));
    std::atomic<bool> done{false};
    std::thread other([&done] {
        EXPECT_EQ(0u, OpenClose(nullptr, CRYPT_VERIFYCONTEXT));
        done = true;
    });
    while (!HeldElsewhere(shared))
        std::this_thread::yield();
    EXPECT_FALSE(done);
    ReleaseMutex(own);
    other.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(HeldElsewhere(shared));
    EXPECT_FALSE(HeldElsewhere(own));
    CloseHandle(own);
    CloseHandle(shared);
    CryptReleaseContext(keep.provider, 0);
}

}  // namespace
