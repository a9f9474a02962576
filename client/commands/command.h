// The user's actions on a key or a certificate as command objects: one flag bit per
// command, the command base that keeps the key's device alive while the command runs,
// and the factory that makes the command of a flag for the selected tree node.
#pragma once

#include "client/tree_nodes.h"

#include <cstdint>
#include <memory>

class CWenraDevice;

enum CommandFlag : std::uint32_t {
    CMD_MODIFY_PIN = 1,
    CMD_EXPORT = 2,
    CMD_IMPORT = 4,
    CMD_SHOW_CERTIFICATION_INFO = 8,
    CMD_REGISTER = 16,
    CMD_UNREGISTER = 32,
    CMD_REFRESH = 64,
    CMD_SHOW_STATUS = 128,
    CMD_RENAME_LABEL = 256,
    CMD_FORMAT_DEVICE = 512,
    CMD_DELETE = 1024,
    CMD_UNLOCK_DEVICE = 2048,
    CMD_MODIFY_ADMIN_PIN = 4096,
};

class ICommand {
public:
    virtual ~ICommand() = default;
    // Runs the command once; no caller reads the answer.
    virtual std::uint32_t Execute() = 0;
};

// A command for a tree node. The node belongs to the tree, which a refresh inside the
// command's modal loops may rebuild: a command reads its node only before its first
// dialog or box, and afterwards works through the device, which it holds counted.
class CCommand : public ICommand {
public:
    CCommand(std::uint32_t flag, CTreeNode* node);
    ~CCommand() override;
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;

    std::uint32_t GetFlag() const { return m_flag; }
    CTreeNode* GetNode() const { return m_node; }
    CWenraDevice* GetDevice() const { return m_device; }

protected:
    // The node is there and its command mask holds flag.
    bool MaskHolds(std::uint32_t flag) const;
    // The node is there and of that type (CTreeNode::kDevice or kCertificate).
    bool NodeIs(int type) const;

private:
    std::uint32_t m_flag;
    CTreeNode* m_node;
    CWenraDevice* m_device;
};

// The command of a flag for a node (none for no selection), or none for a flag without
// a command and for a format of anything but a device node.
std::unique_ptr<ICommand> CreateCommand(std::uint32_t flag, CTreeNode* node);

// Establishes the token library's context again; true when it answered 0.
bool EstablishTokenContext();
