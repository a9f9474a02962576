// The client program driven from this process, as the system and the user drive it:
// the start switch, the single instance, hiding on close, the exit code, the language
// commands, and, against the virtual key, the tree, device events, the warning for a
// factory PIN, the user's store and the bank page's browser.
#include "client/commands/main_commands.h"
#include "client/language.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/tasks.h"
#include "client_process.h"
#include "client_vkey_fixture.h"
#include "common/daemon_relay.h"
#include "store_entries.h"
#include "test_certificates.h"

#include <windows.h>
#include <commctrl.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using clienttest::CClientProcess;
using clienttest::HereFile;
using clienttest::kWaitMs;

std::wstring Caption(HWND window)
{
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

DWORD SavedLanguage()
{
    return ReadSavedLanguage();
}

// The texts of the tree's items, depth first ("  " before a child), read through the
// client's own memory.
std::vector<std::wstring> TreeTexts(CClientProcess& client)
{
    std::vector<std::wstring> texts;
    HWND tree = GetDlgItem(client.Window(), 1);
    if (!tree)
        return texts;
    const SIZE_T size = sizeof(TVITEMW) + 512 * sizeof(wchar_t);
    auto* remote = static_cast<BYTE*>(VirtualAllocEx(client.Process(), nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    if (!remote)
        return texts;
    auto text = [&](HTREEITEM item) {
        TVITEMW data{};
        data.mask = TVIF_TEXT;
        data.hItem = item;
        data.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(TVITEMW));
        data.cchTextMax = 512;
        WriteProcessMemory(client.Process(), remote, &data, sizeof(data), nullptr);
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote));
        wchar_t buffer[512] = {};
        ReadProcessMemory(client.Process(), remote + sizeof(TVITEMW), buffer, sizeof(buffer) - sizeof(wchar_t), nullptr);
        return std::wstring(buffer);
    };
    for (auto root = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); root;
         root = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(root)))) {
        texts.push_back(text(root));
        for (auto child = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(root)));
             child; child = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(child))))
            texts.push_back(L"  " + text(child));
    }
    VirtualFreeEx(client.Process(), remote, 0, MEM_RELEASE);
    return texts;
}

// A block of the client's memory for the answers of its controls.
class CRemoteBuffer {
public:
    CRemoteBuffer(HANDLE process, SIZE_T size)
        : m_process(process),
          m_address(static_cast<BYTE*>(VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE)))
    {
    }
    ~CRemoteBuffer() { VirtualFreeEx(m_process, m_address, 0, MEM_RELEASE); }
    BYTE* At(SIZE_T offset) const { return m_address + offset; }
    void Write(SIZE_T offset, const void* data, SIZE_T size) { WriteProcessMemory(m_process, At(offset), data, size, nullptr); }
    void Read(SIZE_T offset, void* data, SIZE_T size) { ReadProcessMemory(m_process, At(offset), data, size, nullptr); }

private:
    HANDLE m_process;
    BYTE* m_address;
};

// The text the tree's tooltip shows after the pointer moved to the point: the main dialog
// answers the tooltip's request with the text of the item under the pointer.
std::wstring TooltipTextAt(CClientProcess& client, POINT point)
{
    HWND tree = GetDlgItem(client.Window(), 1);
    DWORD processId = GetProcessId(client.Process());
    HWND tooltip = nullptr;
    while ((tooltip = FindWindowExW(nullptr, tooltip, TOOLTIPS_CLASSW, nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(tooltip, &owner);
        if (owner == processId)
            break;
    }
    if (!tooltip)
        return L"(no tooltip)";
    SendMessageW(tree, WM_MOUSEMOVE, 0, MAKELPARAM(point.x, point.y));
    CRemoteBuffer remote(client.Process(), sizeof(TTTOOLINFOW) + 1024 * sizeof(wchar_t));
    TTTOOLINFOW tool{};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_IDISHWND;
    tool.hwnd = client.Window();
    tool.uId = reinterpret_cast<UINT_PTR>(tree);
    tool.lpszText = reinterpret_cast<wchar_t*>(remote.At(sizeof(TTTOOLINFOW)));
    remote.Write(0, &tool, sizeof(tool));
    const wchar_t empty = L'\0';
    remote.Write(sizeof(TTTOOLINFOW), &empty, sizeof(empty));
    SendMessageW(tooltip, TTM_GETTEXTW, 1024, reinterpret_cast<LPARAM>(remote.At(0)));
    wchar_t text[1024] = {};
    remote.Read(sizeof(TTTOOLINFOW), text, sizeof(text) - sizeof(wchar_t));
    return text;
}

// The centre of a tree item, the first root (a key) or its first child (a certificate).
POINT ItemCentre(CClientProcess& client, bool child)
{
    HWND tree = GetDlgItem(client.Window(), 1);
    auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    if (child)
        item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item)));
    CRemoteBuffer remote(client.Process(), sizeof(RECT));
    RECT rect{};
    *reinterpret_cast<HTREEITEM*>(&rect) = item;
    remote.Write(0, &rect, sizeof(rect));
    SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(remote.At(0)));
    remote.Read(0, &rect, sizeof(rect));
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// A crafted device event: an interface of the HID class, or a volume.
void SendDeviceEvent(CClientProcess& client, WPARAM event, DWORD deviceType)
{
    DEV_BROADCAST_DEVICEINTERFACE_W record{};
    record.dbcc_size = sizeof(record);
    record.dbcc_devicetype = deviceType;
    client.Send(WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record));
}

class ClientProgram : public clienttest::CVkeyClientTest {
protected:
    void SetUp() override
    {
        CVkeyClientTest::SetUp();
        RegDeleteKeyW(HKEY_CURRENT_USER, kClientRegistryKey);
        // The default browser is our stand-in, which notes each start.
        m_browserLog = HereFile(L"browser_calls.txt");
        DeleteFileW(m_browserLog.c_str());
        SetEnvironmentVariableW(L"ZEUK_BROWSER_LOG", m_browserLog.c_str());
        const std::wstring command = L"\"" + HereFile(L"client_browser_standin.exe") + L"\" -nohome \"%1\"";
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }

    // A browser left running would keep the test's output open.
    void TearDown() override
    {
        for (const std::string& start : BrowserStarts()) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(start));
            if (process) {
                TerminateProcess(process, 0);
                WaitForSingleObject(process, kWaitMs);
                CloseHandle(process);
            }
        }
        CVkeyClientTest::TearDown();
    }

    // "<pid> <command line>" per browser start.
    std::vector<std::string> BrowserStarts()
    {
        std::vector<std::string> lines;
        std::ifstream log(std::string(m_browserLog.begin(), m_browserLog.end()).substr(2));
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
    }

    std::wstring m_browserLog;
};

TEST_F(ClientProgram, StartSwitchSingleInstanceCloseAndExit)
{
    CClientProcess first(L" /MIN");
    ASSERT_NE(nullptr, first.Window());
    first.DismissWarnings(0, 300);
    EXPECT_FALSE(IsWindowVisible(first.Window()));

    CClientProcess second(L"");
    EXPECT_EQ(0u, second.ExitCode());
    EXPECT_TRUE(first.Running());
    EXPECT_FALSE(IsWindowVisible(first.Window()));

    first.Send(WM_COMMAND, 32778, 0);  // open
    EXPECT_TRUE(IsWindowVisible(first.Window()));
    first.Send(WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(first.Window()));
    EXPECT_TRUE(first.Running());

    // The provider's certificate-change event brings a refresh, which resets it.
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, L"Global\\EVENT_CERT_CHANGE_ZEMV");
    ASSERT_NE(nullptr, changed);
    SetEvent(changed);
    DWORD waited = 0;
    for (; waited < kWaitMs && WaitForSingleObject(changed, 0) == WAIT_OBJECT_0; waited += 50)
        Sleep(50);
    EXPECT_LT(waited, kWaitMs);
    CloseHandle(changed);

    first.Send(WM_COMMAND, 32785, 0);
    EXPECT_EQ(1028u, SavedLanguage());
    EXPECT_EQ(L"澄溪銀行UKEY客戶端工具", Caption(first.Window()));
    first.Send(WM_COMMAND, 32788, 0);
    EXPECT_EQ(2052u, SavedLanguage());
    first.Send(WM_COMMAND, 32789, 0);
    EXPECT_EQ(1033u, SavedLanguage());
    EXPECT_EQ(L"QRN UKey Client ", Caption(first.Window()));

    first.Post(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, first.ExitCode());
}

TEST_F(ClientProgram, ASwitchWithABlankShowsTheDialog)
{
    CClientProcess client(L" /min ");
    ASSERT_NE(nullptr, client.Window());
    client.DismissWarnings(0, 300);
    EXPECT_TRUE(IsWindowVisible(client.Window()));
    client.Post(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, client.ExitCode());
}

TEST_F(ClientProgram, KeysInTheTreeTheStoreAndTheBrowser)
{
    const std::string serial = Insert();
    {
        WNR_DEVICE_INFO key = Open(serial);
        WNR_CONTAINER_INFO container = NewContainer(key, "bank");
        WriteCert(key, container, clienttest::kAliceDer, sizeof(clienttest::kAliceDer), 1);
        wnrTokenReleaseContext();
    }
    CClientProcess client(L" /min");
    ASSERT_NE(nullptr, client.Window());
    // A formatted key still has its factory PIN: its selection brings the warning (during
    // the start-up, so "/min" hides the dialog again afterwards).
    EXPECT_GE(client.DismissWarnings(1), 1);
    std::vector<std::wstring> tree = TreeTexts(client);
    ASSERT_EQ(2u, tree.size());
    EXPECT_EQ(L"  alice test", tree[1]);
    const auto registered = clienttest::Entries(clienttest::kAliceDer, sizeof(clienttest::kAliceDer));
    ASSERT_EQ(1u, registered.size());
    EXPECT_EQ(L"bank", registered[0].container);
    ASSERT_EQ(1u, BrowserStarts().size());
    EXPECT_NE(std::string::npos, BrowserStarts()[0].find("client_browser_standin.exe\" \"https://www.example.com/\""));

    // The tree's tooltip: the key's serial number over the key, the certificate's
    // subject over the certificate, nothing over empty space.
    const std::wstring keyTip = TooltipTextAt(client, ItemCentre(client, false));
    EXPECT_NE(std::wstring::npos, keyTip.find(std::wstring(serial.begin(), serial.end()))) << keyTip;
    const std::wstring certificateTip = TooltipTextAt(client, ItemCentre(client, true));
    EXPECT_NE(std::wstring::npos, certificateTip.find(L"alice test")) << certificateTip;
    EXPECT_EQ(L"", TooltipTextAt(client, {200, 300}));

    // A second key: an arrival event refreshes (its warning comes again); a volume's
    // event and an event with the count unchanged do not.
    const std::string second = Insert();
    SendDeviceEvent(client, DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME);
    EXPECT_EQ(0, client.DismissWarnings(0, 500));
    EXPECT_EQ(2u, TreeTexts(client).size());
    client.Post(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    SendDeviceEvent(client, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_GE(client.DismissWarnings(1), 1);
    EXPECT_EQ(3u, TreeTexts(client).size());
    SendDeviceEvent(client, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(0, client.DismissWarnings(0, 500));
    EXPECT_EQ(1u, BrowserStarts().size());

    // The exit command takes the key's certificates out of the store.
    client.Send(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, client.ExitCode());
    EXPECT_EQ(0u, clienttest::Entries(clienttest::kAliceDer, sizeof(clienttest::kAliceDer)).size());
}

TEST_F(ClientProgram, ADeviceEventDuringTheWarningRefreshesAfterIt)
{
    Insert();
    CClientProcess client(L" /min");
    ASSERT_NE(nullptr, client.Window());
    HWND warning = nullptr;
    for (DWORD waited = 0; !warning && waited < kWaitMs; waited += 50, Sleep(50))
        warning = client.Warning();
    ASSERT_NE(nullptr, warning);
    Insert();
    SendDeviceEvent(client, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(warning, client.Warning());  // the refresh waits for the warning
    EXPECT_GE(client.DismissWarnings(2), 2);
    EXPECT_EQ(2u, TreeTexts(client).size());
    client.Post(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, client.ExitCode());
}

TEST_F(ClientProgram, TheLastKeyEndsTheBrowser)
{
    const std::string serial = Insert();
    CClientProcess client(L" /min");
    ASSERT_NE(nullptr, client.Window());
    client.DismissWarnings(1, 1000);
    const std::string second = Insert();
    SendDeviceEvent(client, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE);
    client.DismissWarnings(1, 1000);
    ASSERT_EQ(2u, TreeTexts(client).size());
    ASSERT_EQ(1u, BrowserStarts().size());

    // Both keys go: the tree empties and the browser the client started is ended.
    m_control.Remove(serial);
    m_control.Remove(second);
    SendDeviceEvent(client, DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(0u, TreeTexts(client).size());
    const DWORD browser = std::stoul(BrowserStarts()[0]);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, browser);
    if (process) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kWaitMs));
        CloseHandle(process);
    }
    client.Post(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, client.ExitCode());
}

// The client's toolbar, once its start-up has ended.
HWND Toolbar(CClientProcess& client)
{
    HWND bar = nullptr;
    for (DWORD waited = 0; !bar && waited < kWaitMs; waited += 50, Sleep(50))
        bar = FindWindowExW(client.Window(), nullptr, L"ZEUKey_vertical_toolbar", nullptr);
    client.Send(WM_NULL, 0, 0);
    return bar;
}

// A click on the toolbar's item in this place from the top (0: the first). An item that
// opens a dialog keeps the click's handler running until the dialog ends: that dialog is
// cancelled after the wait, so that a wrong item fails the test instead of hanging it.
void ClickToolbarItem(CClientProcess& client, HWND bar, int place)
{
    const LPARAM point = MAKELPARAM(50, 10 + place * 60 + 20);
    SendMessageW(bar, WM_MOUSEMOVE, 0, point);
    SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, point);
    DWORD_PTR ignored = 0;
    if (SendMessageTimeoutW(bar, WM_LBUTTONUP, 0, point, SMTO_NORMAL, kWaitMs, &ignored) == 0) {
        ADD_FAILURE() << "the click opened a dialog";
        if (HWND dialog = client.Warning())
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
}

// The client's notice window, shown or not.
HWND NoticeWindow(CClientProcess& client)
{
    const DWORD processId = GetProcessId(client.Process());
    HWND notice = nullptr;
    while ((notice = FindWindowExW(nullptr, notice, L"ZEUKey_notify_window", nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(notice, &owner);
        if (owner == processId)
            return notice;
    }
    return nullptr;
}

// Whether a notice comes, shown whole, within the wait.
bool WaitForNotice(CClientProcess& client)
{
    for (DWORD waited = 0; waited < kWaitMs; waited += 50, Sleep(50)) {
        HWND notice = NoticeWindow(client);
        RECT rect{};
        if (notice && IsWindowVisible(notice) && GetWindowRect(notice, &rect) && rect.right - rect.left == 201 &&
            rect.bottom - rect.top == 120)
            return true;
    }
    return false;
}

// A click on the toolbar runs the command of the item: with nothing selected only Refresh
// is shown, at the top, and its notice comes in the work area's corner.
TEST_F(ClientProgram, ToolbarRefreshShowsItsNotice)
{
    CClientProcess client(L" /min");
    ASSERT_NE(nullptr, client.Window());
    HWND bar = Toolbar(client);
    ASSERT_NE(nullptr, bar);
    ClickToolbarItem(client, bar, 0);
    EXPECT_TRUE(WaitForNotice(client));
    client.Post(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, client.ExitCode());
}

// A refresh whose listing fails (the daemon went away with a key selected) leaves no key
// selected, and the toolbar shows Refresh alone, at the top, as after any such refresh.
TEST_F(ClientProgram, AFailedListingLeavesTheToolbarOfNoSelection)
{
    Insert();
    testrelay::CDaemonRelay relay(std::getenv("ZEUK_VKEY"));
    ASSERT_TRUE(relay.Start());
    std::unique_ptr<CClientProcess> started;
    {
        const testrelay::CDaemonAddress named(relay.Address());
        started = std::make_unique<CClientProcess>(L" /min");
    }
    CClientProcess& client = *started;
    ASSERT_NE(nullptr, client.Window());
    EXPECT_GE(client.DismissWarnings(1), 1);  // the key is selected
    HWND bar = Toolbar(client);
    ASSERT_NE(nullptr, bar);

    // The count's listing finds the key gone and the refresh it brings cannot list.
    relay.Stop();
    SendDeviceEvent(client, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(TreeTexts(client).empty());
    // The event's own notice goes away at a click.
    SendMessageW(NoticeWindow(client), WM_LBUTTONDOWN, MK_LBUTTON, 0);
    ClickToolbarItem(client, bar, 0);
    EXPECT_TRUE(WaitForNotice(client)) << "the top item is still the key's PIN change";
    client.Post(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, client.ExitCode());
}

// The refresh command establishes the library's context again (here after it was
// released) and lists the keys, a mass-storage key among them.
TEST_F(ClientProgram, TheRefreshCommandListsAgain)
{
    wnrTokenReleaseContext();
    std::string serial;
    ASSERT_EQ(0u, m_control.Insert(WNR_DEVICE_TYPE_MASS_DISPLAY, "", "", vkey::protocol::Layout::Formatted, serial));
    m_serials.push_back(serial);
    CRefreshCommand().Execute();
    EXPECT_EQ(1u, MainDialog().GetDeviceCount());
    m_control.Remove(serial);
    MainDialog().RefreshDevices();
    EXPECT_EQ(0u, MainDialog().GetDeviceCount());
}

// A dialog that runs a format task moving its progress bar, and meanwhile gets a device
// event and the certificate event, whose refreshes would wait for the task's device lock
// while the task waits for this thread to move the bar; the device event's own listing
// too, once the worker holds the lock.
class CProgressDialog : public CDialog {
public:
    explicit CProgressDialog(CWenraDevice* device) : CDialog(910), m_device(device) {}
    bool ProcessMessage(HWND window, UINT message, WPARAM, LPARAM, LRESULT& result) override
    {
        if (message == WM_INITDIALOG) {
            task = std::make_unique<CFormatDeviceTask>(m_device, window, "12345678", "87654321");
            m_record = std::make_unique<TaskThreadRecord>(task.get(), window);
            EXPECT_EQ(0u, StartTaskThread(*m_record));
            for (int event = 0; event < 2; ++event)
                MainDialog().RefreshDevices();
            devicesDuringTask = MainDialog().GetDeviceCount();
            // The worker, once it has the lock, keeps it until this thread moves its bar
            // (the bound only keeps a broken worker from hanging the test).
            HANDLE mutex = GetDeviceMutex();
            for (DWORD waited = 0; waited < kWaitMs && WaitForSingleObject(mutex, 0) != WAIT_TIMEOUT; waited += 10) {
                ReleaseMutex(mutex);
                Sleep(10);
            }
            const std::wstring before = MainDialog().GetLastNotice();
            DEV_BROADCAST_DEVICEINTERFACE_W event{};
            event.dbcc_size = sizeof(event);
            event.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            LRESULT ignored = 0;
            MainDialog().ProcessMessage(nullptr, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&event),
                                        ignored);
            noticeDuringTask = MainDialog().GetLastNotice() != before;
            result = TRUE;
            return true;
        }
        if (message == WM_TASK_DONE) {
            progress = SendDlgItemMessageW(window, 1035, PBM_GETPOS, 0, 0);
            EndDialog(IDOK);
            return true;
        }
        return false;
    }
    std::unique_ptr<CFormatDeviceTask> task;
    std::size_t devicesDuringTask = 99;
    bool noticeDuringTask = true;
    LRESULT progress = -1;

private:
    CWenraDevice* m_device;
    std::unique_ptr<TaskThreadRecord> m_record;
};

TEST_F(ClientProgram, AFormatTaskEndsWhileRefreshesWaitForIt)
{
    const std::string serial = Insert();
    CDeviceList list;
    ASSERT_TRUE(list.EnumDevices());
    ASSERT_EQ(1u, list.GetDeviceCount());
    CProgressDialog dialog(list.GetDevice(0));
    {
        // A listing that waited for the task's lock would end at this wait, with "no keys".
        devicewait::SetDeviceWait(devicewait::kShortWaitMs);
        EXPECT_EQ(IDOK, dialog.DoModal(nullptr));
        devicewait::SetDeviceWait(0);
    }
    ASSERT_NE(nullptr, dialog.task);
    EXPECT_EQ(0u, dialog.task->GetStatus());
    EXPECT_EQ(100, dialog.progress);
    EXPECT_EQ(0u, dialog.devicesDuringTask) << "the refreshes waited for the task";
    EXPECT_FALSE(dialog.noticeDuringTask) << "the device event waited for the task";
    // The tasks' end (posted to the main dialog's window, which this test has not made)
    // takes the device event up: one key more, said, and listed.
    LRESULT ignored = 0;
    MainDialog().ProcessMessage(nullptr, WM_TASKS_ENDED, 0, 0, ignored);
    EXPECT_EQ(GetMsgText(32), MainDialog().GetLastNotice());
    EXPECT_EQ(1u, MainDialog().GetDeviceCount());
    MainDialog().RefreshDevices();
    EXPECT_EQ(1u, MainDialog().GetDeviceCount());
    list.ReleaseDevices();
    m_control.Remove(serial);
    MainDialog().RefreshDevices();
}

TEST_F(ClientProgram, OneAboutBoxWithTheFileVersion)
{
    CClientProcess client(L" /min");
    ASSERT_NE(nullptr, client.Window());
    client.Post(WM_COMMAND, 57664, 0);  // the tray menu's About...
    HWND about = nullptr;
    for (DWORD waited = 0; !about && waited < kWaitMs; waited += 50, Sleep(50))
        about = client.Warning();
    ASSERT_NE(nullptr, about);
    EXPECT_EQ(L"About", Caption(about));
    wchar_t version[64] = {};
    GetDlgItemTextW(about, 1064, version, 64);
    EXPECT_STREQ(L"1, 0, 7, 0", version);
    // A second request while the box is open returns at once and opens none.
    client.Send(WM_COMMAND, 57664, 0);
    int boxes = 0;
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, L"#32770", nullptr)) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(found, &process);
        boxes += process == GetProcessId(client.Process()) && IsWindowVisible(found);
    }
    EXPECT_EQ(1, boxes);
    PostMessageW(about, WM_COMMAND, IDOK, 0);
    for (int i = 0; i < 250 && IsWindow(about); ++i)
        Sleep(20);
    EXPECT_FALSE(IsWindow(about));
    client.Post(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, client.ExitCode());
}

}  // namespace
