#pragma once
// CRegisterProviderCommandExecutor: registers the agent again as a provider
// of the controller's store, forcing the registration, with its root and
// Settings namespaces. No verb of its own: the deploy-finish, deploy and
// recover chains hold it (the initialisation after an installation runs it).
#include "commands/commandexecutor.h"

class CRegisterProviderCommandExecutor : public CCommandExecutor
{
public:
    CRegisterProviderCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata);
    ~CRegisterProviderCommandExecutor() override;

    // The registration's result (0 success); nothing on the console.
    int execute() override;
    // Runs in any request state.
    bool isCommandAllowed() override;

private:
    CVEKMetadataInterface *m_metadataInterface;
};
