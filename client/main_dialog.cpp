// The main dialog: start-up, layout and painting, device and certificate events, the
// key tree with its refresh, the language switch and the exit.
#include "client/main_dialog.h"

#include "client/about_dlg.h"
#include "client/browser_launcher.h"
#include "client/commands/command.h"
#include "client/device_lock.h"
#include "client/dialog_text.h"
#include "client/kernel_objects.h"
#include "client/language.h"
#include "client/msg_table.h"
#include "client/resource.h"
#include "client/ui/buffered_paint_dc.h"
#include "client/ui/dialog_look.h"

#include <dbt.h>

#include <vector>

// Runs the main window and turns device, certificate, menu and mouse events into a key tree, a
// toolbar mask and a status text. Most of them meet in RefreshDevices, which lists the keys again
// and rebuilds the tree; selecting the first key then leads through OnSelChanged, which sets the
// buttons and describes the key. While m_runningTasks is above zero, work that would wait for the
// device lock is only marked as pending, and WM_TASKS_ENDED takes it up. Tree items own their
// nodes, which are freed when the tree reports the deletion.
HANDLE g_browserProcess = nullptr;
HANDLE g_certChangeEvent = nullptr;

namespace {

// The interface classes whose arrivals and removals may be a key's.
const GUID kInterfaceCdrom = {0x53f56308, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
const GUID kInterfaceDisk = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
const GUID kInterfaceHid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

constexpr COLORREF kLinkColour = RGB(132, 146, 140);
constexpr int kToolbarWidth = 120;
constexpr int kAboutRow = 29;


}  // namespace

CMainDlg& MainDialog()
{
    // Built on the first call, which also chooses the language through the constructor, and kept
    // until the process ends.
    static CMainDlg dialog;
    return dialog;
}

CMainDlg::CMainDlg() : CDialog(IDD_MAIN_DIALOG)
{
    InitLanguage();
    m_toolbar.SetBackgroundColor(kDialogBackColour);
    m_toolbar.SetMargins(2, 10, 2, 4);
}

CMainDlg::~CMainDlg()
{
    for (HFONT font : {m_dialogFont, m_treeFont, m_treeBoldFont})
        if (font)
            DeleteObject(font);
    if (m_images)
        ImageList_Destroy(m_images);
}

bool CMainDlg::PreTranslateMessage(MSG* message)
{
    // Gives the dialog its keyboard handling, such as Tab and the default button, which a modeless
    // dialog gets only through its message loop. Before the window exists nothing is filtered.
    return m_hWnd && IsDialogMessageW(m_hWnd, message);
}

bool CMainDlg::ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_PAINT: OnPaint(); return true;
    case WM_INITDIALOG: result = OnInitDialog(); return true;
    // Closing does not end the client: the window is destroyed by OnExit, which the exit command
    // calls.
    case WM_CLOSE: ShowOrHideMainWindow(true); return true;
    case WM_DESTROY:
        if (m_deviceMutex) {
            // The release simply fails when this thread does not own the mutex; when it does,
            // other programs are spared an abandoned one.
            ReleaseMutex(m_deviceMutex);
            CloseHandle(m_deviceMutex);
            SetDeviceMutex(nullptr);
            m_deviceMutex = nullptr;
        }
        return true;
    case WM_SIZE: OnSize(); return true;
    // OnPaint fills the whole client area from its buffer, so erasing first would only cause
    // flicker.
    case WM_ERASEBKGND: result = 0; return true;
    case WM_MOUSEMOVE:
    case WM_MOUSELEAVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        // The casts to short keep the sign of the coordinates: a low word of 65535 becomes -1, a
        // point left of the window. For WM_MOUSELEAVE the point has no meaning and is not looked
        // at.
        OnAboutLinkMouse(message, POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        return true;
    case WM_DEVICECHANGE: result = OnDeviceChange(wParam, lParam); return true;
    case WM_CERT_REFRESH: OnCertificateRefresh(); return true;
    case WM_TASKS_ENDED:
        // The message was posted, so another task may have started since, and the count is tested
        // again. The device check goes first because a refresh that it causes clears
        // m_refreshPending, and the second test then does not list the keys twice.
        if (m_runningTasks == 0 && m_deviceEventPending)
            CheckDeviceCount();
        if (m_runningTasks == 0 && m_refreshPending)
            RefreshDevices();
        return true;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case ID_APP_EXIT: OnExit(); return true;
        case ID_APP_ABOUT: ShowAbout(); return true;
        case ID_OPEN: ShowOrHideMainWindow(false); return true;
        case ID_LANGUAGE_TRADITIONAL: OnLanguage(kTraditionalChinese); return true;
        case ID_LANGUAGE_ENGLISH: OnLanguage(kEnglish); return true;
        case ID_LANGUAGE_SIMPLIFIED: OnLanguage(kSimplifiedChinese); return true;
        default: return false;
        }
    case WM_NOTIFY:
        result = OnNotify(reinterpret_cast<NMHDR*>(lParam));
        if (IsHandled())
            return true;
        // OnNotify cleared the mark for a notification that it does not know. The mark is set
        // again so that the tray handler starts from the usual state.
        SetHandled(true);
        return ProcessTrayMessage(message, wParam, lParam, result);
    default: return ProcessTrayMessage(message, wParam, lParam, result);
    }
}

LRESULT CMainDlg::OnInitDialog()
{
    // 1, 2: position, caption and the dialog font.
    CenterWindow(m_hWnd);
    SetWindowTextW(m_hWnd, GetAppTitle());
    // The fonts must exist before the controls below receive them, and before the tree is created
    // and given its own.
    CreateFonts();
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(m_dialogFont));
    // 3: the toolbar's items; 5: the icons; 6: the notification-area icon.
    RebuildToolbar();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                                     GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0)));
    auto smallIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
    InstallIcon(GetAppTitle(), smallIcon, kTrayMenuId);
    // 7: the certificate-change event and its watcher.
    g_certChangeEvent = CreateCertChangeEvent();
    m_watcherThread = CreateThread(nullptr, 0, &CMainDlg::CertChangeWatcher, this, 0, &m_watcherThreadId);
    // 8: the message loop's filter and idle handler.
    if (CMessageLoop* loop = GetMessageLoop()) {
        loop->AddMessageFilter(this);
        loop->AddIdleHandler(this);
    }
    // 9, 10: the tree's images, the banners, the tree.
    m_images = ImageList_Create(24, 24, ILC_COLOR24 | ILC_MASK, 10, 1);
    // The order fixes the image indices, from 0 for IDI_NODE_211 to 4 for IDI_NODE_248, and
    // InsertNode passes the answer of GetImage as such an index. The list keeps its own copy of
    // each picture, so the icon can go at once.
    for (int id : {IDI_NODE_211, IDI_NODE_246, IDI_CERTIFICATE, IDI_DEVICE, IDI_NODE_248}) {
        HICON icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, 24, 24, 0));
        ImageList_AddIcon(m_images, icon);
        DestroyIcon(icon);
    }
    m_topPicture.Load(IDR_TOP_BANNER, L"JPG");
    m_bottomPicture.Load(IDR_BOTTOM_BANNER, L"JPG");
    m_tree = CreateWindowExW(0, WC_TREEVIEWW, L"", 0x54000027, 0, 0, 0, 0, m_hWnd,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_KEY_TREE)), instance, nullptr);
    SendMessageW(m_tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(m_images));
    SendMessageW(m_tree, WM_SETFONT, reinterpret_cast<WPARAM>(m_treeFont), TRUE);
    m_toolbar.Create(m_hWnd, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    m_toolbar.SetListener(this);
    m_toolbar.EnableByMask(m_toolbarMask);
    m_treeTip.SubclassWindow(m_tree);
    m_treeTip.CreateTooltip();
    // The tree was created without a size. This call places it and the toolbar, and it needs the
    // heights of the banners loaded above.
    OnSize();
    // 11: the token library.
    if (!EstablishTokenContext())
        SetStatusText(GetMsgText(30));
    // 12: the notification window.
    m_notify.Create(m_hWnd);
    m_notify.LoadSkin(IDB_NOTICE_SKIN, 255, 0, 0);
    // 13, 14: device events and the device mutex.
    RegisterDeviceNotifications();
    m_deviceMutex = CreateDeviceMutex();
    // Set before the first listing, because listing the keys takes the device lock.
    SetDeviceMutex(m_deviceMutex);
    // 15: the first listing.
    RefreshDevices();
    return TRUE;
}

void CMainDlg::CreateFonts()
{
    LOGFONTW font{};
    if (SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof(font), &font, 0)) {
        // The user's icon font supplies the face, but the size is fixed. A negative height asks
        // for characters 12 pixels high, where a positive one would measure the whole cell.
        font.lfHeight = -12;
    } else {
        font = LOGFONTW{};
        font.lfHeight = -12;
        font.lfWeight = FW_NORMAL;
        font.lfCharSet = ANSI_CHARSET;
        font.lfQuality = ANTIALIASED_QUALITY;
        font.lfPitchAndFamily = VARIABLE_PITCH;
        lstrcpynW(font.lfFaceName, L"宋体", LF_FACESIZE);
    }
    m_dialogFont = CreateFontIndirectW(&font);
    m_treeFont = FaceFont(font.lfFaceName, FW_NORMAL);
    m_treeBoldFont = FaceFont(font.lfFaceName, FW_BOLD);
}

void CMainDlg::RegisterDeviceNotifications()
{
    // A filter names a single interface class, so each class is registered separately. Their
    // messages reach OnDeviceChange with the one header type that it accepts.
    for (const GUID& guid : {kInterfaceCdrom, kInterfaceDisk, kInterfaceHid}) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = guid;
        if (!RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE))
            return;
    }
}

DWORD WINAPI CMainDlg::CertChangeWatcher(void* dialog)
{
    auto* self = static_cast<CMainDlg*>(dialog);
    while (g_certChangeEvent && WaitForSingleObject(g_certChangeEvent, INFINITE) == WAIT_OBJECT_0) {
        Sleep(500);
        // Runs on the watcher's own thread, so the refresh is sent to the window's thread, and the
        // call returns only when that has handled it. The event is manual-reset and stays set
        // until the next line, so signals that come during the pause or the refresh are merged
        // into this one.
        SendMessageW(self->m_hWnd, WM_CERT_REFRESH, 0, 0);
        ResetEvent(g_certChangeEvent);
    }
    return 0;
}

// ---- Layout and painting ------------------------------------------------------------

void CMainDlg::OnSize()
{
    RECT client{};
    GetClientRect(m_hWnd, &client);
    // The middle strip is what the banners leave. In a client area of 600 by 400 with banners 60
    // and 40 high, toolbar and tree start at 60 and are 300 high; the toolbar takes 120 of the
    // width and the tree 480.
    const int h1 = m_topPicture.Height();
    const int h2 = m_bottomPicture.Height();
    if (m_toolbar.Handle())
        SetWindowPos(m_toolbar.Handle(), nullptr, 0, h1, kToolbarWidth, client.bottom - h2 - h1, SWP_NOZORDER);
    if (m_tree)
        SetWindowPos(m_tree, nullptr, kToolbarWidth, h1, client.right - kToolbarWidth, client.bottom - h2 - h1,
                     SWP_NOZORDER);
    // The painted rectangles depend on the measured link text, which needs a device context, so
    // they are only marked stale here and worked out at the next paint.
    m_layoutDirty = true;
}

void CMainDlg::Layout(HDC dc)
{
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const int h1 = m_topPicture.Height();
    const int h2 = m_bottomPicture.Height();
    m_topBanner = {0, 0, m_topPicture.Width(), h1};
    m_bottomBanner = {0, client.bottom - h2, client.right, client.bottom};
    m_toolbarRect = {0, h1, kToolbarWidth, client.bottom - h2};
    const wchar_t* about = GetMsgText(kAboutRow);
    const int characters = lstrlenW(about);
    // Measured in the font that OnPaint draws the link with, or the rectangle would not fit the
    // text.
    HGDIOBJ old = SelectObject(dc, m_treeFont);
    SIZE size{};
    GetTextExtentPoint32W(dc, about, characters, &size);
    SelectObject(dc, old);
    // The character count doubles as the right margin. With a client width of 600 and a text of 5
    // characters, 60 pixels wide, the link runs from 535 to 595. Under a top banner 60 high, a
    // text 14 high lies from 21 to 35.
    m_aboutLink.left = client.right - size.cx - characters;
    m_aboutLink.right = m_aboutLink.left + size.cx;
    m_aboutLink.top = (h1 - size.cy - 4) / 2;
    m_aboutLink.bottom = m_aboutLink.top + size.cy;
    m_statusRect = {10, m_bottomBanner.top + 10, m_bottomBanner.right, m_bottomBanner.bottom};
    m_layoutDirty = false;
}

void CMainDlg::OnPaint()
{
    PAINTSTRUCT paint{};
    HDC target = BeginPaint(m_hWnd, &paint);
    {
        // The inner block ends the life of the buffer before EndPaint gives back the device
        // context that it was built on.
        CBufferedPaintDC buffer(target);
        HDC dc = buffer.Handle();
        // Must come before any drawing, which uses the rectangles that it sets.
        if (m_layoutDirty)
            Layout(dc);
        RECT client{};
        GetClientRect(m_hWnd, &client);
        FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
        m_topPicture.Draw(dc, 0, 0);
        m_bottomPicture.Draw(dc, m_bottomBanner.left, m_bottomBanner.top);
        HGDIOBJ oldFont = SelectObject(dc, m_treeFont);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, m_linkHot ? RGB(255, 255, 255) : kLinkColour);
        RECT link = m_aboutLink;
        DrawTextW(dc, GetMsgText(kAboutRow), -1, &link, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
        HPEN pen = CreatePen(PS_SOLID, 1, kLinkColour);
        HGDIOBJ oldPen = SelectObject(dc, pen);
        MoveToEx(dc, m_aboutLink.left, m_aboutLink.bottom + 2, nullptr);
        LineTo(dc, m_aboutLink.right, m_aboutLink.bottom + 2);
        // A pen cannot be deleted properly while it is selected, so the old one goes back first.
        SelectObject(dc, oldPen);
        DeleteObject(pen);
        if (m_linkPressed) {
            RECT focus = m_aboutLink;
            InflateRect(&focus, 2, 2);
            DrawFocusRect(dc, &focus);
        }
        if (!m_statusText.empty()) {
            SetTextColor(dc, RGB(0, 0, 0));
            RECT status = m_statusRect;
            DrawTextW(dc, m_statusText.c_str(), -1, &status, DT_WORDBREAK);
        }
        SelectObject(dc, oldFont);
    }
    EndPaint(m_hWnd, &paint);
}

void CMainDlg::OnAboutLinkMouse(UINT message, POINT point)
{
    switch (message) {
    case WM_MOUSEMOVE: {
        const bool hot = PtInRect(&m_aboutLink, point) != FALSE;
        // Repaints only when the pointer crosses the edge of the link, not on every move.
        if (hot != m_linkHot) {
            m_linkHot = hot;
            InvalidateRect(m_hWnd, &m_topBanner, FALSE);
            UpdateWindow(m_hWnd);
        }
        // A request for WM_MOUSELEAVE is used up when that message is delivered, so each move
        // renews it.
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, m_hWnd, 0};
        TrackMouseEvent(&track);
        break;
    }
    case WM_LBUTTONDOWN:
        // A press counts only when it starts on the link.
        m_linkPressed = m_linkHot;
        InvalidateRect(m_hWnd, &m_topBanner, FALSE);
        break;
    case WM_LBUTTONUP:
        if (m_linkPressed)
            ShowAbout();
        // The about box is modal, so this point is reached after it has closed, and the release
        // then clears both marks just as leaving the window does.
        [[fallthrough]];
    case WM_MOUSELEAVE:
        if (m_linkHot || m_linkPressed) {
            m_linkHot = m_linkPressed = false;
            InvalidateRect(m_hWnd, &m_topBanner, FALSE);
        }
        break;
    default: break;
    }
}

void CMainDlg::ShowAbout()
{
    // From the link and the tray menu alike, one box at a time.
    if (m_aboutOpen)
        return;
    m_aboutOpen = true;
    CAboutDlg about;
    about.DoModal(GetActiveWindow());
    m_aboutOpen = false;
}

void CMainDlg::SetStatusText(const std::wstring& text)
{
    m_statusText = text;
    // With a stale layout the status rectangle cannot be relied on, so the whole window is
    // repainted. Before the window exists the text is only kept, for the first paint.
    if (m_hWnd)
        InvalidateRect(m_hWnd, m_layoutDirty ? nullptr : &m_statusRect, FALSE);
}

void CMainDlg::ShowNotice(const wchar_t* text)
{
    m_notify.Show(text ? text : L"", 500, 3000, 500);
}

void CMainDlg::ShowNoSelection()
{
    SetStatusText(L"");
    SetToolbarMask(kMaskNoSelection);
}

void CMainDlg::SetToolbarMask(std::uint32_t mask)
{
    // The mask is kept because it can be set before the toolbar exists; OnInitDialog applies it
    // after creating the toolbar.
    m_toolbarMask = mask;
    m_toolbar.EnableByMask(mask);
}

void CMainDlg::RebuildToolbar()
{
    struct ToolbarItem {
        int row;
        int icon;
        std::uint32_t flag;
    };
    static const ToolbarItem kItems[] = {
        {94, IDI_MODIFY_PIN, CMD_MODIFY_PIN},
        {104, IDI_LABEL, CMD_RENAME_LABEL},
        {106, IDI_CERTIFICATE, CMD_SHOW_CERTIFICATION_INFO},
        {100, IDI_REFRESH, CMD_REFRESH},
    };
    // The items are made anew, rather than renamed, so that a language switch brings new captions.
    // Their icons are loaded as shared: the system owns them, and they must not be destroyed.
    m_toolbar.RemoveAllItems();
    for (const ToolbarItem& item : kItems)
        m_toolbar.AddItem(GetMsgText(item.row),
                          static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(item.icon),
                                                        IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED)),
                          item.flag);
}

void CMainDlg::SetTrayMenuTexts(HMENU popup)
{
    // Items are addressed by position, so these numbers must follow the menu resource: 0 opens the
    // window, 2 holds the languages, 3 is the about box and 4 the exit. Position 1 keeps its
    // content. The submenu's handle is fetched first because changing item 2 has to pass it again.
    HMENU languages = GetSubMenu(popup, 2);
    ModifyMenuW(popup, 0, MF_BYPOSITION | MF_STRING, ID_OPEN, GetMsgText(189));
    ModifyMenuW(popup, 2, MF_BYPOSITION | MF_STRING | MF_POPUP, reinterpret_cast<UINT_PTR>(languages), GetMsgText(192));
    ModifyMenuW(popup, 3, MF_BYPOSITION | MF_STRING, ID_APP_ABOUT, GetMsgText(190));
    ModifyMenuW(popup, 4, MF_BYPOSITION | MF_STRING, ID_APP_EXIT, GetMsgText(191));
    ModifyMenuW(languages, 0, MF_BYPOSITION | MF_STRING, ID_LANGUAGE_ENGLISH, GetMsgText(193));
    ModifyMenuW(languages, 1, MF_BYPOSITION | MF_STRING, ID_LANGUAGE_SIMPLIFIED, GetMsgText(194));
    ModifyMenuW(languages, 2, MF_BYPOSITION | MF_STRING, ID_LANGUAGE_TRADITIONAL, GetMsgText(195));
}

void CMainDlg::ReportTokenError(std::uint8_t triesLeft, std::uint32_t status)
{
    const wchar_t* text = GetPinErrorText(triesLeft, status);
    // Cancelling was the user's own choice, so it gets a passing notice instead of a box that must
    // be closed.
    if (status == WNR_SCARD_W_CANCELLED_BY_USER)
        ShowNotice(text);
    else
        MessageBoxW(m_hWnd, text, GetAppTitle(), MB_ICONWARNING);
}

// ---- Events ------------------------------------------------------------------------------

LRESULT CMainDlg::OnDeviceChange(WPARAM event, LPARAM header)
{
    // Only the device events (arrival to custom event) carry a broadcast header.
    const bool carriesHeader = event >= DBT_DEVICEARRIVAL && event <= DBT_CUSTOMEVENT;
    // Other events may carry no header at all: DBT_DEVNODES_CHANGED is 7, far below the range that
    // starts at 0x8000, and its parameter is zero.
    const auto* broadcast = carriesHeader ? reinterpret_cast<const DEV_BROADCAST_HDR*>(header) : nullptr;
    if (!broadcast || broadcast->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return 0;
    // Listing the keys takes the device lock: while a task holds it (and may wait for
    // this thread to move its progress bar) the event is looked at after the task.
    if (m_runningTasks > 0) {
        m_deviceEventPending = true;
        return 0;
    }
    CheckDeviceCount();
    return 0;
}

void CMainDlg::CheckDeviceCount()
{
    m_deviceEventPending = false;
    bool listed = false;
    const int change = m_devices.GetDeviceCountChange(listed);
    if (!listed)
        ShowNotice(L"设备个数为零!");
    // One key may offer several of the registered interface classes and so raise several messages.
    // Those that find the count unchanged end here, without a notice or a new listing.
    if (change == 0)
        return;
    // The sign tells arrival from removal: going from one key to two takes row 31, going back
    // takes row 32.
    ShowNotice(GetMsgText(change > 0 ? 31 : 32));
    SetFocus(m_hWnd);
    RefreshDevices();
}

void CMainDlg::OnCertificateRefresh()
{
    ShowNotice(GetMsgText(38));
    RefreshDevices();
    ShowNotice(GetMsgText(39));
}

void CMainDlg::OnLanguage(int language)
{
    SetLanguage(language);
    SaveLanguage(language);
    SetWindowTextW(m_hWnd, GetAppTitle());
    // The link text has another width in another language, so its rectangle must be measured
    // again.
    m_layoutDirty = true;
    RebuildToolbar();
    // While a task holds the device lock this thread must not wait for it: a key's
    // description asks the key whether its PIN is blocked, so it waits for the refresh
    // that comes after the task, which also sets the keys' language.
    const bool taskRunning = m_runningTasks > 0;
    if (CTreeNode* node = GetItemNode(TreeView_GetSelection(m_tree))) {
        // Applied after the toolbar was rebuilt, so that the new items get the state that fits the
        // selection.
        SetToolbarMask(node->GetMask());
        if (!taskRunning)
            SetStatusText(node->GetDescription());
    } else {
        SetToolbarMask(kMaskNoSelection);
    }
    RefreshDevices();
    if (!taskRunning)
        m_devices.SetDeviceLanguages();
    RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void CMainDlg::OnExit()
{
    // The keys are unregistered while the window and the device mutex still exist. DestroyWindow
    // handles WM_DESTROY before it returns, and that closes the mutex.
    m_devices.UnregisterAllDevices();
    RemoveIcon();  // before the window it reports to
    DestroyWindow(m_hWnd);
    PostQuitMessage(1);
}

LRESULT CMainDlg::OnNotify(NMHDR* header)
{
    // Tested before the sender's identifier, because this request comes from the tooltip and not
    // from the tree.
    if (header->code == TTN_GETDISPINFOW) {
        if (CTreeNode* node = GetItemNode(m_treeTip.GetCurrentItem())) {
            // The tooltip reads the text after this method has returned, so it is copied into a
            // member. Longer texts are cut to 1023 characters and the terminator.
            lstrcpynW(m_tooltipText, node->GetTooltip().c_str(), 1024);
            reinterpret_cast<NMTTDISPINFOW*>(header)->lpszText = m_tooltipText;
        }
        return 0;
    }
    if (header->idFrom != IDC_KEY_TREE) {
        SetHandled(false);
        return 0;
    }
    switch (header->code) {
    // The one place where a node that the tree has taken is freed. Deleting an item is therefore
    // enough, and code that also deleted the node would free it twice.
    case TVN_DELETEITEMW: delete reinterpret_cast<CTreeNode*>(reinterpret_cast<NMTREEVIEWW*>(header)->itemOld.lParam); return 0;
    case TVN_SELCHANGEDW: return OnSelChanged();
    // A double click acts as the toolbar command with flag 8, and the mask test in OnToolbarClick
    // ignores it on nodes that do not offer that command.
    case NM_DBLCLK: OnToolbarClick(8); return 0;
    default: SetHandled(false); return 0;
    }
}

// ---- The key tree -------------------------------------------------------------------

CTreeNode* CMainDlg::GetItemNode(HTREEITEM item) const
{
    if (!item)
        return nullptr;
    TVITEMW data{};
    data.mask = TVIF_PARAM;
    data.hItem = item;
    if (!TreeView_GetItem(m_tree, &data))
        return nullptr;
    // The tree still owns the node: the pointer is good only until its item is deleted, which any
    // refresh does.
    return reinterpret_cast<CTreeNode*>(data.lParam);
}

void CMainDlg::DeleteAllItems()
{
    // Deleting items can move the selection and report each move. The flag makes OnSelChanged
    // ignore these reports, which would otherwise describe nodes that are about to go.
    m_clearingTree = true;
    TreeView_DeleteAllItems(m_tree);
    m_clearingTree = false;
}

void CMainDlg::OnTaskStarted()
{
    ++m_runningTasks;
}

void CMainDlg::OnTaskEnded()
{
    --m_runningTasks;
    // Posted rather than handled here, so the ending task can return first and the delayed work
    // starts from the message loop.
    if (m_hWnd)
        PostMessageW(m_hWnd, WM_TASKS_ENDED, 0, 0);
}

void CMainDlg::RefreshDevices()
{
    // A task's worker may be waiting for this thread (a progress bar it moves), while
    // the refresh would wait for the worker's device lock: the refresh comes after it.
    if (m_refreshing || m_runningTasks > 0) {
        m_refreshPending = true;
        return;
    }
    m_refreshing = true;
    // Selecting a key in RebuildTree can show a box or run a command, and so ask for another
    // refresh before this one is done. Such a request only sets the flag, and however many there
    // are, they cost one more round.
    do {
        m_refreshPending = false;
        RunRefresh();
    } while (m_refreshPending);
    m_refreshing = false;
}

void CMainDlg::RunRefresh()
{
    // The nodes were built from pointers into the current device list, so they go before that list
    // is changed.
    DeleteAllItems();
    m_devices.UnregisterAllDevices();
    if (!m_devices.EnumDevices()) {
        // No key is listed, so none is selected: the last key's buttons would do nothing.
        ShowNoSelection();
        return;
    }
    m_devices.RegisterAllDevices();
    m_devices.SetDeviceLanguages();
    RebuildTree();
}

void CMainDlg::RebuildTree()
{
    DeleteAllItems();
    std::vector<HTREEITEM> roots;
    for (std::size_t i = 0; i < m_devices.GetDeviceCount(); ++i)
        roots.push_back(AddDeviceNode(TVI_ROOT, m_devices.GetDevice(i)));
    // Expanded in a second pass, once all keys and their certificates are in the tree.
    for (HTREEITEM root : roots)
        TreeView_Expand(m_tree, root, TVE_EXPAND);
    // The selection is reported before this call returns, so OnSelChanged sets the buttons and the
    // status text here, and its warning about a factory PIN may open here too.
    if (!roots.empty())
        TreeView_SelectItem(m_tree, roots.front());
    if (!TreeView_GetSelection(m_tree))
        ShowNoSelection();
    // The browser follows the keys: it is started when at least one is listed and the one in
    // g_browserProcess no longer runs, so a refresh does not open a second.
    if (m_devices.GetDeviceCount() == 0)
        TerminateBrowser(g_browserProcess);
    else if (!IsBrowserRunning(g_browserProcess))
        LaunchBrowser(g_browserProcess, kBankPage);
}

HTREEITEM CMainDlg::AddDeviceNode(HTREEITEM parent, CWenraDevice* device)
{
    HTREEITEM item = InsertNode(parent, new CTreeDeviceNode(device));
    // A container has two certificate places, 0 and 1. Absent ones get no node, so a container
    // with neither does not show in the tree.
    for (CContainer* container : device->GetContainers())
        for (std::size_t i = 0; i < 2; ++i)
            if (!container->GetCertificate(i)->IsAbsent())
                InsertNode(item, new CTreeCertNode(container->GetCertificate(i)));
    return item;
}

HTREEITEM CMainDlg::InsertNode(HTREEITEM parent, CTreeNode* node)
{
    // A local copy gives the structure a writable buffer that lives through the insertion; the
    // tree keeps its own copy of the text.
    std::wstring text = node->GetText();
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    insert.item.pszText = &text[0];
    insert.item.iImage = node->GetImage();
    insert.item.iSelectedImage = node->GetImage();
    insert.item.lParam = reinterpret_cast<LPARAM>(node);
    HTREEITEM item = TreeView_InsertItem(m_tree, &insert);
    if (!item)
        delete node;  // the tree never took it
    return item;
}

void CMainDlg::RefreshSelectedDeviceText()
{
    HTREEITEM item = TreeView_GetSelection(m_tree);
    CTreeNode* node = GetItemNode(item);
    if (!node || node->GetType() != CTreeNode::kDevice)
        return;
    // Changes only the text of the item, so node, selection and children stay and no listing is
    // needed.
    std::wstring text = node->GetText();
    TVITEMW data{};
    data.mask = TVIF_TEXT;
    data.hItem = item;
    data.pszText = &text[0];
    TreeView_SetItem(m_tree, &data);
}

LRESULT CMainDlg::OnSelChanged()
{
    if (m_clearingTree)
        return 0;
    CTreeNode* node = GetItemNode(TreeView_GetSelection(m_tree));
    if (!node) {
        SetToolbarMask(kMaskNoSelection);
        return 0;
    }
    SetToolbarMask(node->GetMask());
    // The description and the factory-PIN check ask the key: while a task holds the
    // device lock they wait for the refresh after it, which selects and describes again.
    if (m_runningTasks > 0) {
        m_refreshPending = true;
        return 0;
    }
    SetStatusText(node->GetDescription());
    // The window may be minimised or hidden, so it is shown before the warning. OnToolbarClick
    // then looks the selection up again instead of taking this node, because messages handled
    // while the box is open can change the tree.
    if (node->GetType() == CTreeNode::kDevice && node->GetDevice()->IsFactoryPin()) {
        if (IsIconic(m_hWnd))
            ShowWindow(m_hWnd, SW_RESTORE);
        ShowWindow(m_hWnd, SW_SHOW);
        MessageBoxW(m_hWnd, GetMsgText(37), GetAppTitle(), MB_ICONWARNING);
        OnToolbarClick(1);
    }
    return 0;
}

void CMainDlg::OnToolbarClick(std::uint32_t flag)
{
    CTreeNode* node = GetItemNode(TreeView_GetSelection(m_tree));
    // The mask is checked here as well as on the buttons, since double clicks and the PIN warning
    // also come this way: flag 8 against a mask of 5 gives 0 and does nothing. With no selection,
    // a flag in kMaskNoSelection passes and CreateCommand receives a null node.
    const std::uint32_t mask = node ? node->GetMask() : kMaskNoSelection;
    if (!(flag & mask))
        return;
    // An empty result means that there is nothing to run; otherwise the command is deleted once
    // Execute has returned.
    if (std::unique_ptr<ICommand> command = CreateCommand(flag, node))
        command->Execute();
}
