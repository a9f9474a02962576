// The client's notification-area icon, which needs a shell that shows icons: these tests
// run under xvfb-run in a Wine prefix with a real graphics driver (tray_tests.sh sets
// ZEUK_TRAY_DISPLAY), and are skipped elsewhere. The icon is there once the client has
// started, a double-click shows the hidden dialog, the right button opens the menu (its
// picture is written to the test's folder) whose 简体中文 switches the language, and the
// exit takes the icon away.
#include "client/language.h"
#include "client_process.h"
#include "png_file.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using clienttest::CClientProcess;
using clienttest::HereFile;

constexpr UINT kIconId = 222;

// True while the shell knows the window's icon: only a known icon can be modified.
bool IconPresent(HWND window)
{
    NOTIFYICONDATAW icon{};
    icon.cbSize = NOTIFYICONDATAW_V2_SIZE;
    icon.hWnd = window;
    icon.uID = kIconId;
    return Shell_NotifyIconW(NIM_MODIFY, &icon) != FALSE;
}

HWND OwnVisible(const wchar_t* className, DWORD processId)
{
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, className, nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        if (owner == processId && IsWindowVisible(found))
            return found;
    }
    return nullptr;
}

template <class Condition>
bool WaitFor(Condition condition)
{
    for (DWORD waited = 0; waited < clienttest::kWaitMs; waited += 50, Sleep(50))
        if (condition())
            return true;
    return false;
}

class TrayIcon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("ZEUK_TRAY_DISPLAY"))
            GTEST_SKIP() << "needs a display with a notification area (tray_tests.sh)";
        RegDeleteKeyW(HKEY_CURRENT_USER, kClientRegistryKey);
    }
    // The prefix serves the screenshots too, which show the client in English.
    void TearDown() override { RegDeleteKeyW(HKEY_CURRENT_USER, kClientRegistryKey); }
};

TEST_F(TrayIcon, OpenMenuLanguageAndExit)
{
    CClientProcess client(L" /min");
    HWND window = client.Window();
    ASSERT_NE(nullptr, window);
    const UINT trayMessage = RegisterWindowMessageW(L"WM_TRAYICON");
    EXPECT_TRUE(WaitFor([&] { return IconPresent(window); }));
    EXPECT_FALSE(IsWindowVisible(window));

    // A restarted shell announces itself; the client adds its icon again.
    NOTIFYICONDATAW lost{};
    lost.cbSize = NOTIFYICONDATAW_V2_SIZE;
    lost.hWnd = window;
    lost.uID = kIconId;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &lost));
    EXPECT_FALSE(IconPresent(window));
    client.Send(RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(IconPresent(window));

    // A double-click on the icon shows the hidden dialog; the close box hides it again.
    client.Post(trayMessage, kIconId, WM_LBUTTONDBLCLK);
    EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(window) != FALSE; }));
    client.Send(WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(window));
    client.Post(trayMessage, kIconId + 1, WM_LBUTTONDBLCLK);  // another icon's
    client.Send(WM_NULL, 0, 0);
    EXPECT_FALSE(IsWindowVisible(window));

    // The right button opens the menu; its picture for a person to look at.
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    client.Post(trayMessage, kIconId, WM_RBUTTONUP);
    HWND menu = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (menu = OwnVisible(L"#32768", processId)) != nullptr; }));
    Sleep(300);  // let it paint before the picture
    RECT rect{};
    GetWindowRect(menu, &rect);
    EXPECT_GT(rect.bottom - rect.top, 0);
    EXPECT_TRUE(clienttest::SaveScreenPng(rect, HereFile(L"client-tray-menu.png").c_str()));

    // By keyboard: Open, Language (past the separator), into its menu: English, 简体中文.
    for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RIGHT, VK_DOWN, VK_RETURN})
        client.Post(WM_KEYDOWN, key, 0);
    EXPECT_TRUE(WaitFor([&] { return ReadSavedLanguage() == 2052; }));
    EXPECT_TRUE(WaitFor([&] { return OwnVisible(L"#32768", processId) == nullptr; }));

    client.Post(WM_COMMAND, 32776, 0);
    EXPECT_EQ(1u, client.ExitCode());
    EXPECT_FALSE(IconPresent(window));
}

}  // namespace
