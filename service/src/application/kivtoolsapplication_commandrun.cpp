// The one-shot command run: argument clean-up, parse, log-in details, the
// initialisation gate, the preparation against the controller, the update
// mode decision and the executor.
#include "application/kivtoolsapplication.h"

#include <QFileInfo>
#include <QSharedPointer>

#include "application/executorcreator.h"
#include "commands/commandexecutor.h"
#include "commands/commandids.h"
#include "commands/commandlinemask.h"
#include "commands/commandlineparser.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "records/recordfile.h"

#include <optional>

namespace {

const QString kRecoveryFile = QStringLiteral("/usr/local/vek/vek_recovery.dat");
const QString kInvalidCommand = QStringLiteral(
    "Command or parameter(s) is invalid or out-of-range. Use vek /help to get available commands and syntax.");

// Compares whole arguments, ignoring letter case: "/SVC" matches "/svc", but "x=/svc" does not.
bool hasWord(const QStringList &words, const QString &word)
{
    return words.contains(word, Qt::CaseInsensitive);
}

const QString kSettingsBusy =
    QStringLiteral("Another VEK command is still changing the settings. Retry the command later.");
// Longer than a SET with a change of mode takes with its service chain.
const int kSettingsChangeWaitMs = 10 * 60 * 1000;

// These ids take the settings-change lock in executeOnDemandCommand. A new command that rewrites
// the settings has to be added here, or it can overwrite a change made at the same time.
bool changesSettings(int id)
{
    return id == CommandSet || id == CommandImportConfig || id == CommandImportConfigFromZab;
}

// These commands are refused with result 28 when the update mode is 84 or 85; other commands go
// on.
bool isUpdateCommand(int id)
{
    return id == 3 || id == 4 || id == 5;
}

// How long a command waits for a recovery that holds the on-demand lock.
const int kOnDemandLockWaitMs = 60000;

// The commands that refuse while a request is being staged or deployed:
// before them a request left so by an interrupted run is recovered.
bool dependsOnRequestState(int id, const HIntentList &parameters)
{
    if (id == CommandStage || id == CommandDeploy || id == CommandDeployReboot || id == CommandClearStaging
        || id == CommandDeployFinish)
        return true;
    // SET depends on the request state only when it names the stagingdirectory parameter; the loop
    // skips null entries.
    if (id != CommandSet)
        return false;
    for (const HSharedPtr &parameter : parameters) {
        bool ok = false;
        if (parameter && parameter->getString(QStringLiteral("parameter_name"), &ok)
                                 .compare(QLatin1String("stagingdirectory"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

// Preparation goes from the controller's records to the update mode and then to the executor. The
// result is 1 for failures before or instead of the preparation, 28 for a refused update command
// or an executor that could not be built after it, and otherwise what the executor returned. Each
// return goes through closing, directly or by way of miniIsoAndClose.
int CKIVTOOLSApplication::executeOnDemandCommand()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Executing OnDemand mode command"));
    // Held for the whole run: a recovery sees that a command is at work.
    CGlobal::holdOnDemandLock(kOnDemandLockWaitMs);
    CCommandLineParser parser(&metadataInterface);
    QStringList words;
    buildArgumentList(words);

    // Done before the command line is parsed, and only for a run without the offline flag whose
    // recorded operation mode is "Offline".
    if (hasWord(words, QStringLiteral("/svc")) && !offlineFlag) {
        if (metadataInterface.getOperationMode().compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0)
            checkProviderAndMigrate(false);
    }
    // The first argument is the program itself, which the parser must not see as part of the
    // command.
    if (!words.isEmpty())
        words.removeFirst();
    if (hasWord(words, QStringLiteral("--silent")))
        words.removeOne(QStringLiteral("--silent"));
    // Kept as a flag because the word is taken off the line; the executor learns of it through the
    // request.
    bool fromInstaller = false;
    if (hasWord(words, QStringLiteral("-installer"))) {
        fromInstaller = true;
        words.removeAll(QStringLiteral("-installer"));
        // The rest of the line may carry a password: masked like the parser's own lines.
        VEK_LOG(LOG_INFO, QStringLiteral("Detected Installer parameter, truncating it to %1")
                 .arg(maskCommandLineText(words.join(QLatin1Char(' ')))));
    }

    // Stands as the result for each early exit; the lambdas below capture it by reference and so
    // return its value at the time they are called.
    int result = 1;
    int commandId = -1;
    bool haveId = false;
    // The common end of the run: the audit log is flushed, then the controller session is ended.
    // Commands 1, 15 and 26 keep the session, but only once the id was read, so a line that failed
    // to parse still ends it.
    auto closing = [&]() {
        if (CGlobal::s_logger)
            flushAuditLog(CGlobal::s_logger);
        if (!haveId || (commandId != 1 && commandId != 15 && commandId != 26))
            deleteAroSession();
        return result;
    };

    if (!parser.parse(words.join(QLatin1Char(' ')))) {
        QString message = kInvalidCommand;
        // On ESXi 7.0 a refused line containing a start, stop or register word gets its own
        // message. Only the text changes; the result stays 1.
        if (CGlobal::isEsxi70()) {
            for (const char *word : {"/start", "-start", "/stop", "-stop", "/register", "-register"}) {
                if (hasWord(words, QLatin1String(word))) {
                    message = QStringLiteral("Command not allowed.");
                    break;
                }
            }
        }
        CGlobal::printConsole(message, true);
        VEK_LOG(LOG_INFO, message);
        return closing();
    }
    HSharedPtr command = parser.getCommandRecord();
    if (command.isNull()) {
        CGlobal::printConsole(QStringLiteral("Command not supported"), true);
        VEK_LOG(LOG_INFO, QStringLiteral("Command not supported"));
        return closing();
    }
    bool ok = false;
    const int id = command->getInt(QStringLiteral("command_index"), &ok);
    VEK_LOG(LOG_INFO, QStringLiteral("Executing command %1").arg(id));
    // Without a valid index the id is not used any further: haveId stays false and closing ends
    // the session.
    if (!ok) {
        CGlobal::printConsole(QStringLiteral("Command not supported"), true);
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to retrieve command index"));
        return closing();
    }
    commandId = id;
    haveId = true;

    // A command that changes settings reads the records, changes them and
    // writes them back whole; a second one at the same time waits its turn
    // (from the sync before the change to the end of the command), so
    // neither writes over the other's change.
    std::optional<CRecordFile::Lock> settingsChange;
    // The optional lives at function level, so a lock taken here is held past the executor and the
    // closing steps, until the method returns. Other commands leave it empty and do not wait.
    if (changesSettings(id)) {
        settingsChange.emplace(CRecordFile::settingsChangeLockName(), kSettingsChangeWaitMs);
        // After ten minutes without the lock the command gives up with result 1, before
        // credentials, syncs or settings are touched.
        if (!settingsChange->isLocked()) {
            CGlobal::printConsole(kSettingsBusy, true);
            VEK_LOG(LOG_ERROR, kSettingsBusy);
            return closing();
        }
    }

    HIntentList parameters;
    bool childOk = false;
    HSharedPtr parameterRecord = command->getHIntent(QStringLiteral("parameters"), &childOk);
    // A command without a parameters record goes on with an empty list.
    if (childOk && !parameterRecord.isNull())
        parameters = parameterRecord->getHIntentList(QStringLiteral("parameter"), &childOk);
    // Set early, so that a run that ends before its executor still has it. Command 20 clears it
    // again after a result of 0; for command 4 it stays set.
    if (id == 4 || id == 20)
        CGlobal::s_gatherLogsOnExit = true;

    // Has to come before the syncs, which then use these log-in details, and before the request
    // copies the parameters, from which the credentials have been taken out. A refusal does not
    // stop the run here; it is applied to the result at the end.
    const bool credentialsTaken = handleAROCredentials(id, command, parameters);

    // Group A skips both the recovery gate and the preparation. Group B skips only the
    // preparation, so command 9 still waits for an unfinished initialisation. The two words of
    // skipGate skip both, whatever the command.
    const bool groupA = id == 1 || id == 15 || id == 16 || id == 26 || id == 27 || id == 28;
    const bool groupB = id == 9 || id == 10;
    const bool skipGate = hasWord(words, QStringLiteral("offlinehighsecurity")) ||
                          hasWord(words, QStringLiteral("serversettings"));
    // Stays false when the preparation is skipped, and for code 85 and codes not listed in the
    // switch.
    bool queuedUpdate = false;
    bool runMiniIso = true;

    // From here on the returns use this instead of closing. On a mini ISO it sets the operation
    // mode back to Offline, after failures too, except for command 10. The write comes first
    // because closing may end the controller session.
    auto miniIsoAndClose = [&]() {
        if (runMiniIso && miniIsoFlag && id != 10) {
            VEK_LOG_CODE(LOG_INFO, QStringLiteral("Setting operation mode to offline after command completion in MINI ISO"),
                         7);
            metadataInterface.setString(QStringLiteral("Settings"), QStringLiteral("OperationMode"),
                                        QStringLiteral("Offline"));
        }
        return closing();
    };

    if (!groupA && !skipGate && QFileInfo::exists(kRecoveryFile)) {
        // A running service is taken to be doing the initialisation itself, so the command asks
        // for a retry. Without one the command runs the recovery and goes on only when that gives
        // 0.
        if (CGlobal::isServiceProcessRunning()) {
            CGlobal::printConsole(QStringLiteral("VEK initialization is in progress, please retry the command later."),
                                  true);
            result = 1;
            return miniIsoAndClose();
        }
        if (recoverInitialisation() != 0) {
            result = 1;
            return miniIsoAndClose();
        }
    }

    if (groupA || groupB || skipGate) {
        // No preparation for these, so an executor that cannot be built leaves 1 as the result.
        result = 1;
    } else {
        // The order matters: a backup left by a deployment is imported and the provider brought up
        // to date before the sync reads the controller's records. Both results are dropped.
        restoreInstallingBackup(false, &metadataInterface, &nyrAdapter, &nyrInterface, offlineFlag);
        checkProviderAndMigrate(false);
        // An agent whose data files do not parse (named in the log) cannot
        // register: the command fails here, not after every read of the
        // namespaces it could not create.
        if (CNYRAdapter::dataFileUnparsed()) {
            result = 1;
            return miniIsoAndClose();
        }
        metadataInterface.syncFromNyr(true, true, true, true);
        // An auto mode beside a "Disabled" service state is turned into autostage. For example,
        // autodeploy with "Disabled" is changed before command 3 runs, but left alone for commands
        // 6, 13 and 14.
        if (redfishFlag && !offlineFlag && !miniIsoFlag) {
            const QString mode = metadataInterface.getString(QStringLiteral("KIVVEK"), QStringLiteral("Mode"));
            const QString state = metadataInterface.getString(QStringLiteral("KIVVEK"), QStringLiteral("ServiceState"));
            VEK_LOG(LOG_INFO, QStringLiteral("current Mode is %1 current ServiceState  is %2 \n").arg(mode, state));
            if (mode.contains(QLatin1String("auto"), Qt::CaseInsensitive) &&
                state.compare(QLatin1String("Disabled"), Qt::CaseInsensitive) == 0 && id != 6 && id != 13 &&
                id != 14)
                setModeAutostage(&metadataInterface, &nyrAdapter, &nyrInterface, offlineFlag, false);
        }
        logSystemDetails();
        const int code = metadataInterface.checkUpdateMode();
        VEK_LOG(LOG_INFO, QStringLiteral("Mode of update is detected as %1.").arg(code));
        // A text set in the switch means refusal. It is acted on after the switch, so codes 84 and
        // 85 share one way out.
        QString refusalLog, refusalConsole;
        switch (code) {
        case 84:
            queuedUpdate = true;
            // An update command has nothing to install here and is refused without the sync; other
            // commands still sync and run as a queued update.
            if (isUpdateCommand(id)) {
                refusalLog = refusalConsole =
                    QStringLiteral("No action needed, firmware deployment request and Aro task queue both are empty.");
            } else {
                metadataInterface.syncFromXe(true);
            }
            break;
        case 85:
            if (isUpdateCommand(id)) {
                refusalLog = QStringLiteral("A legacy update is initiated on a VMWare system. Skipping the request");
                refusalConsole = QStringLiteral("Firmware update request is not supported");
            } else {
                // The one case that syncs with false, and it leaves queuedUpdate false as well.
                metadataInterface.syncFromXe(false);
            }
            break;
        case 86:
            queuedUpdate = true;
            metadataInterface.syncFromXe(true);
            // The requestor is read after the sync, as in the automode run, and the reset comes
            // before the executor reads the settings.
            if (metadataInterface.getString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor"))
                    .compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
                metadataInterface.resetSettingsToIdle();
            break;
        case 87:
        case 88:
            queuedUpdate = true;
            metadataInterface.syncFromXe(true);
            break;
        case 89:
            queuedUpdate = true;
            metadataInterface.syncFromXe(true);
            break;
        default:
            break;
        }
        if (!refusalLog.isEmpty()) {
            VEK_LOG(LOG_INFO, refusalLog);
            CGlobal::printConsole(refusalConsole, true);
            // The refusal returns before the same call further down, so an offline run syncs its
            // task settings here.
            if (offlineFlag)
                metadataInterface.syncXeTaskSettings();
            result = 28;
            return miniIsoAndClose();
        }
        if (offlineFlag)
            metadataInterface.syncXeTaskSettings();
        // Once the preparation is through, 28 is what remains if no executor can be built.
        result = 28;
    }

    // Runs after the sync and the mode decision and before the executor, since these commands
    // would otherwise refuse because of a state left by a run that is gone. Commands that skipped
    // the preparation pass through here too.
    if (dependsOnRequestState(id, parameters))
        recoverInterruptedRequest(false, queuedUpdate);
    {
        // The inner block drops this reference to the executor before miniIsoAndClose flushes the
        // log and ends the session.
        QSharedPointer<CCommandExecutor> executor;
        const CExecutorRequest request =
            CExecutorRequest::command(&metadataInterface, &nyrAdapter, &nyrInterface, false, offlineFlag, false,
                                      queuedUpdate, id, parameters, fromInstaller);
        // Nothing is assigned on this path: result keeps the 1 or 28 set above.
        if (!createExecutorFor(request, executor) || executor.isNull()) {
            VEK_LOG(LOG_INFO, QStringLiteral("Object creation failed for command command %1").arg(id));
        } else {
            VEK_LOG(LOG_INFO, QStringLiteral("Object creation successfull, executing the command %1").arg(id));
            result = executor->execute();
            // Refused credentials fail SET, whatever its settings gave.
            if (!credentialsTaken && result == 0)
                result = 1;
            if (id == 20 && result == 0)
                CGlobal::s_gatherLogsOnExit = false;
        }
    }
    return miniIsoAndClose();
}
