// The label dialog.
#include "client/rename_label_dlg.h"

#include "client/device.h"
#include "client/dialog_text.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/resource.h"

namespace {

// Asks for a new label for a key and hands it on only once it passes the length rules.
// OnInitDialog shows the device's present label, OnOk trims and measures what was typed, and a
// refused text leaves the dialog open for another try. m_label is set just before the dialog ends
// with IDOK, so GetLabel is meaningful only after that.
constexpr int kRowTitle = 196;
constexpr int kRowDeviceLabel = 197;
constexpr int kRowTooLong = 198;
constexpr int kRowEmpty = 199;
constexpr int kRowOk = 107;
constexpr int kRowCancel = 108;

}  // namespace

std::size_t AnsiByteLength(const std::wstring& text, unsigned codePage)
{
    // Answered here because WideCharToMultiByte fails on a length of zero.
    if (text.empty())
        return 0;
    const int bytes = WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

CRenameLabelDlg::CRenameLabelDlg(CWenraDevice* device) : COkCancelDialog(IDD_RENAME_LABEL), m_device(device)
{
}

LRESULT CRenameLabelDlg::OnInitDialog()
{
    SetWindowTextW(m_hWnd, GetMsgText(kRowTitle));
    SetDlgItemTextW(m_hWnd, IDC_LABEL_LABEL, GetMsgText(kRowDeviceLabel));
    SetDlgItemTextW(m_hWnd, IDOK, GetMsgText(kRowOk));
    SetDlgItemTextW(m_hWnd, IDCANCEL, GetMsgText(kRowCancel));
    SubclassButtons();
    CenterWindow(m_hWnd);
    SetDlgItemTextW(m_hWnd, IDC_LABEL_EDIT, m_device->GetLabel().c_str());
    // The limit holds for typing only and counts characters, so OnOk still has to measure bytes.
    SendDlgItemMessageW(m_hWnd, IDC_LABEL_EDIT, EM_LIMITTEXT, kMaxLabelCharacters, 0);
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
    return TRUE;
}

void CRenameLabelDlg::OnOk()
{
    const std::wstring label = GetControlText(GetDlgItem(m_hWnd, IDC_LABEL_EDIT), true);
    // In a UTF-8 code page 24 characters of three bytes each make 72 bytes, past the limit of 64.
    const int refusal = AnsiByteLength(label, CP_ACP) > kMaxLabelBytes ? kRowTooLong : label.empty() ? kRowEmpty : 0;
    if (refusal) {
        MessageBoxW(m_hWnd, GetMsgText(refusal), GetAppTitle(), MB_ICONERROR);
        SetFocus(GetDlgItem(m_hWnd, IDC_LABEL_EDIT));
        return;
    }
    m_label = label;
    EndDialog(IDOK);
}
