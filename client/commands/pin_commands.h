// The PIN commands: change the user PIN, unlock it with the SO PIN, change the SO PIN.
#pragma once

#include "client/commands/command.h"

class CModifyPinCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};

class CUnlockDeviceCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};

class CModifyAdminPinCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};
