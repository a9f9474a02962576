// The PIN commands: their guards; each command's dialog and task follow the guard.
#include "client/commands/pin_commands.h"

std::uint32_t CModifyPinCommand::Execute()
{
    if (!MaskHolds(CMD_MODIFY_PIN) || !NodeIs(CTreeNode::kDevice))
        return 0;
    return 0;
}

std::uint32_t CUnlockDeviceCommand::Execute()
{
    if (!MaskHolds(CMD_UNLOCK_DEVICE))
        return 0;
    return 0;
}

std::uint32_t CModifyAdminPinCommand::Execute()
{
    if (!MaskHolds(CMD_MODIFY_ADMIN_PIN) || !NodeIs(CTreeNode::kDevice))
        return 0;
    return 0;
}
