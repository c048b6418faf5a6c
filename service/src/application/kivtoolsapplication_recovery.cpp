// Recovery of an interrupted initialisation, the mode reset, the backup
// imports and the argument list. Every executor is built through the
// application's executor creator.
#include "application/kivtoolsapplication.h"

#include <QFileInfo>

#include "application/executorcreator.h"
#include "commands/commandexecutor.h"
#include "commands/commandids.h"
#include "commands/commandrecord.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "settings/importconfigcommandexecutor.h"
#include "staging/isomounter.h"

namespace {

// Repairs what an interrupted run left behind and feeds saved settings back in, in each case by
// building a command executor and running it as if the command had been given. An interrupted
// request is recognised by its stored status and recovered under a lock, and an interrupted stage
// also loses its mounted image. Restoring the installing backup goes through the general backup
// import, whose result decides whether the file may be deleted. An executor that cannot be created
// is tested for before each use.
HSharedPtr parameterRecord(const QString &name, const QString *value)
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("parameter_name"), name);
    // A null value leaves the member out altogether, so a reader using hasMember can tell a bare
    // switch from a parameter with an empty value.
    if (value)
        record->setString(QStringLiteral("parameter_value"), *value);
    return record;
}

} // namespace

// Returns 1 when no executor could be built, otherwise whatever the executor returns, so a 1 alone
// does not tell the two apart.
int CKIVTOOLSApplication::recoverInitialisation()
{
    VEK_LOG(LOG_INFO, QStringLiteral("In CKIVTOOLSApplication::recoverInitialisation()"));
    QSharedPointer<CCommandExecutor> executor;
    if (!createExecutorFor(CExecutorRequest::command(&metadataInterface, &nyrAdapter, &nyrInterface, true, offlineFlag,
                                                     false, false, 16),
                           executor) ||
        !executor)
        return 1;
    VEK_LOG(LOG_INFO, QStringLiteral("Performing recovery of initialisation"));
    return executor->execute();
}

// Runs after the recovery of a request that was in the Staging state. The local mounts go first
// and do not depend on the controller; if the controller's DVD device cannot be read, the rest is
// skipped without an error.
void CKIVTOOLSApplication::removeInterruptedStageImage()
{
    // A stage cut short leaves its bundle image mounted and inserted, which
    // would keep the next stage's insert "busy": what is the agent's goes
    // (the local mounts it recorded; the image only when it is the
    // request's baseline).
    CISOMounter::dismountLeftovers();
    QString path, etag;
    HSharedPtr device;
    if (nyrAdapter.getVirtualMediaPath(path, QStringLiteral("DVD")) != 0 || path.isEmpty()
        || nyrAdapter.restGet(path, device, etag, false) != 0 || !device)
        return;
    bool ok = false;
    // The baseline must not be empty, otherwise a device reporting no image name would match it
    // and be ejected.
    const QString baseline = metadataInterface.getString(QStringLiteral("Settings"), QStringLiteral("UriBaseline"));
    if (device->getBool(QStringLiteral("Inserted"), &ok) && !baseline.isEmpty()
        && device->getString(QStringLiteral("Image"), &ok) == baseline) {
        VEK_LOG(LOG_INFO, QStringLiteral("Ejecting the bundle image of the interrupted stage"));
        nyrAdapter.unmountImage(QStringLiteral("DVD"));
    }
}

// True means that a recovery command was run, not that it succeeded; its result is only logged.
// False covers both nothing to recover and a recovery held back because something else is running.
bool CKIVTOOLSApplication::recoverInterruptedRequest(bool quiet, bool queuedUpdate)
{
    const QString status = metadataInterface.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    bool interrupted = false;
    for (const char *state : {"Staging", "Installing", "Activating"})
        interrupted |= status.compare(QLatin1String(state), Qt::CaseInsensitive) == 0;
    if (!interrupted)
        return false;
    // Taken before looking for a running service or engine, so that the checks and the recovery
    // happen under one lock. There is no return between here and endRecoveryLock; a new early exit
    // would have to release the lock itself.
    if (!CGlobal::beginRecoveryLock()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Request state %1 with another VEK command running; no recovery").arg(status));
        return false;
    }
    const QString staging = metadataInterface.getString(QStringLiteral("KIVVEK"), QStringLiteral("StagingDirectory"));
    const int enginePid = metadataInterface.getInt(QStringLiteral("KIVVEK"), QStringLiteral("KIVRUKPID"));
    bool recovered = false;
    // A quiet call skips the service lock test and can therefore recover while that lock is held.
    // The engine test below applies to both kinds of call.
    if (!quiet && CGlobal::isServiceLockHeld()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Request state %1 with the VEK service running; no recovery").arg(status));
    } else if (CGlobal::isRukServiceRunning() || CGlobal::isProgramRunningFrom(staging, enginePid)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Request state %1 with the update engine running; no recovery").arg(status));
    } else {
        QSharedPointer<CCommandExecutor> executor;
        if (createExecutorFor(CExecutorRequest::command(&metadataInterface, &nyrAdapter, &nyrInterface, quiet,
                                                        offlineFlag, false, queuedUpdate, CommandRecover),
                              executor)
            && executor) {
            VEK_LOG(LOG_INFO, QStringLiteral("Request state %1 was left by an interrupted run; recovering").arg(status));
            // The recovery itself runs inside this log argument, so removing the line would remove
            // the recovery too.
            VEK_LOG(LOG_INFO, QStringLiteral("Recovery result %1").arg(executor->execute()));
            recovered = true;
            // Decided by the status read at the start, not by one read again after the command has
            // run.
            if (status.compare(QLatin1String("Staging"), Qt::CaseInsensitive) == 0)
                removeInterruptedStageImage();
        }
    }
    CGlobal::endRecoveryLock();
    return recovered;
}

// Switches the mode by building the same SET command a user would give, validating it and passing
// its parsed parameters to an executor. No result is reported to the caller.
void CKIVTOOLSApplication::setModeAutostage(CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                            CNYRInterface *nyrInterface, bool offline, bool queuedUpdate)
{
    CCommand command(6, QStringLiteral("SET"), QStringLiteral("mode=autostage"), metadata);
    command.validateParameters();
    const HSharedPtr record = command.commandRecord();
    // A record without a command name is taken as a failed validation, and the mode is left as it
    // is.
    if (!record || !record->hasMember(QStringLiteral("command_name")))
        return;
    VEK_LOG(LOG_INFO, QStringLiteral("command object is created successfully \n"));
    HIntentList parameters;
    bool ok = false;
    // The parameters sit two levels down, as a "parameter" list inside a "parameters" record;
    // without that record the executor gets an empty list.
    if (const HSharedPtr children = record->getHIntent(QStringLiteral("parameters"), &ok))
        parameters = children->getHIntentList(QStringLiteral("parameter"), &ok);
    QSharedPointer<CCommandExecutor> executor;
    if (createExecutorFor(CExecutorRequest::command(metadata, adapter, nyrInterface, false, offline, false,
                                                    queuedUpdate, 6, parameters),
                          executor) &&
        executor)
        executor->execute();
}

// Returns 0 for a full import and also for a partial one, 1 when no executor could be built, and
// otherwise the executor's own code.
int CKIVTOOLSApplication::importSettingsFromBackup(bool quiet, CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                                   CNYRInterface *nyrInterface, bool offline, const QString &path,
                                                   bool importEverything)
{
    HIntentList parameters;
    parameters << parameterRecord(QStringLiteral("FILENAME"), &path);
    if (importEverything)
        parameters << parameterRecord(QStringLiteral("importeverything"), nullptr);
    QSharedPointer<CCommandExecutor> executor;
    if (!createExecutorFor(
            CExecutorRequest::command(metadata, adapter, nyrInterface, quiet, offline, true, false, 7, parameters),
            executor) ||
        !executor) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to create import command executor object"));
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to import settings from backup"));
        return 1;
    }
    const int rc = executor->execute();
    if (rc == 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Imported settings from backup successfully"));
        return 0;
    }
    // A backup whose every readable setting is stored is done with: the
    // values refused now (named above) would be refused at every retry, and
    // a backup or recovery marker kept for ever stops every later command.
    const auto *import = dynamic_cast<const CImportConfigCommandExecutor *>(executor.data());
    // The cast gives null for any other executor type, and the failure code is then returned
    // unchanged.
    if (import && import->importedInPart()) {
        VEK_LOG(LOG_WARN, QStringLiteral("Imported settings from backup in part; the refused settings keep their "
                                         "current values"));
        return 0;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Unable to import settings from backup"));
    return rc;
}

// The ".." is folded away, so a program directory of /a/bin gives
// /a/config/backup_cfg_installing.dat.
QString CKIVTOOLSApplication::installingBackupPath()
{
    return QDir::cleanPath(CGlobal::s_appDir.absolutePath() + QStringLiteral("/../config/backup_cfg_installing.dat"));
}

// A result of 1 also stands for nothing to restore: no backup file, or a provider that is still
// registered.
int CKIVTOOLSApplication::restoreInstallingBackup(bool quiet, CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                                  CNYRInterface *nyrInterface, bool offline)
{
    const QString path = installingBackupPath();
    if (!QFileInfo::exists(path))
        return 1;
    QString ignored;
    if (adapter->isRegistered(ignored)) {
        // Still registered: the controller kept the settings.
        CGlobal::removeFile(path);
        return 1;
    }
    // Everything is imported here, unlike in the provider migration. A partial import also returns
    // 0, so the backup is then deleted as well.
    const int rc = importSettingsFromBackup(quiet, metadata, adapter, nyrInterface, offline, path, true);
    // The backup holds the only copy of the settings from before the
    // installation: it goes only once imported, else the next run retries.
    if (rc == 0)
        CGlobal::removeFile(path);
    else
        VEK_LOG(LOG_INFO, QStringLiteral("The installing backup is kept for the next run: %1").arg(path));
    return rc;
}

// A null entry becomes an empty string instead of being skipped, so positions still match the
// original arguments: three entries with a null second one give a list of three.
void CKIVTOOLSApplication::buildArgumentList(QStringList &arguments) const
{
    arguments.clear();
    for (int i = 0; i < argCount; ++i)
        arguments << (argList && argList[i] ? QString::fromLocal8Bit(argList[i]) : QString());
}
