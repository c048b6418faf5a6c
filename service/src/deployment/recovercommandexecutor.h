#pragma once
// CRecoverCommandExecutor: the head of the recover chain (no verb). An agent
// that stopped in the middle of staging or installing leaves RequestStatus at
// "Staging" or "Installing" with nothing running any more; this moves it to
// the failure state (or back to "Scheduled" for a schedule that stages now
// and retries at deploy time), or, during a self-update whose engine install
// report exists, hands over to the chain's deploy-finish executor. A
// verification cut short leaves "Activating" with `Verify` "verifying": that
// becomes ActivateFailed.
#include <QSharedPointer>

#include "commands/commandexecutor.h"

class CNYRAdapter;

class CRecoverCommandExecutor : public CCommandExecutor
{
public:
    // Results.
    static constexpr int ResultNothingToRecover = 28;

    // `nyrAdapter` (not owned) ejects the bundle image; the deploy-finish
    // executor is shared with the chain.
    CRecoverCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata, CNYRAdapter *nyrAdapter,
                            const QSharedPointer<CCommandExecutor> &installFinishExecutor);
    ~CRecoverCommandExecutor() override;

    // 28 nothing to recover here; 57 after a staging recovery; 58 after an
    // installing or activating one; the state writer's non-zero result when it failed.
    int execute() override;
    // Always true.
    bool isCommandAllowed() override;

    CNYRAdapter *adapter() const { return m_nyradapter; }
    const QSharedPointer<CCommandExecutor> &installFinishExecutor() const { return m_installfinishexecutor; }
    bool keepImage() const { return m_keepimage; }

private:
    int recoverStaging();
    int recoverActivating();
    int recoverInstalling(bool selfUpdate, const QString &stagingDirectory);
    int writeInstallFailed();

    CVEKMetadataInterface *m_metadataInterface;
    CNYRAdapter *m_nyradapter;
    QSharedPointer<CCommandExecutor> m_installfinishexecutor;
    // Set: the schedule-retry road leaves the bundle image inserted. Nothing
    // sets it, so that road always ejects.
    bool m_keepimage = false;
};
