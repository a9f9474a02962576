// The notification-area icon of a window (the main dialog): adding and removing it, its
// context menu (menu resource 222, relabelled by the owner before it shows), the
// double-click that shows the window, and the animation between the window and the
// notification area when it is shown or hidden.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdint>

// The notification area's rectangle (or, without one, the taskbar's last 100 pixels): the
// animation's end at the tray.
bool TrayAnimationTarget(RECT& target);
// The taskbar's rightmost 100 pixels when it is less high than wide, else its lowest.
RECT TaskbarEnd(RECT taskbar);
void AnimateWindowTray(HWND window, bool hide);
void ShowOrHideWindowTray(HWND window, bool hide);

template <class T>
class CTrayIconImpl {
public:
    static constexpr int kTrayMenuId = 222;

    CTrayIconImpl() : m_trayMessage(RegisterWindowMessageW(L"WM_TRAYICON")), m_taskbarCreated(RegisterWindowMessageW(L"TaskbarCreated"))
    {
        m_icon.cbSize = NOTIFYICONDATAW_V2_SIZE;
    }
    virtual ~CTrayIconImpl() { RemoveIcon(); }
    CTrayIconImpl(const CTrayIconImpl&) = delete;
    CTrayIconImpl& operator=(const CTrayIconImpl&) = delete;

    // Called before the context menu shows.
    virtual void PrepareMenu(HMENU menu) { (void)menu; }

    bool InstallIcon(const wchar_t* tooltip, HICON icon, UINT id)
    {
        m_icon.hWnd = static_cast<T*>(this)->Handle();
        m_icon.uID = id;
        m_icon.hIcon = icon;
        m_icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        m_icon.uCallbackMessage = m_trayMessage;
        lstrcpynW(m_icon.szTip, tooltip, 128);
        m_installed = Shell_NotifyIconW(NIM_ADD, &m_icon) != FALSE;
        return m_installed;
    }

    void RemoveIcon()
    {
        if (!m_installed)
            return;
        m_icon.uFlags = 0;
        Shell_NotifyIconW(NIM_DELETE, &m_icon);
        m_installed = false;
    }

    bool IsIconInstalled() const { return m_installed; }
    UINT GetTrayMessage() const { return m_trayMessage; }

    void ShowOrHideMainWindow(bool hide) { ShowOrHideWindowTray(static_cast<T*>(this)->Handle(), hide); }

    // The tray's own messages; every other message passes on.
    bool ProcessTrayMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
    {
        if (message == m_taskbarCreated && m_taskbarCreated) {
            // A restarted shell has lost the icon: without it a hidden client could not be reached.
            if (m_icon.hWnd)
                m_installed = Shell_NotifyIconW(NIM_ADD, &m_icon) != FALSE;
            result = 0;
            return true;
        }
        if (message != m_trayMessage || !m_trayMessage)
            return false;
        result = HandleTrayMessage(wParam, lParam);
        return true;
    }

private:
    LRESULT HandleTrayMessage(WPARAM id, LPARAM event)
    {
        if (id != m_icon.uID)
            return 0;
        HWND window = static_cast<T*>(this)->Handle();
        switch (LOWORD(event)) {
        case WM_RBUTTONUP: {
            HMENU menu = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTrayMenuId));
            if (!menu)
                return 0;
            HMENU popup = GetSubMenu(menu, 0);
            PrepareMenu(popup);
            POINT cursor{};
            GetCursorPos(&cursor);
            SetForegroundWindow(window);
            if (m_defaultItem)
                SetMenuDefaultItem(popup, m_defaultItem, FALSE);
            else
                SetMenuDefaultItem(popup, 0, TRUE);
            TrackPopupMenu(popup, TPM_LEFTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
            // The menu closes properly only when its owner gets a message after it.
            PostMessageW(window, WM_NULL, 0, 0);
            DestroyMenu(menu);
            return 0;
        }
        case WM_LBUTTONDBLCLK: ShowOrHideMainWindow(false); return 0;
        default: return 0;
        }
    }

    UINT m_trayMessage;
    UINT m_taskbarCreated;
    NOTIFYICONDATAW m_icon{};
    bool m_installed = false;
    UINT m_defaultItem = 0;
};
