// The site lock: a test host gives the control a client site whose container names the
// page by its moniker. Allowed https hosts work; any other page gets the lock's error from
// every method, and the key sees nothing.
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

void Embed(CPage& page, IOleClientSite* site)
{
    IOleObject* object = nullptr;
    ASSERT_EQ(S_OK, page.Dispatch()->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(S_OK, object->SetClientSite(site));
    object->Release();
}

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

    // Every method from a page at this address: locked or not, and what the key saw.
    void ExpectLocked(const wchar_t* address, bool locked)
    {
        const std::string where(address, address + std::wcslen(address));
        CPageSite site(address);
        CPage page;
        Embed(page, &site);
        Apdus(m_serial);
        const LONG open = page.Call(L"OpenToken").number;
        EXPECT_EQ(locked ? kLocked : 0, open) << where;
        if (!locked) {
            EXPECT_EQ(0, page.Call(L"LoginToken", L"50936042").number) << where;
            EXPECT_FALSE(page.Call(L"GetSerialNum").text.empty()) << where;
            Embed(page, nullptr);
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
        Embed(page, nullptr);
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

}  // namespace
