// Helpers of the provider's tests: the provider registered and the device service
// running in the test prefix, the virtual key's control side, and a watcher thread that
// answers the provider's dialogs as a person would, recording what they showed.
#pragma once

#include "csp_registration.h"

#include "vkey/protocol/vkey_client.h"
#include "wnr_token.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace csptest {

// The record a live handle of the provider names, whichever copy of the provider made it
// (its DLL or the one linked into the tests): a 64-bit handle is the record's address
// with the record's generation in its top 17 bits.
template <typename Record>
Record* RecordOf(ULONG_PTR handle)
{
#ifdef _WIN64
    return reinterpret_cast<Record*>(handle & ((ULONG_PTR(1) << 47) - 1));
#else
    // A 32-bit handle names a cell, not an address; the 32-bit build runs no tests.
    (void)handle;
    return nullptr;
#endif
}

// The virtual key daemon on its control side (ZEUK_VKEY), shared by the tests.
vkey::protocol::CClient& Control();
// Inserts a key of a type (formatted unless told otherwise); its serial number. Removed
// by RemoveAll.
std::string Insert(std::uint8_t type, vkey::protocol::Layout layout = vkey::protocol::Layout::Formatted);
void Remove(const std::string& serial);
void RemoveAll();
// The key's APDUs since the last call, as hex text of the clear command.
std::vector<std::string> Apdus(const std::string& serial);

// The provider in process for a suite that opens its dialogs: its DLL loaded as
// g_Module (the dialogs' templates live in it), the device mutex created and the token
// library's context established. CloseProvider undoes it.
void OpenProvider(HMODULE& provider);
void CloseProvider(HMODULE provider);

// The token library's record of an inserted key (found by its path), not connected;
// a zero record when the listing lacks it.
WNR_DEVICE_INFO ListedKey(const std::string& serial);

// The folder of the test program (where the provider and the token library lie).
std::string ProgramFolder();
// Runs a command line and waits for it; its exit code (or ~0u).
unsigned long Run(const std::string& commandLine, unsigned long waitMs = 60000);

// This program started again as another program of the same user, for what such a
// program does meanwhile: it runs the tests of the filter only, which find the role in
// SecondProcessRole() (and skip without one), and leaves the prefix, its service and the
// keys as they are. StartSecondProcess returns its process handle (null when it could not
// start), RunSecondProcess waits for it and returns its exit code (or ~0u).
HANDLE StartSecondProcess(const std::string& filter, const std::string& role);
unsigned long RunSecondProcess(const std::string& filter, const std::string& role);
// The role this copy was started with; null in the main run.
const char* SecondProcessRole();

// The log folder c:\ZEUK\: created; the text of every log in it; removed with its files.
void CreateLogFolder();
std::string ReadLogFolder();
void RemoveLogFolder();

// The "Language" value of the client's settings key (REG_DWORD), or removed with 0.
void SetLanguage(DWORD language);

// What a dialog showed when the watcher found it.
struct Seen {
    std::wstring caption;
    std::map<int, std::wstring> texts;  // by control id (1001, 1006, 1015, IDOK, IDCANCEL)
    std::vector<std::wstring> items;    // the combo box's entries
    std::vector<bool> okAfterChar;      // OK's state after each typed character
    std::wstring pinField;              // the edit's text after typing (read back)
};

// One step: wait for a dialog of the provider with this caption, type text into the
// PIN edit (character by character), choose a combo entry, then press a button.
struct Step {
    std::wstring caption;
    std::string type;
    int select = -1;
    int button = IDOK;
    // With a window that is not a modal dialog (the set-PIN notice), call this instead
    // of pressing a button.
    std::string keypadSerial;
    std::string keypadPin;
};

class CDialogWatcher {
public:
    explicit CDialogWatcher(std::vector<Step> steps);
    ~CDialogWatcher();
    CDialogWatcher(const CDialogWatcher&) = delete;
    CDialogWatcher& operator=(const CDialogWatcher&) = delete;
    // Waits until every step ran (or timed out); what each dialog showed.
    const std::vector<Seen>& Finish();
    bool AllDone() const { return m_done == m_steps.size(); }

private:
    void Watch();
    std::vector<Step> m_steps;
    std::vector<Seen> m_seen;
    std::atomic<std::size_t> m_done{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A top-level window of this process with the caption, or null.
HWND FindDialog(const std::wstring& caption);

// One row of a table of calls that must fail: the call, and the last error it leaves.
struct Refusal {
    const char* name;
    std::function<BOOL()> call;
    DWORD error;
};
// Runs each row, expecting FALSE and the row's error.
void ExpectRefused(const std::vector<Refusal>& rows);

}  // namespace csptest
