// Refresh, status page and certificate import.
#include "client/commands/main_commands.h"

#include "client/import_dlg.h"
#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/ukey_info_dlg.h"

namespace {

// Hands refresh, status and import to the main dialog or a dialog of their own, then reloads the
// key list where its content may have changed.
constexpr int kInformationUpdateRow = 47;
constexpr int kImportDoneRow = 3;

}  // namespace

std::uint32_t CRefreshCommand::Execute()
{
    EstablishTokenContext();  // a failure leaves what the library reaches now
    // This comes after the context call so that the reload sees the keys the library reaches now.
    MainDialog().RefreshDevices();
    MainDialog().ShowNotice(GetMsgText(kInformationUpdateRow));
    return 0;
}

std::uint32_t CShowStatusCommand::Execute()
{
    CUKeyInfoDlg dialog;
    dialog.SetDevice(GetDevice());
    dialog.DoModal(GetActiveWindow());
    return 0;
}

std::uint32_t CImportCommand::Execute()
{
    if (!MaskHolds(CMD_IMPORT) || !NodeIs(CTreeNode::kDevice))
        return 0;
    CImportDlg dialog(GetDevice());
    if (dialog.DoModal(GetActiveWindow()) != IDOK)
        return 0;
    // Only an import confirmed with OK gets here; a cancelled one leaves the list as it is.
    MainDialog().RefreshDevices();
    MainDialog().ShowNotice(GetMsgText(kImportDoneRow));
    return 0;
}
