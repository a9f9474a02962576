// Registration by regsvr32: every key and value of the control's registrar scripts
// and of its type library, and what unregistration leaves.
#include "control_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ExpectedValue {
    std::wstring key;
    const wchar_t* name;  // null: the default value
    std::wstring value;
};

std::wstring ClassKey()
{
    return std::wstring(L"CLSID\\") + kControlClsid;
}

std::vector<ExpectedValue> RegisteredValues()
{
    const std::wstring module = ControlPath();
    const std::wstring cls = ClassKey();
    const std::wstring lib = std::wstring(L"TypeLib\\") + kControlLibid + L"\\1.0";
    return {
        {std::wstring(L"AppID\\") + kControlAppId, nullptr, L"ZEUK"},
        {L"AppID\\QLT_USER_Ctrl.DLL", L"AppID", kControlAppId},
        {L"KDMUSER.ZEUKCtrl.1", nullptr, L"KDM User Ctrl Class"},
        {L"KDMUSER.ZEUKCtrl.1\\CLSID", nullptr, kControlClsid},
        {L"KDMUSER.ZEUKCtrl", nullptr, L"KDM User Ctrl Class"},
        {L"KDMUSER.ZEUKCtrl\\CLSID", nullptr, kControlClsid},
        {L"KDMUSER.ZEUKCtrl\\CurVer", nullptr, L"KDMUSER.ZEUKCtrl.1"},
        {cls, nullptr, L"KDM User Ctrl Class"},
        {cls, L"AppID", kControlAppId},
        {cls + L"\\ProgID", nullptr, L"KDMUSER.ZEUKCtrl.1"},
        {cls + L"\\VersionIndependentProgID", nullptr, L"KDMUSER.ZEUKCtrl"},
        {cls + L"\\InprocServer32", nullptr, module},
        {cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {cls + L"\\ToolboxBitmap32", nullptr, module + L", 102"},
        {cls + L"\\MiscStatus", nullptr, L"0"},
        {cls + L"\\MiscStatus\\1", nullptr, L"131473"},
        {cls + L"\\TypeLib", nullptr, kControlLibid},
        {cls + L"\\Version", nullptr, L"1.0"},
        {lib, nullptr, L"KDM User Ctrl 1.0 Type Library"},
        {lib + L"\\0\\win64", nullptr, module},
        {std::wstring(L"Interface\\") + kControlIid, nullptr, L"IOTVKeyCtrl"},
        // The type-library marshaler serves the dual interface.
        {std::wstring(L"Interface\\") + kControlIid + L"\\ProxyStubClsid32", nullptr,
         L"{00020424-0000-0000-C000-000000000046}"},
    };
}

std::vector<std::wstring> RemovedKeys()
{
    return {std::wstring(L"AppID\\") + kControlAppId, L"AppID\\QLT_USER_Ctrl.DLL", L"KDMUSER.ZEUKCtrl.1",
            L"KDMUSER.ZEUKCtrl", ClassKey(), std::wstring(L"TypeLib\\") + kControlLibid,
            std::wstring(L"Interface\\") + kControlIid};
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

TEST(Registration, Regsvr32WritesAndRemovesTheScriptsKeys)
{
    ASSERT_EQ(0, RegisterControl());
    for (const ExpectedValue& expected : RegisteredValues()) {
        std::wstring value;
        EXPECT_TRUE(ReadClassesString(expected.key, expected.name, value))
            << Narrow(expected.key) << " " << (expected.name != nullptr ? Narrow(expected.name) : "(default)");
        EXPECT_EQ(Narrow(expected.value), Narrow(value)) << Narrow(expected.key);
    }
    EXPECT_TRUE(ClassesKeyExists(ClassKey() + L"\\Programmable"));
    EXPECT_TRUE(ClassesKeyExists(ClassKey() + L"\\Control"));

    // Registered twice: the class key is replaced whole, a stray subkey goes with it.
    HKEY stray = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_CLASSES_ROOT, (ClassKey() + L"\\Stray").c_str(), &stray));
    RegCloseKey(stray);
    ASSERT_EQ(0, RegisterControl());
    EXPECT_FALSE(ClassesKeyExists(ClassKey() + L"\\Stray"));

    ASSERT_EQ(0, RegisterControl(true));
    for (const std::wstring& key : RemovedKeys())
        EXPECT_FALSE(ClassesKeyExists(key)) << Narrow(key);
    EXPECT_TRUE(ClassesKeyExists(L"AppID"));
    EXPECT_TRUE(ClassesKeyExists(L"CLSID"));
    // Unregistering what is not registered is no failure.
    EXPECT_EQ(0, RegisterControl(true));

    ASSERT_EQ(0, RegisterControl());
}

}  // namespace

#include "control/registrar.h"

namespace {

// A faulty script is refused whole, before any key is written.
TEST(Registration, FaultyScriptsChangeNothing)
{
    const std::vector<RegistrarReplacement> replacements = {{L"NAME", L"ZeukRegistrarProbe"}};
    const wchar_t* scripts[] = {
        L"HKCR { '%NAME%' = s 'x' { Sub = s 'unterminated } }",
        L"HKCR { '%NAME%' = s 'x' { Sub = s 'y' }",            // braces not closed
        L"HKCR { '%NAME%' = d '5' }",                          // not a string value
        L"HKCR { '%NAME%' = s 'x' } HKLM { Other }",           // a root the scripts never use
        L"HKCR { '%NAME%' = s '%UNKNOWN%' }",                  // unknown replacement
        L"HKCR { '%NAME%' = s '%NAME' }",                      // replacement not closed
        L"HKCR { val Top = s 'x' }",                           // a value outside a key
        L"HKCR { '%NAME%' { val = s 'x' } }",                  // a value without a name
        L"HKCR { '%NAME%' = }",
        L"HKCR",
    };
    for (const wchar_t* script : scripts) {
        EXPECT_EQ(DISP_E_EXCEPTION, RunRegistrarText(script, replacements, true)) << Narrow(script);
        EXPECT_FALSE(ClassesKeyExists(L"ZeukRegistrarProbe")) << Narrow(script);
    }
    // The same key written by a sound script, with a quoted quote and a percent sign,
    // and removed again.
    ASSERT_EQ(S_OK, RunRegistrarText(L"HKCR { '%NAME%' = s 'it''s 100%%' { val V = s 'v' } }", replacements, true));
    std::wstring value;
    EXPECT_TRUE(ReadClassesString(L"ZeukRegistrarProbe", nullptr, value));
    EXPECT_EQ("it's 100%", Narrow(value));
    EXPECT_EQ(S_OK, RunRegistrarText(L"HKCR { '%NAME%' { val V = s 'v' } }", replacements, false));
    EXPECT_FALSE(ClassesKeyExists(L"ZeukRegistrarProbe"));
}

}  // namespace
