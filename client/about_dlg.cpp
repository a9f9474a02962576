// The About box.
#include "client/about_dlg.h"

#include "client/dialog_text.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/resource.h"
#include "client/system_info.h"

namespace {

// Fills the About box with texts from the message table and the program's file version.
// OnInitDialog writes the texts first, then subclasses the buttons, centres the box and runs
// SpreadFont over the child windows with the main dialog's font. FindTitle supplies the title's
// window, which has no id to address it by.
constexpr int kRowAbout = 29;
constexpr int kRowTitle = 34;
constexpr int kRowOk = 107;
constexpr int kRowVer = 109;
constexpr int kRowRights = 110;
constexpr int kVersionLength = 261;

// The title is the dialog's first static text without an id of its own.
BOOL CALLBACK FindTitle(HWND child, LPARAM found)
{
    wchar_t name[16] = {};
    GetClassNameW(child, name, 16);
    // An id of -1 becomes 0xFFFF once cut to a WORD, so the cast lets both forms match.
    if (static_cast<WORD>(GetDlgCtrlID(child)) != 0xFFFF || lstrcmpiW(name, L"Static") != 0)
        return TRUE;
    *reinterpret_cast<HWND*>(found) = child;
    // FALSE ends the enumeration, so the first match is the one kept.
    return FALSE;
}

}  // namespace

CAboutDlg::CAboutDlg() : COkCancelDialog(IDD_ABOUT)
{
}

LRESULT CAboutDlg::OnInitDialog()
{
    ShowWindow(GetDlgItem(m_hWnd, IDC_ABOUT_RIGHTS), SW_SHOW);
    HWND title = nullptr;
    EnumChildWindows(m_hWnd, FindTitle, reinterpret_cast<LPARAM>(&title));
    SetWindowTextW(title, GetMsgText(kRowTitle));
    SetDlgItemTextW(m_hWnd, IDC_ABOUT_RIGHTS, GetMsgText(kRowRights));
    SetDlgItemTextW(m_hWnd, IDC_ABOUT_VERSION_LABEL, GetMsgText(kRowVer));
    SetDlgItemTextW(m_hWnd, IDOK, GetMsgText(kRowOk));
    std::wstring version;
    GetFileVersionText(version);
    SetDlgItemTextW(m_hWnd, IDC_ABOUT_VERSION, version.substr(0, kVersionLength).c_str());
    SetWindowTextW(m_hWnd, GetMsgText(kRowAbout));
    SubclassButtons();
    CenterWindow(m_hWnd);
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
    return TRUE;
}
