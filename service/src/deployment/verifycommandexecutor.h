#pragma once
// CVerifyCommandExecutor: VERIFY, and the verification step of the deploy
// chains. It ends an update cycle: for the verb it first makes sure the
// server rebooted since the deployment (LastBootUptime against the host's
// boot time), releases the service that was installed for the automatic
// verification, then checks that the staged engine and components are still
// there and unchanged and, with the newer engine, that the installed versions
// are in effect; the request moves to Activated or ActivateFailed. `Verify`
// makes the verb a one-shot operation per deployment ("verifying" while it
// runs, "noVerify" once it ended).
#include <QDateTime>
#include <QSharedPointer>
#include <QString>

#include "application/kivtoolsservicemanager.h"
#include "commands/commandexecutor.h"
#include "namespaces/vekmetadatainterface.h"

class CVerifyCommandExecutor : public CCommandExecutor
{
public:
    // Results of the run (its message ids: global/messageids.h).
    static constexpr int ResultGateRefused = 15;
    static constexpr int ResultActivated = 34;
    static constexpr int AuditServiceLog = 7;

    // `metadata` (not owned) is the base's pointer, through which the state
    // writer and the granular status go; every other read and write goes
    // through a copy of it taken here. The deregister executor (a
    // CDeregisterCommandExecutor in every chain the factory builds) stops and
    // deregisters the service over `serviceManager`. `skipRebootDetection`:
    // the deploy chains verify at once. `force`: activate without any check.
    CVerifyCommandExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata,
                           const QSharedPointer<CCommandExecutor> &deregisterExecutor,
                           const CKIVToolsServiceManagerSharedPtr &serviceManager, bool skipRebootDetection,
                           bool force);
    ~CVerifyCommandExecutor() override;

    // 34 activated; 15 the gate refused; 74 or 76 the activation failed (73
    // the staged engine files failed their check, 51 the staging-directory
    // policy refused the folder they would run from); a state write's non-zero
    // answer; otherwise (nothing activated nor failed) the service state
    // code, or the deregistration's or the management product mirror's
    // result. README.md beside it has the table.
    int execute() override;
    bool isCommandAllowed() override;

    bool skipsRebootDetection() const { return m_skipRebootDetection; }
    bool isForced() const { return m_forceflag; }
    const CKIVToolsServiceManagerSharedPtr &serviceManager() const { return m_serviceManager; }
    const QSharedPointer<CCommandExecutor> &deregisterExecutor() const { return m_deregisterExecutor; }

private:
    // One run's values shared by its paths.
    struct Run
    {
        int result = 0;
        QString stagingDirectory;
        QString mode;
        int serviceState = 0;
        QString keptVerify;
        // Unset until the reboot detection determined it.
        QDateTime currentBoot;
        // Found by the verification; false on the other paths.
        bool newerEngine = false;
        // True only once this run proved the staged engine files: on every
        // other path the log gathering takes the script beside the agent.
        bool useStagedScript = false;
    };

    void releaseService(Run &run);
    bool detectReboot(Run &run);
    void endWithoutReboot(Run &run);
    void activateForced(Run &run);
    void verify(Run &run);
    void closeVerification(Run &run);
    void tail(Run &run);

    bool m_skipRebootDetection;
    bool m_forceflag;
    CVEKMetadataInterface m_ownState;
    CKIVToolsServiceManagerSharedPtr m_serviceManager;
    QSharedPointer<CCommandExecutor> m_deregisterExecutor;
};
