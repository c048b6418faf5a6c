#pragma once
// CClearAROCredsCommandExecutor: CLEARAROCREDS removes the controller user
// name and password from the agent's credential store; a stored client
// certificate stays (and with it the key file).
#include "commands/commandexecutor.h"

class CClearAROCredsCommandExecutor : public CCommandExecutor
{
public:
    CClearAROCredsCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata);
    ~CClearAROCredsCommandExecutor() override;

    // 0 cleared; 1 refused by the gate or nothing stored to clear.
    int execute() override;
    // Refused while a request is staging, installing or activating: those
    // runs log in with the stored credentials.
    bool isCommandAllowed() override;
};
