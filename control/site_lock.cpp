// Site lock of the control; see site_lock.h.
#include "control/site_lock.h"

#include <exdisp.h>
#include <servprov.h>
#include <urlmon.h>
#include <windows.h>

#include <cstring>
#include <cwctype>

const wchar_t* const kSiteNotAllowedText = L"该网页不允许使用此控件";

namespace {

const wchar_t kSettingsKey[] = L"SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";
const wchar_t kDefaultSite[] = L"www.example.com";
constexpr DWORD kMaxSetting = 64 * 1024;
// The browser's service identifier (SID_SWebBrowserApp) is the IID of IWebBrowserApp.
const GUID& kBrowserService = IID_IWebBrowserApp;

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

bool HostCharacter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
           c == L'.';
}

// A client site's document moniker names the page (Internet Explorer's own way).
bool AddressFromMoniker(IUnknown* site, std::wstring& address)
{
    IOleClientSite* clientSite = nullptr;
    if (FAILED(site->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&clientSite))) || !clientSite)
        return false;
    IMoniker* moniker = nullptr;
    const HRESULT hr = clientSite->GetMoniker(OLEGETMONIKER_ONLYIFTHERE, OLEWHICHMK_CONTAINER, &moniker);
    clientSite->Release();
    if (FAILED(hr) || moniker == nullptr)
        return false;
    bool found = false;
    IBindCtx* context = nullptr;
    if (SUCCEEDED(CreateBindCtx(0, &context))) {
        LPOLESTR name = nullptr;
        if (SUCCEEDED(moniker->GetDisplayName(context, nullptr, &name)) && name != nullptr) {
            address = name;
            found = true;
            CoTaskMemFree(name);
        }
        context->Release();
    }
    moniker->Release();
    return found;
}

// The services through which a browser hands on a service provider of its own (the
// top-level browser's, the shell browser's): a site may offer the browser only there.
const GUID kTopLevelBrowserService = {0x4c96be40, 0x915c, 0x11cf, {0x99, 0xd3, 0x00, 0xaa, 0x00, 0x4a, 0xe8, 0x37}};
const GUID kShellBrowserService = {0x000214e2, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID* const kHandingOn[] = {&kTopLevelBrowserService, &kShellBrowserService};
// A real browser's chain is one or two providers long. One that goes on further (a loop of
// fresh objects, say) is not followed past this bound, and counts as a browser's.
constexpr std::size_t kMaxProviders = 8;

// The service providers a site leads to: its own, then those each hands on, breadth first,
// each object once (by its identity), at most kMaxProviders.
class CProviderChain {
public:
    explicit CProviderChain(IUnknown* site)
    {
        Add(site);
        for (std::size_t next = 0; next < m_count; ++next) {
            for (const GUID* service : kHandingOn) {
                IUnknown* handedOn = nullptr;
                if (SUCCEEDED(m_links[next].services->QueryService(*service, IID_IServiceProvider,
                                                                   reinterpret_cast<void**>(&handedOn))) &&
                    handedOn != nullptr) {
                    Add(handedOn);
                    handedOn->Release();
                }
            }
        }
    }
    ~CProviderChain()
    {
        for (std::size_t i = 0; i < m_count; ++i) {
            m_links[i].services->Release();
            m_links[i].identity->Release();
        }
    }
    CProviderChain(const CProviderChain&) = delete;
    CProviderChain& operator=(const CProviderChain&) = delete;

    // The interface `riid` of the first provider that offers the service, with a
    // reference, or null.
    void* Find(REFGUID service, REFIID riid) const
    {
        for (std::size_t i = 0; i < m_count; ++i) {
            void* served = nullptr;
            if (SUCCEEDED(m_links[i].services->QueryService(service, riid, &served)) && served != nullptr)
                return served;
        }
        return nullptr;
    }
    bool Offers(REFGUID service, REFIID riid) const
    {
        auto* served = static_cast<IUnknown*>(Find(service, riid));
        if (served == nullptr)
            return false;
        served->Release();
        return true;
    }
    // True when the chain went on past its bound, or a provider would not say who it is.
    bool CutShort() const { return m_cutShort; }

private:
    struct Link {
        IServiceProvider* services;
        IUnknown* identity;
    };

    void Add(IUnknown* object)
    {
        IServiceProvider* services = nullptr;
        if (FAILED(object->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services))) ||
            services == nullptr)
            return;
        IUnknown* identity = nullptr;
        if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || identity == nullptr) {
            services->Release();
            m_cutShort = true;
            return;
        }
        bool known = false;
        for (std::size_t i = 0; i < m_count && !known; ++i)
            known = m_links[i].identity == identity;
        if (known || m_count == kMaxProviders) {
            m_cutShort = m_cutShort || !known;
            services->Release();
            identity->Release();
            return;
        }
        m_links[m_count++] = {services, identity};
    }

    Link m_links[kMaxProviders] = {};
    std::size_t m_count = 0;
    bool m_cutShort = false;
};

// A site without a moniker may still lead to the browser it runs in.
bool AddressFromBrowser(IUnknown* site, std::wstring& address)
{
    const CProviderChain chain(site);
    auto* browser = static_cast<IWebBrowser2*>(chain.Find(kBrowserService, IID_IWebBrowser2));
    if (browser == nullptr)
        return false;
    bool found = false;
    BSTR location = nullptr;
    if (SUCCEEDED(browser->get_LocationURL(&location)) && location != nullptr) {
        address.assign(location, SysStringLen(location));
        found = true;
        SysFreeString(location);
    }
    browser->Release();
    return found;
}

}  // namespace

std::vector<std::wstring> AllowedSites()
{
    std::vector<std::wstring> hosts;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        DWORD type = REG_NONE;
        DWORD size = 0;
        if (RegQueryValueExW(key, L"AllowedSites", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            type == REG_MULTI_SZ && size > 0 && size <= kMaxSetting) {
            // One more character than the value holds, so that a value stored without its
            // final NULs still ends.
            std::vector<wchar_t> value(size / sizeof(wchar_t) + 2, L'\0');
            if (RegQueryValueExW(key, L"AllowedSites", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
                    ERROR_SUCCESS &&
                type == REG_MULTI_SZ) {
                for (const wchar_t* p = value.data(); *p != L'\0'; p += std::wcslen(p) + 1)
                    hosts.push_back(Lower(p));
            }
        }
        RegCloseKey(key);
    }
    if (hosts.empty())
        hosts.push_back(kDefaultSite);
    return hosts;
}

bool IsAllowedPageAddress(const std::wstring& address, const std::vector<std::wstring>& hosts)
{
    static const wchar_t kScheme[] = L"https://";
    const std::size_t schemeLength = std::wcslen(kScheme);
    if (address.size() <= schemeLength || Lower(address.substr(0, schemeLength)) != kScheme)
        return false;
    const std::size_t end = address.find_first_of(L"/?#\\", schemeLength);
    std::wstring authority = address.substr(schemeLength, end == std::wstring::npos ? std::wstring::npos
                                                                                      : end - schemeLength);
    // A port may follow the host; user information ("who@host") is refused outright, as a
    // reader could take its first part for the host.
    const std::size_t colon = authority.find(L':');
    if (colon != std::wstring::npos) {
        const std::wstring port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of(L"0123456789") != std::wstring::npos)
            return false;
        authority.resize(colon);
    }
    if (authority.empty())
        return false;
    for (wchar_t c : authority)
        if (!HostCharacter(c))
            return false;
    const std::wstring host = Lower(authority);
    for (const std::wstring& allowed : hosts)
        if (host == Lower(allowed))
            return true;
    return false;
}

bool PageAddressOf(IUnknown* site, std::wstring& address)
{
    address.clear();
    return site != nullptr && (AddressFromMoniker(site, address) || AddressFromBrowser(site, address));
}

bool ServesPages(IUnknown* site) noexcept
{
    if (site == nullptr)
        return false;
    IOleClientSite* clientSite = nullptr;
    if (SUCCEEDED(site->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&clientSite))) && clientSite) {
        clientSite->Release();
        return true;
    }
    const CProviderChain chain(site);
    return chain.CutShort() || chain.Offers(kBrowserService, IID_IWebBrowser2) ||
           chain.Offers(SID_SInternetHostSecurityManager, IID_IInternetHostSecurityManager);
}

bool SiteAllowed(IUnknown* site) noexcept
{
    if (site == nullptr)
        return true;
    try {
        std::wstring address;
        return PageAddressOf(site, address) && IsAllowedPageAddress(address, AllowedSites());
    } catch (...) {
        return false;
    }
}
