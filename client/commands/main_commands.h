// The commands whose work is done by the main dialog or by a dialog of its own: refresh,
// the status page and the certificate import.
#pragma once

#include "client/commands/command.h"

// Establishes the library's context again (so mass-storage keys appear once the device
// service has started), refreshes and says so.
class CRefreshCommand : public ICommand {
public:
    std::uint32_t Execute() override;
};

class CShowStatusCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};

class CImportCommand : public CCommand {
public:
    using CCommand::CCommand;
    std::uint32_t Execute() override;
};
