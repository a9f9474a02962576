// The PIN commands: change the user PIN, unlock it with the SO PIN, change the SO PIN.
// Keys of the display family take PINs on their own keypad, behind the wait dialog; for
// the others the PINs are typed into the client's dialogs.
#pragma once

#include "client/commands/command.h"

class ITask;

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

// The key takes PINs on its own keypad (device types 34, 33 and 1).
bool TakesPinOnKey(CWenraDevice* device);

// Runs the task on its worker behind the wait dialog captioned with the row; the task's
// status and tries left tell the outcome.
void RunBehindWaitDialog(ITask& task, int captionRow);
