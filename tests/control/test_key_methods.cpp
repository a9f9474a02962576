// The key, login, PIN and certificate methods driven through IDispatch as a page drives
// them, against keys of the virtual key daemon: each outcome with the control's retval,
// last error and what reached the key.
#include "control_dialog_driver.h"
#include "control_key_support.h"
#include "control_log_folder.h"
#include "control_test_keys.h"
#include "control_test_support.h"

#include "control/zeukCtrl_h.h"

#include "common/device_wait_fixture.h"
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using controltest::AnyStartsWith;
using controltest::Apdus;
using controltest::CPage;
using controltest::Result;

const wchar_t kPin[] = L"50936042";
const std::string kVerifyUser = "0020000110";
const std::string kVerifySo = "0020000510";

class KeyMethods : public ::testing::Test {
protected:
    void TearDown() override { controltest::RemoveKeys(); }
    CComApartment m_apartment;
};

// Every method that needs an open key, with none open: 0x300, nothing else.
TEST_F(KeyMethods, NothingOpen)
{
    CPage page;
    EXPECT_EQ(0x300, page.Call(L"CloseToken").number);
    EXPECT_EQ(0x300, page.Call(L"LoginToken", kPin).number);
    EXPECT_EQ(0x300, page.Call(L"LoginTokenUI").number);
    EXPECT_EQ(0x300, page.Call(L"ClearCachePIN").number);
    EXPECT_EQ(0x300, page.Call(L"ModifyUserPIN", kPin, kPin).number);
    EXPECT_EQ(0x300, page.Call(L"UnlockUserPIN", kPin).number);
    // Through the interface itself: Wine's type-library dispatch hands a null BSTR result
    // to its caller as an empty one.
    IOTVKeyCtrl* control = nullptr;
    ASSERT_EQ(S_OK, page.Dispatch()->QueryInterface(IID_IOTVKeyCtrl, reinterpret_cast<void**>(&control)));
    BSTR text = SysAllocString(L"x");
    const auto returnsNone = [&](HRESULT hr) {
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ(0x300, page.LastError());
        text = SysAllocString(L"x");
    };
    returnsNone(control->GetSerialNum(&text));
    returnsNone(control->GetCertInfo(1, &text));
    BSTR abc = SysAllocString(L"abc");
    returnsNone(control->GetSign(abc, &text));
    SysFreeString(abc);
    returnsNone(control->GetCertData(&text));
    returnsNone(control->GetRandom(&text));
    SysFreeString(text);
    control->Release();
    EXPECT_EQ(0, page.Call(L"GetTokenCount").number) << "no key present";
    EXPECT_EQ(0x200, page.Call(L"OpenToken").number);
}

// Another program holds the device past the device wait: the count fails with 0x200, as
// for a key that cannot be reached, the run log says the device was busy, and the next
// count once the device is free lists the key.
TEST_F(KeyMethods, ABusyDeviceFailsAfterTheWait)
{
    controltest::InsertKey(20, controltest::kPrintableCert, sizeof controltest::kPrintableCert);
    CControlLogFolder folder(true);
    CPage page;
    EXPECT_EQ(0x200, devicewait::WhileBusy([&page] { return page.Call(L"GetTokenCount").number; }));
    EXPECT_EQ(0x200, page.LastError());
    EXPECT_NE(std::string::npos, folder.ReadLog().find("--->device busy")) << folder.ReadLog();
    EXPECT_EQ(1, page.Call(L"GetTokenCount").number);
}

// A control made and let go while another program holds the device past the wait: both
// say so in the run log and leave the library's context alone (it is set up by the first
// method that holds the device); a control made then works once the device is free.
TEST_F(KeyMethods, MadeAndLetGoWhileTheDeviceIsBusy)
{
    controltest::InsertKey(20, controltest::kPrintableCert, sizeof controltest::kPrintableCert);
    CControlLogFolder folder(true);
    auto page = std::make_unique<CPage>();
    {
        devicewait::CBusyDevice busy;
        ASSERT_TRUE(busy.Held());
        page.reset();
        page = std::make_unique<CPage>();
    }
    const std::string log = folder.ReadLog();
    const std::size_t first = log.find("--->device busy");
    ASSERT_NE(std::string::npos, first) << log;
    EXPECT_NE(std::string::npos, log.find("--->device busy", first + 1)) << log;
    EXPECT_EQ(1, page->Call(L"GetTokenCount").number);
    EXPECT_EQ(0, page->Call(L"OpenToken").number);
    EXPECT_EQ(0, page->Call(L"CloseToken").number);
}

// The whole road on a type-20 key: count, open, PINs with tries and texts, serial,
// certificate, random, PIN change, the SO's unblock, cache, close.
TEST_F(KeyMethods, RoadOfAType20Key)
{
    const std::string serial = controltest::InsertKey(20, controltest::kPrintableCert, sizeof controltest::kPrintableCert);
    CPage page;
    EXPECT_EQ(1, page.Call(L"GetTokenCount").number);
    ASSERT_EQ(0, page.Call(L"OpenToken").number);
    EXPECT_EQ(1, page.Call(L"GetTokenCount").number) << "the open key's listing";
    Apdus(serial);

    // Refused before the key: no VERIFY.
    EXPECT_EQ(0x500, page.Call(L"LoginToken", L"12345").number);
    EXPECT_EQ(0x500, page.Call(L"LoginToken", L"12345678901234567").number);
    EXPECT_EQ(0x400, page.Call(L"LoginToken", nullptr).number);
    EXPECT_EQ(0x400, page.CallWithText(L"LoginToken", std::wstring(L"1234\0" L"5678", 9)).number);
    EXPECT_EQ(0x400, page.Call(L"LoginToken", L"1234567\x0e01").number);
    EXPECT_FALSE(AnyStartsWith(Apdus(serial), kVerifyUser));

    EXPECT_EQ(0x10600, page.Call(L"LoginToken", L"000000").number);
    EXPECT_EQ(9, page.Call(L"GetTryTimes").number);
    EXPECT_EQ(std::wstring(L"\u8f93\u5165\u7684\u5bc6\u7801\u9519\u8bef\u3002\u8fd8\u5269""9\u6b21\u91cd\u8bd5\u673a\u4f1a\u3002"),
              page.Call(L"GetLastErrorString").text);
    EXPECT_TRUE(AnyStartsWith(Apdus(serial), kVerifyUser));
    EXPECT_EQ(0, page.Call(L"LoginToken", kPin).number);
    EXPECT_EQ(0, page.Call(L"GetTryTimes").number);

    const Result sn = page.Call(L"GetSerialNum");
    EXPECT_EQ(std::wstring(serial.begin(), serial.end()), sn.text);
    EXPECT_EQ(L"CN=Zhang San,OU=Online,O=Test Bank,LN=Haidian,S=Beijing,C=CN", page.Call(L"GetCertInfo", 1).text);
    EXPECT_EQ(L"0123456789abcdef", page.Call(L"GetCertInfo", 2).text);
    EXPECT_EQ(L"2026/01/02 03:04:05 GMT\n", page.Call(L"GetCertInfo", 4).text);
    const Result none = page.Call(L"GetCertInfo", 9);
    EXPECT_FALSE(none.isNull);
    EXPECT_EQ(L"", none.text);
    EXPECT_EQ(0, page.LastError());
    const std::vector<std::uint8_t> der = controltest::FromBase64(page.Call(L"GetCertData").text);
    EXPECT_EQ(testdata::ToHex(controltest::kPrintableCert, sizeof controltest::kPrintableCert), testdata::ToHex(der));
    const Result random = page.Call(L"GetRandom");
    ASSERT_EQ(12u, random.text.size());
    EXPECT_EQ(L'=', random.text.back());

    // PIN change and back; the new PIN is the one cached.
    EXPECT_EQ(0x10600, page.Call(L"ModifyUserPIN", L"999999", L"12345678").number);
    EXPECT_EQ(0x500, page.Call(L"ModifyUserPIN", kPin, L"12345").number);
    EXPECT_EQ(0, page.Call(L"ModifyUserPIN", kPin, L"12345678").number);
    EXPECT_EQ(0x10600, page.Call(L"LoginToken", kPin).number);
    EXPECT_EQ(0, page.Call(L"ModifyUserPIN", L"12345678", kPin).number);

    // Blocked, then unblocked by the SO PIN with the user PIN kept.
    for (int i = 0; i < 10; ++i)
        page.Call(L"LoginToken", L"000000");
    EXPECT_EQ(-1, page.Call(L"LoginToken", kPin).number);
    EXPECT_EQ(-1, page.Call(L"GetTryTimes").number);
    Apdus(serial);
    EXPECT_EQ(0x11100, page.Call(L"UnlockUserPIN", L"000000").number);
    EXPECT_EQ(9, page.Call(L"GetTryTimes").number);
    EXPECT_EQ(0, page.Call(L"UnlockUserPIN", kPin).number);
    const std::vector<std::string> sent = Apdus(serial);
    const auto unblock = std::find(sent.begin(), sent.end(), "002a000100");
    ASSERT_NE(sent.end(), unblock);
    ASSERT_NE(sent.begin(), unblock);
    EXPECT_EQ(kVerifySo, unblock[-1].substr(0, 10));
    EXPECT_EQ(0, page.Call(L"LoginToken", kPin).number);

    EXPECT_EQ(0, page.Call(L"ClearCachePIN").number);
    EXPECT_EQ(0, page.Call(L"CloseToken").number);
    EXPECT_EQ(0x300, page.Call(L"CloseToken").number);
    EXPECT_EQ(0x300, page.Call(L"ClearCachePIN").number);
}

// OpenToken ends with no key open whenever it fails: the connection's or the PKI DF's
// command refused by the key.
TEST_F(KeyMethods, FailedOpenLeavesNoKeyOpen)
{
    const std::string serial = controltest::InsertKey(20);
    CPage page;
    ASSERT_EQ(0, page.Call(L"OpenToken").number);
    // Every selection of the PKI DF refused.
    for (std::uint32_t k = 1; k <= 4; ++k)
        ASSERT_EQ(0u, controltest::Vkey().Script(serial, vkey::protocol::ScriptKind::StatusWord, k, 0x6A82));
    EXPECT_EQ(0x10200, page.Call(L"OpenToken").number);
    page.Call(L"GetSerialNum");
    EXPECT_EQ(0x300, page.LastError());
    EXPECT_EQ(0x300, page.Call(L"CloseToken").number);
    EXPECT_EQ(1, page.Call(L"GetTokenCount").number) << "the keys listed stay counted";
}

// Two objects on one page: each has its own key open, and either may go first.
TEST_F(KeyMethods, SecondObjectKeepsTheFirstsKeyWorking)
{
    const std::string serial = controltest::InsertKey(20, controltest::kPrintableCert, sizeof controltest::kPrintableCert);
    for (bool firstGoesFirst : {true, false}) {
        auto* first = new CPage;
        ASSERT_EQ(0, first->Call(L"OpenToken").number);
        auto* second = new CPage;
        EXPECT_EQ(0x300, second->Call(L"CloseToken").number) << "a second object starts with no key open";
        ASSERT_EQ(0, second->Call(L"OpenToken").number);
        CPage* stays = firstGoesFirst ? second : first;
        delete (firstGoesFirst ? first : second);
        EXPECT_FALSE(stays->Call(L"GetSerialNum").isNull);
        EXPECT_EQ(0, stays->Call(L"LoginToken", kPin).number);
        delete stays;
    }
}

// With two keys the selection dialog names the key to open; its Cancel opens none.
TEST_F(KeyMethods, TwoKeysOpenTheOneChosen)
{
    const std::string a = controltest::InsertKey(20);
    const std::string b = controltest::InsertKey(20);
    CPage page;
    std::wstring chosen[2];
    for (int row : {0, 1}) {
        CPerson person({{Answer::ChooseRow, L"", row}});
        ASSERT_EQ(0, page.Call(L"OpenToken").number) << row;
        chosen[row] = page.Call(L"GetSerialNum").text;
    }
    EXPECT_NE(chosen[0], chosen[1]);
    for (const std::wstring& serial : chosen)
        EXPECT_TRUE(serial == std::wstring(a.begin(), a.end()) || serial == std::wstring(b.begin(), b.end()));
    CPerson person({{Answer::Cancel}});
    EXPECT_EQ(0x100, page.Call(L"OpenToken").number);
    EXPECT_EQ(0x300, page.Call(L"CloseToken").number);
}

}  // namespace
