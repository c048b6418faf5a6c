/*
 * Runs the engine's install and turns its outcome into the final state of the request.
 * runRukInstall passes the engine's return code to finishDeployment, which has updateDeployResults
 * read the engine's report into the system inventory and outcomeOfRun settle one code from report
 * and return code. That code, together with the offline flag, picks the road: reboot pending,
 * verification, direct activation or failure. The static steps share no members; they pass on a
 * status text, which one step fills and finishDeployment shows and clears before the next.
 */
#include "deployment/installcommandexecutor.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <limits>

#include "application/kivtoolsapplication.h"
#include "application/report.h"
#include "deployment/boottime.h"
#include "engine/kivrukadapter.h"
#include "global/cglobal.h"
#include "global/messageids.h"
#include "global/constants.h"
#include "global/logger.h"
#include "records/namespacerecords.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"

namespace {

// Parses DeployStartTime as well as writing DeployEndTime, so a start time stored in another
// layout fails to parse and the duration becomes 0. Without an AM/PM marker Qt reads and writes hh
// as 00 to 23.
const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");
const QString kOfflineActivated =
    QStringLiteral("Deploy finished, putting the F/W deployment status to ACTIVATED since Mode is Offline");

// A chain may be built without one of its executors; `missing` is then the result. The callers
// here pass 1, which differs from both 0 and ResultSuccess and so counts as a failure.
int runHeld(const QSharedPointer<CCommandExecutor> &executor, int missing)
{
    return executor ? executor->execute() : missing;
}

// Shows the writer's status text and starts the next writer with none.
void showStatus(CCommandExecutor *executor, QString &statusText)
{
    executor->displayMessage(statusText);
    statusText.clear();
}

} // namespace

int CInstallCommandExecutor::runRukInstall(CKIVRUKAdapter &adapter)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Calling install() in kivruk adapter\n"));
    // Set ahead of install(), whose return value is the engine's finished run, so the granular
    // status names this step while the engine works.
    setGranularStatus(LaunchRUKInstall, QString(), false);
    const int installed = adapter.install();
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("install() returned retCode=%1\n").arg(installed), AuditServiceLog);
    return finishDeployment(this, m_metadata, m_nyradapter, m_nyrinterface, m_offlineenvironment, m_automode,
                            m_rebootafterdeploy, m_registerexecutor, m_rebootexecutor, m_verifyexecutor, installed);
}

// `executor` is the calling executor: states and messages go through it, which is why nothing here
// touches a member. A settled code of 3 means a reboot is required, 2 or 4 that none is, and any
// other value takes the failure road at the end. Offline runs skip both InstalledPendingReboot and
// the verification and write Activated directly.
int CInstallCommandExecutor::finishDeployment(CCommandExecutor *executor, CVEKMetadataInterface *metadata,
                                              CNYRAdapter *nyrAdapter, CNYRInterface *nyrInterface,
                                              bool offlineEnvironment, bool automode, bool rebootAfterDeploy,
                                              const QSharedPointer<CCommandExecutor> &registerExecutor,
                                              const QSharedPointer<CCommandExecutor> &rebootExecutor,
                                              const QSharedPointer<CCommandExecutor> &verifyExecutor,
                                              int engineRun)
{
    CKIVTOOLSApplication::restoreInstallingBackup(automode, metadata, nyrAdapter, nyrInterface, offlineEnvironment);
    const QString staging = metadata->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    QString statusText;
    QStringList failed;
    bool installerSucceeded = false;
    int code = updateDeployResults(staging, offlineEnvironment, metadata, statusText, failed, &installerSucceeded);
    showStatus(executor, statusText);
    // Must follow updateDeployResults, which fills both `failed` and `installerSucceeded`. For
    // example, a report reading success with one component in `failed` becomes
    // EngineRunFailedToRunComponent here, so none of the success roads below is taken.
    code = outcomeOfRun(code, engineRun, failed, installerSucceeded);

    // Both reboot-required roads end here once their state is written.
    auto rebootTail = [&]() {
        executor->displayMessage(QStringLiteral("Deployment successful"));
        executor->displayMessage(QStringLiteral("Reboot required"));
        writeDeployResultsFile(metadata, statusText);
        showStatus(executor, statusText);
        // Reads RequestStatus back from the metadata and acts only on a waiting state, so it has
        // to come after the state was written.
        configureAutoVerify(metadata, statusText, registerExecutor, nyrInterface);
        showStatus(executor, statusText);
        // With a reboot requested, the reboot executor's result becomes the result of the whole
        // deployment, and a missing executor gives 1. Without one the deploy ends as 34, and the
        // reboot is left to others.
        const int result = rebootAfterDeploy ? runHeld(rebootExecutor, 1) : ResultSuccess;
        if (offlineEnvironment)
            waitForInventoryRead(nyrInterface);
        return result;
    };

    if (code == 3 && !offlineEnvironment) {
        saveLastBootUptime(metadata);
        const QString mode = metadata->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
        const QString subOperation =
            metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"));
        int message = ResultSuccess;
        // The state stays InstalledPendingReboot either way; only the message stored with it
        // changes. Mode must equal "autodeploy" in full, while "reboot" may stand anywhere in the
        // allowed sub-operations.
        if (mode.compare(QLatin1String("autodeploy"), Qt::CaseInsensitive) == 0
            && subOperation.contains(QLatin1String("reboot"), Qt::CaseInsensitive)) {
            VEK_LOG(LOG_INFO, QStringLiteral("Higher VEK mode is needed to perform reboot"));
            message = HigherVEKModeIsNeeded;
        }
        const int written = executor->writeState(QStringLiteral("InstalledPendingReboot"), message);
        if (written == 0)
            return rebootTail();
        // An unwritten state comes back as the 34 it was given: that would
        // read as success with the request left at Installing.
        return written == ResultSuccess ? 1 : written;
    }
    if (code == 3) {
        VEK_LOG(LOG_INFO, kOfflineActivated);
        updateActivationResults(staging, metadata, statusText);
        showStatus(executor, statusText);
        saveLastBootUptime(metadata);
        const int written = executor->writeState(QStringLiteral("Activated"), ResultSuccess);
        if (written == 0)
            return rebootTail();
        waitForInventoryRead(nyrInterface);
        return written;
    }
    if ((code == 2 || code == 4) && !offlineEnvironment) {
        executor->writeState(QStringLiteral("Activating"), ResultSuccess);
        VEK_LOG(LOG_INFO, QStringLiteral("reboot not required"));
        VEK_LOG(LOG_INFO, QStringLiteral("verifying before moving the state to activated"));
        executor->displayMessage(QStringLiteral("Deployment successful"));
        writeDeployResultsFile(metadata, statusText);
        showStatus(executor, statusText);
        // Without a verify executor this is 1, which is not ResultSuccess, so the request ends at
        // ActivateFailed rather than counting as verified.
        const int verified = runHeld(verifyExecutor, 1);
        if (verified == ResultSuccess) {
            const int written = executor->writeState(QStringLiteral("Activated"), ResultSuccess);
            // writeState reports success as 0, while callers of this road expect 34, hence the
            // translation.
            return written != 0 ? written : ResultSuccess;
        }
        // A result without a message name (the gate's 15, a plain 1) would
        // be written as nothing, leaving the request "Activating".
        const int message = messageIdName(verified).isEmpty() ? int(ActivationFailed) : verified;
        // The stored message can be the verifier's own code, but once the state is written the
        // caller gets ActivationFailed whatever that code was.
        const int written = executor->writeState(QStringLiteral("ActivateFailed"), message);
        return written != 0 ? written : ActivationFailed;
    }
    if (code == 2 || code == 4) {
        VEK_LOG(LOG_INFO, kOfflineActivated);
        updateActivationResults(staging, metadata, statusText);
        showStatus(executor, statusText);
        const int written = executor->writeState(QStringLiteral("Activated"), ResultSuccess);
        waitForInventoryRead(nyrInterface);
        return written;
    }

    VEK_LOG(LOG_INFO, QStringLiteral("Failed Components are ") + failed.join(QLatin1Char(',')));
    const int result =
        setDeploymentFailed(executor, CKIVRUKAdapter::isRUKDebrandedVersion(staging), code, failed);
    if (offlineEnvironment)
        waitForInventoryRead(nyrInterface);
    return result;
}

// Checks run from the most specific source to the least: the report's own code, its failed
// components, its installer flag, then the engine's run. The two success codes need not match, and
// the reported one wins: a report of EngineRunSuccessRebootRequired with an engine run of
// EngineRunUpToDate still returns EngineRunSuccessRebootRequired.
int CInstallCommandExecutor::outcomeOfRun(int reported, int engineRun, const QStringList &failedComponents,
                                          bool installerSucceeded)
{
    const auto succeeded = [](int code) {
        return code == EngineRunSuccess || code == EngineRunSuccessRebootRequired || code == EngineRunUpToDate;
    };
    // A failing report is returned unchanged, so its code is not replaced by a vaguer one from the
    // engine's run.
    if (!succeeded(reported))
        return reported;
    // A report of success is not the last word: a component it lists as
    // failed, a report whose installer failed, or an engine that did not end
    // normally (a failure code, a signal), fails the deploy.
    if (!failedComponents.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The engine reported success with failed components %1")
                               .arg(failedComponents.join(QLatin1Char(','))));
        // This code makes setDeploymentFailed attach the component names to the failure message.
        return EngineRunFailedToRunComponent;
    }
    if (!installerSucceeded) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The engine's report reads success but its installer failed"));
        return EngineRunGeneralFailure;
    }
    if (!succeeded(engineRun)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The engine's report reads success but the engine ended with %1")
                               .arg(engineRun));
        return engineRun;
    }
    return reported;
}

// Writes InstallFailed with a main message chosen by engine generation. Code 7 adds a detail
// message listing the components; other codes take a message id from the engine's execution
// details instead. Returns the main message id once the state is written.
int CInstallCommandExecutor::setDeploymentFailed(CCommandExecutor *executor, bool newEngine, int code,
                                                 const QStringList &failedComponents)
{
    const int message = newEngine ? RUKDeploymentFailed : KIVRUKDeploymentFailed;
    QList<int> ids;
    QList<QStringList> args;
    QString engineMessageId;
    if (code == 7) {
        ids << ComponentFailedToDeploy;
        // `args` holds one entry for each entry of `ids`, so an empty list is still appended when
        // no component is known. Components A and B become the single argument "A,B", not two
        // arguments.
        args << (failedComponents.isEmpty() ? QStringList() : QStringList(failedComponents.join(QLatin1Char(','))));
    } else {
        engineMessageId = CKIVRUKAdapter::readExecutionDetails();
    }
    const int result = executor->setStateAndMessage(QStringLiteral("InstallFailed"), message, ids, false, args,
                                                    engineMessageId);
    // A state that could not be set is returned as it is, and the failure text is not shown.
    if (result != 0)
        return result;
    executor->displayMessage(QStringLiteral("Deployment Failed"), true, true, SeverityError);
    return message;
}

// Collects timing and the engine's results in one in-memory inventory and writes it back once at
// the end. The return value is the adapter's code; a failed write changes only `statusText`, so a
// storage problem does not alter the install's outcome.
int CInstallCommandExecutor::updateDeployResults(const QString &stagingDirectory, bool offlineEnvironment,
                                                 CVEKMetadataInterface *metadata, QString &statusText,
                                                 QStringList &failedComponents, bool *installerSucceeded)
{
    const bool newEngine = CKIVRUKAdapter::isRUKDebrandedVersion(stagingDirectory);
    CKIVRUKAdapter adapter(stagingDirectory, stagingDirectory, metadata, offlineEnvironment, newEngine);
    CKIVToolsSystemInventoryNS inventory;
    // When the read fails, the inventory in memory may lack what is stored, so it is not written
    // back below. The report is still evaluated and its code returned.
    const bool readOk = metadata->getSystemInventory(inventory) == 0;

    const QDateTime now = QDateTime::currentDateTime();
    const QString endTime = now.toString(kTimeFormat);
    const QDateTime start =
        QDateTime::fromString(inventory.getString(QStringLiteral("DeployStartTime"), nullptr), kTimeFormat);
    // Whole seconds, truncated: a run of 150.7 seconds is stored as 150. A missing or unreadable
    // start time gives 0.
    const qint64 seconds = start.isValid() ? start.msecsTo(now) / 1000 : 0;
    inventory.setString(QStringLiteral("DeployEndTime"), endTime);
    inventory.setLongLong(QStringLiteral("TotalDeployTimeInSecs"), seconds);
    VEK_LOG(LOG_INFO, QStringLiteral("Deploy End time - %1").arg(endTime));
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Total Deploy time - %1").arg(seconds), AuditServiceLog);

    // Fills `inventory` from the engine's report. A return of 1 is treated below as failing to
    // update the results, and it also forces the installer flag to false.
    const int code = adapter.updateDeployResults(inventory);
    VEK_LOG(LOG_INFO, QStringLiteral("Return code from Ruk %1\n").arg(code));
    const QString failedMember = QStringLiteral("FailedComponents");
    // The member only carries the names from the adapter to this method. It is removed before the
    // write so that it does not end up in the stored inventory; without it `failedComponents`
    // keeps what the caller passed.
    if (inventory.hasMember(failedMember)) {
        failedComponents = inventory.getStringList(failedMember, nullptr);
        inventory.removeMember(failedMember);
    }
    // A missing flag reads false: the run failed.
    if (installerSucceeded)
        *installerSucceeded = code != 1 && inventory.getBool(QStringLiteral("IsInstallerSuccess"), nullptr);
    if (readOk) {
        if (code == 1) {
            statusText = QStringLiteral("Failed to update deploy results");
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to update the System Inventory name space after deploy\n"));
        } else if (metadata->writeSystemInventory(inventory) != 0) {
            statusText = QStringLiteral("Failed to update deploy results");
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to update the deployment result in System Inventory namespace\n"));
        }
    }
    // Done here because the steps that follow in finishDeployment may reboot the machine.
    if (CGlobal::s_logger)
        flushAuditLog(CGlobal::s_logger);
    return code;
}

int CInstallCommandExecutor::updateActivationResults(const QString &stagingDirectory, CVEKMetadataInterface *metadata,
                                                     QString &statusText)
{
    CKIVRUKAdapter adapter(stagingDirectory, stagingDirectory, metadata, false, false);
    const int result = adapter.storeActivationResults(false);
    // Results of zero or more pass through; a negative one becomes 1 together with a status text.
    // finishDeployment shows that text but does not let the result stop the move to Activated.
    if (result >= 0)
        return result;
    statusText = QStringLiteral("Failed to update activation results");
    VEK_LOG(LOG_ERROR, QStringLiteral("Failed to read the System Inventory name space\n"));
    return 1;
}

QString CInstallCommandExecutor::deployResultsPath()
{
    QString logDirectory = CGlobal::s_logDir.path();
    // A default-built QDir has the path ".", so both values count as no log directory set.
    // Otherwise the file would land relative to the working directory.
    if (logDirectory.isEmpty() || logDirectory == QLatin1String("."))
        logDirectory = QStringLiteral("/opt/vek/tmp");
    return logDirectory + QStringLiteral("/logs") + QLatin1Char('/') + QStringLiteral("vek_deploy_results.txt");
}

void CInstallCommandExecutor::writeDeployResultsFile(CVEKMetadataInterface *metadata, QString &statusText)
{
    const QString path = deployResultsPath();
    CGlobal::ensureAgentDirectory(QFileInfo(path).path());
    {
        // The inner block ends the report object's life before the file is looked for below. The
        // status text names the path only if the file exists.
        CReport report(metadata, path, true);
        report.generate(false);
    }
    statusText = QFileInfo::exists(path)
        ? QStringLiteral("For more details use vek -status command or review %1").arg(path)
        : QStringLiteral("For more details use vek -status command");
}

// Registers the service only when three things hold: an on-demand mode, Verify set to autoVerify,
// and a request still waiting for a reboot or activation. A request already at Activated is
// therefore passed over, and `statusText` stays untouched on that early return.
void CInstallCommandExecutor::configureAutoVerify(CVEKMetadataInterface *metadata, QString &statusText,
                                                  const QSharedPointer<CCommandExecutor> &registerExecutor,
                                                  CNYRInterface *nyrInterface)
{
    QString etag;
    const QString verify = nyrInterface->getString(VEK_NAMESPACE, QStringLiteral("Verify"), etag);
    VEK_LOG(LOG_INFO, QStringLiteral("auto verify is :%1 \n").arg(verify));
    const QString mode = metadata->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
    const QString status = metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    VEK_LOG(LOG_INFO, QStringLiteral("status is :%1 \n").arg(status));
    const bool waiting = status.compare(QLatin1String("InstalledPendingReboot"), Qt::CaseInsensitive) == 0
        || status.compare(QLatin1String("Activating"), Qt::CaseInsensitive) == 0;
    // Mode only has to contain "ondemand", so a longer mode name with that part passes, while
    // Verify must match as a whole. Case is ignored in both.
    if (!mode.contains(QLatin1String("ondemand"), Qt::CaseInsensitive)
        || verify.compare(QLatin1String("autoVerify"), Qt::CaseInsensitive) != 0 || !waiting)
        return;
    statusText = QStringLiteral("Registering VEK service for autoVerification");
    if (runHeld(registerExecutor, 1) == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Successfully installed the service"));
}

// Holds the executor back so that a client can fetch the results before the run ends. The length
// comes from the WaitTimeInSeconds setting; zero or a negative value means no wait.
void CInstallCommandExecutor::waitForInventoryRead(CNYRInterface *nyrInterface)
{
    QString etag;
    const int seconds = nyrInterface->getInt(SETTINGS_NAMESPACE, QStringLiteral("WaitTimeInSeconds"), etag);
    VEK_LOG(LOG_INFO,
            QStringLiteral("Waiting for %1 seconds for the client to read system inventory results").arg(seconds));
    // Multiplied in 64 bits and capped, since the sleep takes an int of milliseconds: 3000000
    // seconds would be 3000000000 ms, above the int limit of 2147483647, and is cut to that limit.
    if (seconds > 0)
        CGlobal::sleepMs(int(qMin<qint64>(qint64(seconds) * 1000, std::numeric_limits<int>::max())));
}

// Both reboot-required roads call this before writing their state and before any reboot, so the
// stored value belongs to the boot the install ran under.
void CInstallCommandExecutor::saveLastBootUptime(CVEKMetadataInterface *metadata)
{
    const QString text = boottime::format(boottime::current());
    VEK_LOG(LOG_INFO, QStringLiteral("Last boot uptime detected as %1. Saving it in Nyr\n").arg(text));
    metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), text);
}
