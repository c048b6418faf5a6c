/*
 * Resumes an interrupted installation from what the metadata store says and closes its records.
 * execute() picks the path: a queued update is handed on, Installing leads to the wait for the
 * engine process and then the shared completion, and Staged or Scheduled leads to recording a
 * self-update from the return code. The steps pass state through the store rather than through
 * members, so flags such as IsSelfUpdate and KIVRUKPID have to be read before the closing step
 * resets them. Inventory changes are made in memory first and count only once the record is
 * written back.
 */
#include "deployment/installfinishcommandexecutor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include "application/kivtoolsapplication.h"
#include "deployment/installcommandexecutor.h"
#include "engine/kivrukadapter.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "staging/staginglayout.h"
#include "records/stagingdirectorypolicy.h"

const char CInstallFinishCommandExecutor::BackupConfigFile[] = "/usr/local/vek/vek_cfg_bkp.dat";
const char CInstallFinishCommandExecutor::UserConfigFile[] = "/usr/local/vek/vek_cfg.dat";
const char CInstallFinishCommandExecutor::RecoveryFile[] = "/usr/local/vek/vek_recovery.dat";
const char CInstallFinishCommandExecutor::OldStagingDirectory[] = "/opt/kiv/kivvek/stagingdirectory";

namespace {

// The whole text must match and only its case is free: "staged" passes for "Staged", while an
// empty or longer value does not.
bool sameText(const QString &value, const char *text)
{
    return value.compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
}

// The static timer starts on the first call and serves the whole process, so a reading has meaning
// only as a difference: a start of 0 and a later 10000 are ten seconds apart, even if the wall
// clock was changed in between.
qint64 monotonicMs()
{
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.elapsed();
}

} // namespace

CInstallFinishCommandExecutor::CInstallFinishCommandExecutor(
    bool automode, bool silent, CVEKMetadataInterface *metadata, CNYRAdapter *nyrAdapter, CNYRInterface *nyrInterface,
    const QSharedPointer<CCommandExecutor> &rebootExecutor, const QSharedPointer<CCommandExecutor> &registerExecutor,
    const QSharedPointer<CCommandExecutor> &verifyExecutor,
    const QSharedPointer<CCommandExecutor> &registerProviderExecutor,
    const QSharedPointer<CCommandExecutor> &deployExecutor, const QString &returnCode, bool initialise,
    bool rebootAllowed, bool offlineEnvironment)
    : CCommandExecutor(automode, silent, metadata),
      m_metadataInterface(metadata),
      m_nyradapter(nyrAdapter),
      m_nyrinterface(nyrInterface),
      m_rebootexecutor(rebootExecutor),
      m_registerproviderexecutor(registerProviderExecutor),
      m_verifyexecutor(verifyExecutor),
      m_registerexecutor(registerExecutor),
      m_deployexecutor(deployExecutor),
      m_returncode(returnCode),
      m_initialise(initialise),
      m_rebootallowed(rebootAllowed),
      m_offlineenvironment(offlineEnvironment),
      m_clock(monotonicMs)
{
}

CInstallFinishCommandExecutor::~CInstallFinishCommandExecutor() = default;

bool CInstallFinishCommandExecutor::isCommandAllowed()
{
    return true;
}

int CInstallFinishCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // With the flag set, nothing below runs until the recovery marker has been consumed: a failed
    // import or an absent marker ends the run here with 1.
    if (m_initialise && !initialiseAfterInstallation())
        return 1;

    // The queued mode is tested before RequestStatus, so a queued update takes its own path
    // whatever status is stored.
    const int updateMode = m_metadataInterface->checkUpdateMode();
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("update mode is detected as : %1").arg(updateMode), 7);
    if (updateMode == UpdateModeQueuedInProgress)
        return CKIVTOOLSApplication::runQueuedUpdateExecutor(true, m_metadataInterface, m_nyradapter, m_nyrinterface,
                                                             m_offlineenvironment, m_returncode);

    // Read before the synchronisations below, so the later comparison uses the value the store
    // held on entry.
    const QString viaMode =
        m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("InstallOrStageOccurredViaMode"));
    const QString requestStatus = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    if (sameText(requestStatus, "Installing")) {
        m_metadataInterface->syncFromNyr(true, true, true, true);
        return waitForRukAndFinishDeployment();
    }
    // Any other status, an empty one included, means there is nothing to finish. Staged and
    // Scheduled end with 1 below, whether or not a self-update was in progress.
    if (!sameText(requestStatus, "Staged") && !sameText(requestStatus, "Scheduled"))
        return 0;

    const QString selfUpdateStatus = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus"));
    if (sameText(selfUpdateStatus, "InProgress")) {
        m_metadataInterface->syncFromNyr(true, true, true, true);
        // The result is recorded before the deploy executor may run, so the self-update is already
        // closed when the rest of the baseline starts.
        updateSelfUpdateResult();
        // Unlike viaMode, this is read after the synchronisation. Either value is enough to go on:
        // a mode of "ondemand", or a deployment recorded as started in one of the two on-demand
        // ways.
        const QString mode = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
        if (sameText(mode, "ondemand") || sameText(viaMode, "DeployedInOnDemandAroQueuedMode")
            || sameText(viaMode, "DeployedInOnDemandMode")) {
            // The rest of the staged baseline goes on in this process; its
            // result is the deploy executor's own business.
            if (m_deployexecutor)
                m_deployexecutor->execute();
        } else {
            VEK_LOG(LOG_INFO, QStringLiteral("Mode is not ondemand; so exiting"));
        }
    }
    return 1;
}

// Waits for the engine to end or the limit to pass, then completes or fails the deployment. All
// outcomes, an invalid pid included, go through the same closing step that resets the self-update
// flag and the pid.
int CInstallFinishCommandExecutor::waitForRukAndFinishDeployment()
{
    // Kept in a local because the stored flag is cleared before the decision on gathering logs
    // needs it.
    const bool selfUpdate = m_metadataInterface->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
    const int pid = m_metadataInterface->getInt(VEK_NAMESPACE, QStringLiteral("KIVRUKPID"));
    QString staging = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    const bool newerNames = CKIVRUKAdapter::isRUKDebrandedVersion(staging);
    // At one poll every 10 seconds the offline limit of 3600000 ms allows about 360 polls, and the
    // normal 21600000 ms about 2160.
    const qint64 limit = m_offlineenvironment ? OfflineWaitLimitMs : WaitLimitMs;

    // This value is returned unchanged when the pid is invalid; the other two branches replace it.
    int result = 1;
    if (pid < 1) {
        displayMessage(QStringLiteral("Invalid RUK pid found"), true, true, SeverityError);
    } else {
        const qint64 start = m_clock();
        VEK_LOG(LOG_INFO, QStringLiteral("Check for RUK PID %1").arg(pid));
        // Only the engine's own process is waited for: the recorded pid may
        // since name another program, which would hold the wait to its limit.
        const auto engineRunning = [&] { return CGlobal::isEngineProcess(staging, pid); };
        bool shownProgress = false;
        // An engine that has already ended shows no progress text, and then no line end is owed
        // after the loop.
        if (engineRunning()) {
            displayMessage(QStringLiteral("Deployment in progress..."), true, false);
            shownProgress = true;
        }
        // The process is looked at before the time, so the loop stops at the first poll that finds
        // the engine gone. The limit is tested only between polls, so the wait can overrun it by
        // about one interval.
        while (engineRunning() && m_clock() - start < limit) {
            VEK_LOG(LOG_INFO, QStringLiteral("Waiting for RUK to exit"));
            CKIVTOOLSApplication::waitMilliseconds(PollIntervalMs);
            displayMessage(QStringLiteral("."), true, false);
        }
        // The row of dots has no line end of its own: close it before the
        // next message.
        if (shownProgress && !m_automode && !m_silent)
            CGlobal::printConsole(QString(), true);
        // An engine that was gone on entry arrives here with almost no time elapsed and goes
        // straight to the completion.
        if (m_clock() - start < limit) {
            VEK_LOG(LOG_INFO, QStringLiteral("RUK process finished"));
            // The lock is lifted before the completion starts. A failure to lift it is only logged
            // and does not change the result.
            removeStagingLock();
            result = CInstallCommandExecutor::finishDeployment(this, m_metadataInterface, m_nyradapter,
                                                               m_nyrinterface, m_offlineenvironment, m_automode,
                                                               m_rebootallowed, m_registerexecutor, m_rebootexecutor,
                                                               m_verifyexecutor);
        } else {
            result = CInstallCommandExecutor::failOnRukTimeout(this, newerNames);
        }
    }

    m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    // With the pid at 0, a later run that still finds Installing takes the invalid-pid branch
    // instead of waiting for an old process, unless a new pid has been recorded.
    m_metadataInterface->setInt(VEK_NAMESPACE, QStringLiteral("KIVRUKPID"), 0);
    const bool saveLogs = m_metadataInterface->getBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"));
    // Read again because the completion has run since the first read; newerNames keeps the answer
    // taken from the earlier path.
    staging = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    if (selfUpdate && saveLogs) {
        // Nothing of this run proved the staged engine files: the script
        // beside the agent gathers, never the staged one.
        QString archive;
        CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Deploy"), false, true, staging, archive, false, newerNames);
    }
    return result;
}

// Clears the immutable attribute on the whole old staging tree, since files that carry it cannot
// be changed or deleted even by root. A missing directory is a normal case and ends the step.
void CInstallFinishCommandExecutor::removeStagingLock()
{
    const QString directory = QLatin1String(OldStagingDirectory);
    if (!QFileInfo(directory).isDir()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Old staging directory is not present"));
        return;
    }
    // A fixed text: nothing from outside reaches the shell.
    const QString command = QStringLiteral("%1 %2").arg(QStringLiteral("chattr -R -i "), directory);
    VEK_LOG(LOG_INFO, QStringLiteral("Removing the lock created on kivvek staging directory using %1").arg(command));
    if (CGlobal::runSystemCommand(command, true) == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("kivvek staging directory lock successfully removed"));
    else
        VEK_LOG(LOG_INFO, QStringLiteral("Could not remove kivvek staging directory lock"));
}

void CInstallFinishCommandExecutor::updateSelfUpdateResult()
{
    // Asked again because execute() has synchronised since its own check. It left early for this
    // mode, so on that path the mode is met here only if it changed in between.
    const bool queuedMode = m_metadataInterface->checkUpdateMode() == UpdateModeQueuedInProgress;
    if (queuedMode) {
        VEK_LOG(LOG_INFO, QStringLiteral("VEK is in kastra mode, not setting self-update flag to false"));
    } else {
        CKIVToolsSystemInventoryNS inventory;
        // A failed read skips only the inventory part; the status and the file removal below still
        // follow.
        if (m_metadataInterface->getSystemInventory(inventory) != 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to read the System Inventory name space"));
        } else {
            bool number = false;
            // Only text that parses as the decimal number 1 counts as success. An empty code fails
            // to parse and "2" parses to another value, so both are recorded as a failure.
            const int code = m_returncode.toInt(&number, 10);
            if (number && code == 1) {
                m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
                m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus"),
                                               QStringLiteral("Completed"));
                updateVEKStatus(inventory, true);
            } else {
                updateVEKStatus(inventory, false);
                VEK_LOG(LOG_INFO, QStringLiteral("VEK installation failed"));
            }
            // updateVEKStatus() changed only the record in memory; this call stores it. A failed
            // write is reported but does not stop the closing steps.
            if (m_metadataInterface->writeSystemInventory(inventory) != 0) {
                displayMessage(QStringLiteral("Failed to update deploy results"), true, true, SeverityInfo);
                VEK_LOG(LOG_ERROR,
                        QStringLiteral("Failed to update the VEK deployment result in System Inventory namespace"));
            }
        }
    }

    // Completed here means handled, not successful: it is set after a failure and in queued mode
    // too, so the next execute() does not record the same self-update again. Success or failure is
    // told by DeploymentResult in the inventory.
    m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Completed"));
    // This also lowers the flag after a failed installation or an unreadable inventory, which the
    // branch above leaves untouched. In queued mode the flag stays up.
    if (!queuedMode)
        m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    const QString name = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("VEKCompName"));
    const QString staging = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    // The name is a setting the controller may write: only a plain file name
    // inside the staging directory is removed, never a path that leads out.
    if (!StagingLayout::isPlainFileName(name)) {
        VEK_LOG(LOG_WARN, QStringLiteral("Component name %1 is not a plain file name; nothing removed").arg(name));
        return;
    }
    // With an empty path QDir would resolve the name against the process's working directory and
    // the removal would hit a file there.
    if (staging.isEmpty())
        return;
    // Only from a folder that is the agent's own: a staging directory set to
    // one of its other folders holds the agent's keys and records.
    QString error;
    if (!CStagingDirectoryPolicy::mayClear(staging, error)) {
        VEK_LOG(LOG_ERROR, error);
        return;
    }
    CGlobal::removeFile(QDir(staging).absoluteFilePath(name));
}

// Writes the outcome into the inventory entries whose file name contains the stored component
// name. The record is changed in memory only, and storing it is left to the caller.
void CInstallFinishCommandExecutor::updateVEKStatus(CKIVToolsSystemInventoryNS &record, bool succeeded)
{
    VEK_LOG(LOG_INFO, QStringLiteral("In CInstallFinishCommandExecutor::updateVEKStatus()"));
    bool ok = false;
    const HIntentList components = record.getHIntentList(QStringLiteral("ComponentInventory"), &ok);
    // A list that could not be read and one without entries are handled alike: the record stays as
    // it was.
    if (components.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Component inventory is empty"));
        return;
    }
    const QString name = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("VEKCompName"));
    for (const HSharedPtr &entry : components) {
        if (!entry)
            continue;
        const QString fileName = entry->getString(QStringLiteral("ComponentFileName"), &ok);
        // An empty name is in every file name: it names no entry at all.
        if (!name.isEmpty() && fileName.contains(name, Qt::CaseSensitive)) {
            if (succeeded) {
                // The old version has to be saved before it is overwritten. With 1.0 installed and
                // 2.0 in the baseline, the entry ends with 1.0 as previous and 2.0 as installed;
                // an empty installed version becomes "NotInstalled".
                const QString installed = entry->getString(QStringLiteral("InstalledVersion"), &ok);
                entry->setString(QStringLiteral("PreviousInstalledVersion"),
                                 installed.isEmpty() ? QStringLiteral("NotInstalled") : installed);
                entry->setString(QStringLiteral("InstalledVersion"),
                                 entry->getString(QStringLiteral("VersionInBaseline"), &ok));
                entry->setString(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
            } else {
                // A failure blanks the installed version and leaves PreviousInstalledVersion as it
                // was.
                entry->setString(QStringLiteral("InstalledVersion"), QString());
                entry->setString(QStringLiteral("DeploymentResult"), QStringLiteral("Failed"));
            }
        }
    }
    record.setHIntentList(QStringLiteral("ComponentInventory"), components, false);
}
