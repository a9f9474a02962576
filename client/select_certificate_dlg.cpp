// The certificate picker. Each row keeps a duplicate of its store entry, so the list
// stays valid whatever the store does while the dialog is open.
#include "client/select_certificate_dlg.h"

#include "client/certificate.h"
#include "client/dialog_text.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"

#include <commctrl.h>

#include <string>

namespace {

// Lists the certificates of a store and lets the user view or choose one. OnInitDialog walks the
// store and fills the list and m_rows side by side, so a list index is also an index into m_rows;
// SelectedRow turns the list's selection into such an index for OnOk and ViewSelected. OnOk puts a
// duplicate of the chosen context in m_chosen, and TakeCertificate passes that reference to the
// caller. SetStore must come before the dialog is shown, since the store is read once, at the
// start.
constexpr int kOkRow = 107;
constexpr int kCancelRow = 108;
constexpr int kTitleRow = 181;
constexpr int kViewRow = 182;
constexpr int kIssuedByRow = 183;
constexpr int kIssuedToRow = 184;
constexpr int kExpirationRow = 185;

void AddColumn(HWND list, int index, int row)
{
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.cx = CSelectCertificateDlg::kColumnWidth;
    column.pszText = const_cast<wchar_t*>(GetMsgText(row));
    column.iSubItem = index;
    SendMessageW(list, LVM_INSERTCOLUMNW, index, reinterpret_cast<LPARAM>(&column));
}

void SetCell(HWND list, int item, int subItem, const std::wstring& text)
{
    LVITEMW cell{};
    cell.iSubItem = subItem;
    cell.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, item, reinterpret_cast<LPARAM>(&cell));
}

}  // namespace

std::wstring ShortDateText(const FILETIME& time)
{
    SYSTEMTIME system{};
    // The result is in UTC and is not shifted to local time, so an end at 23:30 UTC on 1 May shows
    // as 1 May even where the local date is already 2 May.
    if (!FileTimeToSystemTime(&time, &system))
        return {};
    // The buffer grows until the locale's short date fits.
    for (int capacity = 16; capacity <= 4096; capacity *= 2) {
        std::wstring text(static_cast<std::size_t>(capacity), L'\0');
        const int written = GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &system, nullptr, &text[0], capacity);
        if (written > 0) {
            // The count returned includes the terminator: a date of ten characters gives 11 and is
            // cut back to 10.
            text.resize(static_cast<std::size_t>(written - 1));
            return text;
        }
        // Only a buffer that is too small is worth another round; any other error gives an empty
        // text.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return {};
    }
    return {};
}

CSelectCertificateDlg::~CSelectCertificateDlg()
{
    // Each row and m_chosen hold a reference of their own, so a chosen row is rightly freed once
    // here and once below.
    for (PCCERT_CONTEXT row : m_rows)
        CertFreeCertificateContext(row);
    if (m_chosen)
        CertFreeCertificateContext(m_chosen);
}

PCCERT_CONTEXT CSelectCertificateDlg::TakeCertificate()
{
    PCCERT_CONTEXT chosen = m_chosen;
    // Cleared so that the destructor does not free what the caller now owns; a second call gives
    // null.
    m_chosen = nullptr;
    return chosen;
}

bool CSelectCertificateDlg::OnOtherMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) != IDC_VIEW_CERTIFICATE)
            return false;
        ViewSelected();
        return true;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom != IDC_CERTIFICATE_LIST || header->code != NM_DBLCLK)
            return false;
        ViewSelected();
        result = 0;
        return true;
    }
    default: return false;
    }
}

LRESULT CSelectCertificateDlg::OnInitDialog()
{
    SetWindowTextW(m_hWnd, GetMsgText(kTitleRow));
    SetDlgItemTextW(m_hWnd, IDC_VIEW_CERTIFICATE, GetMsgText(kViewRow));
    SetDlgItemTextW(m_hWnd, IDOK, GetMsgText(kOkRow));
    SetDlgItemTextW(m_hWnd, IDCANCEL, GetMsgText(kCancelRow));
    HWND list = GetDlgItem(m_hWnd, IDC_CERTIFICATE_LIST);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    AddColumn(list, 0, kIssuedToRow);
    AddColumn(list, 1, kIssuedByRow);
    AddColumn(list, 2, kExpirationRow);

    PCCERT_CONTEXT entry = nullptr;
    // Each call frees the entry passed to it, so a row needs its own duplicate and nothing is left
    // to free after the last entry. A null store leaves the list empty.
    while (m_store && (entry = CertEnumCertificatesInStore(m_store, entry)) != nullptr) {
        PCCERT_CONTEXT row = CertDuplicateCertificateContext(entry);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(m_rows.size());
        const std::wstring subject = NameText(row, 0);
        item.pszText = const_cast<wchar_t*>(subject.c_str());
        const int index = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        // A row the list did not take is dropped from both sides; kept in m_rows alone, it would
        // shift the index of each later row.
        if (index < 0) {
            CertFreeCertificateContext(row);
            continue;
        }
        m_rows.push_back(row);
        SetCell(list, index, 1, NameText(row, CERT_NAME_ISSUER_FLAG));
        SetCell(list, index, 2, ShortDateText(row->pCertInfo->NotAfter));
    }
    if (!m_rows.empty()) {
        LVITEMW state{};
        state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
    }
    SubclassButtons();
    CenterWindow(m_hWnd);
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
    return TRUE;
}

int CSelectCertificateDlg::SelectedRow() const
{
    // The search starts before the first row, and the range check makes the result usable as an
    // index into m_rows.
    const int row = static_cast<int>(
        SendDlgItemMessageW(m_hWnd, IDC_CERTIFICATE_LIST, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    return row >= 0 && row < static_cast<int>(m_rows.size()) ? row : -1;
}

void CSelectCertificateDlg::OnOk()
{
    const int row = SelectedRow();
    // With no row selected the dialog still ends with IDOK and m_chosen stays as it was, so the
    // caller must allow for null.
    if (row >= 0) {
        if (m_chosen)
            CertFreeCertificateContext(m_chosen);
        m_chosen = CertDuplicateCertificateContext(m_rows[static_cast<std::size_t>(row)]);
    }
    EndDialog(IDOK);
}

void CSelectCertificateDlg::ViewSelected()
{
    const int row = SelectedRow();
    if (row >= 0)
        ViewCertificateContext(m_hWnd, m_rows[static_cast<std::size_t>(row)]);
}
