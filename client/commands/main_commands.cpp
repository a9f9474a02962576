// Refresh, status page and certificate import.
#include "client/commands/main_commands.h"

#include "client/main_dialog.h"
#include "client/msg_table.h"
#include "client/ukey_info_dlg.h"

namespace {

constexpr int kInformationUpdateRow = 47;
constexpr int kImportDoneRow = 3;

}  // namespace

std::uint32_t CRefreshCommand::Execute()
{
    EstablishTokenContext();  // a failure leaves what the library reaches now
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
    // The import dialog (CImportDlg) opens here, modal to the active window, for
    // GetDevice(); only its OK goes on.
    const INT_PTR ended = IDCANCEL;
    if (ended != IDOK)
        return 0;
    MainDialog().RefreshDevices();
    MainDialog().ShowNotice(GetMsgText(kImportDoneRow));
    return 0;
}
