// One started client program, driven from the test as the system and the user drive it,
// and the test program's own folder, where the client and its helpers lie.
#pragma once

#include <windows.h>

#include <string>

namespace clienttest {

constexpr DWORD kWaitMs = 20000;

inline std::wstring HereFile(const wchar_t* name)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text = path;
    return text.substr(0, text.rfind(L'\\') + 1) + name;
}

// One started client.
class CClientProcess {
public:
    explicit CClientProcess(const std::wstring& arguments)
    {
        std::wstring line = L"\"" + HereFile(L"Kerno_ZEUK_Client.exe") + L"\"" + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_process))
            CloseHandle(m_process.hThread);
    }
    ~CClientProcess()
    {
        if (m_process.hProcess) {
            if (Running())
                TerminateProcess(m_process.hProcess, 99);
            WaitForSingleObject(m_process.hProcess, kWaitMs);
            CloseHandle(m_process.hProcess);
        }
    }
    bool Running() const { return WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT; }
    // The exit code once ended, or 259 when it runs on past the wait.
    DWORD ExitCode(DWORD waitMs = kWaitMs) const
    {
        WaitForSingleObject(m_process.hProcess, waitMs);
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }
    // The main dialog of this process.
    HWND Window()
    {
        for (DWORD waited = 0; !m_window && waited < kWaitMs && Running(); waited += 50) {
            HWND found = nullptr;
            while ((found = FindWindowExW(nullptr, found, L"ZEUKey_client_main_dialog", nullptr)) != nullptr) {
                DWORD process = 0;
                GetWindowThreadProcessId(found, &process);
                if (process == m_process.dwProcessId)
                    m_window = found;
            }
            if (!m_window)
                Sleep(50);
        }
        return m_window;
    }
    // Closes the factory-PIN warnings this process shows, and the PIN change each one
    // opens: first the `expected` ones, each waited for as long as the tests wait for
    // anything (they come during a start-up or a refresh, which a loaded machine slows),
    // then any others until none comes for quietMs; answers how many warnings there were.
    int DismissWarnings(int expected, DWORD quietMs = 1500)
    {
        int dismissed = 0;
        for (DWORD quiet = 0; quiet < (dismissed < expected ? kWaitMs : quietMs); quiet += 50) {
            HWND box = Warning();
            if (!box) {
                Sleep(50);
                continue;
            }
            // Cancel ends the PIN change each warning opens as it ends the warning (a box
            // with OK alone).
            const bool warning = GetDlgItem(box, 0xFFFF) != nullptr;
            PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
            dismissed += warning ? 1 : 0;
            quiet = 0;
            for (DWORD waited = 0; waited < kWaitMs && IsWindow(box); waited += 20)
                Sleep(20);
        }
        return dismissed;
    }
    HWND Warning()
    {
        HWND found = nullptr;
        while ((found = FindWindowExW(nullptr, found, L"#32770", nullptr)) != nullptr) {
            DWORD process = 0;
            GetWindowThreadProcessId(found, &process);
            if (process == m_process.dwProcessId && IsWindowVisible(found))
                return found;
        }
        return nullptr;
    }
    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam)
    {
        DWORD_PTR result = 0;
        SendMessageTimeoutW(Window(), message, wParam, lParam, SMTO_NORMAL, kWaitMs, &result);
        return static_cast<LRESULT>(result);
    }
    void Post(UINT message, WPARAM wParam, LPARAM lParam) { PostMessageW(Window(), message, wParam, lParam); }
    HANDLE Process() const { return m_process.hProcess; }

private:
    PROCESS_INFORMATION m_process{};
    HWND m_window = nullptr;
};

}  // namespace clienttest
