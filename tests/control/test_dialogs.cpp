// The control's dialogs under Wine's null graphics driver, driven by window messages
// from a second thread while the test's thread runs them modally, against keys of the
// virtual key daemon.
#include "control_dialog_driver.h"
#include "control_test_support.h"

#include "control/ctrl_resource.h"
#include "control/device_watch.h"
#include "control/dialogs.h"
#include "control/error_table.h"
#include "control/module.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Shows the control's dialogs through RunDriven, which takes one callable that opens a dialog and
// another that finds its window by a control id, reads it and ends it with a posted message. What
// the second callable learns goes into captured locals, so it can be checked once the dialog has
// returned its code. The fixture holds the daemon connection, the token context and the serials of
// the keys a test inserts. The device-name checks need no dialog and work on records built in
// memory.
std::string Narrow(const std::wstring& text)
{
    // Each wide character is cut to one char, so just ASCII text, such as a serial, comes through
    // unchanged.
    return std::string(text.begin(), text.end());
}

void ExpectCentred(HWND dialog)
{
    // The two midpoints are rounded down separately, so one pixel of difference is allowed: on a
    // screen 800 wide, a frame from 249 to 550 has its middle at 799 / 2 = 399 against 400.
    RECT frame = {};
    GetWindowRect(dialog, &frame);
    EXPECT_NEAR(GetSystemMetrics(SM_CXSCREEN) / 2, (frame.left + frame.right) / 2, 1);
    EXPECT_NEAR(GetSystemMetrics(SM_CYSCREEN) / 2, (frame.top + frame.bottom) / 2, 1);
}

std::wstring ItemText(HWND dialog, int item)
{
    wchar_t text[256] = {};
    GetDlgItemTextW(dialog, item, text, 256);
    return text;
}

std::wstring ComboRow(HWND dialog, int row)
{
    wchar_t text[256] = {};
    // CB_GETLBTEXT takes no buffer size, so the length is asked first and a row of 255 characters
    // or more is left unread. For a missing row the length is CB_ERR, -1, which passes this test,
    // but the second message then fails too and the text stays empty.
    if (SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_GETLBTEXTLEN, row, 0) < 255)
        SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_GETLBTEXT, row, reinterpret_cast<LPARAM>(text));
    return text;
}

LRESULT ComboCount(HWND dialog)
{
    return SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_GETCOUNT, 0, 0);
}

// A device-interface broadcast record with the given name.
std::vector<BYTE> Broadcast(const wchar_t* name)
{
    // The size is counted from the name's offset, not from sizeof the structure, which includes
    // one name character and padding. With two-byte characters the name starts at byte 28, so an
    // empty name gives a record of 28 + 2 = 30 bytes.
    const std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    std::vector<BYTE> record(nameOffset + (std::wcslen(name) + 1) * sizeof(wchar_t));
    auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    header->dbcc_size = static_cast<DWORD>(record.size());
    header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(record.data() + nameOffset, name, (std::wcslen(name) + 1) * sizeof(wchar_t));
    return record;
}

class ControlDialogs : public ::testing::Test {
protected:
    // The static local makes the load and Init run once per process; a repeated suite set-up just
    // checks the kept result.
    static void SetUpTestSuite()
    {
        // The dialogs and the animation are resources of the control's DLL.
        static const bool ready = CtrlModule().Init(LoadLibraryW(ControlPath().c_str()));
        ASSERT_TRUE(ready);
    }

    void SetUp() override
    {
        const char* address = std::getenv("ZEUK_VKEY");
        ASSERT_NE(nullptr, address) << "run by the test fixture, which names the daemon in ZEUK_VKEY";
        const std::string text = address;
        std::string error;
        // The port is what follows the last colon: "host:7001" gives 7001. Without a colon, npos +
        // 1 wraps to 0 and the whole text is read as the port.
        ASSERT_TRUE(m_keys.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1)), error))
            << error;
        ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    }

    // GoogleTest calls this even after a fatal failure in SetUp or the test body, so keys a broken
    // test left behind do not reach the next one.
    void TearDown() override
    {
        // Goes to the client directly because the fixture's Remove erases from m_serials, which
        // would invalidate this loop.
        for (const std::string& serial : m_serials)
            m_keys.Remove(serial);
        wnrTokenReleaseContext();
    }

    std::string Insert()
    {
        std::string serial;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(0u, m_keys.Insert(WNR_DEVICE_TYPE_HID, "", "", true, serial)) << m_keys.LastMessage();
        m_serials.push_back(serial);
        return serial;
    }

    void Remove(const std::string& serial)
    {
        EXPECT_EQ(0u, m_keys.Remove(serial));
        // The serial must come from Insert and still be listed: erasing the end iterator is
        // undefined.
        m_serials.erase(std::find(m_serials.begin(), m_serials.end(), serial));
    }

    // Asks the daemon for the path, so a dialog's answer is compared with a source other than the
    // dialog. An unknown serial gives an empty string.
    std::string PathOf(const std::string& serial)
    {
        std::vector<vkey::protocol::KeyInfo> keys;
        EXPECT_EQ(0u, m_keys.ListKeys(keys));
        for (const auto& key : keys) {
            if (key.serial == serial)
                return key.path;
        }
        return std::string();
    }

    vkey::protocol::CClient m_keys;
    // Serials inserted and not yet removed; TearDown removes what is left.
    std::vector<std::string> m_serials;
};

TEST_F(ControlDialogs, SelectionShowsLabelsAndSerialsAndHandsBackTheChoice)
{
    const std::string first = Insert();
    const std::string second = Insert();
    std::wstring rows[2];
    std::wstring serials[2];
    SelectedDevice chosen;
    const std::int32_t code = RunDriven([&] { return ShowSelectDialog(chosen, nullptr); }, [&](DWORD thread) {
        HWND dialog = WaitForDialog(thread, IDC_DEVICE_COMBO);
        ASSERT_NE(nullptr, dialog);
        ExpectCentred(dialog);
        wchar_t caption[64] = {};
        GetWindowTextW(dialog, caption, 64);
        EXPECT_EQ(std::wstring(L"Please Select opTiva Device"), caption);
        EXPECT_EQ(2, ComboCount(dialog));
        for (int row = 0; row < 2; ++row) {
            rows[row] = ComboRow(dialog, row);
            SendDlgItemMessageW(dialog, IDC_DEVICE_COMBO, CB_SETCURSEL, row, 0);
            // CB_SETCURSEL does not make the combo box notify its parent, so the notification a
            // user's choice would cause is sent by hand; the serial text is read after the dialog
            // has handled it.
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_DEVICE_COMBO, CBN_SELENDOK),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_DEVICE_COMBO)));
            serials[row] = ItemText(dialog, IDC_SERIAL_TEXT);
        }
        // The loop ended on row 1, so that is the row OK must hand back.
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_EQ(kCtrlOk, code);
    EXPECT_FALSE(rows[0].empty());
    EXPECT_EQ(1u, chosen.row);
    EXPECT_EQ(rows[1], std::wstring(chosen.label));
    const std::string shown[2] = {Narrow(serials[0]), Narrow(serials[1])};
    // The order in which the keys are listed is not assumed; either row may hold either serial, as
    // long as both appear.
    EXPECT_TRUE((shown[0] == first && shown[1] == second) || (shown[0] == second && shown[1] == first))
        << shown[0] << " " << shown[1];
    EXPECT_EQ(PathOf(shown[1]), std::string(chosen.path));
}

TEST_F(ControlDialogs, SelectionCancelAndCloseGive0x100)
{
    Insert();
    Insert();
    for (UINT message : {static_cast<UINT>(WM_COMMAND), static_cast<UINT>(WM_CLOSE)}) {
        SelectedDevice chosen;
        const std::int32_t code = RunDriven([&] { return ShowSelectDialog(chosen, nullptr); }, [&](DWORD thread) {
            HWND dialog = WaitForDialog(thread, IDC_DEVICE_COMBO);
            ASSERT_NE(nullptr, dialog);
            // WM_CLOSE has no use for a command id, so IDCANCEL goes with WM_COMMAND alone.
            PostMessageW(dialog, message, message == WM_COMMAND ? IDCANCEL : 0, 0);
        });
        EXPECT_EQ(kCtrlCancelled, code) << message;
        EXPECT_EQ(0, chosen.path[0]);
    }
}

TEST_F(ControlDialogs, SelectionWithoutKeysOffersRowZero)
{
    SelectedDevice chosen;
    std::wstring row;
    const std::int32_t code = RunDriven([&] { return ShowSelectDialog(chosen, nullptr); }, [&](DWORD thread) {
        HWND dialog = WaitForDialog(thread, IDC_DEVICE_COMBO);
        ASSERT_NE(nullptr, dialog);
        EXPECT_EQ(1, ComboCount(dialog));
        row = ComboRow(dialog, 0);
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(kCtrlOk, code);
    EXPECT_EQ(std::wstring(L"Please Insert Device"), row);
    EXPECT_EQ(0u, chosen.row);
    // OK on the placeholder row returns the same code and row number as a real first key would, so
    // the empty path is what tells the two apart.
    EXPECT_EQ(0, chosen.path[0]);
}

TEST_F(ControlDialogs, SelectionRefillsOnKnownArrivalsAndRemovals)
{
    const std::string first = Insert();
    SelectedDevice chosen;
    RunDriven([&] { return ShowSelectDialog(chosen, nullptr); }, [&](DWORD thread) {
        HWND dialog = WaitForDialog(thread, IDC_DEVICE_COMBO);
        ASSERT_NE(nullptr, dialog);
        EXPECT_EQ(1, ComboCount(dialog));
        // The key is present before any message is sent, so the row count shows whether a message
        // caused a refill: it stays 1 after the foreign device and becomes 2 after the known one.
        const std::string second = Insert();
        std::vector<BYTE> unknown = Broadcast(L"\\\\?\\USB#VID_046D&PID_C077#5&1&0#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
        SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(unknown.data()));
        EXPECT_EQ(1, ComboCount(dialog)) << "another device changes nothing";
        std::vector<BYTE> known = Broadcast(L"\\\\?\\HID#VID_5A45&PID_5A20#7&2&0#{4d1e55b2-f16f-11cf-88cb-001111000030}");
        SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(known.data()));
        EXPECT_EQ(2, ComboCount(dialog)) << "refilled after the arrival";
        Remove(second);
        SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(known.data()));
        EXPECT_EQ(1, ComboCount(dialog)) << "refilled at the removal";
        // This event carries no record, so the dialog has to cope with a null lParam.
        SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
}

// The expected results place both ids between the first and second "#", in either letter case. An
// empty part there, or one with the vendor id alone, does not match even when the rest of the name
// would.
TEST(ControlDeviceWatch, KnownDeviceEventsByName)
{
    struct Case {
        const wchar_t* name;
        bool known;
    } cases[] = {
        {L"\\\\?\\HID#VID_5A45&PID_5A21#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
        {L"\\\\?\\HID#VID_5A45&PID_5A20#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true},
        {L"\\\\?\\USB#Vid_5a45&Pid_5a37#0123#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", true},
        {L"\\\\?\\USB#VID_5A45&PID_5A38#0123", true},
        {L"#vid_5a45&pid_5a38", true},  // no second "#": the rest of the name
        {L"\\\\?\\HID#VID_5A45&PID_5A22#7&1&0000", false},
        {L"\\\\?\\HID#VID_5A46&PID_5A21#7&1&0000", false},
        {L"\\\\?\\HID#VID_046D&PID_C077#7&1&0000", false},
        {L"VID_5A45&PID_5A21", false},  // no "#" at all
        {L"\\\\?\\HID##VID_5A45&PID_5A21", false},
        {L"\\\\?\\HID#VID_5A45#PID_5A21", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> record = Broadcast(c.name);
        EXPECT_EQ(c.known, IsKnownDeviceEvent(reinterpret_cast<DEV_BROADCAST_HDR*>(record.data()))) << Narrow(c.name);
    }
    // Records that state less than they hold, or are of another kind, are not read on.
    std::vector<BYTE> record = Broadcast(L"\\\\?\\HID#VID_5A45&PID_5A21#7&1&0000");
    auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(record.data());
    // Ten characters of the name are declared, which stops at "VI" of "VID", although the full
    // name still follows in memory.
    header->dbch_size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + 10 * sizeof(wchar_t);
    EXPECT_FALSE(IsKnownDeviceEvent(header)) << "the name ends before its ids";
    // This size covers the common header alone and ends before the interface record's own fields.
    header->dbch_size = sizeof(DEV_BROADCAST_HDR);
    EXPECT_FALSE(IsKnownDeviceEvent(header));
    // The true size is put back so that the device type is the one thing wrong with the record.
    header->dbch_size = static_cast<DWORD>(record.size());
    header->dbch_devicetype = DBT_DEVTYP_VOLUME;
    EXPECT_FALSE(IsKnownDeviceEvent(header));
    EXPECT_FALSE(IsKnownDeviceEvent(nullptr));
    // The model table as the token library and the virtual key know the models.
    EXPECT_EQ(0, kKnownModels[4].vendorId);
    EXPECT_STREQ("opTiva 518(with button)", kKnownModels[0].name);
}

// What one run of the PIN dialog gave: its return code, the PIN with the length reported for it,
// and how many length messages came up on the way.
struct PinRun {
    int code;
    std::uint32_t length;
    std::string pin;
    int messageBoxes;
};

// Types each text in turn into dialog 202 and presses OK; every text but the last must
// bring up the length message and leave the dialog open.
PinRun RunPinDialog(const std::vector<std::wstring>& texts, UINT finish = WM_COMMAND, WPARAM finishParam = IDOK)
{
    PinRun run = {-1, 0, {}, 0};
    std::uint8_t pin[64] = {};
    run.code = RunDriven([&] { return ShowPinDialog(nullptr, pin, sizeof pin, &run.length); }, [&](DWORD thread) {
        HWND dialog = WaitForDialog(thread, IDC_PIN_EDIT);
        ASSERT_NE(nullptr, dialog);
        ExpectCentred(dialog);
        BYTE alpha = 0;
        DWORD flags = 0;
        // The dialog is a layered window at alpha 252 of 255, just short of opaque; LWA_ALPHA
        // shows that the value is in force.
        EXPECT_TRUE(GetLayeredWindowAttributes(dialog, nullptr, &alpha, &flags));
        EXPECT_EQ(252, alpha);
        EXPECT_NE(0u, flags & LWA_ALPHA);
        EXPECT_NE(0, GetWindowLongPtrW(GetDlgItem(dialog, IDC_PIN_EDIT), GWL_STYLE) & ES_PASSWORD);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SetDlgItemTextW(dialog, IDC_PIN_EDIT, texts[i].c_str());
            // The last text stays in the edit field for the finishing message, so it can be
            // accepted, cancelled or closed.
            if (i + 1 == texts.size())
                break;
            // Posted, not sent: OK opens a modal message box that this same thread has to close,
            // so a sent message would wait for ever.
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            HWND box = WaitForDialog(thread, 0, L"Error PIN Length");
            ASSERT_NE(nullptr, box) << Narrow(texts[i]);
            ++run.messageBoxes;
            EXPECT_TRUE(IsWindow(dialog)) << "the dialog stays behind the message";
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            // The old box must be gone before the next round, or the wait by title could find it
            // again.
            while (IsWindow(box))
                Sleep(10);
        }
        PostMessageW(dialog, finish, finishParam, 0);
    });
    // The reported length decides how much of the buffer is taken, so a length of 0 gives an empty
    // PIN whatever the buffer holds.
    run.pin.assign(reinterpret_cast<const char*>(pin), run.length);
    return run;
}

TEST_F(ControlDialogs, PinDialogTakesSixToSixteenCharacters)
{
    // The third text has six characters, so its refusal cannot come from the character count; the
    // last is the shortest PIN accepted.
    const PinRun six = RunPinDialog({L"12345", L"12345678901234567", L"\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801", L"123456"});
    EXPECT_EQ(0, six.code);
    EXPECT_EQ(3, six.messageBoxes) << "5 and 17 characters, and a PIN with no exact ANSI form";
    EXPECT_EQ("123456", six.pin);
    const PinRun sixteen = RunPinDialog({L"abcdefghijklmnop"});
    EXPECT_EQ(0, sixteen.code);
    EXPECT_EQ("abcdefghijklmnop", sixteen.pin);
}

TEST_F(ControlDialogs, PinDialogCancelAndCloseGiveOneAndNoPin)
{
    // The typed PIN has a valid length, so the zero length afterwards comes from the cancel and
    // not from a refused text.
    const PinRun cancelled = RunPinDialog({L"12345678"}, WM_COMMAND, IDCANCEL);
    EXPECT_EQ(1, cancelled.code);
    EXPECT_EQ(0u, cancelled.length);
    const PinRun closed = RunPinDialog({L"12345678"}, WM_CLOSE, 0);
    EXPECT_EQ(1, closed.code);
    EXPECT_EQ(0u, closed.length);
    // What the method tests rely on to have a person cancel.
    CPerson nobody;
    std::uint8_t pin[64] = {};
    // Starts at a value other than 0, so the check below proves that the call itself reset it.
    std::uint32_t length = 5;
    EXPECT_EQ(1, ShowPinDialog(nullptr, pin, sizeof pin, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(1, nobody.Unexpected());
}

// The frame's picture, painted into a memory bitmap.
std::vector<DWORD> FramePixels(HWND frame)
{
    RECT area = {};
    GetClientRect(frame, &area);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made from the screen's DC because a new memory DC holds a monochrome bitmap, and a bitmap
    // compatible with that would lose the colours.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, area.right, area.bottom);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    // Sent, so the control has finished painting before the pixels are read.
    SendMessageW(frame, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    std::vector<DWORD> pixels;
    // Samples every second pixel both ways: an area of 100 by 60 gives 50 * 30 = 1500 values.
    for (int y = 0; y < area.bottom; y += 2) {
        for (int x = 0; x < area.right; x += 2)
            pixels.push_back(GetPixel(dc, x, y));
    }
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return pixels;
}

TEST_F(ControlDialogs, ButtonDialogEndsWithCancelOrTheWorkersReport)
{
    // The last two cases post command 0x1111 with a result in lParam, which becomes the dialog's
    // return value, 0 included; Cancel and close share one fixed code.
    struct Case {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        std::int32_t result;
    } cases[] = {
        {WM_COMMAND, IDCANCEL, 0, kCtrlSignCancelled},
        {WM_CLOSE, 0, 0, kCtrlSignCancelled},
        {WM_COMMAND, MAKEWPARAM(0x1111, 0), 0x6982, 0x6982},
        {WM_COMMAND, MAKEWPARAM(0x1111, 0), 0, 0},
    };
    for (const Case& c : cases) {
        const std::int32_t result = RunDriven([] { return RunButtonDialog(nullptr); }, [&](DWORD thread) {
            HWND dialog = WaitForDialog(thread, IDC_ANIMATION);
            ASSERT_NE(nullptr, dialog);
            EXPECT_EQ(dialog, ButtonDialogWindow());
            ExpectCentred(dialog);
            // WS_CAPTION is WS_BORDER together with WS_DLGFRAME, so the border bit is masked out
            // and a plain border does not fail the check.
            EXPECT_EQ(0, GetWindowLongPtrW(dialog, GWL_STYLE) & (WS_CAPTION & ~WS_BORDER)) << "no caption";
            PostMessageW(dialog, c.message, c.wParam, c.lParam);
        });
        EXPECT_EQ(c.result, result) << c.message << " " << c.lParam;
    }
}

TEST_F(ControlDialogs, ButtonDialogAnimatesItsFrame)
{
    bool changed = false;
    RunDriven([] { return RunButtonDialog(nullptr); }, [&](DWORD thread) {
        HWND dialog = WaitForDialog(thread, IDC_ANIMATION);
        ASSERT_NE(nullptr, dialog);
        HWND frame = GetDlgItem(dialog, IDC_ANIMATION);
        const std::vector<DWORD> first = FramePixels(frame);
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        EXPECT_NE(first.end(), std::find(first.begin(), first.end(), face)) << "background in the button face colour";
        EXPECT_NE(first.end(), std::find_if(first.begin(), first.end(), [&](DWORD p) { return p != face; }))
            << "a picture is shown";
        // Polls for at least 500 * 20 ms = 10 seconds before giving up, and stops at the first
        // picture that differs.
        for (int attempt = 0; attempt < 500 && !changed; ++attempt) {
            Sleep(20);
            changed = FramePixels(frame) != first;
        }
        // Posted whether or not the picture changed, since the modal dialog would otherwise keep
        // RunDriven from returning.
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_TRUE(changed) << "the animation moves on to its next frame";
}

}  // namespace
