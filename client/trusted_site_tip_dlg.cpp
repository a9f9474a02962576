// The trusted-site tip and its settings. The sites are trusted for https alone: plain
// http to the bank is never trusted.
#include "client/trusted_site_tip_dlg.h"

#include "client/dialog_text.h"
#include "client/language.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"

#include <windows.h>

#include <string>

namespace {

// Fills the tip dialog from the message table and, on OK, turns its two check boxes into per-user
// registry settings. One box decides whether "FirstShow" is stored as 0 or 1, the other whether
// the bank's sites are entered in the browser's zone map. The read, save, add and remove functions
// stand on their own and can be called without the dialog.
constexpr int kTitleRow = 130;
constexpr int kFirstTextRow = 131;  // 131 to 137 for 1025 to 1031
constexpr int kTrustSitesRow = 138;
constexpr int kDontShowAgainRow = 139;
constexpr int kOkRow = 107;
constexpr int kTextCount = 7;

const wchar_t* const kDomainsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains";
const wchar_t* const kBankDomains[] = {L"example.com", L"example.net"};
constexpr DWORD kTrustedSitesZone = 2;

// Once creating the client's key failed, later saves give up at once.
bool g_firstShowKeyFailed = false;

// False means the key could not be opened, which SaveFirstShow takes as the cue to create it.
bool WriteFirstShow(DWORD value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientRegistryKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
        return false;
    RegSetValueExW(key, L"FirstShow", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    return true;
}

}  // namespace

bool ReadFirstShow()
{
    // Stays 1 unless a four-byte REG_DWORD is read, so a missing key, a missing value or one of
    // another type still shows the tip. A stored 0 gives false, and so does a 2.
    DWORD value = 1;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientRegistryKey, 0, KEY_READ | KEY_WRITE, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD read = 1;
        DWORD size = sizeof(read);
        if (RegQueryValueExW(key, L"FirstShow", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof(read))
            value = read;
        RegCloseKey(key);
    }
    return value == 1;
}

void SaveFirstShow(int flag)
{
    const DWORD value = flag != 0 ? 1 : 0;
    // The key is created only after a first write could not open it, and the value is then written
    // once more.
    if (!WriteFirstShow(value) && CreateSettingsKey(g_firstShowKeyFailed))
        WriteFirstShow(value);
}

void AddTrustedSites()
{
    for (const wchar_t* domain : kBankDomains) {
        const std::wstring path = std::wstring(kDomainsKey) + L"\\" + domain + L"\\www";
        HKEY key = nullptr;
        // Creates missing parent keys as well and opens a key that already exists, so adding twice
        // is harmless. A failure skips this domain only.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            continue;
        RegSetValueExW(key, L"https", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kTrustedSitesZone),
                       sizeof(kTrustedSitesZone));
        RegCloseKey(key);
    }
}

void RemoveTrustedSites()
{
    HKEY domains = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kDomainsKey, 0, KEY_READ | KEY_WRITE, &domains) != ERROR_SUCCESS)
        return;
    // A key with subkeys cannot be deleted: its "www" goes first.
    for (const wchar_t* domain : kBankDomains) {
        const std::wstring www = std::wstring(domain) + L"\\www";
        RegDeleteKeyW(domains, www.c_str());
        // Fails if the domain still has subkeys other than "www"; those entries then stay.
        RegDeleteKeyW(domains, domain);
    }
    RegCloseKey(domains);
}

LRESULT CTrustedSiteTipDlg::OnInitDialog()
{
    SetWindowTextW(m_hWnd, GetMsgText(kTitleRow));
    // Relies on consecutive control ids: i = 0 puts row 131 into IDC_TIP_INTRO, i = 6 puts row 137
    // into the seventh control.
    for (int i = 0; i < kTextCount; ++i)
        SetDlgItemTextW(m_hWnd, IDC_TIP_INTRO + i, GetMsgText(kFirstTextRow + i));
    SetDlgItemTextW(m_hWnd, IDC_TRUST_SITES, GetMsgText(kTrustSitesRow));
    SetDlgItemTextW(m_hWnd, IDC_DONT_SHOW_AGAIN, GetMsgText(kDontShowAgainRow));
    SetDlgItemTextW(m_hWnd, IDOK, GetMsgText(kOkRow));
    SubclassButtons();
    if (!ReadFirstShow())
        CheckDlgButton(m_hWnd, IDC_DONT_SHOW_AGAIN, BST_CHECKED);
    CenterWindow(m_hWnd);
    EnumChildWindows(m_hWnd, SpreadFont, reinterpret_cast<LPARAM>(MainDialog().GetDialogFont()));
    return TRUE;
}

void CTrustedSiteTipDlg::OnOk()
{
    // The box asks the opposite of the stored flag: ticked saves 0, unticked saves 1.
    SaveFirstShow(IsDlgButtonChecked(m_hWnd, IDC_DONT_SHOW_AGAIN) != BST_CHECKED);
    // An unticked box leaves sites added earlier in place; it does not remove them.
    if (IsDlgButtonChecked(m_hWnd, IDC_TRUST_SITES) == BST_CHECKED)
        AddTrustedSites();
    EndDialog(IDOK);
}
