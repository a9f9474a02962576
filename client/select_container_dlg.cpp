// The container picker. A pair counts as taken when its key or its certificate is on the
// key: writing into it would overwrite a key pair still waiting for its certificate.
#include "client/select_container_dlg.h"

#include "client/device.h"
#include "client/dialog_text.h"
#include "client/msg_table.h"
#include "client/text_convert.h"

#include <cstring>
#include <string>

namespace {

// Lets the user pick one of a key's containers or make a new one, and choose which of its two key
// pairs to write. OnInitDialog reads up to four records and adds one combo item for each, so an
// item's index is its record's index; the item at m_count, added when there are fewer than four,
// stands for a new container. OnSelectionChange offers the pairs that the record leaves free. OnOk
// creates the container if needed and selects it on the device before it ends the dialog.
constexpr int kCreateFailRow = 23;
constexpr int kReadContainerFailRow = 24;
constexpr int kContainerItemRow = 69;
constexpr int kNameLabelRow = 70;
constexpr int kSignatureRow = 71;
constexpr int kExchangeRow = 72;
constexpr int kTitleRow = 90;
constexpr int kPairLabelRow = 91;
constexpr int kNewContainerRow = 92;
constexpr int kContainerFullRow = 93;
constexpr int kOkRow = 107;
constexpr int kCancelRow = 108;

// Either bit of a mask is enough to close its pair: flags of 0x10 take pair 1 just as 0x01 does.
constexpr std::uint8_t kPair1Taken = 0x01 | 0x10;
constexpr std::uint8_t kPair2Taken = 0x02 | 0x20;

// The text in the ANSI code page, cut at a whole character to at most limit bytes.
std::string AnsiName(const std::wstring& text, std::size_t limit)
{
    std::wstring kept = text;
    std::string name = WideToAnsi(kept.c_str());
    // Characters come off the wide text, which is then converted anew, so a multi-byte character
    // is not cut in the middle. With a limit of 124, 62 characters of three bytes each (186 bytes)
    // shrink to 41 (123 bytes).
    while (name.size() > limit && !kept.empty()) {
        kept.pop_back();
        name = WideToAnsi(kept.c_str());
    }
    return name;
}

}  // namespace

CSelectContainer::CSelectContainer(CWenraDevice* device) : COkCancelDialog(IDD_SELECT_CONTAINER), m_device(device)
{
    std::memset(m_records, 0, sizeof(m_records));
}

bool CSelectContainer::OnOtherMessage(UINT message, WPARAM wParam, LPARAM, LRESULT&)
{
    if (message != WM_COMMAND || LOWORD(wParam) != IDC_CONTAINER_COMBO || HIWORD(wParam) != CBN_SELCHANGE)
        return false;
    OnSelectionChange();
    return true;
}

LRESULT CSelectContainer::OnInitDialog()
{
    SetWindowTextW(m_hWnd, GetMsgText(kTitleRow));
    SetDlgItemTextW(m_hWnd, IDC_CONTAINER_LABEL, GetMsgText(kTitleRow));
    SetDlgItemTextW(m_hWnd, IDC_PAIR_LABEL, GetMsgText(kPairLabelRow));
    SetDlgItemTextW(m_hWnd, IDC_EXCHANGE_PAIR, GetMsgText(kExchangeRow));
    SetDlgItemTextW(m_hWnd, IDC_SIGNATURE_PAIR, GetMsgText(kSignatureRow));
    SetDlgItemTextW(m_hWnd, IDC_NAME_LABEL, GetMsgText(kNameLabelRow));
    SetDlgItemTextW(m_hWnd, IDOK, GetMsgText(kOkRow));
    SetDlgItemTextW(m_hWnd, IDCANCEL, GetMsgText(kCancelRow));
    SendDlgItemMessageW(m_hWnd, IDC_CONTAINER_NAME, EM_LIMITTEXT, kMaxNameChars, 0);
    SubclassButtons();
    CenterWindow(m_hWnd);

    // Holds the room in m_records before the call and is read as the number of records after it.
    m_count = 4;
    if (m_device->ListContainerNames(m_records, m_count) != 0) {
        // The combo gets no items in this case, so there is no selection and OnOk returns without
        // doing anything.
        m_count = 0;
        return TRUE;
    }
    HWND combo = GetDlgItem(m_hWnd, IDC_CONTAINER_COMBO);
    for (std::uint32_t i = 0; i < m_count; ++i) {
        wchar_t item[64];
        FormatMsg(item, 64, kContainerItemRow, static_cast<int>(i + 1));
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    }
    if (m_count < 4)
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(GetMsgText(kNewContainerRow)));
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
    // CB_SETCURSEL sends no CBN_SELCHANGE, so the buttons and the name field are set up by a
    // direct call.
    OnSelectionChange();
    return TRUE;
}

void CSelectContainer::OnSelectionChange()
{
    const int item = static_cast<int>(SendDlgItemMessageW(m_hWnd, IDC_CONTAINER_COMBO, CB_GETCURSEL, 0, 0));
    if (item < 0)
        return;
    const bool isNew = IsNewItem(item);
    // A new container has no record yet; flags of 0 leave both pairs open.
    const std::uint8_t flags = isNew ? 0 : m_records[item].flags;
    const bool exchangeFree = (flags & kPair1Taken) == 0;
    EnableWindow(GetDlgItem(m_hWnd, IDC_EXCHANGE_PAIR), exchangeFree);
    EnableWindow(GetDlgItem(m_hWnd, IDC_SIGNATURE_PAIR), (flags & kPair2Taken) == 0);
    // Exchange is preferred when it is free. With both pairs taken the signature button is checked
    // although disabled, and OnOk refuses the container by its flags.
    CheckRadioButton(m_hWnd, IDC_EXCHANGE_PAIR, IDC_SIGNATURE_PAIR, exchangeFree ? IDC_EXCHANGE_PAIR : IDC_SIGNATURE_PAIR);
    EnableWindow(GetDlgItem(m_hWnd, IDC_CONTAINER_NAME), isNew);
    EnableWindow(GetDlgItem(m_hWnd, IDC_NAME_LABEL), isNew);
}

void CSelectContainer::OnOk()
{
    const int item = static_cast<int>(SendDlgItemMessageW(m_hWnd, IDC_CONTAINER_COMBO, CB_GETCURSEL, 0, 0));
    // An index equal to m_count is let through, as it means the new container.
    if (item < 0 || item > static_cast<int>(m_count))
        return;
    m_keyPair = IsDlgButtonChecked(m_hWnd, IDC_EXCHANGE_PAIR) == BST_CHECKED ? 1 : 2;
    WNR_CONTAINER_INFO chosen{};
    if (IsNewItem(item)) {
        std::string name = AnsiName(GetControlText(GetDlgItem(m_hWnd, IDC_CONTAINER_NAME), false), kMaxNameBytes);
        if (name.empty())
            name = NewGuidContainerName();
        std::memcpy(chosen.name, name.c_str(), name.size() + 1);
        if (!m_device->NewContainer(chosen)) {
            MessageBoxW(m_hWnd, GetMsgText(kCreateFailRow), GetAppTitle(), MB_ICONERROR);
            EndDialog(IDCANCEL);
            return;
        }
    } else {
        chosen = m_records[item];
        // Refused only when both pairs are taken, and the dialog stays open for another choice.
        // With one pair taken, OnSelectionChange has already checked the free one.
        if ((chosen.flags & kPair1Taken) && (chosen.flags & kPair2Taken)) {
            MessageBoxW(m_hWnd, GetMsgText(kContainerFullRow), GetAppTitle(), MB_ICONERROR);
            return;
        }
    }
    // The record as listed may fill its name field without a terminator.
    char name[sizeof(chosen.name) + 1] = {};
    std::memcpy(name, chosen.name, sizeof(chosen.name));
    // A new container is selected by its name just like a listed one, so both paths end with it as
    // the current container.
    if (m_device->SelectContainerByName(name) < 0) {
        MessageBoxW(m_hWnd, GetMsgText(kReadContainerFailRow), GetAppTitle(), MB_ICONERROR);
        EndDialog(IDCANCEL);
        return;
    }
    // Read after the selection, since only then does the current container describe the chosen
    // one.
    m_wasEmpty = m_device->GetCurrentContainer().flags == 0;
    EndDialog(IDOK);
}
