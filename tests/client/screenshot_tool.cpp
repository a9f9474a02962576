// Takes the pictures of the client that a person looks at, from the real program on a real
// (virtual) X display, not Wine's null driver: the main window with its key tree, the
// About box, the tray menu, the PIN change the toolbar's first item opens with a key
// selected, and the main window in Simplified Chinese. It uses the client that runs
// (the one the Windows job started) or starts one from its own folder, closes the
// factory-PIN warnings a fresh key brings, and ends the client through its exit command
// when done.
//   client_screenshot.exe FOLDER
// writes FOLDER\main-window.png, about.png, tray-menu.png, pin-dialog.png and
// main-window-zh.png. Exit status 0, or the number of the picture that could not be taken.
#include <windows.h>
#include <objidl.h>

#include "client/resource.h"
#include "png_file.h"

#include <string>

namespace {

constexpr UINT kTrayIconId = 222;
constexpr int kWaitSteps = 200;  // of 50 ms

HWND FindOwn(const wchar_t* className, DWORD processId)
{
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, className, nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        if ((processId == 0 || owner == processId) && (IsWindowVisible(found) || std::wstring(className) != L"#32770"))
            return found;
    }
    return nullptr;
}

HWND WaitForOwn(const wchar_t* className, DWORD processId)
{
    HWND found = nullptr;
    for (int i = 0; i < kWaitSteps && !found; ++i, Sleep(50))
        found = FindOwn(className, processId);
    return found;
}

void Close(HWND box)
{
    PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
    for (int i = 0; i < 100 && IsWindow(box); ++i)
        Sleep(20);
}

// The window as it is on the screen once it had time to paint.
bool Take(HWND window, const std::wstring& path)
{
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    Sleep(700);
    RECT rect{};
    GetWindowRect(window, &rect);
    return !IsRectEmpty(&rect) && clienttest::SaveScreenPng(rect, path.c_str());
}

// The modal box that has just been asked for, taken and closed.
bool TakeOpenedBox(DWORD processId, const std::wstring& path)
{
    HWND box = WaitForOwn(L"#32770", processId);
    if (!box)
        return false;
    const bool taken = Take(box, path);
    Close(box);
    return taken;
}

// A click on the toolbar's first item: the PIN change while a key is selected.
bool TakePinDialog(HWND dialog, DWORD processId, const std::wstring& path)
{
    HWND bar = FindWindowExW(dialog, nullptr, L"ZEUKey_vertical_toolbar", nullptr);
    if (!bar)
        return false;
    const LPARAM first = MAKELPARAM(50, 10 + 20);
    SendMessageW(bar, WM_MOUSEMOVE, 0, first);
    SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, first);
    PostMessageW(bar, WM_LBUTTONUP, 0, first);
    return TakeOpenedBox(processId, path);
}

bool TakeTrayMenu(HWND dialog, DWORD processId, const std::wstring& path)
{
    PostMessageW(dialog, RegisterWindowMessageW(L"WM_TRAYICON"), kTrayIconId, WM_RBUTTONUP);
    HWND menu = nullptr;
    for (int i = 0; i < kWaitSteps && !menu; ++i, Sleep(50)) {
        menu = FindOwn(L"#32768", processId);
        if (menu && !IsWindowVisible(menu))
            menu = nullptr;
    }
    if (!menu)
        return false;
    const bool taken = Take(menu, path);
    PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageW(dialog, WM_CANCELMODE, 0, 0);
    Sleep(300);
    return taken;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    const std::wstring folder = std::wstring(argv[1]) + L"\\";
    PROCESS_INFORMATION process{};
    HWND dialog = FindOwn(L"ZEUKey_client_main_dialog", 0);
    if (!dialog) {
        wchar_t here[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, here, MAX_PATH);
        std::wstring line = here;
        line = L"\"" + line.substr(0, line.rfind(L'\\') + 1) + L"Kerno_ZEUK_Client.exe\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            return 10;
        dialog = WaitForOwn(L"ZEUKey_client_main_dialog", process.dwProcessId);
    }
    if (!dialog)
        return 11;
    DWORD processId = 0;
    GetWindowThreadProcessId(dialog, &processId);
    for (int quiet = 0; quiet < 40; ++quiet, Sleep(50))
        if (HWND box = FindOwn(L"#32770", processId)) {
            Close(box);
            quiet = 0;
        }
    PostMessageW(dialog, WM_COMMAND, ID_OPEN, 0);
    Sleep(300);
    SetForegroundWindow(dialog);

    int status = 0;
    if (!Take(dialog, folder + L"main-window.png"))
        status = 1;
    else if (!(PostMessageW(dialog, WM_COMMAND, ID_APP_ABOUT, 0) && TakeOpenedBox(processId, folder + L"about.png")))
        status = 2;
    else if (!TakeTrayMenu(dialog, processId, folder + L"tray-menu.png"))
        status = 3;
    else if (!TakePinDialog(dialog, processId, folder + L"pin-dialog.png"))
        status = 4;
    if (status == 0) {
        PostMessageW(dialog, WM_COMMAND, ID_LANGUAGE_SIMPLIFIED, 0);
        Sleep(500);
        if (!Take(dialog, folder + L"main-window-zh.png"))
            status = 5;
        PostMessageW(dialog, WM_COMMAND, ID_LANGUAGE_ENGLISH, 0);
        Sleep(300);
    }
    PostMessageW(dialog, WM_COMMAND, ID_APP_EXIT, 0);
    if (process.hProcess) {
        if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0)
            TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    return status;
}
