// One automode run of the service: publish the service state, copy the
// controller's namespaces, decide from the update mode what to do.
#include "application/kivtoolsapplication.h"

#include <QFile>
#include <QFileInfo>

#include "application/executorcreator.h"
#include "commands/commandexecutor.h"
#include "commands/commandids.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"

namespace {

// While this file exists, each automode run first goes through recoverInitialisation; the command
// run tests the same path before its own preparation.
const QString kRecoveryFile = QStringLiteral("/usr/local/vek/vek_recovery.dat");
// The comparison is strictly greater, so a log of 1048575 bytes stays and one of 1048576 bytes (1
// MiB) is removed.
const qint64 kComponentLogLimit = 1048575;

// Letter case is ignored. In runAutoMode the answer counts only after syncFromXe has run.
bool isOsAdministrator(CVEKMetadataInterface &metadata)
{
    return metadata.getString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor"))
               .compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0;
}

// A completed controller-queued update: the boot time forgotten, and the
// reboot options back to their defaults unless they say "IfNeeded" or "No".
void closeCompletedQueuedUpdate(CVEKMetadataInterface &metadata)
{
    metadata.setString(QStringLiteral("KIVVEK"), QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    HSharedPtr options = metadata.getObject(QStringLiteral("Settings"), QStringLiteral("RebootOptions"));
    // With no stored options a new record is used; it has no Action, so the defaults below are
    // filled in and stored.
    if (options.isNull())
        options = HSharedPtr(new CHIntent());
    bool ok = false;
    const QString action = options->getString(QStringLiteral("Action"), &ok);
    // This test is exact, letter case included: "No" leaves the whole record as stored, with its
    // delay and message, while "no" is replaced by the defaults.
    if (ok && (action == QLatin1String("IfNeeded") || action == QLatin1String("No")))
        return;
    // Only these three fields are set on the record that was read, which is then written back
    // whole, so its other fields go back with it.
    options->setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    options->setInt(QStringLiteral("DelaySeconds"), 60);
    options->setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    metadata.setObject(QStringLiteral("Settings"), QStringLiteral("RebootOptions"), options);
}

} // namespace

// The steps build on each other: log in, recover an unfinished initialisation, migrate the
// provider, publish the state, sync, recover an interrupted request, and only then ask for the
// update mode. Results of the deployment and of the schedule step are dropped; the next run
// decides again from the records.
void CKIVTOOLSApplication::runAutoMode()
{
    // The logger is closed and opened again under the service's name before the first step below
    // that can log.
    CGlobal::closeGlobalLogger();
    CGlobal::ensureGlobalLogger(QStringLiteral("vekservice"));
    QFileInfo componentLog(COMPONENT_LOG_FILE);
    if (componentLog.exists() && componentLog.size() > kComponentLogLimit)
        QFile::remove(COMPONENT_LOG_FILE);
    nyrAdapter.relogin();
    // recoverInitialisation runs only when the file exists. A result other than 0 ends the run
    // here, before the migration, the state and the syncs touch records that may be incomplete.
    if (QFileInfo::exists(kRecoveryFile) && recoverInitialisation() != 0) {
        // This return bypasses the flush at the end of the method, so the audit log is flushed
        // here as well.
        if (CGlobal::s_logger)
            flushAuditLog(CGlobal::s_logger);
        return;
    }
    // Runs before Mode is read, because a migration restores the settings from a backup and Mode
    // may come from there.
    checkProviderAndMigrate(true);
    const QString mode = metadataInterface.getString(QStringLiteral("KIVVEK"), QStringLiteral("Mode"));
    // "Disabled" is published only for mode ondemand. A command run that later finds an auto mode
    // together with "Disabled" may set the mode to autostage, so the two values have to fit each
    // other.
    setServiceState(mode.compare(QLatin1String("ondemand"), Qt::CaseInsensitive) == 0 ? QStringLiteral("Disabled")
                                                                                       : QStringLiteral("Running"));
    metadataInterface.syncFromNyr(true, true, true, true);
    // Comes after the sync, so it sees the current request, and before checkUpdateMode, so the
    // decision is made on the request as recovery left it.
    recoverInterruptedRequest(true, false);
    const int code = metadataInterface.checkUpdateMode();
    VEK_LOG(LOG_INFO, QStringLiteral("Mode of update is detected as %1.").arg(code));
    if (offlineFlag)
        metadataInterface.syncXeTaskSettings();
    // Only 86, 87 and 88 lead to a deployment. 84 and 89 just sync from the controller side, and
    // 1, 85 and unlisted codes change nothing here.
    switch (code) {
    case 1:
        VEK_LOG(LOG_ERROR, QStringLiteral("Not able to determine the update mode"));
        break;
    case 84:
        metadataInterface.syncFromXe(true);
        VEK_LOG(LOG_INFO, QStringLiteral("No action needed, firmware deployment request is empty and Aro queue is empty."));
        break;
    case 85:
        VEK_LOG(LOG_INFO, QStringLiteral("A legacy update is initiated on a VMWare system. Skipping the request"));
        break;
    case 86:
        metadataInterface.syncFromXe(true);
        // The requestor is read after the sync. Settings left from an earlier request are reset
        // before the deployment starts, and for this requestor runAutoModeDeployment does not look
        // at RequestStatus.
        if (isOsAdministrator(metadataInterface))
            metadataInterface.resetSettingsToIdle();
        runAutoModeDeployment();
        break;
    case 87:
    case 88:
        metadataInterface.syncFromXe(true);
        // Mode is not tested in this switch: runAutoModeDeployment itself turns away ondemand and
        // autostage.
        runAutoModeDeployment();
        break;
    case 89:
        metadataInterface.syncFromXe(true);
        VEK_LOG(LOG_INFO, QStringLiteral("No action needed, Aro queued firmware/software update is completed."));
        closeCompletedQueuedUpdate(metadataInterface);
        break;
    default:
        break;
    }
    // A schedule belongs to the management product's request (84): the
    // queued codes run their own deploy. One step of the schedule per pass.
    if (code == 84 && metadataInterface.isScheduledDeployPending())
        runScheduledDeploy();
    if (CGlobal::s_logger)
        flushAuditLog(CGlobal::s_logger);
}

// Runs quiet and with queuedUpdate false, unlike runAutoModeDeployment, which passes true. A
// result of 1 can also come from the executor itself, so only the log line tells a failed creation
// apart.
int CKIVTOOLSApplication::runScheduledDeploy()
{
    QSharedPointer<CCommandExecutor> executor;
    if (!createExecutorFor(CExecutorRequest::command(&metadataInterface, &nyrAdapter, &nyrInterface, true, offlineFlag,
                                                     false, false, CommandScheduledDeploy),
                           executor)
        || executor.isNull()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Scheduled deploy command executor object creation failed"));
        return 1;
    }
    return executor->execute();
}

// Returns 0 for autostage, where there is nothing to do, 1 when the mode or the request state
// forbids a deployment or no executor was built, and otherwise the executor's result.
int CKIVTOOLSApplication::runAutoModeDeployment()
{
    const QString mode = metadataInterface.getString(QStringLiteral("KIVVEK"), QStringLiteral("Mode"));
    // A first, coarse test: "ondemand" stops here, while a value such as "autoxyz" passes and is
    // refused below as an unknown auto mode.
    if (!mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Mode is not auto mode, exiting"));
        return 1;
    }
    const QString lower = mode.toLower();
    if (lower == QLatin1String("autostage")) {
        VEK_LOG(LOG_INFO, QStringLiteral("auto mode is %1 : nothing to be done").arg(mode));
        VEK_LOG(LOG_INFO, QStringLiteral("Execute deploy or deployreboot command to deploy the components in the task "
                                         "queue or change the auto mode to autodeploy or autodeployreboot."));
        return 0;
    }
    if (lower != QLatin1String("autodeploy") && lower != QLatin1String("autodeployreboot")) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unknown Auto mode : %1").arg(mode));
        return 1;
    }
    const bool reboot = lower == QLatin1String("autodeployreboot");
    const QString state = metadataInterface.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    const QString requestor = metadataInterface.getString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor"));
    // A request by anyone but the OS administrator must already be at one of the listed states.
    // With "Idle", for example, the method returns 1 and starts nothing.
    if (requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) != 0) {
        QStringList allowed = {QStringLiteral("Staged"), QStringLiteral("Installing"), QStringLiteral("Scheduled")};
        // InstalledPendingReboot counts only when this run may reboot: under autodeploy that state
        // returns 1, under autodeployreboot command 5 is run.
        if (reboot)
            allowed << QStringLiteral("InstalledPendingReboot");
        if (!allowed.contains(state, Qt::CaseInsensitive)) {
            VEK_LOG(LOG_INFO, QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting deployment")
                                  .arg(requestor, state));
            return 1;
        }
    }
    QSharedPointer<CCommandExecutor> executor;
    // The mode picks the command id, 5 for autodeployreboot and 4 for autodeploy; both run quiet
    // and as a queued update.
    if (!createExecutorFor(CExecutorRequest::command(&metadataInterface, &nyrAdapter, &nyrInterface, true, offlineFlag,
                                                     false, true, reboot ? 5 : 4),
                           executor) ||
        executor.isNull())
        return 1;
    VEK_LOG(LOG_INFO, QStringLiteral("Performing deployment\n"));
    return executor->execute();
}

// Static, so the caller supplies the pointers and flags. The return code travels as a single
// parameter record, in the parameter_name and parameter_value form that command-line parameters
// use.
int CKIVTOOLSApplication::runQueuedUpdateExecutor(bool queuedUpdate, CVEKMetadataInterface *metadata,
                                                  CNYRAdapter *adapter, CNYRInterface *nyrInterface, bool offline,
                                                  const QString &returnCode)
{
    HSharedPtr parameter(new CHIntent());
    parameter->setString(QStringLiteral("parameter_name"), QStringLiteral("vekreturncode"));
    parameter->setString(QStringLiteral("parameter_value"), returnCode);
    QSharedPointer<CCommandExecutor> executor;
    // Command 25 is built with quiet false, in contrast to the other executors started in
    // automode.
    if (createExecutorFor(CExecutorRequest::command(metadata, adapter, nyrInterface, false, offline, false, queuedUpdate,
                                                    25, HIntentList() << parameter),
                          executor) &&
        !executor.isNull()) {
        VEK_LOG(LOG_INFO, QStringLiteral("aroqueuedupdate object creation successful"));
        return executor->execute();
    }
    VEK_LOG(LOG_INFO, QStringLiteral("aroqueuedupdate command executor object creation failed"));
    return 1;
}
