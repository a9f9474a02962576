// The format command: personalises a key anew behind the format dialog.
#pragma once

#include "client/commands/command.h"

class CFormatDeviceCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};
