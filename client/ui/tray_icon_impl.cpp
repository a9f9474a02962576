// The show and hide animation between a window and the notification area.
#include "client/ui/tray_icon_impl.h"

#include <cstddef>

// The icon record has the version-2 size: 936 bytes in the shipped 32-bit build.
static_assert(sizeof(void*) != 4 || offsetof(NOTIFYICONDATAW, guidItem) == 936, "version-2 icon record");

// Finds where the tray end of the animation lies, draws the caption moving between it and the
// window, then changes the window's visibility. ShowOrHideWindowTray drives the rest, and a failed
// lookup costs only the animation, not the show or hide.
RECT TaskbarEnd(RECT taskbar)
{
    // A bar from (0,1040) to (1920,1080) is 40 high and 1920 wide, so left becomes 1820; one from
    // (0,0) to (60,1080) gets top 980.
    if (taskbar.bottom - taskbar.top < taskbar.right - taskbar.left)
        taskbar.left = taskbar.right - 100;
    else
        taskbar.top = taskbar.bottom - 100;
    return taskbar;
}

bool TrayAnimationTarget(RECT& target)
{
    if (HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr))
        if (HWND area = FindWindowExW(taskbar, nullptr, L"TrayNotifyWnd", nullptr))
            return GetWindowRect(area, &target) != FALSE;
    APPBARDATA bar{};
    bar.cbSize = sizeof(bar);
    if (!SHAppBarMessage(ABM_GETTASKBARPOS, &bar))
        return false;
    target = TaskbarEnd(bar.rc);
    return true;
}

void AnimateWindowTray(HWND window, bool hide)
{
    RECT windowRect{}, trayRect{};
    GetWindowRect(window, &windowRect);
    if (!TrayAnimationTarget(trayRect))
        return;
    if (hide)
        DrawAnimatedRects(window, IDANI_CAPTION, &windowRect, &trayRect);
    else
        DrawAnimatedRects(window, IDANI_CAPTION, &trayRect, &windowRect);
}

void ShowOrHideWindowTray(HWND window, bool hide)
{
    // Hiding animates first, while the window is still on screen, and returns before any step that
    // would activate it.
    if (hide) {
        AnimateWindowTray(window, true);
        ShowWindow(window, SW_HIDE);
        return;
    }
    if (!IsWindowVisible(window)) {
        AnimateWindowTray(window, false);
        ShowWindow(window, SW_SHOW);
    }
    if (IsIconic(window)) {
        AnimateWindowTray(window, false);
        ShowWindow(window, SW_RESTORE);
    } else {
        BringWindowToTop(window);
    }
    SetForegroundWindow(window);
}
