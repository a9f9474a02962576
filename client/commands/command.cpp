// The command base and the factory.
#include "client/commands/command.h"

#include "client/commands/cert_commands.h"
#include "client/commands/format_command.h"
#include "client/commands/main_commands.h"
#include "client/commands/pin_commands.h"
#include "client/device.h"
#include "wnr_token.h"

// Ties a command to its key and maps a flag to the command object that serves it. The constructor
// takes the device from the node and adds a reference, which the destructor gives back, so the two
// must stay paired; with no node the device is null and nothing is counted. CreateCommand only
// builds the object, and conditions on the node are mostly tested later, in Execute.
CCommand::CCommand(std::uint32_t flag, CTreeNode* node)
    : m_flag(flag), m_node(node), m_device(node ? node->GetDevice() : nullptr)
{
    if (m_device)
        m_device->AddRef();
}

CCommand::~CCommand()
{
    if (m_device)
        m_device->Release();
}

bool CCommand::MaskHolds(std::uint32_t flag) const
{
    // One shared bit is enough: a mask of 0x101 holds CMD_RENAME_LABEL (0x100).
    return m_node && (m_node->GetMask() & flag) != 0;
}

bool CCommand::NodeIs(int type) const
{
    return m_node && m_node->GetType() == type;
}

bool EstablishTokenContext()
{
    return wnrTokenEstablishContext() == WNR_OK;
}

std::unique_ptr<ICommand> CreateCommand(std::uint32_t flag, CTreeNode* node)
{
    // The flag is matched whole, so a combination such as 3 reaches the default and yields null.
    switch (flag) {
    case CMD_MODIFY_PIN: return std::make_unique<CModifyPinCommand>(flag, node);
    case CMD_EXPORT: return std::make_unique<CExportCommand>(flag, node);
    case CMD_IMPORT: return std::make_unique<CImportCommand>(flag, node);
    case CMD_SHOW_CERTIFICATION_INFO: return std::make_unique<CShowCertificationInfoCommand>(flag, node);
    case CMD_REGISTER: return std::make_unique<CRegisterCommand>(flag, node);
    case CMD_UNREGISTER: return std::make_unique<CUnregisterCommand>(flag, node);
    // Refresh takes no node and therefore works with nothing selected.
    case CMD_REFRESH: return std::make_unique<CRefreshCommand>();
    case CMD_SHOW_STATUS: return std::make_unique<CShowStatusCommand>(flag, node);
    case CMD_RENAME_LABEL: return std::make_unique<CRenameLabelCommand>(flag, node);
    case CMD_FORMAT_DEVICE:
        // The format command's Execute does not test its node, so the device type is checked here.
        if (node && node->GetType() == CTreeNode::kDevice)
            return std::make_unique<CFormatDeviceCommand>(flag, node);
        return nullptr;
    case CMD_DELETE: return std::make_unique<CDeleteCommand>(flag, node);
    case CMD_UNLOCK_DEVICE: return std::make_unique<CUnlockDeviceCommand>(flag, node);
    case CMD_MODIFY_ADMIN_PIN: return std::make_unique<CModifyAdminPinCommand>(flag, node);
    default: return nullptr;
    }
}
