// The trusted-site tip and its settings in the prefix's registry: "FirstShow" read and
// written, the dialog's boxes from it and back, the bank's domains added and removed.
#include "client/language.h"
#include "client/msg_table.h"
#include "client/resource.h"
#include "client/trusted_site_tip_dlg.h"
#include "modal_driver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using clienttest::Click;
using clienttest::CModalDriver;

// Under this key Windows keeps each user's site-to-zone assignments: a key per domain, a subkey
// per host, and in it values named after a scheme whose data is the zone number.
const wchar_t* const kDomains = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains";

// Removes the one value and leaves the rest of the client's key alone. A missing key or value is
// no error, so it can run before and after a test.
void DeleteFirstShow()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClientRegistryKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"FirstShow");
        RegCloseKey(key);
    }
}

// The values under the domain's "www" key: name to DWORD (missing key: empty).
std::vector<std::pair<std::wstring, DWORD>> SiteValues(const wchar_t* domain)
{
    std::vector<std::pair<std::wstring, DWORD>> values;
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kDomains) + L"\\" + domain + L"\\www";
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    // The index rises until the first call that fails, normally because no values are left.
    for (DWORD i = 0;; ++i) {
        wchar_t name[64] = {};
        // RegEnumValueW overwrites both lengths with what it found, so they are set anew for each
        // value.
        DWORD nameLength = 64, value = 0, size = sizeof(value), type = 0;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS)
            break;
        values.emplace_back(name, value);
    }
    RegCloseKey(key);
    return values;
}

// Looks at the domain's own key, the parent of "www", so it notices a removal that takes only the
// subkey.
bool DomainKeyExists(const wchar_t* domain)
{
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kDomains) + L"\\" + domain;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Opens the tip, notes box 1016, sets the two boxes and presses OK.
bool RunTip(bool trust, bool dontShow)
{
    bool shownChecked = false;
    CTrustedSiteTipDlg dialog;
    {
        // The driver has to exist before DoModal, which does not return until the callback's click
        // on OK has ended the dialog.
        CModalDriver driver(GetMsgText(130), [&](HWND d) {
            // Read before the boxes are set below, since the tests want the state the dialog
            // opened with.
            shownChecked = IsDlgButtonChecked(d, IDC_DONT_SHOW_AGAIN) == BST_CHECKED;
            CheckDlgButton(d, IDC_TRUST_SITES, trust ? BST_CHECKED : BST_UNCHECKED);
            CheckDlgButton(d, IDC_DONT_SHOW_AGAIN, dontShow ? BST_CHECKED : BST_UNCHECKED);
            Click(d, IDOK);
        });
        EXPECT_EQ(IDOK, dialog.DoModal(nullptr));
    }
    return shownChecked;
}

TEST(TrustedSiteTip, FirstShowDecidesTheBoxAndOkSavesIt)
{
    // Values left by an earlier run would change both the box's first state and the count of
    // sites.
    RemoveTrustedSites();
    DeleteFirstShow();
    EXPECT_TRUE(ReadFirstShow()) << "a missing value counts as 1";
    EXPECT_FALSE(RunTip(false, true)) << "unchecked while the tip is still to be shown";
    EXPECT_FALSE(ReadFirstShow());
    EXPECT_TRUE(SiteValues(L"example.com").empty()) << "the sites only when asked";
    // The box is checked here because the run before saved "don't show again"; this run clears it,
    // so FirstShow reads true afterwards.
    EXPECT_TRUE(RunTip(true, false)) << "checked once the user asked not to see it again";
    EXPECT_TRUE(ReadFirstShow());
    EXPECT_EQ(1u, SiteValues(L"example.com").size());
    RemoveTrustedSites();
    DeleteFirstShow();
}

TEST(TrustedSiteTip, SitesAddedTwiceHoldOneHttpsEntryAndGoWhole)
{
    AddTrustedSites();
    // The second call must find the entries of the first and leave one value per site.
    AddTrustedSites();
    for (const wchar_t* domain : {L"example.com", L"example.net"}) {
        const auto values = SiteValues(domain);
        ASSERT_EQ(1u, values.size());
        EXPECT_EQ(L"https", values[0].first);
        // Zone 2 is the Trusted Sites zone.
        EXPECT_EQ(2u, values[0].second);
    }
    RemoveTrustedSites();
    EXPECT_FALSE(DomainKeyExists(L"example.com"));
    EXPECT_FALSE(DomainKeyExists(L"example.net"));
    RemoveTrustedSites();  // nothing left to remove
}

}  // namespace
