// The user's commands on keys of the virtual key, run in this process as the main dialog
// runs them, their dialogs and boxes driven from a second thread: the PIN changes typed
// and on the keypad, the unblock, the label, the certificate commands, the delete, the
// status page and the format.
#include "client/certificate.h"
#include "client/commands/cert_commands.h"
#include "client/commands/command.h"
#include "client/device.h"
#include "client/device_lock.h"
#include "client/browser_launcher.h"
#include "client/main_dialog.h"
#include "client/pin_dialogs.h"
#include "client/resource.h"
#include "client/system_info.h"
#include "client/ukey_info_dlg.h"
#include "client_vkey_fixture.h"
#include "dialog_driver.h"
#include "store_entries.h"
#include "test_certificates.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using namespace clienttest;
namespace proto = vkey::protocol;

constexpr wchar_t kWidePin[] = L"50936042";

std::wstring Here(const wchar_t* name)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text = path;
    return text.substr(0, text.rfind(L'\\') + 1) + name;
}

class KeyCommands : public CVkeyClientTest {
protected:
    void SetUp() override
    {
        CVkeyClientTest::SetUp();
        SetLanguage(kEnglish);
        // A refresh starts the bank page's browser: the stand-in, which ends at once
        // without a log to write to.
        SetEnvironmentVariableW(L"ZEUK_BROWSER_LOG", nullptr);
        const std::wstring command = L"\"" + Here(L"client_browser_standin.exe") + L"\" \"%1\"";
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }

    void TearDown() override
    {
        // The main dialog's list lets its keys go and takes their certificates out of the
        // store.
        for (const std::string& serial : m_serials)
            m_control.Remove(serial);
        MainDialog().RefreshDevices();
        CVkeyClientTest::TearDown();
    }

    CWenraDevice* Load(const std::string& serial)
    {
        EXPECT_TRUE(m_list.EnumDevices());
        return Find(serial);
    }

    // Runs the command of the flag for the node here while the script drives it.
    static void RunCommand(std::uint32_t flag, CTreeNode* node, const std::function<void()>& script)
    {
        CDriver driver(script);
        std::unique_ptr<ICommand> command = CreateCommand(flag, node);
        ASSERT_NE(nullptr, command);
        command->Execute();
    }

    std::vector<proto::TraceRecord> Apdus(const std::string& serial)
    {
        std::vector<proto::TraceRecord> records, apdus;
        EXPECT_EQ(0u, m_control.Trace(serial, true, records));
        for (const auto& r : records)
            if (r.kind == "apdu")
                apdus.push_back(r);
        return apdus;
    }

    // A key with one certificate in one container.
    CCertificate* KeyWithCertificate(const std::string& serial)
    {
        WNR_DEVICE_INFO key = Open(serial);
        WNR_CONTAINER_INFO container = NewContainer(key, "bank");
        WriteCert(key, container, kAliceDer, sizeof(kAliceDer), 1);
        wnrTokenDisconnect(&key);
        CWenraDevice* device = Load(serial);
        return device ? device->GetContainers().at(0)->GetCertificate(0) : nullptr;
    }
};

bool HasInstruction(const std::vector<proto::TraceRecord>& apdus, std::uint8_t ins)
{
    for (const auto& r : apdus)
        if (r.clear.size() >= 2 && r.clear[1] == ins)
            return true;
    return false;
}

bool CarriesBoth(const std::vector<proto::TraceRecord>& apdus, const std::string& first, const std::string& second)
{
    for (const auto& r : apdus) {
        const std::string clear(r.clear.begin(), r.clear.end());
        if (clear.find(first) != std::string::npos && clear.find(second) != std::string::npos)
            return true;
    }
    return false;
}

// The modify dialog of the caption, filled and confirmed.
void ChangeInDialog(const wchar_t* caption, const wchar_t* oldPin, const wchar_t* newPin)
{
    HWND dialog = WaitForDialog(caption);
    Type(dialog, IDC_OLD_PIN, oldPin);
    Type(dialog, IDC_NEW_PIN, newPin);
    Type(dialog, IDC_CONFIRM_PIN, newPin);
    Press(dialog, IDOK);
    WaitGone(dialog);
}

TEST_F(KeyCommands, TypedPinChangesAndTheUnblockOnAMakerKey)
{
    const std::string serial = Insert();
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);
    CTreeDeviceNode node(device);
    Apdus(serial);
    ASSERT_EQ(0u, MainDialog().GetDeviceCount());
    RunCommand(CMD_MODIFY_PIN, &node, [] { ChangeInDialog(GetMsgText(124), kWidePin, L"24681357"); });
    const auto apdus = Apdus(serial);
    EXPECT_TRUE(HasInstruction(apdus, 0x20)) << "the old PIN verified";
    EXPECT_TRUE(CarriesBoth(apdus, "50936042", "24681357")) << "the change";
    EXPECT_TRUE(device->VerifyUserPin(L"24681357", 8));
    // The changed key is loaded again.
    EXPECT_EQ(GetMsgText(40), MainDialog().GetLastNotice());
    EXPECT_EQ(1u, MainDialog().GetDeviceCount());

    // The key refusing the change with 6985: row 46 in a box of the main dialog.
    std::wstring box;
    const std::uint32_t before = CommandCount(serial);
    device->VerifyUserPin(L"24681357", 8);
    const std::uint32_t verifyApdus = CommandCount(serial) - before;
    // The command verifies first, then changes in a sequence as long as the verify's.
    ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::StatusWord, 2 * verifyApdus, 0x6985));
    RunCommand(CMD_MODIFY_PIN, &node, [&] {
        ChangeInDialog(GetMsgText(124), L"24681357", L"11112222");
        box = AnswerBox();
    });
    EXPECT_EQ(GetMsgText(46), box);

    // The SO PIN, then the user PIN blocked and unblocked with it.
    RunCommand(CMD_MODIFY_ADMIN_PIN, &node, [] { ChangeInDialog(GetMsgText(125), kWidePin, L"99887766"); });
    EXPECT_TRUE(device->VerifySoPin(L"99887766", 8));
    while (!device->VerifyUserPin(L"00000000", 8) && GetLastTokenError() == 0x8010006Bu) {
    }
    ASSERT_EQ(0x8010006Cu, GetLastTokenError());
    RunCommand(CMD_UNLOCK_DEVICE, &node, [] {
        HWND dialog = WaitForDialog(GetMsgText(202));
        Type(dialog, IDC_SO_PIN, L"99887766");
        Type(dialog, IDC_UNLOCK_NEW_PIN, L"55556666");
        Type(dialog, IDC_UNLOCK_CONFIRM_PIN, L"55556666");
        Press(dialog, IDOK);
        WaitGone(dialog);
    });
    EXPECT_EQ(GetMsgText(209), MainDialog().GetLastNotice());
    EXPECT_TRUE(device->VerifyUserPin(L"55556666", 8));
}

TEST_F(KeyCommands, OnTheKeypadBehindTheWaitDialog)
{
    std::string serial;
    ASSERT_EQ(0u, m_control.Insert(WNR_DEVICE_TYPE_MASS_DISPLAY, "", "", proto::Layout::Formatted, serial));
    m_serials.push_back(serial);
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);
    CTreeDeviceNode node(device);
    // The key answers the keypad at once, so the wait dialog may be gone before a driver
    // could see it: each command's dialogs are noted as they open.
    CDialogsOpened opened;
    const auto nothing = [] {};
    ASSERT_EQ(0u, m_control.Keypad(serial, "50936042"));
    ASSERT_EQ(0u, m_control.Keypad(serial, "24681357"));
    RunCommand(CMD_MODIFY_PIN, &node, nothing);
    EXPECT_TRUE(opened.Opened(GetMsgText(124))) << "the wait dialog";
    EXPECT_FALSE(opened.Opened(GetMsgText(34))) << "no box after a change";
    EXPECT_EQ(nullptr, WaitForDialog(GetMsgText(34), nullptr, 300)) << "no box after a change";

    // A time-out on the key is reported in a box; a cancel only by a notice.
    std::wstring box;
    opened.Forget();
    ASSERT_EQ(0u, m_control.Person(proto::Op::Timeout, serial));
    RunCommand(CMD_MODIFY_PIN, &node, [&] { box = AnswerBox(); });
    EXPECT_TRUE(opened.Opened(GetMsgText(124))) << "the wait dialog";
    EXPECT_EQ(GetMsgText(87), box);
    opened.Forget();
    ASSERT_EQ(0u, m_control.Person(proto::Op::Cancel, serial));
    RunCommand(CMD_MODIFY_PIN, &node, nothing);
    EXPECT_TRUE(opened.Opened(GetMsgText(124))) << "the wait dialog";
    EXPECT_FALSE(opened.Opened(GetMsgText(34))) << "no box after a cancel";
    EXPECT_EQ(nullptr, WaitForDialog(GetMsgText(34), nullptr, 300));
    EXPECT_EQ(GetMsgText(89), MainDialog().GetLastNotice());

    // A delete takes the user PIN on the keypad too, behind the wait dialog captioned "Tip".
    WNR_DEVICE_INFO key = *device->Record();
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&key, 1));
    ASSERT_EQ(WNR_OK, wnrTokenSelectPkiWorkDF(&key, 0));
    ASSERT_EQ(0u, m_control.Keypad(serial, "24681357"));
    std::uint8_t tries = 0;
    ASSERT_EQ(WNR_OK, wnrTokenVerifyUserPin(&key, nullptr, 0, &tries));
    WNR_CONTAINER_INFO container = NewContainer(key, "bank");
    WriteCert(key, container, kAliceDer, sizeof(kAliceDer), 1);
    wnrTokenDisconnect(&key);
    CWenraDevice* loaded = Load(serial);
    ASSERT_NE(nullptr, loaded);
    ASSERT_EQ(1u, loaded->GetContainers().size());
    CTreeCertNode certificateNode(loaded->GetContainers()[0]->GetCertificate(0));
    ASSERT_EQ(0u, m_control.Keypad(serial, "24681357"));
    opened.Forget();
    RunCommand(CMD_DELETE, &certificateNode, [&] { AnswerBox(IDYES); });
    EXPECT_TRUE(opened.Opened(GetMsgText(129))) << "the wait dialog \"Tip\"";
    EXPECT_EQ(GetMsgText(187), MainDialog().GetLastNotice());
    CWenraDevice* after = Load(serial);
    ASSERT_NE(nullptr, after);
    ASSERT_EQ(1u, after->GetContainers().size());
    EXPECT_TRUE(after->GetContainers()[0]->GetCertificate(0)->IsAbsent());
}

// What another program does once the user PIN is typed and verified, before the delete.
std::function<void()> g_afterTypedPin;

bool TypedPinThenAnotherProgram(HWND, CWenraDevice* device, const wchar_t*, CPinText& pin)
{
    if (!device->VerifyUserPin(kWidePin, 8))
        return false;
    pin.Assign(kWidePin, 8);
    g_afterTypedPin();
    return true;
}

// Another program gives the key a wrong PIN between the PIN dialog and the delete, which
// ends the dialog's verification: the delete gives the key the typed PIN again in its own
// sequence. When the other program has changed the PIN, the key refuses the typed PIN
// there: the delete says so as a wrong PIN does and deletes nothing. No log holds the PIN.
TEST_F(KeyCommands, AnotherProgramsPinBetweenTheDialogAndTheDelete)
{
    struct Case {
        const char* name;
        const char* otherPin;  // verified by the other program; a change to it when newPin
        const char* newPin;
        bool deleted;
    };
    const Case cases[] = {
        {"a wrong PIN", "00000000", nullptr, true},
        {"the PIN changed", "50936042", "13572468", false},
    };
    SetTypedPinEntry(TypedPinThenAnotherProgram);
    CRunLogs logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = Insert();
        CCertificate* certificate = KeyWithCertificate(serial);
        ASSERT_NE(nullptr, certificate);
        g_afterTypedPin = [&] {
            WNR_DEVICE_INFO other = Open(serial, false);
            const auto* otherPin = reinterpret_cast<const std::uint8_t*>(c.otherPin);
            std::uint8_t tries = 0;
            if (c.newPin)
                EXPECT_EQ(WNR_OK, wnrTokenModifyUserPin(&other, otherPin, 8,
                                                        reinterpret_cast<const std::uint8_t*>(c.newPin), 8, &tries));
            else
                EXPECT_NE(WNR_OK, wnrTokenVerifyUserPin(&other, otherPin, 8, &tries));
            wnrTokenDisconnect(&other);
        };
        CTreeCertNode node(certificate);
        std::wstring box;
        MainDialog().ShowNotice(L"");
        RunCommand(CMD_DELETE, &node, [&] {
            AnswerBox(IDYES);
            if (!c.deleted)
                box = AnswerBox();
        });
        CWenraDevice* reloaded = Load(serial);
        ASSERT_NE(nullptr, reloaded);
        ASSERT_EQ(1u, reloaded->GetContainers().size());
        EXPECT_EQ(c.deleted, reloaded->GetContainers()[0]->GetCertificate(0)->IsAbsent());
        if (c.deleted)
            EXPECT_EQ(GetMsgText(187), MainDialog().GetLastNotice());
        else
            EXPECT_EQ(0u, box.rfind(GetMsgText(85), 0)) << "the tries left of a wrong PIN";
    }
    SetTypedPinEntry(nullptr);
    g_afterTypedPin = nullptr;
    const std::string text = logs.Text();
    EXPECT_NE(std::string::npos, text.find("start")) << "the log was on";
    for (const char* pin : {"50936042", "3530393336303432", "35 30 39 33 36 30 34 32"})
        EXPECT_EQ(std::string::npos, text.find(pin)) << pin;
}

TEST_F(KeyCommands, TheLabelWrittenTrimmedOrTheFailureShown)
{
    const std::string serial = Insert();
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);
    CTreeDeviceNode node(device);
    RunCommand(CMD_RENAME_LABEL, &node, [] {
        HWND dialog = WaitForDialog(GetMsgText(196));
        Type(dialog, IDC_LABEL_EDIT, L"  Savings key \t");
        Press(dialog, IDOK);
    });
    EXPECT_EQ(L"Savings key", device->GetLabel());
    EXPECT_EQ(GetMsgText(200), MainDialog().GetLastNotice());
    // Read back from the key (the listing makes new device objects).
    CWenraDevice* reloaded = Load(serial);
    ASSERT_NE(nullptr, reloaded);
    EXPECT_EQ(L"Savings key", reloaded->GetLabel());

    // The key pulled during the write.
    CTreeDeviceNode again(reloaded);
    Apdus(serial);
    reloaded->WriteLabel(L"probe");
    const auto writeApdus = static_cast<std::uint32_t>(Apdus(serial).size());
    ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::RemoveDuring, writeApdus, 0));
    std::wstring box;
    RunCommand(CMD_RENAME_LABEL, &again, [&] {
        HWND dialog = WaitForDialog(GetMsgText(196));
        Type(dialog, IDC_LABEL_EDIT, L"Other");
        Press(dialog, IDOK);
        box = AnswerBox();
    });
    const std::wstring failed = L"Modify label fail, errorcode:0x";
    EXPECT_EQ(failed, box.substr(0, failed.size()));
    EXPECT_NE(failed + L"0", box);

}

TEST_F(KeyCommands, CertificateViewExportRegistrationAndDelete)
{
    const std::string serial = Insert();
    CCertificate* certificate = KeyWithCertificate(serial);
    ASSERT_NE(nullptr, certificate);
    ASSERT_FALSE(certificate->IsAbsent());
    CTreeCertNode node(certificate);
    CTreeDeviceNode deviceNode(Find(serial));

    // View on a certificate shows the system's viewer; the flag is not a key's command.
    bool viewed = false;
    RunCommand(CMD_SHOW_CERTIFICATION_INFO, &node, [&] {
        HWND viewer = WaitForDialog(nullptr);
        viewed = viewer != nullptr;
        PostMessageW(viewer, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(viewed);
    RunCommand(CMD_SHOW_CERTIFICATION_INFO, &deviceNode, [] {});

    // The exported file holds the DER; a path that cannot be written leaves nothing.
    const std::wstring file = Here(L"exported.cer");
    DeleteFileW(file.c_str());
    EXPECT_EQ(0u, WriteCertificateFile(file.c_str(), certificate->GetDer(), certificate->GetDerLength()));
    std::ifstream in(std::string(file.begin(), file.end()).substr(2), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kAliceDer), sizeof(kAliceDer)), written);
    const wchar_t* unwritable = L"C:\\no such folder\\exported.cer";
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND),
              WriteCertificateFile(unwritable, certificate->GetDer(), certificate->GetDerLength()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(unwritable));

    // Unregistering what was never registered, then registering and unregistering.
    std::wstring box;
    certificate->Unregister();
    RunCommand(CMD_UNREGISTER, &node, [&] { box = AnswerBox(); });
    EXPECT_EQ(GetMsgText(52), box);
    RunCommand(CMD_REGISTER, &node, [] {});
    EXPECT_EQ(1u, Entries(kAliceDer, sizeof(kAliceDer)).size());
    RunCommand(CMD_UNREGISTER, &node, [] {});
    EXPECT_EQ(0u, Entries(kAliceDer, sizeof(kAliceDer)).size());

    // Delete: No touches nothing; Yes with the user PIN clears the certificate's flag.
    Apdus(serial);
    CDeleteCommand refused(CMD_DELETE, &node);
    {
        CDriver driver([&] { box = AnswerBox(IDNO); });
        refused.Execute();
    }
    EXPECT_EQ(L"Are you sure you want to delete alice test?", box);
    EXPECT_TRUE(Apdus(serial).empty());
    RunCommand(CMD_DELETE, &node, [] {
        AnswerBox(IDYES);
        HWND pin = WaitForDialog(GetMsgText(25));
        Type(pin, IDC_INPUT_PIN, kWidePin);
        Press(pin, IDOK);
    });
    CWenraDevice* reloaded = Load(serial);
    ASSERT_NE(nullptr, reloaded);
    ASSERT_EQ(1u, reloaded->GetContainers().size());
    EXPECT_TRUE(reloaded->GetContainers()[0]->GetCertificate(0)->IsAbsent());
    EXPECT_EQ(1u, MainDialog().GetDeviceCount()) << "the delete refreshes";
    EXPECT_EQ(GetMsgText(187), MainDialog().GetLastNotice());

    // A confirmation keeps its end whatever the name's length.
    const std::wstring question = DeleteConfirmationText(std::wstring(600, L'n'), 512);
    EXPECT_EQ(511u, question.size());
    EXPECT_EQ(L"?", question.substr(question.size() - 1));
}

TEST_F(KeyCommands, TheStatusPageWithoutAndWithAKey)
{
    const auto pageRows = [](CTreeNode* node) {
        std::vector<std::wstring> rows;
        RunCommand(CMD_SHOW_STATUS, node, [&] {
            HWND page = WaitForDialog(GetMsgText(161));
            HWND list = GetDlgItem(page, IDC_STATUS_LIST);
            const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
            for (int i = 0; i < count; ++i) {
                wchar_t text[512] = {};
                LVITEMW item{};
                item.iSubItem = 1;
                item.pszText = text;
                item.cchTextMax = 512;
                SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
                rows.push_back(text);
            }
            Press(page, IDOK);
        });
        return rows;
    };
    std::vector<std::wstring> rows = pageRows(nullptr);
    ASSERT_EQ(9u, rows.size());
    std::wstring system;
    GetOSVersionText(system);
    EXPECT_EQ(system, rows[0]);
    EXPECT_EQ(0u, rows[1].find(L"Intrnet Explorer "));
    for (int row = 2; row <= 5; ++row)
        EXPECT_EQ(GetMsgText(174), rows[row]);
    EXPECT_EQ(GetMsgText(IsProviderRegistered() ? 175 : 173), rows[6]);
    EXPECT_EQ(L"128bit", rows[7]);
    EXPECT_EQ(GetMsgText(179), rows[8]);

    const std::string serial = Insert();
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);
    CTreeDeviceNode node(device);
    rows = pageRows(&node);
    ASSERT_EQ(9u, rows.size());
    EXPECT_EQ(GetMsgText(172), rows[2]);
    EXPECT_EQ(std::wstring(serial.begin(), serial.end()), rows[5]);
}

// A format sets the user PIN anew: once the key took it, it leaves a notice for the
// other programs (its stamp moves on); a failed format leaves none.
TEST_F(KeyCommands, FormatCannotBeClosedWhileItRunsAndReportsItsEnd)
{
    const std::string serial = Insert();
    CWenraDevice* device = Load(serial);
    ASSERT_NE(nullptr, device);
    CTreeDeviceNode node(device);
    Apdus(serial);
    std::uint64_t stamp = NoticeStamp(serial);

    // Cancel in the confirmation touches nothing; then the format runs while the test
    // holds the device lock, so its worker waits and every way to close is tried.
    std::wstring confirmation;
    int survived = 0;
    std::wstring combo;
    RunCommand(CMD_FORMAT_DEVICE, &node, [&] {
        HWND dialog = WaitForDialog(GetMsgText(140));
        combo = ControlText(dialog, IDC_FORMAT_DEVICE);
        Press(dialog, IDOK);
        confirmation = AnswerBox(IDCANCEL);
        HANDLE mutex = GetDeviceMutex();
        WaitForSingleObject(mutex, INFINITE);
        Press(dialog, IDOK);
        AnswerBox(IDOK);
        for (DWORD waited = 0; waited < kDialogWaitMs && IsWindowEnabled(GetDlgItem(dialog, IDCANCEL)); waited += 20)
            Sleep(20);
        // Sent, not posted: each has been handled when its call returns, and a dialog that
        // ended would be hidden by then.
        SendMessageW(dialog, WM_CLOSE, 0, 0);
        SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        survived = IsWindow(dialog) && IsWindowVisible(dialog) ? 1 : 0;
        ReleaseMutex(mutex);
        WaitGone(dialog);
    });
    EXPECT_EQ(GetMsgText(153), confirmation);
    EXPECT_EQ(device->GetLabel() + L" | " + device->GetSerialNumber(), combo);
    EXPECT_EQ(1, survived);
    EXPECT_EQ(GetMsgText(154), MainDialog().GetLastNotice());
    const auto apdus = Apdus(serial);
    EXPECT_FALSE(apdus.empty());
    // The format's label, and the key loaded again.
    EXPECT_EQ(1u, MainDialog().GetDeviceCount());
    EXPECT_EQ(L"ZEUKEY", MainDialog().GetDevice(0)->GetLabel());
    EXPECT_NE(stamp, NoticeStamp(serial));
    stamp = NoticeStamp(serial);

    // A step refused with 6A82 (the creation of the MF, the format's fifth APDU) fails the
    // format, said in a box captioned "Format fail".
    std::wstring failure;
    ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::StatusWord, 5, 0x6A82));
    CTreeDeviceNode reloaded(MainDialog().GetDevice(0));
    RunCommand(CMD_FORMAT_DEVICE, &reloaded, [&] {
        HWND dialog = WaitForDialog(GetMsgText(140));
        Press(dialog, IDOK);
        AnswerBox(IDOK);
        HWND box = WaitForDialog(GetMsgText(155));
        failure = box ? ControlText(box, 0xFFFF) : L"";
        Press(box, IDOK);
        WaitGone(dialog);
    });
    EXPECT_EQ(L"\nError code: 00006A82", failure);
    EXPECT_EQ(GetMsgText(155), MainDialog().GetLastNotice());
    EXPECT_EQ(stamp, NoticeStamp(serial));
}

TEST_F(KeyCommands, ALanguageSwitchDuringATaskLeavesTheKeysToIt)
{
    const std::string serial = Insert();
    MainDialog().RefreshDevices();
    ASSERT_EQ(1u, MainDialog().GetDeviceCount());
    Apdus(serial);
    // A task's worker holds the device lock (here a thread of the test) while the tray
    // menu switches the language.
    HANDLE switched = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool returnedWhileHeld = false;
    std::thread worker([&] {
        WaitForSingleObject(GetDeviceMutex(), INFINITE);
        SetEvent(held);
        returnedWhileHeld = WaitForSingleObject(switched, 10000) == WAIT_OBJECT_0;
        ReleaseMutex(GetDeviceMutex());
    });
    WaitForSingleObject(held, INFINITE);
    MainDialog().OnTaskStarted();
    LRESULT result = 0;
    MainDialog().ProcessMessage(nullptr, WM_COMMAND, ID_LANGUAGE_ENGLISH, 0, result);
    SetEvent(switched);
    worker.join();
    MainDialog().OnTaskEnded();
    EXPECT_TRUE(returnedWhileHeld);
    EXPECT_TRUE(Apdus(serial).empty());
    // The refresh put off meanwhile runs once the task has ended.
    MainDialog().RefreshDevices();
    EXPECT_FALSE(Apdus(serial).empty());
    CloseHandle(switched);
    CloseHandle(held);
}

}  // namespace
