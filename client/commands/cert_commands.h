// The label, certificate and delete commands.
#pragma once

#include "client/commands/command.h"

#include <cstddef>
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

// Writes the bytes to a new file at path (an existing one is replaced); 0, or the error
// of the step that failed, and then no file is left at path.
std::uint32_t WriteCertificateFile(const wchar_t* path, const std::uint8_t* der, std::uint32_t length);

// The delete confirmation: row 186 with the name cut so that the text fits capacity.
std::wstring DeleteConfirmationText(const std::wstring& name, std::size_t capacity);
