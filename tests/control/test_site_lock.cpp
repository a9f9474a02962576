// The site lock: a test host gives the control a site whose container names the page by
// its moniker, either as a container embeds the control (IOleObject::SetClientSite) or as a
// browser hands a site to an object a page creates from script (IObjectWithSite::SetSite).
// Allowed https hosts work; any other page gets the lock's error from every method, and the
// key sees nothing.
#include "control_key_support.h"
#include "control_test_support.h"

#include "control/zeukCtrl_h.h"

#include <gtest/gtest.h>
#include <urlmon.h>

#include <string>

namespace {

using controltest::Apdus;
using controltest::CPage;

constexpr LONG kLocked = 0x12400;
const wchar_t kSettingsKey[] = L"SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";

// A container's client site that knows the address of its page and nothing else.
class CPageSite final : public IOleClientSite {
public:
    explicit CPageSite(const wchar_t* address) : m_address(address) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override
    {
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IOleClientSite)
            return E_NOINTERFACE;
        *object = static_cast<IOleClientSite*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }   // lives on the test's stack
    STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD which, IMoniker** moniker) override
    {
        *moniker = nullptr;
        if (which != OLEWHICHMK_CONTAINER)
            return E_FAIL;
        return CreateURLMonikerEx(nullptr, m_address.c_str(), moniker, URL_MK_UNIFORM);
    }
    STDMETHODIMP GetContainer(IOleContainer** container) override
    {
        *container = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

private:
    std::wstring m_address;
    ULONG m_refs = 1;
};

// How the host hands the control its site.
enum class Handing { ClientSite, ObjectWithSite };

const char* NameOf(Handing way)
{
    return way == Handing::ClientSite ? "IOleObject::SetClientSite" : "IObjectWithSite::SetSite";
}

void GiveSite(CPage& page, Handing way, IUnknown* site)
{
    if (way == Handing::ClientSite) {
        IOleClientSite* clientSite = nullptr;
        if (site != nullptr) {
            ASSERT_EQ(S_OK, site->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&clientSite)));
        }
        IOleObject* object = nullptr;
        ASSERT_EQ(S_OK, page.Dispatch()->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&object)));
        EXPECT_EQ(S_OK, object->SetClientSite(clientSite));
        object->Release();
        if (clientSite != nullptr)
            clientSite->Release();
        return;
    }
    IObjectWithSite* object = nullptr;
    ASSERT_EQ(S_OK, page.Dispatch()->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(S_OK, object->SetSite(site));
    object->Release();
}

// The site a script engine hands an object it creates: no client site, no browser, no
// address; a browser's engine serves the security manager that holds pages to their zone.
class CScriptSite final : public IServiceProvider, public IInternetHostSecurityManager {
public:
    explicit CScriptSite(bool browser) : m_browser(browser) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override
    {
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IServiceProvider)
            *object = static_cast<IServiceProvider*>(this);
        else if (riid == IID_IInternetHostSecurityManager)
            *object = static_cast<IInternetHostSecurityManager*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }   // lives on the test's stack
    STDMETHODIMP QueryService(REFGUID service, REFIID riid, void** object) override
    {
        *object = nullptr;
        if (!m_browser || service != SID_SInternetHostSecurityManager)
            return E_NOINTERFACE;
        return QueryInterface(riid, object);
    }
    STDMETHODIMP GetSecurityId(BYTE*, DWORD*, DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessUrlAction(DWORD, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD) override { return S_OK; }
    STDMETHODIMP QueryCustomPolicy(REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) override { return E_NOTIMPL; }

private:
    bool m_browser;
    ULONG m_refs = 1;
};

void SetAllowedSites(const wchar_t* hosts, std::size_t bytes)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                                             KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
    if (hosts != nullptr)
        RegSetValueExW(key, L"AllowedSites", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(hosts),
                       static_cast<DWORD>(bytes));
    else
        RegDeleteValueW(key, L"AllowedSites");
    RegCloseKey(key);
}

class SiteLock : public ::testing::Test {
protected:
    void SetUp() override { m_serial = controltest::InsertKey(20); }
    void TearDown() override
    {
        SetAllowedSites(nullptr, 0);
        controltest::RemoveKeys();
    }

    // Every method from a page at this address, its site handed either way: locked or not,
    // and what the key saw.
    void ExpectLocked(const wchar_t* address, bool locked)
    {
        for (Handing way : {Handing::ClientSite, Handing::ObjectWithSite})
            ExpectLocked(address, locked, way);
    }

    void ExpectLocked(const wchar_t* address, bool locked, Handing way)
    {
        const std::string where = std::string(address, address + std::wcslen(address)) + " by " + NameOf(way);
        CPageSite site(address);
        CPage page;
        GiveSite(page, way, &site);
        Apdus(m_serial);
        const LONG open = page.Call(L"OpenToken").number;
        EXPECT_EQ(locked ? kLocked : 0, open) << where;
        if (!locked) {
            EXPECT_EQ(0, page.Call(L"LoginToken", L"50936042").number) << where;
            EXPECT_FALSE(page.Call(L"GetSerialNum").text.empty()) << where;
            EXPECT_EQ(0, page.Call(L"CloseToken").number) << where;
            GiveSite(page, way, nullptr);
            return;
        }
        EXPECT_EQ(kLocked, page.Call(L"GetTokenCount").number) << where;
        EXPECT_EQ(kLocked, page.Call(L"LoginToken", L"50936042").number) << where;
        EXPECT_EQ(kLocked, page.Call(L"LoginTokenUI").number) << where;
        EXPECT_EQ(kLocked, page.Call(L"CloseToken").number) << where;
        EXPECT_EQ(kLocked, page.Call(L"ClearCachePIN").number) << where;
        EXPECT_EQ(kLocked, page.Call(L"ModifyUserPIN", L"50936042", L"12345678").number) << where;
        EXPECT_EQ(kLocked, page.Call(L"UnlockUserPIN", L"50936042").number) << where;
        for (const wchar_t* method : {L"GetSerialNum", L"GetCertData", L"GetRandom"}) {
            EXPECT_TRUE(page.Call(method).text.empty()) << where;
            EXPECT_EQ(kLocked, page.Call(L"GetTryTimes").number) << where;
        }
        EXPECT_TRUE(page.Call(L"GetCertInfo", 1).text.empty());
        EXPECT_TRUE(page.Call(L"GetSign", L"abc").text.empty());
        EXPECT_EQ(std::wstring(L"\u8be5\u7f51\u9875\u4e0d\u5141\u8bb8\u4f7f\u7528\u6b64\u63a7\u4ef6"),
                  page.Call(L"GetLastErrorString").text);
        EXPECT_TRUE(Apdus(m_serial).empty()) << where << ": the key saw nothing";
        GiveSite(page, way, nullptr);
    }

    CComApartment m_apartment;
    std::string m_serial;
};

TEST_F(SiteLock, TheBankPageByDefault)
{
    ExpectLocked(L"https://www.example.com/ukey/login.html", false);
    ExpectLocked(L"https://WWW.EXAMPLE.COM:443/", false);
    ExpectLocked(L"https://evil.example.org/www.example.com/", true);
    ExpectLocked(L"http://www.example.com/", true);
    ExpectLocked(L"https://www.example.com.evil.org/", true);
    ExpectLocked(L"https://www.example.com@evil.org/", true);
    ExpectLocked(L"about:blank", true);
}

TEST_F(SiteLock, HostsOfTheSetting)
{
    const wchar_t hosts[] = L"bank.example.cn\0pay.example.cn\0";
    SetAllowedSites(hosts, sizeof hosts);
    ExpectLocked(L"https://pay.example.cn/sign", false);
    ExpectLocked(L"https://www.example.com/", true);
}

TEST_F(SiteLock, NoSiteNoLock)
{
    CPage page;
    EXPECT_EQ(0, page.Call(L"OpenToken").number);
}

// Once the browser has handed a site, an allowed client site given as well does not lift
// the lock: each site the control holds must name an allowed page.
TEST_F(SiteLock, EachSiteMustBeAllowed)
{
    CPageSite allowed(L"https://www.example.com/");
    CPageSite other(L"https://evil.example.org/");
    CPage page;
    GiveSite(page, Handing::ObjectWithSite, &other);
    GiveSite(page, Handing::ClientSite, &allowed);
    EXPECT_EQ(kLocked, page.Call(L"OpenToken").number);
    GiveSite(page, Handing::ObjectWithSite, nullptr);
    EXPECT_EQ(0, page.Call(L"OpenToken").number) << "the browser took its site back";
    EXPECT_EQ(0, page.Call(L"CloseToken").number);
    GiveSite(page, Handing::ClientSite, nullptr);
}

// A script host (cscript) hands its engine's site, which serves no page: not locked. The
// same from a browser's engine, whose page address cannot be read: locked.
TEST_F(SiteLock, ScriptEngineSiteLockedOnlyInABrowser)
{
    const struct {
        bool browser;
        LONG open;
    } rows[] = {{false, 0}, {true, kLocked}};
    for (const auto& row : rows) {
        CScriptSite site(row.browser);
        CPage page;
        GiveSite(page, Handing::ObjectWithSite, static_cast<IServiceProvider*>(&site));
        Apdus(m_serial);
        EXPECT_EQ(row.open, page.Call(L"OpenToken").number) << row.browser;
        EXPECT_EQ(row.open == 0, !Apdus(m_serial).empty()) << row.browser;
        GiveSite(page, Handing::ObjectWithSite, nullptr);
    }
}

TEST_F(SiteLock, GetSiteGivesTheSiteHandedIn)
{
    CPageSite site(L"https://www.example.com/");
    CPage page;
    IObjectWithSite* object = nullptr;
    ASSERT_EQ(S_OK, page.Dispatch()->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&object)));
    IUnknown* given = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(E_FAIL, object->GetSite(IID_IUnknown, reinterpret_cast<void**>(&given)));
    EXPECT_EQ(nullptr, given);
    EXPECT_EQ(E_POINTER, object->GetSite(IID_IUnknown, nullptr));
    ASSERT_EQ(S_OK, object->SetSite(&site));
    IOleClientSite* clientSite = nullptr;
    ASSERT_EQ(S_OK, object->GetSite(IID_IOleClientSite, reinterpret_cast<void**>(&clientSite)));
    EXPECT_EQ(static_cast<IOleClientSite*>(&site), clientSite);
    clientSite->Release();
    EXPECT_EQ(E_NOINTERFACE, object->GetSite(IID_IOleInPlaceSite, reinterpret_cast<void**>(&given)));
    EXPECT_EQ(S_OK, object->SetSite(nullptr));
    EXPECT_EQ(E_FAIL, object->GetSite(IID_IUnknown, reinterpret_cast<void**>(&given)));
    object->Release();
}

}  // namespace
