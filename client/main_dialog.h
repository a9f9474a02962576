// The client's one window of its own: the modeless main dialog that lives for the whole
// process, mostly hidden. It shows the keys and their certificates in a tree, keeps the
// device mutex and the certificate-change watcher, follows device arrivals and removals,
// switches the interface language, and ends the program on the exit command.
#pragma once

#include "client/device_list.h"
#include "client/tree_nodes.h"
#include "client/ui/message_loop.h"
#include "client/ui/notify_wnd.h"
#include "client/ui/picture.h"
#include "client/ui/tooltip_tree.h"
#include "client/ui/tray_icon_impl.h"
#include "client/ui/vtoolbar_wnd.h"
#include "client/ui/window.h"

#include <commctrl.h>

#include <atomic>
#include <cstdint>
#include <string>

// The watcher's hand-over of a certificate refresh to the UI thread.
constexpr UINT WM_CERT_REFRESH = WM_APP + 0x101;
// A task's worker has ended: a refresh put off meanwhile runs now.
constexpr UINT WM_TASKS_ENDED = WM_APP + 0x102;

class CMainDlg : public CDialog,
                 public CMessageFilter,
                 public CIdleHandler,
                 public VToolBarWnd::IListener,
                 public CTrayIconImpl<CMainDlg> {
public:
    CMainDlg();
    ~CMainDlg() override;

    bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    bool PreTranslateMessage(MSG* message) override;
    bool OnIdle() override { return false; }

    // Services for the other parts of the client.
    void ShowNotice(const wchar_t* text);
    // The text of the last notice shown.
    const std::wstring& GetLastNotice() const { return m_notify.GetText(); }
    HFONT GetDialogFont() const { return m_dialogFont; }
    std::size_t GetDeviceCount() const { return m_devices.GetDeviceCount(); }
    CWenraDevice* GetDevice(std::size_t index) const { return m_devices.GetDevice(index); }
    void ReportTokenError(std::uint8_t triesLeft, std::uint32_t status);
    void SetStatusText(const std::wstring& text);
    HANDLE GetDeviceMutex() const { return m_deviceMutex; }
    // Task workers: started on the UI thread, ended on the worker's.
    void OnTaskStarted();
    void OnTaskEnded();

    // The key tree.
    void RefreshDevices();
    void RebuildTree();
    HTREEITEM AddDeviceNode(HTREEITEM parent, CWenraDevice* device);
    HTREEITEM InsertNode(HTREEITEM parent, CTreeNode* node);
    CTreeNode* GetItemNode(HTREEITEM item) const;
    void RefreshSelectedDeviceText();
    void OnToolbarClick(std::uint32_t flag) override;
    std::uint32_t GetToolbarMask() const { return m_toolbarMask; }

    // The tray menu in the current language, relabelled by position.
    static void SetTrayMenuTexts(HMENU popup);
    void PrepareMenu(HMENU menu) override { SetTrayMenuTexts(menu); }

private:
    LRESULT OnInitDialog();
    void OnPaint();
    void OnSize();
    LRESULT OnDeviceChange(WPARAM event, LPARAM header);
    // Lists the keys and, when their number changed, says so and refreshes the tree.
    void CheckDeviceCount();
    LRESULT OnNotify(NMHDR* header);
    LRESULT OnSelChanged();
    void OnLanguage(int language);
    void OnExit();
    void OnCertificateRefresh();
    void OnAboutLinkMouse(UINT message, POINT point);
    void ShowAbout();
    void CreateFonts();
    void RegisterDeviceNotifications();
    void Layout(HDC dc);
    void DeleteAllItems();
    void RunRefresh();
    void SetToolbarMask(std::uint32_t mask);
    // The status line and toolbar of no selection (Refresh alone).
    void ShowNoSelection();
    void RebuildToolbar();
    static DWORD WINAPI CertChangeWatcher(void* dialog);

    bool m_linkHot = false;
    bool m_linkPressed = false;
    bool m_aboutOpen = false;
    bool m_layoutDirty = true;
    RECT m_topBanner{};
    RECT m_toolbarRect{};
    RECT m_bottomBanner{};
    RECT m_aboutLink{};
    RECT m_statusRect{};
    VToolBarWnd m_toolbar{88, 50, 10};
    HWND m_tree = nullptr;
    CTooltipTree m_treeTip;
    HFONT m_treeFont = nullptr;
    HFONT m_treeBoldFont = nullptr;
    std::wstring m_statusText;
    CDeviceList m_devices;
    HIMAGELIST m_images = nullptr;
    HANDLE m_watcherThread = nullptr;
    DWORD m_watcherThreadId = 0;
    HFONT m_dialogFont = nullptr;
    CNotifyWnd m_notify;
    CPicture m_topPicture;
    CPicture m_bottomPicture;
    HANDLE m_deviceMutex = nullptr;
    std::uint32_t m_toolbarMask = kMaskNoSelection;
    wchar_t m_tooltipText[1024] = {};
    // A refresh asked for while one runs (from a message box it shows) runs afterwards.
    bool m_refreshing = false;
    bool m_refreshPending = false;
    // A device event that came while a task held the device lock: it is looked at when
    // the tasks have ended.
    bool m_deviceEventPending = false;
    std::atomic<int> m_runningTasks{0};
    // Selection changes while the tree is being emptied are not the user's.
    bool m_clearingTree = false;
};

// The process-wide main dialog.
CMainDlg& MainDialog();

// The process's browser, the certificate-change event.
extern HANDLE g_browserProcess;
extern HANDLE g_certChangeEvent;
