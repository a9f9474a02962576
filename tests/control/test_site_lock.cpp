// The site lock: a test host gives the control a site whose container names the page by
// its moniker, either as a container embeds the control (IOleObject::SetClientSite) or as a
// browser hands a site to an object a page creates from script (IObjectWithSite::SetSite).
// or through a browser that the site's service providers lead to. Allowed https hosts work;
// any other page gets the lock's error from every method, for the object's life, and the
// key sees nothing.
#include "browser_standin.h"
#include "control_key_support.h"
#include "control_test_support.h"

#include "control/zeukCtrl_h.h"

#include <gtest/gtest.h>
#include <urlmon.h>

#include <string>

namespace {

using controltest::Apdus;
using controltest::CBrowserStandIn;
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
        if (!locked) {
            EXPECT_EQ(0, page.Call(L"OpenToken").number) << where;
            EXPECT_EQ(0, page.Call(L"LoginToken", L"50936042").number) << where;
            EXPECT_FALSE(page.Call(L"GetSerialNum").text.empty()) << where;
            EXPECT_EQ(0, page.Call(L"CloseToken").number) << where;
            GiveSite(page, way, nullptr);
            return;
        }
        ExpectEveryMethodLocked(page, where);
        GiveSite(page, way, nullptr);
    }

    // Every method of the page's control refused with the lock's error, and nothing sent
    // to the key (OpenToken's refusal included).
    void ExpectEveryMethodLocked(CPage& page, const std::string& where)
    {
        Apdus(m_serial);
        EXPECT_EQ(kLocked, page.Call(L"OpenToken").number) << where;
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
        EXPECT_TRUE(page.Call(L"GetCertInfo", 1).text.empty()) << where;
        EXPECT_TRUE(page.Call(L"GetSign", L"abc").text.empty()) << where;
        EXPECT_EQ(std::wstring(L"\u8be5\u7f51\u9875\u4e0d\u5141\u8bb8\u4f7f\u7528\u6b64\u63a7\u4ef6"),
                  page.Call(L"GetLastErrorString").text)
            << where;
        EXPECT_TRUE(Apdus(m_serial).empty()) << where << ": the key saw nothing";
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
// the lock: each site the control holds must name an allowed page, and a refusal stays
// when the browser takes its site back.
TEST_F(SiteLock, EachSiteMustBeAllowed)
{
    CPageSite allowed(L"https://www.example.com/");
    CPageSite other(L"https://evil.example.org/");
    CPage page;
    GiveSite(page, Handing::ObjectWithSite, &other);
    GiveSite(page, Handing::ClientSite, &allowed);
    EXPECT_EQ(kLocked, page.Call(L"OpenToken").number);
    GiveSite(page, Handing::ObjectWithSite, nullptr);
    ExpectEveryMethodLocked(page, "the browser took its site back");
    GiveSite(page, Handing::ClientSite, nullptr);
}

// A page that removes the control's element keeps a script reference to an object whose
// site has gone (or been replaced). A refused page stays refused for the object's life,
// whether or not a method ran while its site was held, and whatever site the browser
// hands after.
TEST_F(SiteLock, ARefusalOutlivesItsSite)
{
    CPageSite allowed(L"https://www.example.com/");
    CScriptSite scriptHost(false);
    const struct {
        const char* name;
        IUnknown* after;
    } afters[] = {{"no site", nullptr},
                  {"an allowed page's site", static_cast<IOleClientSite*>(&allowed)},
                  {"a script host's site", static_cast<IServiceProvider*>(&scriptHost)}};
    for (Handing way : {Handing::ClientSite, Handing::ObjectWithSite}) {
        for (bool calledWhileHeld : {true, false}) {
            for (const auto& after : afters) {
                const std::string where = std::string(NameOf(way)) + (calledWhileHeld ? ", called" : ", not called") +
                                          ", then " + after.name;
                CPageSite evil(L"https://evil.example/");
                CPage page;
                GiveSite(page, way, &evil);
                if (calledWhileHeld) {
                    EXPECT_EQ(kLocked, page.Call(L"GetTokenCount").number) << where;
                }
                GiveSite(page, way, nullptr);
                if (after.after != nullptr)
                    GiveSite(page, Handing::ObjectWithSite, after.after);
                ExpectEveryMethodLocked(page, where);
                GiveSite(page, Handing::ObjectWithSite, nullptr);
            }
        }
    }
}

// SID_STopLevelBrowser: the service through which a browser's site hands on the top-level
// browser's own service provider.
const GUID kTopLevelBrowser = {0x4c96be40, 0x915c, 0x11cf, {0x99, 0xd3, 0x00, 0xaa, 0x00, 0x4a, 0xe8, 0x37}};

// A service provider of a browser's chain: it hands on `next` as the top-level browser's
// provider, serves `browser` (SID_SWebBrowserApp) when it has one, and nothing else. An
// endless one hands on a new endless one each time it is asked: a chain without end.
class CProviderLink final : public IServiceProvider {
public:
    static int madeEndless;
    CProviderLink(IUnknown* next, IWebBrowser2* browser) : m_next(next), m_browser(browser) {}
    static CProviderLink* Endless()
    {
        ++madeEndless;
        auto* link = new CProviderLink(nullptr, nullptr);
        link->m_endless = true;
        return link;
    }
    void HandOn(IUnknown* next) { m_next = next; }
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override
    {
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IServiceProvider)
            return E_NOINTERFACE;
        *object = static_cast<IServiceProvider*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0 && m_endless)   // the others live on the test's stack
            delete this;
        return left;
    }
    STDMETHODIMP QueryService(REFGUID service, REFIID riid, void** object) override
    {
        *object = nullptr;
        if (service == kTopLevelBrowser && m_endless) {
            CProviderLink* next = Endless();
            const HRESULT hr = next->QueryInterface(riid, object);
            next->Release();
            return hr;
        }
        if (service == kTopLevelBrowser && m_next != nullptr)
            return m_next->QueryInterface(riid, object);
        if (service == IID_IWebBrowserApp && m_browser != nullptr)
            return m_browser->QueryInterface(riid, object);
        return E_NOINTERFACE;
    }

private:
    IUnknown* m_next;
    IWebBrowser2* m_browser;
    bool m_endless = false;
    ULONG m_refs = 1;
};
int CProviderLink::madeEndless = 0;

// A browser's site that offers the browser, or the security manager, only through the
// providers it leads to is a browser's site: the page of that browser is held to the lock.
TEST_F(SiteLock, ABrowserBehindTheProvidersASiteLeadsTo)
{
    CBrowserStandIn bank(L"https://www.example.com/ukey/");
    CBrowserStandIn evil(L"https://evil.example/");
    CScriptSite securityManager(true);
    const struct {
        const char* name;
        IWebBrowser2* browser;
        IUnknown* nested;  // what the innermost provider hands on instead of a browser
        LONG open;
    } rows[] = {{"the bank's page", &bank, nullptr, 0},
                {"another page", &evil, nullptr, kLocked},
                {"a security manager, no address", nullptr, static_cast<IServiceProvider*>(&securityManager),
                 kLocked}};
    for (const auto& row : rows) {
        // The site hands on the top-level browser's provider, which hands on one more.
        CProviderLink innermost(row.nested, row.browser);
        CProviderLink topLevel(&innermost, nullptr);
        CProviderLink site(&topLevel, nullptr);
        CPage page;
        GiveSite(page, Handing::ObjectWithSite, &site);
        if (row.open == kLocked) {
            ExpectEveryMethodLocked(page, row.name);
        } else {
            Apdus(m_serial);
            EXPECT_EQ(0, page.Call(L"OpenToken").number) << row.name;
            EXPECT_EQ(0, page.Call(L"CloseToken").number) << row.name;
            EXPECT_FALSE(Apdus(m_serial).empty()) << row.name;
        }
        GiveSite(page, Handing::ObjectWithSite, nullptr);
    }
}

// Providers that lead back to themselves, and a chain without end, are each walked a
// bounded number of steps: a loop that serves nothing is a script host's (not locked); a
// chain too long to follow is taken for a browser's (locked).
TEST_F(SiteLock, LoopsAndEndlessChainsOfProviders)
{
    CProviderLink first(nullptr, nullptr);
    CProviderLink second(&first, nullptr);
    first.HandOn(&second);
    {
        CPage page;
        GiveSite(page, Handing::ObjectWithSite, &first);
        EXPECT_EQ(0, page.Call(L"OpenToken").number) << "a loop";
        EXPECT_EQ(0, page.Call(L"CloseToken").number);
        GiveSite(page, Handing::ObjectWithSite, nullptr);
    }
    CProviderLink::madeEndless = 0;
    CProviderLink* endless = CProviderLink::Endless();
    {
        CPage page;
        GiveSite(page, Handing::ObjectWithSite, endless);
        ExpectEveryMethodLocked(page, "an endless chain");
        GiveSite(page, Handing::ObjectWithSite, nullptr);
    }
    endless->Release();
    EXPECT_LT(CProviderLink::madeEndless, 2000) << "each question walks a bounded part of the chain";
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
