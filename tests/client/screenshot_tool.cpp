// Takes a picture of the client's main dialog for a person to look at: starts the client
// from its own folder, closes the factory-PIN warnings a fresh key brings, captures the
// dialog from the screen and writes it as PNG, then ends the client through its exit
// command; with a second file, it clicks Refresh on the toolbar first and takes the notice
// that follows; with a third, it takes the PIN change that the factory-PIN warning opens.
// Run under a real (virtual) X display, not Wine's null driver.
//   client_screenshot.exe DIALOG.png [NOTICE.png [PIN.png]]
#include <windows.h>
#include <objidl.h>

#include "png_file.h"

#include <string>

namespace {

HWND FindOwn(const wchar_t* className, DWORD processId)
{
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, className, nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        if (owner == processId && (IsWindowVisible(found) || std::wstring(className) != L"#32770"))
            return found;
    }
    return nullptr;
}

// Closes a warning (a message box, which has the text control 0xFFFF) or the PIN change it
// opens; the PIN change is taken first when a file is named for it.
void CloseBox(HWND box, const wchar_t* pinPicture)
{
    if (pinPicture && !GetDlgItem(box, 0xFFFF)) {
        Sleep(300);
        RECT rect{};
        GetWindowRect(box, &rect);
        clienttest::SaveScreenPng(rect, pinPicture);
    }
    PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
    for (int i = 0; i < 100 && IsWindow(box); ++i)
        Sleep(20);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2 || argc > 4)
        return 2;
    const wchar_t* pinPicture = argc == 4 ? argv[3] : nullptr;
    wchar_t here[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, here, MAX_PATH);
    std::wstring line = here;
    line = L"\"" + line.substr(0, line.rfind(L'\\') + 1) + L"Kerno_ZEUK_Client.exe\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 3;
    HWND dialog = nullptr;
    for (int i = 0; i < 400 && !dialog; ++i, Sleep(50))
        dialog = FindOwn(L"ZEUKey_client_main_dialog", process.dwProcessId);
    for (int quiet = 0; quiet < 40; ++quiet, Sleep(50))
        if (HWND box = FindOwn(L"#32770", process.dwProcessId)) {
            CloseBox(box, pinPicture);
            quiet = 0;
        }
    int status = 4;
    if (dialog) {
        SetForegroundWindow(dialog);
        RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
        Sleep(500);
        RECT rect{};
        GetWindowRect(dialog, &rect);
        status = clienttest::SaveScreenPng(rect, argv[1]) ? 0 : 5;
        // A click on the toolbar's last item (Refresh, with the key selected) brings the
        // notice "Information update" after its in time.
        if (status == 0 && argc >= 3) {
            status = 6;
            if (HWND bar = FindWindowExW(dialog, nullptr, L"ZEUKey_vertical_toolbar", nullptr)) {
                const LPARAM refresh = MAKELPARAM(50, 10 + 2 * 60 + 20);
                SendMessageW(bar, WM_MOUSEMOVE, 0, refresh);
                SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, refresh);
                PostMessageW(bar, WM_LBUTTONUP, 0, refresh);
                for (int i = 0; i < 100 && status != 0; ++i, Sleep(50)) {
                    if (HWND box = FindOwn(L"#32770", process.dwProcessId))
                        CloseBox(box, nullptr);  // the factory-PIN warning again
                    HWND notice = FindOwn(L"ZEUKey_notify_window", process.dwProcessId);
                    RECT shown{};
                    if (notice && IsWindowVisible(notice) && GetWindowRect(notice, &shown) && !IsRectEmpty(&shown)) {
                        Sleep(200);
                        status = clienttest::SaveScreenPng(shown, argv[2]) ? 0 : 5;
                    }
                }
            }
        }
        PostMessageW(dialog, WM_COMMAND, 32776, 0);
    }
    if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return status;
}
