// The client's entry: one instance per logged-on user, the main dialog, the loop.
#include "client/instance_checker.h"
#include "client/main_dialog.h"
#include "client/ui/message_loop.h"
#include "client/ui/picture.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <cwctype>

namespace {

const wchar_t kDialogClass[] = L"ZEUKey_client_main_dialog";

// The main dialog's class: the system dialog class under our own name, so that the other
// instance and the device service can find the window by it.
void RegisterDialogClass(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    if (!GetClassInfoExW(instance, MAKEINTRESOURCEW(32770), &wc))
        return;
    wc.hInstance = instance;
    wc.lpszClassName = kDialogClass;
    RegisterClassExW(&wc);
}

}  // namespace

int Run(wchar_t* commandLine, int show)
{
    CMessageLoop loop;
    SetMessageLoop(&loop);
    CInstanceChecker checker(kDialogClass);
    // The name is claimed before the dialog exists: its start-up may sit in a message box
    // for a while, and a second start meanwhile must still find the first.
    if (checker.IsAnotherInstanceRunning() || !checker.Claim()) {
        SetMessageLoop(nullptr);
        return 0;
    }
    RegisterDialogClass(GetModuleHandleW(nullptr));
    CMainDlg& dialog = MainDialog();
    HWND window = dialog.Create(nullptr);
    if (!window) {
        SetMessageLoop(nullptr);
        return 0;
    }
    checker.PublishMainWindow(window);
    for (wchar_t* c = commandLine; c && *c; ++c)
        *c = static_cast<wchar_t>(std::towlower(*c));
    const bool hidden = commandLine && lstrcmpW(commandLine, L"/min") == 0;
    ShowWindow(window, hidden ? SW_HIDE : show);
    const int code = loop.Run();
    loop.RemoveMessageFilter(&dialog);
    loop.RemoveIdleHandler(&dialog);
    SetMessageLoop(nullptr);
    return code;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int show)
{
    CoInitialize(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES | ICC_TREEVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    int code = 0;
    {
        CGdiplusSession gdiplus;
        code = Run(commandLine, show);
    }
    CoUninitialize();
    return code;
}
