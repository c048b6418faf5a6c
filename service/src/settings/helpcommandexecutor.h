#pragma once
// CHelpCommandExecutor: HELP (and "?") prints the notice and the usage text,
// which is read at run time from ../data/OnDemandHelp.txt beside the program.
#include "commands/commandexecutor.h"

class CHelpCommandExecutor : public CCommandExecutor
{
public:
    CHelpCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata);
    ~CHelpCommandExecutor() override;

    // 0 when the help file was read, 1 when it cannot be.
    int execute() override;
    // Always allowed.
    bool isCommandAllowed() override;

    // The help file, relative to the program's folder.
    static const char *const HelpFile;
};
