#pragma once
// Failure lines of the controller commands in the library's debug log.
#include "commands/command.h"
#include "support/debuglog.h"

// "<operation>: Transaction failed (<channel status>)" when the exchange
// failed, else "<operation>: Command failed (<controller status>)".
inline void LogCommandFailure(const char *operation, const Rond::COMMAND &command)
{
    if (command.Status() != 0)
        BREL_LOG(kivsrv::DebugLevelError, "%s: %s failed (%lu)", operation, "Transaction",
                 static_cast<unsigned long>(command.Status()));
    else
        BREL_LOG(kivsrv::DebugLevelError, "%s: %s failed (%lu)", operation, "Command",
                 static_cast<unsigned long>(command.ControllerStatus()));
}
