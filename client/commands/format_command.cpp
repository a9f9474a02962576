// The format command: the format dialog, and the key list loaded again after a format
// that succeeded.
#include "client/commands/format_command.h"

#include "client/format_device_dlg.h"
#include "client/main_dialog.h"

std::uint32_t CFormatDeviceCommand::Execute()
{
    CFormatDeviceDlg dialog(GetDevice());
    dialog.DoModal(GetActiveWindow());
    if (dialog.IsFormatted())
        MainDialog().RefreshDevices();
    return 0;
}
