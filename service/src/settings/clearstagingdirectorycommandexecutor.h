#pragma once
// CClearStagingDirectoryCommandExecutor: empties the staging directory
// (CLEARSTAGING, and the first step of every stage chain). Its own gate keeps
// it from clearing a bundle that is being staged or installed; the staging
// directory policy keeps it from emptying a folder that is not the agent's.
#include <QString>

#include "commands/commandexecutor.h"
#include "namespaces/vekmetadatainterface.h"

class CClearStagingDirectoryCommandExecutor : public CCommandExecutor
{
public:
    // `metadata` is copied: every read and write goes through the copy, which
    // reaches the same local records and controller. `inChain`: built as a
    // member of a stage chain; `automaticRun`: the factory's queued-update
    // flag (the service's automatic deployment).
    CClearStagingDirectoryCommandExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata, bool inChain,
                                          bool automaticRun);
    ~CClearStagingDirectoryCommandExecutor() override;

    // 0 cleared or nothing to clear; 1 refused or not cleared.
    int execute() override;
    // By RequestStatus (any case): Staging, Installing and
    // InstalledPendingReboot only in an automatic run; Staged in a chain or an
    // automatic run; every other state always.
    bool isCommandAllowed() override;

    // "stagingdirectory" against the working directory, which older agents
    // stored; and its successor in the agent's temporary directory.
    static QString legacyStagingDirectory();
    static QString currentStagingDirectory();

    bool isInChain() const { return m_inChain; }
    bool isAutomaticRun() const { return m_automaticRun; }

private:
    CVEKMetadataInterface m_metadataCopy;
    bool m_inChain;
    bool m_automaticRun;
};
