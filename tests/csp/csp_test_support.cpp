/*
 * Gives the provider's tests their surroundings: virtual keys put in and taken out over one
 * control connection, further processes, the log folder, and a thread that answers dialogs. Insert
 * waits until the token library lists the new key, and the serial it returns then serves Remove,
 * Apdus and ListedKey. RemoveAll works from the shared list of serials that Insert fills. The
 * dialog watcher runs on a thread of its own, so the test can meanwhile make the call that opens
 * the dialogs; Finish waits for that thread and hands back what it saw.
 */
#include "csp_test_support.h"

#include "csp_device.h"
#include "common/test_data.h"
#include "platform/log_folder.h"
#include "wnr_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstdlib>

namespace csptest {

namespace {

// Remove leaves its serial in this list, so RemoveAll asks once more for a key already removed.
std::vector<std::string> g_Inserted;

struct Search {
    const std::wstring* caption;
    HWND found;
};

// Returning TRUE goes on to the next window and FALSE ends the enumeration. Hidden windows and
// those of other processes are passed over, so a dialog with the same caption elsewhere is not
// taken.
BOOL CALLBACK MatchWindow(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<Search*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId() || !IsWindowVisible(window))
        return TRUE;
    wchar_t text[256] = {};
    // Reads the stored caption without sending a message, so a window whose thread is busy cannot
    // block the search.
    InternalGetWindowText(window, text, 256);
    if (*search->caption == text) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

std::wstring ControlText(HWND dialog, int id)
{
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr)
        return L"";
    wchar_t text[512] = {};
    InternalGetWindowText(control, text, 512);
    return text;
}

void Record(HWND dialog, Seen& seen)
{
    for (int id : {1001, 1006, 1007, 1015, IDOK, IDCANCEL})
        seen.texts[id] = ControlText(dialog, id);
    HWND combo = GetDlgItem(dialog, 1003);
    if (combo != nullptr) {
        const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            wchar_t item[300] = {};
            SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
            seen.items.push_back(item);
        }
    }
}

}  // namespace

// One connection serves the whole program, made at the first use and again if it was lost. If it
// cannot be made, the caller gets the unconnected client.
vkey::protocol::CClient& Control()
{
    static vkey::protocol::CClient control;
    if (!control.Connected()) {
        const char* address = std::getenv("ZEUK_VKEY");
        std::string error;
        if (address != nullptr) {
            const std::string text = address;
            // The port follows the last colon: "host:5000" gives 5000. Without a colon rfind gives
            // npos, adding 1 wraps to 0 and the whole text is read as the port.
            control.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1)), error);
        }
    }
    return control;
}

std::string Insert(std::uint8_t type, vkey::protocol::Layout layout)
{
    // Every key gets a serial number of its own: a key inserted under the number of one
    // removed before would reuse its device path, which the device service still holds
    // open from the removed key.
    static int s_next = 0;
    char wanted[32];
    // The first key of process 123456 asks for CSP23456001: the last five digits of the process
    // id, then the running number.
    std::snprintf(wanted, sizeof wanted, "CSP%05lu%03d", GetCurrentProcessId() % 100000, ++s_next);
    std::string serial;
    EXPECT_EQ(0u, Control().Insert(type, "", wanted, layout, serial)) << Control().LastMessage();
    g_Inserted.push_back(serial);
    // A key is in use once the token library lists it (through the service for a
    // mass-storage key).
    std::string path;
    std::vector<vkey::protocol::KeyInfo> keys;
    Control().ListKeys(keys);
    for (const auto& k : keys)
        if (k.serial == serial)
            path = k.path;
    bool listed = false;
    // Tries up to 100 times, 50 ms apart. The count goes in as the array's capacity and comes out
    // as the number of records, so it is set again for each try.
    for (int attempt = 0; attempt < 100 && !listed; ++attempt) {
        WNR_DEVICE_INFO records[WNR_MAX_DEVICES] = {};
        std::uint32_t count = WNR_MAX_DEVICES;
        const WNR_STATUS status = wnrTokenListDevices(WNR_MODEL_FILTER, records, &count);
        if (status == WNR_OK)
            for (std::uint32_t i = 0; i < count; ++i)
                listed = listed || path == records[i].path;
        if (!listed)
            Sleep(50);
    }
    EXPECT_TRUE(listed) << serial << " " << path;
    return serial;
}

void Remove(const std::string& serial) { Control().Remove(serial); }

void RemoveAll()
{
    for (const std::string& serial : g_Inserted)
        Control().Remove(serial);
    g_Inserted.clear();
}

std::vector<std::string> Apdus(const std::string& serial)
{
    std::vector<vkey::protocol::TraceRecord> records;
    Control().Trace(serial, true, records);
    std::vector<std::string> apdus;
    for (const auto& r : records)
        if (r.kind == "apdu")
            apdus.push_back(testdata::ToHex(r.clear));
    return apdus;
}

std::string ProgramFolder()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder = path;
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

// Returns ~0 both when the process cannot be started and when it has not ended within waitMs. In
// the second case it goes on running, as closing its handles does not stop it.
unsigned long Run(const std::string& commandLine, unsigned long waitMs)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::string line = commandLine;
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process))
        return ~0ul;
    DWORD code = ~0ul;
    if (WaitForSingleObject(process.hProcess, waitMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

namespace {

const char kSecondProcessRole[] = "ZEUK_CSP_SECOND_PROCESS";

}  // namespace

HANDLE StartSecondProcess(const std::string& filter, const std::string& role)
{
    // The filter is not quoted, so it must not contain spaces.
    std::string line = "\"" + ProgramFolder() + "csp_tests.exe\" --gtest_filter=" + filter;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // The child inherits the environment as it is at CreateProcessA, so the role is set just
    // before and removed just after, and processes started later do not get it.
    SetEnvironmentVariableA(kSecondProcessRole, role.c_str());
    const BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    SetEnvironmentVariableA(kSecondProcessRole, nullptr);
    if (!started)
        return nullptr;
    CloseHandle(process.hThread);
    // The caller owns this handle and must close it.
    return process.hProcess;
}

unsigned long RunSecondProcess(const std::string& filter, const std::string& role)
{
    HANDLE process = StartSecondProcess(filter, role);
    if (process == nullptr)
        return ~0ul;
    DWORD code = ~0ul;
    if (WaitForSingleObject(process, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

const char* SecondProcessRole() { return std::getenv(kSecondProcessRole); }

// Two lists are joined by the device path: the control connection leads from serial to path, the
// token library from path to record. A key that is not found gives a record of zeros.
WNR_DEVICE_INFO ListedKey(const std::string& serial)
{
    std::vector<vkey::protocol::KeyInfo> keys;
    Control().ListKeys(keys);
    std::string path;
    for (const auto& k : keys)
        if (k.serial == serial)
            path = k.path;
    WNR_DEVICE_INFO records[WNR_MAX_DEVICES] = {};
    std::uint32_t count = WNR_MAX_DEVICES;
    WNR_DEVICE_INFO record = {};
    if (wnrTokenListDevices(WNR_MODEL_FILTER, records, &count) == WNR_OK)
        for (std::uint32_t i = 0; i < count; ++i)
            if (path == records[i].path)
                record = records[i];
    return record;
}

void CreateLogFolder()
{
    // The provider keeps the answer "no folder" for up to a second: wait it out.
    if (CreateDirectoryA("c:\\ZEUK", nullptr))
        Sleep(platform::kLogFolderKeptMilliseconds + 100);
}

namespace {

// Calls back with the path of every file in the log folder.
template <typename Visit>
void EachLogFile(Visit visit)
{
    WIN32_FIND_DATAA found = {};
    HANDLE search = FindFirstFileA("c:\\ZEUK\\*", &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            visit(std::string("c:\\ZEUK\\") + found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

}  // namespace

std::string ReadLogFolder()
{
    std::string text;
    EachLogFile([&text](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    });
    return text;
}

void RemoveLogFolder()
{
    // RemoveDirectoryA removes only an empty folder, so the files go first.
    EachLogFile([](const std::string& path) { DeleteFileA(path.c_str()); });
    RemoveDirectoryA("c:\\ZEUK");
}

void SetLanguage(DWORD language)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client", 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegSetValueExA(key, "Language", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&language), sizeof language);
    RegCloseKey(key);
}

HWND FindDialog(const std::wstring& caption)
{
    Search search = {&caption, nullptr};
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// m_seen takes its size from m_steps because the parameter has been moved from; m_steps must
// therefore be declared before it.
CDialogWatcher::CDialogWatcher(std::vector<Step> steps) : m_steps(std::move(steps)), m_seen(m_steps.size())
{
    m_thread = std::thread([this] { Watch(); });
}

// The flag ends a wait for a dialog that has not come up; a wait for one to close still runs to
// its deadline.
CDialogWatcher::~CDialogWatcher()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

const std::vector<Seen>& CDialogWatcher::Finish()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_seen;
}

// Takes the steps in order, one dialog each. If a dialog does not appear the thread ends, and the
// entries of that step and the later ones stay as they were constructed.
void CDialogWatcher::Watch()
{
    for (std::size_t i = 0; i < m_steps.size(); ++i) {
        const Step& step = m_steps[i];
        HWND dialog = nullptr;
        // One deadline serves the whole step, both the wait for the dialog to appear and the wait
        // for it to close.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (dialog == nullptr && !m_stop && std::chrono::steady_clock::now() < deadline) {
            dialog = FindDialog(step.caption);
            if (dialog == nullptr)
                Sleep(20);
        }
        if (dialog == nullptr)
            return;
        Sleep(50);  // let the dialog finish its set-up
        Seen& seen = m_seen[i];
        seen.caption = step.caption;
        Record(dialog, seen);
        if (!step.keypadSerial.empty()) {
            // The notice stays while the key waits for its keypad: type there.
            Control().Keypad(step.keypadSerial, step.keypadPin);
            while (IsWindow(dialog) && std::chrono::steady_clock::now() < deadline)
                Sleep(20);
            ++m_done;
            continue;
        }
        HWND edit = GetDlgItem(dialog, 1002);
        for (char c : step.type) {
            // SendMessageW returns after the edit has handled the character, so the state of OK
            // read next belongs to exactly the characters typed so far.
            SendMessageW(edit, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), 0);
            seen.okAfterChar.push_back(IsWindowEnabled(GetDlgItem(dialog, IDOK)) != FALSE);
        }
        if (edit != nullptr) {
            wchar_t text[64] = {};
            GetWindowTextW(edit, text, 64);
            seen.pinField = text;
        }
        if (step.select >= 0) {
            // CB_SETCURSEL raises no CBN_SELCHANGE, so the notification is sent by hand, and the
            // text of 1006 is read again after it.
            SendDlgItemMessageW(dialog, 1003, CB_SETCURSEL, step.select, 0);
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(1003, CBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, 1003)));
            seen.texts[1006] = ControlText(dialog, 1006);
        }
        // Posted rather than sent: a handler that opens a further dialog would hold SendMessageW
        // until that one closed, and this thread has to answer it.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(step.button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, step.button)));
        while (IsWindow(dialog) && std::chrono::steady_clock::now() < deadline)
            Sleep(20);
        ++m_done;
    }
}

// The module goes out by reference because ASSERT_EQ needs a function that returns void.
void OpenProvider(HMODULE& provider)
{
    provider = LoadLibraryA("Kerno_ZEUK_csp64.dll");
    g_Module = provider;
    CspCreateDeviceMutex();
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
}

void CloseProvider(HMODULE provider)
{
    CspCloseDeviceObjects();
    FreeLibrary(provider);
}

void ExpectRefused(const std::vector<Refusal>& rows)
{
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing the last error keeps a code left by the row before from passing as this row's.
        SetLastError(0);
        EXPECT_FALSE(row.call());
        EXPECT_EQ(row.error, GetLastError());
    }
}

}  // namespace csptest
