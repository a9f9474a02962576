// The status page.
#include "client/ukey_info_dlg.h"

#include "client/certificate.h"
#include "client/device.h"
#include "client/dialog_text.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/resource.h"
#include "client/system_info.h"

#include <commctrl.h>
#include <wincrypt.h>

#include <vector>

namespace {

// Fills a two-column list with the state of the system, the connected device, the provider and the
// root certificate. OnInitDialog picks a device, has StatusValues work out all values as text, and
// inserts each beside its label. The constants ending in a row name are numbers for GetMsgText,
// not positions in the list. The values are read once, when the dialog opens.
constexpr int kRowTitle = 161;
constexpr int kRowOk = 107;
constexpr int kRowSystem = 162;
constexpr int kRowStatus = 163;
constexpr int kRowYes = 172;
constexpr int kRowNo = 173;
constexpr int kRowInsertKey = 174;
constexpr int kRowProviderInstalled = 175;
// Position i labels values[i] of StatusValues, so the two orders must change together; the numbers
// need not ascend, as 180 in the fifth place shows.
constexpr int kLabelRows[CUKeyInfoDlg::kRows] = {164, 165, 166, 167, 180, 168, 169, 170, 171};
constexpr int kColumnWidths[2] = {170, 380};

// Only -2, -1 and 0 have their own texts; any other result gets text 178.
const wchar_t* RootCertificateText(int check)
{
    switch (check) {
    case -2: return GetMsgText(176);
    case -1: return GetMsgText(177);
    case 0: return GetMsgText(179);
    default: return GetMsgText(178);
    }
}

void InsertColumn(HWND list, int column, int row)
{
    LVCOLUMNW header{};
    header.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    header.fmt = LVCFMT_LEFT;
    header.cx = kColumnWidths[column];
    // The structure wants a writable pointer, but the list only reads the text when inserting, so
    // the cast changes nothing.
    header.pszText = const_cast<wchar_t*>(GetMsgText(row));
    header.iSubItem = column;
    SendMessageW(list, LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&header));
}

void InsertRow(HWND list, int index, const wchar_t* label, const std::wstring& value)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = const_cast<wchar_t*>(label);
    const int inserted = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    LVITEMW cell{};
    cell.iSubItem = 1;
    cell.pszText = const_cast<wchar_t*>(value.c_str());
    // Uses the index the insertion returned and not the one asked for, as a sorting list may place
    // the row elsewhere.
    SendMessageW(list, LVM_SETITEMTEXTW, inserted, reinterpret_cast<LPARAM>(&cell));
}

}  // namespace

// Walks the registered providers until one has both the full RSA type and exactly the expected
// name; reaching the end of the list gives false.
bool IsProviderRegistered()
{
    for (DWORD index = 0;; ++index) {
        DWORD type = 0;
        DWORD bytes = 0;
        if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &bytes)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                return false;
            continue;
        }
        // The first call reports the name's size in bytes, the second fills it in. A size of 20
        // bytes gives 10 characters plus one spare zero.
        std::vector<wchar_t> name(bytes / sizeof(wchar_t) + 1, L'\0');
        if (CryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &bytes) && type == PROV_RSA_FULL &&
            lstrcmpW(name.data(), CCertificate::GetProviderName()) == 0)
            return true;
    }
}

CUKeyInfoDlg::CUKeyInfoDlg() : COkCancelDialog(IDD_STATUS)
{
}

// Writes one text for each list row. All are cleared first, so a failed browser or device query
// leaves its cell blank and not stale. Rows 2 to 5 depend on the device; the others are filled
// with or without one.
void CUKeyInfoDlg::StatusValues(CWenraDevice* device, std::wstring (&values)[kRows])
{
    for (auto& value : values)
        value.clear();
    GetOSVersionText(values[0]);
    wchar_t browser[kBrowserVersionLength] = {};
    if (GetBrowserVersion(browser))
        values[1] = std::wstring(L"Intrnet Explorer ") + browser;
    if (!device) {
        for (int row = 2; row <= 5; ++row)
            values[row] = GetMsgText(kRowInsertKey);
    } else {
        values[2] = GetMsgText(kRowYes);
        std::uint32_t pinChanged = 0;
        std::uint8_t pinState = 0;
        std::uint8_t unused = 0;
        std::uint32_t certificates = 0;
        // Yes needs both a non-zero pinChanged and a pinState of 0; any other pair reads as no.
        if (device->GetDeviceInfo(&pinChanged, &pinState, &unused, &certificates))
            values[3] = GetMsgText(pinChanged != 0 && pinState == 0 ? kRowYes : kRowNo);
        values[4] = GetMsgText(certificates != 0 ? kRowYes : kRowNo);
        values[5] = device->GetSerialNumber().empty() ? L"--" : device->GetSerialNumber();
    }
    // Only what was seen: the provider's registration under its name is looked up.
    values[6] = GetMsgText(IsProviderRegistered() ? kRowProviderInstalled : kRowNo);
    wchar_t strength[32] = {};
    // A strength of 128 is shown as 128bit.
    values[7] = FormatText(strength, 32, L"%dbit", static_cast<int>(GetMaxCipherStrength()));
    values[8] = RootCertificateText(CheckRootCertificate());
}

LRESULT CUKeyInfoDlg::OnInitDialog()
{
    SubclassButtons();
    SetWindowTextW(m_hWnd, GetMsgText(kRowTitle));
    SetDlgItemTextW(m_hWnd, IDOK, GetMsgText(kRowOk));
    // A device already set is kept; otherwise the first connected one is taken, and with none the
    // pointer stays null, which StatusValues accepts.
    if (!m_device && MainDialog().GetDeviceCount() > 0)
        m_device = MainDialog().GetDevice(0);
    m_list = GetDlgItem(m_hWnd, IDC_STATUS_LIST);
    // Both columns must exist before the rows, because InsertRow writes its value into column 1.
    InsertColumn(m_list, 0, kRowSystem);
    InsertColumn(m_list, 1, kRowStatus);
    std::wstring values[kRows];
    StatusValues(m_device, values);
    for (int row = 0; row < kRows; ++row)
        InsertRow(m_list, row, GetMsgText(kLabelRows[row]), values[row]);
    // Runs last so that it reaches every child window with the dialog's font.
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
    return FALSE;
}

// Claims the commands of the two hidden buttons so they go no further; everything else is answered
// false.
bool CUKeyInfoDlg::OnOtherMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result)
{
    // The two hidden buttons have no work.
    if (message != WM_COMMAND || (LOWORD(wParam) != IDC_STATUS_HIDDEN1 && LOWORD(wParam) != IDC_STATUS_HIDDEN2))
        return false;
    result = 0;
    return true;
}
