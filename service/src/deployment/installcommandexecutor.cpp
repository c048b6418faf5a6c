/*
 * Deploys the requested update. execute() passes the gate in isCommandAllowed(), stages if that is
 * still due, and then either starts the agent's self-update or has deployWithEngine() check the
 * staged engine and run it. The steps share their state through the metadata: RequestStatus is
 * read again after staging because the stage executor may have changed it. Failures are recorded
 * with writeState(), and a nonzero answer from it is returned in place of the failure's own code.
 */
#include "deployment/installcommandexecutor.h"

#include <QDateTime>
#include <QFileInfo>

#include <utility>

#include "engine/kivrukadapter.h"
#include "engine/securityutility.h"
#include "global/cglobal.h"
#include "global/messageids.h"
#include "global/constants.h"
#include "global/logger.h"
#include "hintent/chintent.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "staging/staginglayout.h"
#include "records/stagingdirectorypolicy.h"

namespace {

const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");

bool containsText(const QString &value, const char *text)
{
    return value.contains(QLatin1String(text), Qt::CaseInsensitive);
}

// Compares the whole text, which matters for RequestStatus: a search for "Pending" would also hit
// "InstalledPendingReboot", a state with a different path through execute().
bool sameText(const QString &value, const char *text)
{
    return value.compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
}

} // namespace

CInstallCommandExecutor::CInstallCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                                 CNYRAdapter *nyrAdapter, CNYRInterface *nyrInterface,
                                                 const QSharedPointer<CCommandExecutor> &stageExecutor,
                                                 const QSharedPointer<CCommandExecutor> &rebootExecutor,
                                                 const QSharedPointer<CCommandExecutor> &registerExecutor,
                                                 const QSharedPointer<CCommandExecutor> &verifyExecutor,
                                                 const QSharedPointer<CSecurityUtility> &securityUtility,
                                                 bool rebootAfterDeploy, bool offlineEnvironment,
                                                 BackupExecutorBuilder buildBackupExecutor)
    : CCommandExecutor(automode, silent, metadata), m_metadata(metadata), m_nyradapter(nyrAdapter),
      m_nyrinterface(nyrInterface), m_stageexecutor(stageExecutor), m_rebootexecutor(rebootExecutor),
      m_registerexecutor(registerExecutor), m_verifyexecutor(verifyExecutor), m_securityutility(securityUtility),
      m_rebootafterdeploy(rebootAfterDeploy), m_offlineenvironment(offlineEnvironment),
      m_buildbackupexecutor(std::move(buildBackupExecutor))
{
}

CInstallCommandExecutor::~CInstallCommandExecutor() = default;

// The gate asks in a fixed order: mode against environment, request status, a running engine, and
// last the permission of the update manager. The first refusal ends it, after a message on display
// or a written state that gives the reason; execute() then returns gateRefusal().
bool CInstallCommandExecutor::isCommandAllowed()
{
    const QString operationMode = m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("OperationMode"));
    const bool offlineMode = operationMode == QLatin1String("Offline");
    // Mode and environment have to agree: offline with offline, or any other mode with an online
    // environment. The two mixed cases are refused.
    if (!m_offlineenvironment) {
        if (offlineMode) {
            displayMessage(
                QStringLiteral("Mode is recognised as Offline, but the Environment is Online. Command will not proceed"),
                true, true, SeverityError);
            return false;
        }
    } else if (offlineMode) {
        VEK_LOG(LOG_INFO, QStringLiteral("Deploy Command, Mode is recognised as Offline"));
        // A failed write does not refuse the command. The value is set before the remaining
        // questions are asked, so it stays even if one of them refuses.
        if (m_metadata->setString(VEK_NAMESPACE, QStringLiteral("Verify"), QStringLiteral("noVerify")) == 0)
            VEK_LOG(LOG_INFO, QStringLiteral("successfully set verify field to noverify\n"));
    } else {
        displayMessage(
            QStringLiteral("Mode is recognised as Online but Environment is Offline. Command will not proceed"), true,
            true, SeverityError);
        return false;
    }

    const QString status = m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    // "InstalledPendingReboot" passes only when a reboot was requested with the deploy, since the
    // reboot is all that is left to do then.
    const bool allowed = sameText(status, "Pending") || sameText(status, "Staged") || sameText(status, "Scheduled")
        || (m_rebootafterdeploy && sameText(status, "InstalledPendingReboot"));
    if (!allowed) {
        displayMessage(QStringLiteral("Current deploy status is %1. Deployment not allowed").arg(status));
        return false;
    }

    if (CGlobal::isRukServiceRunning()) {
        displayMessage(QStringLiteral("An instance of Ruk is already running. Deployment not allowed"));
        return false;
    }

    const QString mode = m_metadata->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
    const QString subOperation = m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"));
    // Without "Auto" in the mode, or with "Ignore" in the permission, the update manager has no
    // say at this point.
    if (!containsText(mode, "Auto") || containsText(subOperation, "Ignore"))
        return true;
    // A permission to stage is enough here if the mode includes deploying: the command may then
    // stage, and execute() asks again for "Deploy" before it installs.
    if (containsText(subOperation, "Deploy") || containsText(subOperation, "Stage")) {
        if (containsText(mode, "Deploy"))
            return true;
        // The status is written back unchanged; what is new is the message id that tells why
        // nothing happens.
        writeState(status, HigherVEKModeIsNeeded);
        return false;
    }
    // Reached in an automatic mode when the permission names none of "Ignore", "Deploy" and
    // "Stage".
    writeState(status, WaitingForUpdateManagerInstruction);
    return false;
}

int CInstallCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return gateRefusal();

    const QString status = m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    // Taken before staging, so that stageIfNeeded() judges by the message ids the request had when
    // the command began.
    const QStringList currentIds = CVEKMetadataInterface::collectMessageIDs(
        m_metadata->getObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs")));
    const QString staging = m_metadata->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));

    // Both flags are handed to deployWithEngine() by reference and then to the log collection. On
    // the paths that end earlier they keep these values.
    bool newEngine = false;
    bool useStagedScript = false;
    int result = 0;
    if (sameText(status, "InstalledPendingReboot")) {
        // Nothing is staged or installed on this path. Without a reboot executor the result is 1.
        result = m_rebootafterdeploy && m_rebootexecutor ? m_rebootexecutor->execute() : 1;
        saveLogsAfterDeploy(m_metadata, newEngine);
        return result;
    }

    const int stageResult = stageIfNeeded(status, currentIds);
    // Besides ResultSuccess, the stage results 2, 3 and 4 let the deploy go on. A 1, which is also
    // the answer when there is no stage executor, stops here and is returned.
    if (stageResult != ResultSuccess && (stageResult < 2 || stageResult > 4)) {
        displayMessage(QStringLiteral("Staging failed; could not proceed to deploy"), true, true, SeverityError);
        saveLogsAfterDeploy(m_metadata, newEngine);
        return stageResult;
    }

    CKIVToolsSystemInventoryNS inventory;
    // Read before it is written back, so that the write changes the start time and keeps the rest
    // of the inventory. If the write fails, that is logged and the deploy continues.
    m_metadata->getSystemInventory(inventory);
    const QString startTime = QDateTime::currentDateTime().toString(kTimeFormat);
    inventory.setString(QStringLiteral("DeployStartTime"), startTime);
    VEK_LOG(LOG_INFO, QStringLiteral("Deploy Start time - %1").arg(startTime));
    if (m_metadata->writeSystemInventory(inventory) != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Updating inventory results to systeminventory failed"));

    const QString statusAfterStage = m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    // A stage result that was let through does not prove that there is something to install; the
    // status does. With any other status the command ends here with the stage result.
    if (!sameText(statusAfterStage, "Staged") && !sameText(statusAfterStage, "Scheduled")) {
        saveLogsAfterDeploy(m_metadata, newEngine);
        return stageResult;
    }

    const QString subOperation = m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"));
    // The second question for permission. "Stage" alone passed the gate but stops here, after the
    // staging is done; so does a mode without "Auto", which the gate let through without looking
    // at the permission.
    if (!containsText(subOperation, "Ignore") && !containsText(subOperation, "Deploy")) {
        VEK_LOG(LOG_INFO,
                QStringLiteral("Deploy is not performed since the updatesuboperationallowed is %1").arg(subOperation));
        writeState(statusAfterStage, WaitingForUpdateManagerInstruction);
        return stageResult;
    }

    // Only informs: the on-demand deploy goes ahead and does not wait for the schedule.
    if (!m_automode && m_metadata->isScheduledDeployPending())
        displayMessage(QStringLiteral("There is a schedule deploy pending. Schedule deploy will be ignored and "
                                      "OnDemand deploy will start."));

    if (m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"))) {
        result = checkSelfUpdate(staging);
        // ResultSelfUpdateSignature is a signal between the methods here, not a result for the
        // caller. It is turned into the state "InstallFailed" and the code
        // CompSecurityVerficationFailed, or into the writer's answer if that is not 0.
        if (result == ResultSelfUpdateSignature) {
            result = writeState(QStringLiteral("InstallFailed"), CompSecurityVerficationFailed);
            if (result == 0) {
                displayMessage(QStringLiteral("Signature verification of components failed; Staging Failed"), true,
                               true, SeverityError);
                result = CompSecurityVerficationFailed;
            }
        }
        saveLogsAfterDeploy(m_metadata, false);
        return result;
    }

    result = deployWithEngine(staging, newEngine, useStagedScript);
    // The logs are collected after a failure too, with the flags as far as deployWithEngine() got
    // in setting them.
    saveLogsAfterDeploy(m_metadata, newEngine, useStagedScript);
    return result;
}

// The order matters: the folder is judged first, then the completeness of its files, then the
// signatures of the engine, and only after that is the engine asked for its version. Old reports
// and database files are cleared next, a backup is made if a builder was given, and
// runRukInstall() gives the result.
int CInstallCommandExecutor::deployWithEngine(const QString &staging, bool &newEngine, bool &useStagedScript)
{
    int result = writeState(QStringLiteral("Installing"), ResultSuccess);
    if (result != 0) {
        // The writer answers the code it was given when the state itself was
        // not written: that must not read as a successful deploy.
        return result == ResultSuccess ? 1 : result;
    }

    displayMessage(QStringLiteral("Deploying using baseline %1")
                       .arg(m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("UriBaselineVersion"))));
    // Set before the checks that follow, so that the log collection in execute() knows the kind of
    // engine even if one of them fails.
    newEngine = CKIVRUKAdapter::isRUKDebrandedVersion(staging);

    // The engine files are checked and then run by path: only from a folder
    // that no one but root can change on the way (the policy's ERROR line).
    const bool exists = QFileInfo(staging).isDir();
    if (!exists || !CStagingDirectoryPolicy::mayUse(staging)) {
        result = writeState(QStringLiteral("InstallFailed"), StagingDirectoryValidationFailed,
                            {StagingDirectoryValidationFailedDetail}, {QStringList(staging)});
        // If the state was not written, the writer answers with the failure code it was given, so
        // returning its answer still reports a failure. The same holds for the failures below.
        if (result != 0)
            return result;
        // Only the missing folder gets a message on display; for a refused one the policy has
        // logged its reason.
        if (!exists)
            displayMessage(QStringLiteral("Staging directory does not exists; deploy failed"), true, true,
                           SeverityError);
        return StagingDirectoryValidationFailed;
    }

    CKIVRUKAdapter adapter(staging, staging, m_metadata, m_offlineenvironment, newEngine);
    // Runs before the signature check, so missing files are reported as such and not as a bad
    // signature.
    if (!checkDirectDeploy(adapter)) {
        result = writeState(QStringLiteral("InstallFailed"), InstallFailedDueToMissingFiles);
        if (result != 0)
            return result;
        displayMessage(QStringLiteral("Deployment failed due to missing Ruk files/components in the staging directory"),
                       true, true, SeverityError);
        return InstallFailedDueToMissingFiles;
    }

    // The staged engine runs as root from a folder a controller setting
    // names: its files are proven again before it is started.
    if (!m_securityutility || m_securityutility->verifyEngineFiles(staging) != 0) {
        // Also reached without a security utility: an engine that cannot be checked is not
        // started.
        result = writeState(QStringLiteral("InstallFailed"), RUKSecurityVerficationFailed);
        if (result != 0)
            return result;
        displayMessage(QStringLiteral("Signature verification of Ruk files failed; Deploy Failed"), true, true,
                       SeverityError);
        return RUKSecurityVerficationFailed;
    }
    // Set only after the signatures have passed. When an earlier step fails, the log collection is
    // therefore told not to use the script from the staging folder.
    useStagedScript = true;

    // 0 means the version will do; any other answer ends the deploy with the result of
    // checkRukVersion().
    const int version = adapter.checkKIVRUKVersion();
    if (version != 0)
        return checkRukVersion(version);

    const QString executionDetailsFolder = QStringLiteral("/var/log/ruk");
    // A failure to remove these files is only logged, unlike the install details below, which end
    // the deploy when they cannot be removed.
    if (CKIVRUKAdapter::removeExecutionDetailsFiles() != 0)
        VEK_LOG(LOG_INFO,
                QStringLiteral("Failed to remove RUK_Execution_Details.xml from path %1\n").arg(executionDetailsFolder));
    // The remover answers true when the report stays behind.
    if (CKIVRUKAdapter::removeInstallDetailsFile(newEngine)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to remove %1\n").arg(CKIVRUKAdapter::installDetailsPath(newEngine)));
        return setDeploymentFailed(this, newEngine, NoAdditionalMessage, QStringList());
    }

    removeBaselineDatabase(staging, adapter);
    // The builder may be empty and may also return null; the deploy then runs without a backup.
    const QSharedPointer<CCommandExecutor> backup =
        m_buildbackupexecutor ? m_buildbackupexecutor(m_automode, true,
                                                      QStringLiteral("../config/backup_cfg_installing.dat"),
                                                      m_metadata, true)
                              : QSharedPointer<CCommandExecutor>();
    // The result is not looked at, so a failed backup does not stop the installation.
    if (backup)
        backup->execute();
    return runRukInstall(adapter);
}

// Staging is due for "Pending", and for "Scheduled" only when the request carries the message id
// that asks for a retry at the scheduled time. Otherwise it answers ResultSuccess without doing
// anything, which execute() takes as permission to go on.
int CInstallCommandExecutor::stageIfNeeded(const QString &requestStatus, const QStringList &currentIds)
{
    bool needed = sameText(requestStatus, "Pending");
    if (!needed && sameText(requestStatus, "Scheduled")) {
        QString retryId;
        // The message ids are kept as text, so the number is turned into its full form before the
        // list is searched.
        CGlobal::fullMessageId(RetryStageAtScheduleTime, retryId);
        needed = currentIds.contains(retryId, Qt::CaseInsensitive);
    }
    if (!needed)
        return ResultSuccess;
    setGranularStatus(PendingRequestAccepted, QString(), false);
    const int result = m_stageexecutor ? m_stageexecutor->execute() : 1;
    VEK_LOG(LOG_INFO, QStringLiteral("In CInstallCommandExecutor::execute(); After stage retCode=%1").arg(result));
    return result;
}

// Starts the self-update only from "Pending". With any other SelfUpdateStatus a repeated deploy
// command does nothing and answers 0, so the update is not started a second time.
int CInstallCommandExecutor::checkSelfUpdate(const QString &stagingDirectory)
{
    if (sameText(m_metadata->getString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus")), "Pending"))
        return startSelfUpdate(stagingDirectory);
    VEK_LOG(LOG_INFO, QStringLiteral("Self-update is in progress; doing nothing"));
    return 0;
}

// Checks the agent's own package and marks the self-update as started. It answers 0 or
// ResultSelfUpdateSignature, which execute() turns into a failed deploy.
int CInstallCommandExecutor::startSelfUpdate(const QString &stagingDirectory)
{
    const QString name = m_metadata->getString(VEK_NAMESPACE, QStringLiteral("VEKCompName"));
    // A setting the controller may write names the agent's own package: only
    // a plain file name inside the staging directory is taken.
    if (!StagingLayout::isPlainFileName(name)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The agent's package name %1 is not a file name").arg(name));
        // A bad name gets the same answer as a bad signature, so both end in the same state and
        // message.
        return ResultSelfUpdateSignature;
    }
    const QString package = StagingLayout::entryPath(stagingDirectory, name);
    // rpm accepts any key in its ring: the agent replaces itself only with a
    // package that one of the maker's keys signed, both checks reading the
    // same bytes, which must still be the staged file's.
    if (!m_securityutility || m_securityutility->checkMakerSignedPackage(package) != 0)
        return ResultSelfUpdateSignature;
    CGlobal::resetOwnBuildCheck();
    // Written only after the package has passed: a refused one leaves "Pending" in place, while
    // from here on checkSelfUpdate() will not start it again.
    m_metadata->setString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus"), QStringLiteral("InProgress"));
    displayMessage(QStringLiteral("Another version of VEK is about to get deployed. VEK will now exit for self-update. "
                                  "Use status command after sometime to know the deployment status"));
    return 0;
}

// True when the staged files are complete enough to deploy. compareKIVRUKFiles() answers true for
// a difference, hence the negation, while compareStagedComponents() has to answer 0.
bool CInstallCommandExecutor::checkDirectDeploy(CKIVRUKAdapter &adapter)
{
    setGranularStatus(VerifyStagedFiles, QString(), false);
    const bool engineDiffers = adapter.compareKIVRUKFiles();
    // With DirectDeploy set, the engine files alone decide and the components are not compared at
    // all.
    if (m_metadata->getBool(SETTINGS_NAMESPACE, QStringLiteral("DirectDeploy")))
        return !engineDiffers;
    const int components = adapter.compareStagedComponents();
    return !engineDiffers && components == 0;
}

// Expects a nonzero answer of checkKIVRUKVersion(). The known codes serve three times: to choose
// the text, as the message id in the written state, and as the return value. For 49 the state
// becomes "InstallFailed" with message 49, and 49 is returned if the write answers 0.
int CInstallCommandExecutor::checkRukVersion(int versionResult)
{
    QString text;
    switch (versionResult) {
    case 49:
        text = QStringLiteral("Version of Ruk in the baseline ISO is lower than 7.4; Deploy Failed");
        break;
    case 108:
        text = QStringLiteral("Version of Ruk in the baseline ISO is lower than 8.1.0; in higher security modes, the "
                              "minimum required version of Ruk is 8.1.0; Deploy Failed");
        break;
    // Two codes share one text, but the state and the result keep the one that came in.
    case 46:
    case 101:
        text = QStringLiteral("Unable to execute Ruk to verify Ruk version; Deploy Failed");
        break;
    default:
        // A code not listed above gives a plain 1, with no message from here.
        return 1;
    }
    const int result = writeState(QStringLiteral("InstallFailed"), versionResult);
    if (result != 0)
        return result;
    displayMessage(text, true, true, SeverityError);
    return versionResult;
}

// Does nothing when the staging folder holds no database of its own.
void CInstallCommandExecutor::removeBaselineDatabase(const QString &stagingDirectory, CKIVRUKAdapter &adapter)
{
    if (!QFileInfo::exists(StagingLayout::databasePath(stagingDirectory)))
        return;
    QString folder;
    // The first call has to succeed before the second runs, because it fills in the folder to be
    // emptied. A failure is only logged and the deploy goes on.
    if (!adapter.engineDatabasePaths(true, folder) || !adapter.removeDatabaseJournalFiles(folder))
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to remove .db and .shm files\n"));
}

void CInstallCommandExecutor::saveLogsAfterDeploy(CVEKMetadataInterface *metadata, bool newEngine,
                                                  bool useStagedScript)
{
    const bool saveLogs = metadata->getBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"));
    const QString staging = metadata->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    const bool selfUpdate = metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
    // Logs are gathered only when SaveLogs is on, the environment is online and no self-update is
    // set. The settings are read at each call, so the values at the end of the deploy count.
    if (m_offlineenvironment || selfUpdate || !saveLogs)
        return;
    QString archive;
    CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Deploy"), useStagedScript, true, staging, archive, false,
                                     newEngine);
}

// Turns a timeout into a failed deploy. It measures no time itself: the caller has to have found
// that the engine ran too long. Display and state go through the executor passed in, which must
// not be null.
int CInstallCommandExecutor::failOnRukTimeout(CCommandExecutor *executor, bool newEngine)
{
    executor->displayMessage(QStringLiteral("Ruk process is still running after 6 hour; timeout happened"), true, true,
                             SeverityError);
    // The kind of engine decides which failure is recorded, and the same id is returned once the
    // state is written.
    const int message = newEngine ? RUKDeploymentFailed : KIVRUKDeploymentFailed;
    const int result = executor->writeState(QStringLiteral("InstallFailed"), message);
    if (result != 0)
        return result;
    executor->displayMessage(QStringLiteral("Deployment Failed"), true, true, SeverityError);
    return message;
}
