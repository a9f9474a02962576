// The label, certificate and delete commands.
#pragma once

#include "client/commands/command.h"

#include <string>

class CCertificate;

class CRenameLabelCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};

class CShowCertificationInfoCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};

// The certificate of a certificate node, taken at construction.
class CExportCommand : public CCommand {
public:
    CExportCommand(std::uint32_t flag, CTreeNode* node);
    std::uint32_t Execute() override;
    CCertificate* GetCertificate() const { return m_certificate; }

private:
    CCertificate* m_certificate;
};

// Registration in the user's store and its removal. They hold the certificate's device
// like every command: a refresh inside their boxes' loops may free the node.
class CRegisterCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};

class CUnregisterCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};

// The target certificate and the node's text, both taken at construction; the node is
// not used afterwards.
class CDeleteCommand : public CCommand {
public:
    CDeleteCommand(std::uint32_t flag, CTreeNode* node);
    std::uint32_t Execute() override;
    CCertificate* GetTarget() const { return m_target; }
    const std::wstring& GetTargetName() const { return m_targetName; }

private:
    CCertificate* m_target;
    std::wstring m_targetName;
};

// The certificate of a certificate node, none for any other node.
CCertificate* CertificateOf(CTreeNode* node);
