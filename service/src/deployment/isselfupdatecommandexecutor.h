#pragma once
// CIsSelfUpdateCommandExecutor: ISSELFUPDATE prints "yes" while a self-update
// of the agent is marked (IsSelfUpdate), else "no". The word is the answer:
// the result is always 1, so the command's exit status is 1 either way.
#include "commands/commandexecutor.h"

class CIsSelfUpdateCommandExecutor : public CCommandExecutor
{
public:
    CIsSelfUpdateCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata);
    ~CIsSelfUpdateCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

private:
    CVEKMetadataInterface *m_metadataInterface;
};
