// The label, certificate and delete commands: construction and guards; each command's
// work follows its guard.
#include "client/commands/cert_commands.h"

CCertificate* CertificateOf(CTreeNode* node)
{
    if (!node || node->GetType() != CTreeNode::kCertificate)
        return nullptr;
    return static_cast<CTreeCertNode*>(node)->GetCertificate();
}

CExportCommand::CExportCommand(std::uint32_t flag, CTreeNode* node)
    : CCommand(flag, node), m_certificate(CertificateOf(node))
{
}

CDeleteCommand::CDeleteCommand(std::uint32_t flag, CTreeNode* node)
    : CCommand(flag, node), m_target(CertificateOf(node)), m_targetName(node ? node->GetText() : std::wstring())
{
}

std::uint32_t CRenameLabelCommand::Execute()
{
    if (!MaskHolds(CMD_RENAME_LABEL) || !NodeIs(CTreeNode::kDevice))
        return 0;
    return 0;
}

std::uint32_t CShowCertificationInfoCommand::Execute()
{
    if (!MaskHolds(CMD_SHOW_CERTIFICATION_INFO) || !NodeIs(CTreeNode::kCertificate))
        return 0;
    return 0;
}

std::uint32_t CExportCommand::Execute()
{
    if (!NodeIs(CTreeNode::kCertificate))
        return 0;
    return 0;
}

std::uint32_t CRegisterCommand::Execute()
{
    if (!MaskHolds(CMD_REGISTER) || !NodeIs(CTreeNode::kCertificate))
        return 0;
    return 0;
}

std::uint32_t CUnregisterCommand::Execute()
{
    if (!MaskHolds(CMD_UNREGISTER) || !NodeIs(CTreeNode::kCertificate))
        return 0;
    return 0;
}

std::uint32_t CDeleteCommand::Execute()
{
    return 0;
}
