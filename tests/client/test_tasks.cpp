// The worker tasks behind the wait dialog, against a display key of the virtual key (a
// mass-storage key: this program runs as on Windows XP, so the library opens it itself):
// PINs typed on its keypad, a cancel and a time-out on the key, a key pulled mid-task, no
// device lock; and the wait dialog, which no close request ends before its task.
#include "client/device_lock.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/tasks.h"
#include "client/wait_modify_pin_dlg.h"
#include "client_vkey_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace proto = vkey::protocol;

// The instructions (CLA INS P1 P2) of the APDUs the key saw since the last call.
std::vector<std::string> Instructions(proto::CClient& control, const std::string& serial)
{
    std::vector<proto::TraceRecord> records;
    control.Trace(serial, true, records);
    std::vector<std::string> heads;
    char text[16];
    for (const auto& r : records)
        if (r.kind == "apdu" && r.clear.size() >= 4) {
            std::snprintf(text, sizeof(text), "%02X%02X%02X%02X", r.clear[0], r.clear[1], r.clear[2], r.clear[3]);
            heads.push_back(text);
        }
    return heads;
}

bool Contains(const std::vector<std::string>& heads, const std::string& head)
{
    for (const auto& h : heads)
        if (h == head)
            return true;
    return false;
}

class Tasks : public clienttest::CVkeyClientTest {
protected:
    void SetUp() override
    {
        CVkeyClientTest::SetUp();
        ASSERT_EQ(0u, m_control.Insert(WNR_DEVICE_TYPE_MASS_DISPLAY, "", "", proto::Layout::Formatted, m_serial))
            << m_control.LastMessage();
        m_serials.push_back(m_serial);
        ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
        ASSERT_TRUE(m_list.EnumDevices());
        m_device = Find(m_serial);
        ASSERT_NE(nullptr, m_device);
        Instructions(m_control, m_serial);
    }

    // Runs the task behind the wait dialog; answers how the dialog ended.
    INT_PTR RunWaiting(ITask& task)
    {
        CWaitModifyPinDlg dialog(&task);
        dialog.SetCaption(L"Modify PIN");
        return dialog.DoModal(nullptr);
    }

    // The formatted display key's user PIN still has its personalisation value: the
    // holder changes it to 24681357 on the key (set mode 0, in the secure session).
    // Answers the instructions the key saw.
    std::vector<std::string> ReplaceFactoryPin()
    {
        EXPECT_EQ(0u, m_control.Keypad(m_serial, "50936042"));
        EXPECT_EQ(0u, m_control.Keypad(m_serial, "24681357"));
        CModifyPinTask modify(m_device, 0);
        EXPECT_EQ(IDOK, RunWaiting(modify));
        EXPECT_EQ(0u, modify.GetStatus());
        return Instructions(m_control, m_serial);
    }

    std::string m_serial;
    CWenraDevice* m_device = nullptr;
};

// The user PIN changed on the keypad leaves a notice for the other programs (its stamp
// moves on), in either set mode; the SO PIN's change leaves none.
TEST_F(Tasks, PinsTypedOnTheKeypad)
{
    std::uint64_t stamp = NoticeStamp(m_serial);
    std::vector<std::string> heads = ReplaceFactoryPin();
    EXPECT_TRUE(Contains(heads, "00240001")) << "the change, both PINs from the keypad";
    EXPECT_TRUE(Contains(heads, "D0410000")) << "in the secure session";
    EXPECT_NE(stamp, NoticeStamp(m_serial));
    stamp = NoticeStamp(m_serial);

    ASSERT_EQ(0u, m_control.Keypad(m_serial, "24681357"));
    CInputPinTask input(m_device);
    EXPECT_EQ(IDOK, RunWaiting(input));
    EXPECT_EQ(0u, input.GetStatus());
    EXPECT_TRUE(Contains(Instructions(m_control, m_serial), "00200081"));

    // Set mode 1: no secure session.
    ASSERT_EQ(0u, m_control.Keypad(m_serial, "24681357"));
    ASSERT_EQ(0u, m_control.Keypad(m_serial, "13572468"));
    CModifyPinTask plain(m_device, 1);
    EXPECT_EQ(IDOK, RunWaiting(plain));
    EXPECT_EQ(0u, plain.GetStatus());
    heads = Instructions(m_control, m_serial);
    EXPECT_TRUE(Contains(heads, "00240001"));
    EXPECT_FALSE(Contains(heads, "D0410000")) << "without a session";
    EXPECT_NE(stamp, NoticeStamp(m_serial));
    stamp = NoticeStamp(m_serial);

    ASSERT_EQ(0u, m_control.Keypad(m_serial, "50936042"));
    ASSERT_EQ(0u, m_control.Keypad(m_serial, "97531864"));
    CModifyAdminPinTask admin(m_device);
    EXPECT_EQ(IDOK, RunWaiting(admin));
    EXPECT_EQ(0u, admin.GetStatus());
    EXPECT_TRUE(Contains(Instructions(m_control, m_serial), "00240004"));
    EXPECT_EQ(stamp, NoticeStamp(m_serial));
}

TEST_F(Tasks, CancelTimeOutAndARemovedKeyEndTheTaskWithTheirStatus)
{
    struct Case {
        proto::Op person;
        std::uint32_t status;
    };
    for (const Case& c : {Case{proto::Op::Cancel, WNR_SCARD_W_CANCELLED_BY_USER}, Case{proto::Op::Timeout, WNR_SCARD_E_TIMEOUT}}) {
        ASSERT_EQ(0u, m_control.Person(c.person, m_serial));
        CInputPinTask input(m_device);
        EXPECT_EQ(IDOK, RunWaiting(input));
        EXPECT_EQ(c.status, input.GetStatus());
    }
    ASSERT_EQ(0u, m_control.Script(m_serial, proto::ScriptKind::RemoveDuring, 1, 0));
    CModifyPinTask modify(m_device, 0);
    EXPECT_EQ(IDOK, RunWaiting(modify));
    EXPECT_NE(0u, modify.GetStatus());
}

// The write that needs the keypad's PIN runs in the sequence that verified it, with the
// device lock still held (no other program can end the verification in between), and
// only when the key took the PIN; its status is kept apart from the PIN's.
TEST_F(Tasks, TheWriteAfterTheKeypadPinRunsInTheSameHeldSequence)
{
    ReplaceFactoryPin();

    struct Case {
        const char* keypad;  // none: the person cancels on the key
        std::uint32_t status;
        int writes;
    };
    const Case cases[] = {
        {"24681357", 0, 1},
        {"11111111", WNR_SCARD_W_WRONG_CHV, 0},
        {nullptr, WNR_SCARD_W_CANCELLED_BY_USER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keypad ? c.keypad : "cancel");
        ASSERT_EQ(0u, c.keypad ? m_control.Keypad(m_serial, c.keypad) : m_control.Person(proto::Op::Cancel, m_serial));
        int writes = 0;
        bool lockFree = true;
        CInputPinTask input(m_device, [&] {
            ++writes;
            // Another thread, as another program would, finds the lock taken.
            std::thread([&] {
                const DWORD wait = WaitForSingleObject(GetDeviceMutex(), 0);
                lockFree = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
                if (lockFree)
                    ReleaseMutex(GetDeviceMutex());
            }).join();
            return static_cast<WNR_STATUS>(0x6A82);
        });
        EXPECT_EQ(IDOK, RunWaiting(input));
        EXPECT_EQ(c.status, input.GetStatus());
        EXPECT_EQ(c.writes, writes);
        EXPECT_FALSE(lockFree && writes) << "the write ran without the lock";
        EXPECT_EQ(c.writes ? 0x6A82u : 0u, input.GetResult().writeStatus);
        const std::vector<std::string> heads = Instructions(m_control, m_serial);
        EXPECT_EQ(1, std::count(heads.begin(), heads.end(), std::string("00200081"))) << "one verification";
    }
}

TEST_F(Tasks, WithoutTheDeviceLockATaskFailsAndSendsNothing)
{
    HANDLE mutex = GetDeviceMutex();
    SetDeviceMutex(nullptr);
    CInputPinTask input(m_device);
    CFormatDeviceTask format(m_device, nullptr, "12345678", "87654321");
    EXPECT_EQ(IDOK, RunWaiting(input));
    format.Run();
    SetDeviceMutex(mutex);
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_TIMEOUT), input.GetStatus());
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_TIMEOUT), format.GetStatus());
    EXPECT_TRUE(Instructions(m_control, m_serial).empty());
}

// A task that, from its worker, asks the waiting dialog to close in every way a person
// can, and notes whether the dialog is still there after each.
class CCloseRequestsTask : public ITask {
public:
    void Run() override
    {
        HWND dialog = FindWindowW(L"#32770", L"wait-test");
        // The dialog shows once its initialisation, which started this worker, is over.
        for (int i = 0; i < 500 && !IsWindowVisible(dialog); ++i)
            Sleep(10);
        wchar_t text[64] = {};
        GetDlgItemTextW(dialog, 1020, text, 64);
        shownText = text;
        const std::pair<UINT, WPARAM> requests[] = {
            {WM_CLOSE, 0}, {WM_COMMAND, IDCANCEL}, {WM_SYSCOMMAND, SC_CLOSE}, {WM_KEYDOWN, VK_ESCAPE}};
        for (const auto& request : requests) {
            SendMessageW(dialog, request.first, request.second, 0);
            survived += IsWindow(dialog) && IsWindowVisible(dialog);
        }
        SetStatus(0x1234);
    }
    int survived = 0;
    std::wstring shownText;
};

TEST(WaitDialog, StaysUntilItsTaskHasEnded)
{
    CCloseRequestsTask task;
    CWaitModifyPinDlg dialog(&task);
    dialog.SetCaption(L"wait-test");
    EXPECT_EQ(IDOK, dialog.DoModal(nullptr));
    EXPECT_EQ(4, task.survived);
    EXPECT_EQ(GetMsgText(117), task.shownText) << "\"Please input PIN on device!\"";
    EXPECT_EQ(0x1234u, task.GetStatus());
}

}  // namespace
