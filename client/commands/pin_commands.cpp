// The PIN commands. The PINs go from the dialogs to the device wrappers only and are
// wiped with the dialogs when the command ends; no message shows one.
#include "client/commands/pin_commands.h"

#include "client/device.h"
#include "client/device_lock.h"
#include "client/dialog_text.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/pin_dialogs.h"
#include "client/tasks.h"
#include "client/wait_modify_pin_dlg.h"

namespace {

// Runs the three PIN commands and tells the user how they ended. For a change, TakesPinOnKey picks
// the route: a task behind the wait dialog, or a dialog for typed PINs followed by a call on the
// device. The task route reads status and tries left from the task, while the typed route reads
// the last token error, which has to happen before another token call replaces it.
constexpr int kRowPinModified = 40;
constexpr int kRowModifyFailed = 41;
constexpr int kRowSameAsOld = 46;
constexpr int kRowModifyPin = 124;
constexpr int kRowModifyAdminPin = 125;
constexpr int kRowUnlocked = 209;
constexpr int kRowUnlockFailed = 210;
constexpr std::uint32_t kStatusSameAsOld = 0x6985;

void Warn(const wchar_t* text)
{
    MessageBoxW(MainDialog().Handle(), text, GetAppTitle(), MB_ICONWARNING);
}

void WarnWithStatus(int row, std::uint32_t status)
{
    wchar_t text[256] = {};
    Warn(FormatMsg(text, 256, row, status));
}

// The PIN changed: said so, and the key loaded again, so that a key first loaded with
// its factory PIN shows (and registers) what it holds.
void PinModified()
{
    MainDialog().ShowNotice(GetMsgText(kRowPinModified));
    MainDialog().RefreshDevices();
}

// The change on the key's keypad; the refresh follows only a user-PIN change.
template <class Task>
void ModifyOnKey(Task& task, int captionRow, bool refresh)
{
    // DoModal returns only when the wait dialog has closed, so the status read below is the
    // finished task's.
    RunBehindWaitDialog(task, captionRow);
    if (task.GetStatus() != 0)
        MainDialog().ReportTokenError(task.GetTriesLeft(), task.GetStatus());
    else if (refresh)
        PinModified();
    else
        MainDialog().ShowNotice(GetMsgText(kRowPinModified));
}

}  // namespace

bool TakesPinOnKey(CWenraDevice* device)
{
    // The delete command asks this too, so a type added here changes the route of both PIN changes
    // and deletion.
    const std::uint8_t type = device->Record()->type;
    return type == WNR_DEVICE_TYPE_MASS_DISPLAY || type == WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER ||
           type == WNR_DEVICE_TYPE_READER_DISPLAY;
}

void RunBehindWaitDialog(ITask& task, int captionRow)
{
    // The dialog keeps a pointer to the task, so the caller's task has to outlive this call; the
    // callers hold it on their stack.
    CWaitModifyPinDlg dialog(&task);
    dialog.SetCaption(GetMsgText(captionRow));
    dialog.DoModal(GetActiveWindow());
}

std::uint32_t CModifyPinCommand::Execute()
{
    if (!MaskHolds(CMD_MODIFY_PIN) || !NodeIs(CTreeNode::kDevice))
        return 0;
    CWenraDevice* device = GetDevice();
    if (TakesPinOnKey(device)) {
        CModifyPinTask task(device, 0);
        ModifyOnKey(task, kRowModifyPin, true);
        return 0;
    }
    CModifyPinDlg dialog(device, CModifyPinDlg::kUserPin);
    if (dialog.DoModal(GetActiveWindow()) != IDOK)
        return 0;
    // A failure with status 0x6985 gets the text of row 46; another status is shown as a number
    // within row 41.
    if (device->ModifyUserPin(dialog.GetOldPin().c_str(), dialog.GetNewPin().c_str()))
        PinModified();
    else if (GetLastTokenError() == kStatusSameAsOld)
        Warn(GetMsgText(kRowSameAsOld));
    else
        WarnWithStatus(kRowModifyFailed, GetLastTokenError());
    return 0;
}

std::uint32_t CModifyAdminPinCommand::Execute()
{
    if (!MaskHolds(CMD_MODIFY_ADMIN_PIN) || !NodeIs(CTreeNode::kDevice))
        return 0;
    CWenraDevice* device = GetDevice();
    if (TakesPinOnKey(device)) {
        CModifyAdminPinTask task(device);
        // The false skips the reload of the key list, so a changed SO PIN brings only the notice.
        ModifyOnKey(task, kRowModifyAdminPin, false);
        return 0;
    }
    CModifyPinDlg dialog(device, CModifyPinDlg::kSoPin);
    if (dialog.DoModal(GetActiveWindow()) != IDOK)
        return 0;
    if (device->ModifySoPin(dialog.GetOldPin().c_str(), dialog.GetNewPin().c_str()))
        MainDialog().ShowNotice(GetMsgText(kRowPinModified));
    else
        WarnWithStatus(kRowModifyFailed, GetLastTokenError());
    return 0;
}

std::uint32_t CUnlockDeviceCommand::Execute()
{
    // The mask alone decides whether the node offers the unlock; the node's type is not tested.
    if (!MaskHolds(CMD_UNLOCK_DEVICE))
        return 0;
    CWenraDevice* device = GetDevice();
    CUnlockPinDlg dialog(device);
    if (dialog.DoModal(GetActiveWindow()) != IDOK)
        return 0;
    const CPinText& soPin = dialog.GetSoPin();
    const CPinText& newPin = dialog.GetNewPin();
    // UnlockUserPin cuts each length to that of the converted text, so it cannot read past the
    // bytes it sends.
    if (device->UnlockUserPin(soPin.c_str(), static_cast<std::uint32_t>(soPin.length()), newPin.c_str(),
                              static_cast<std::uint32_t>(newPin.length())))
        MainDialog().ShowNotice(GetMsgText(kRowUnlocked));
    else
        WarnWithStatus(kRowUnlockFailed, GetLastTokenError());
    return 0;
}
