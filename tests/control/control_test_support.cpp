// Helpers of the control's Windows tests (see control_test_support.h).
#include "control_test_support.h"

#include <gtest/gtest.h>

const wchar_t kControlClsid[] = L"{088F874B-36B2-446E-9849-66DE66B6719F}";
const wchar_t kControlLibid[] = L"{09985109-661E-4C37-8569-A43EEA056673}";
const wchar_t kControlIid[] = L"{E4E51B44-9DF8-4806-B886-BB3B10362042}";
const wchar_t kControlAppId[] = L"{33FC7D38-5972-42FF-8473-A8B81514B846}";

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

std::wstring ControlPath()
{
    return ProgramFolder() + L"zeukCtrl.dll";
}

// With an output string the child writes into a pipe that is drained to its end before the wait; a
// child blocked on a full pipe would otherwise never exit.
int RunProgram(const std::wstring& commandLine, std::string* output)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (output != nullptr) {
        output->clear();
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
            return -1;
        // The pipe was made inheritable for the child's sake; the read end stays with this
        // process.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into its command line, so it gets a copy of its own.
    std::wstring line = commandLine;
    const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, output != nullptr, 0, nullptr,
                                        ProgramFolder().c_str(), &startup, &process);
    // ReadFile reports the end only when every write handle is closed, so this process must drop
    // its own before the loop below.
    if (writeEnd != nullptr)
        CloseHandle(writeEnd);
    if (!started) {
        if (readEnd != nullptr)
            CloseHandle(readEnd);
        return -1;
    }
    if (output != nullptr) {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
            output->append(buffer, got);
        CloseHandle(readEnd);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<int>(code);
}

int RegisterControl(bool unregister)
{
    return RunProgram(std::wstring(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" + ControlPath() + L"\"");
}

bool ClassesKeyExists(const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool ReadClassesString(const std::wstring& path, const wchar_t* name, std::wstring& value)
{
    value.clear();
    wchar_t buffer[1024] = {};
    // One character is held back, so the zeroed buffer stays terminated.
    DWORD bytes = sizeof buffer - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS)
        return false;
    value = buffer;
    return true;
}

HRESULT ControlCanUnloadNow()
{
    // Only looks the module up; until COM has loaded the control into this process the answer is
    // E_FAIL.
    HMODULE module = GetModuleHandleW(L"zeukCtrl.dll");
    if (module == nullptr)
        return E_FAIL;
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    auto canUnload = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    return canUnload != nullptr ? canUnload() : E_FAIL;
}

namespace {

// Every test finds the control registered; the registration test unregisters and
// registers again on its own.
class CControlRegistration : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0, RegisterControl()); }
    void TearDown() override { RegisterControl(true); }
};

// The framework takes ownership of the environment and deletes it.
const ::testing::Environment* const g_registration = ::testing::AddGlobalTestEnvironment(new CControlRegistration);

}  // namespace
