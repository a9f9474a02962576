// The format command; the format dialog and its task follow here.
#include "client/commands/format_command.h"

std::uint32_t CFormatDeviceCommand::Execute()
{
    return 0;
}
