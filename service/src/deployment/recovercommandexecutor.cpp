/*
 * Takes a request state left at Staging, Installing or Activating by an interrupted run and moves
 * it on, so that the request does not look busy for ever. `execute` reads the metadata once, gives
 * up with 28 while another process may still own the request, and then hands over to one recovery
 * method per state. The recovery methods write the new request state first and touch the other
 * metadata only when that write answered 0. A failed write therefore returns its own code and
 * leaves the marks that a later run needs to recognise the same case.
 */
#include "deployment/recovercommandexecutor.h"

#include <QFileInfo>

#include "engine/kivrukadapter.h"
#include "global/cglobal.h"
#include "global/messageids.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"
#include "staging/isomounter.h"

namespace {

// Compares the whole text without regard to case: "STAGING" matches "Staging", an empty value
// matches none of the states.
bool sameText(const QString &value, const char *text)
{
    return value.compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
}

} // namespace

CRecoverCommandExecutor::CRecoverCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                                 CNYRAdapter *nyrAdapter,
                                                 const QSharedPointer<CCommandExecutor> &installFinishExecutor)
    : CCommandExecutor(automode, silent, metadata),
      m_metadataInterface(metadata),
      m_nyradapter(nyrAdapter),
      m_installfinishexecutor(installFinishExecutor)
{
}

CRecoverCommandExecutor::~CRecoverCommandExecutor() = default;

bool CRecoverCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRecoverCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    const QString requestStatus = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    const bool selfUpdate = m_metadataInterface->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
    const QString staging = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    const bool staged = sameText(requestStatus, "Staging");
    const bool activating = sameText(requestStatus, "Activating");
    if (!staged && !activating && !sameText(requestStatus, "Installing"))
        return ResultNothingToRecover;
    // Somebody is still at work on the request: the service (seen from a
    // command) or an on-demand command (seen from the service).
    if (!m_automode && CGlobal::isServiceProcessRunning())
        return ResultNothingToRecover;
    if (m_automode && CGlobal::isOnDemandLockHeld())
        return ResultNothingToRecover;
    // Handled before the line below, which tells only Staging from everything else: past this
    // point the state can only be Staging or Installing.
    if (activating)
        return recoverActivating();
    return staged ? recoverStaging() : recoverInstalling(selfUpdate, staging);
}

int CRecoverCommandExecutor::recoverActivating()
{
    // Activating also waits for the verification after a reboot: only a
    // verification that was itself cut short is recovered.
    if (!sameText(m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Verify")), "verifying"))
        return ResultNothingToRecover;
    const int written = writeState(QStringLiteral("ActivateFailed"), RecoveryDeployFailed);
    if (written != 0)
        return written;
    // Cleared only after the state write. Left at "verifying", the mark would make the next
    // request that reaches Activating look like a verification cut short.
    m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("Verify"), QStringLiteral("noVerify"));
    VEK_LOG(LOG_INFO, QStringLiteral("Successfully recovered from activating; state set to ActivateFailed"));
    return RecoveryDeployFailed;
}

// Chooses among three target states, but the code written and returned is RecoveryStageFailed for
// each of them; the message ids tell the cases apart. Without a pending schedule the target stays
// StageFailed and no id is added.
int CRecoverCommandExecutor::recoverStaging()
{
    QString target = QStringLiteral("StageFailed");
    QList<int> ids;
    if (m_metadataInterface->isScheduledDeployPending()) {
        const QString status = m_metadataInterface->scheduleStatusText();
        if (sameText(status, "In Progress")) {
            // The schedule's own run was staging: it failed.
        } else if (sameText(status, "Waiting")
                   && sameText(m_metadataInterface->getScheduleOption(), "StageImmediatelyAndRetryAtDeployTime")) {
            // For example, "Waiting" with StageImmediatelyAndRetryAtDeployTime goes back to
            // Scheduled, because the staging is still to be tried again at deploy time.
            target = QStringLiteral("Scheduled");
            ids << RetryStageAtScheduleTime;
            if (!m_keepimage) {
                // The outcome of the ejection is only logged; the state below is written either
                // way.
                CISOMounter mounter(m_nyradapter);
                if (mounter.dismountISO(QStringLiteral("DVD")) == 0)
                    VEK_LOG(LOG_INFO, QStringLiteral("Dismounting ISO Success\n"));
                else
                    VEK_LOG(LOG_ERROR, QStringLiteral("Dismounting ISO failed\n"));
            }
        } else {
            // Reached by "Waiting" with another schedule option and by any status text other than
            // the two tested above.
            target = QStringLiteral("ScheduleFailed");
            ids << ScheduleMissed;
        }
    }
    const int written = writeState(target, RecoveryStageFailed, ids);
    if (written != 0)
        return written;
    if (target == QLatin1String("StageFailed"))
        VEK_LOG(LOG_INFO, QStringLiteral("Successfully recovered from staging; state set to StageFailed"));
    return RecoveryStageFailed;
}

// Answers 0 on success, not 58: both callers turn the 0 into RecoveryDeployFailed, and the
// self-update one still has a flag to clear first.
int CRecoverCommandExecutor::writeInstallFailed()
{
    const int written = writeState(QStringLiteral("InstallFailed"), RecoveryDeployFailed);
    if (written != 0)
        return written;
    VEK_LOG(LOG_INFO, QStringLiteral("Successfully recovered from installing; state set to InstallFailed"));
    // The engine of the request is gone, as at the end of its own run: its
    // pid, by now free or another program's, is no longer ours to wait for.
    m_metadataInterface->setInt(VEK_NAMESPACE, QStringLiteral("KIVRUKPID"), 0);
    return 0;
}

int CRecoverCommandExecutor::recoverInstalling(bool selfUpdate, const QString &stagingDirectory)
{
    if (!selfUpdate) {
        const int written = writeInstallFailed();
        return written != 0 ? written : RecoveryDeployFailed;
    }
    const bool newerNames = CKIVRUKAdapter::isRUKDebrandedVersion(stagingDirectory);
    // The report is looked for before the running engine: once it exists the deploy finish takes
    // over, even if the engine service is still up.
    if (QFileInfo::exists(CKIVRUKAdapter::installDetailsPath(newerNames))) {
        VEK_LOG(LOG_INFO, QStringLiteral("RUK_InstallDetails.xml exists; running deploy finish as part of recovery\n"));
        if (m_installfinishexecutor)
            m_installfinishexecutor->execute();
        return ResultNothingToRecover;
    }
    if (CGlobal::isRukServiceRunning()) {
        VEK_LOG(LOG_INFO, QStringLiteral("RUK is running; no recovery needed\n"));
        return ResultNothingToRecover;
    }
    const int written = writeInstallFailed();
    if (written != 0)
        return written;
    // Reset last, so that after a failed state write the next recovery still takes the self-update
    // branch.
    m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    return RecoveryDeployFailed;
}
