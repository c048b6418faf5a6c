/*
 * Decides whether the server may be rebooted now and, if so, asks ESXi for a delayed reboot
 * through esxcli. execute() first lets isCommandAllowed() judge the stored status, mode and
 * sub-operation, then synchronises, checks the requested action and may ask at the console.
 * Activating is written before the reboot is requested, because the system goes down soon after
 * the request is accepted; a refused request turns the state into ActivateFailed. Console output
 * of both esxcli calls goes into the staging directory, so each call depends on the policy for
 * that folder.
 */
#include "deployment/rebootcommandexecutor.h"

#include "deployment/boottime.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/stagingdirectorypolicy.h"

#include <QDir>

namespace {

const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kQuestion = QStringLiteral("Ready to activate\nneed to reboot the server\nproceed with reboot?[yes/no]:");

// Only a value that parses to 1 switches the mode on: an unset variable or a word such as "yes"
// fails to parse and counts as off.
bool isMiniIsoMode()
{
    bool ok = false;
    return qEnvironmentVariable("MINISOHALCYX").toInt(&ok, 10) == 1 && ok;
}

// A null record gives an empty text, so callers can read options that were never set without a
// check of their own.
QString textOf(const HSharedPtr &record, const char *key)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(key), &ok) : QString();
}

// This text is for the log only. Its parts are joined without quotes, so a message with blanks
// looks like several arguments here, while the program itself receives the list.
QString esxcliCommand(const QStringList &args)
{
    return (QStringList{QStringLiteral("esxcli")} + args).join(QLatin1Char(' '));
}

} // namespace

CRebootCommandExecutor::CRebootCommandExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata,
                                               bool confirmBeforeReboot, bool automaticRun)
    : CCommandExecutor(quiet, silent, metadata),
      m_metadataInterface(metadata),
      m_confirmBeforeReboot(confirmBeforeReboot),
      m_automaticRun(automaticRun)
{
}

CRebootCommandExecutor::~CRebootCommandExecutor() = default;

// Writes the same flag as setRebootAllowed(), so the later of the two calls counts.
// isCommandAllowed() reads it for automatic runs requested by the OS administrator.
void CRebootCommandExecutor::setVerifyAfterReboot(bool allowed)
{
    m_rebootAllowed = allowed;
}

void CRebootCommandExecutor::setRebootAllowed(bool allowed)
{
    m_rebootAllowed = allowed;
}

// The override lets isCommandAllowed() pass without its checks, but execute() still demands an
// accepted Action. Mode and sub-operation are only logged here, not changed.
void CRebootCommandExecutor::overrideForResetServerTask(bool enable)
{
    m_resetServerOverride = enable;
    VEK_LOG(LOG_INFO,
            QStringLiteral("Overriding the present VEK settings to perform reboot action due to reset server task"));
    VEK_LOG(LOG_INFO, QStringLiteral("The present VEK mode value is (%1)")
                          .arg(m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode"))));
    VEK_LOG(LOG_INFO,
            QStringLiteral("The present suboperation allowed value is (%1)")
                .arg(m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"))));
}

// Records why the reboot is refused while passing the present status back in, and returns false so
// that a caller can refuse in one statement.
bool CRebootCommandExecutor::refuseWith(const QString &requestStatus, int code)
{
    writeState(requestStatus, code);
    return false;
}

// The order of the tests decides: first the reset server override, then an administrator's
// automatic run, then a deployment waiting for its reboot, and last the mini ISO flag, which lets
// other statuses through.
bool CRebootCommandExecutor::isCommandAllowed()
{
    const QString requestor = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"));
    if (m_resetServerOverride)
        return true;
    const bool miniIso = isMiniIsoMode();
    if (miniIso)
        VEK_LOG(LOG_INFO, QStringLiteral("MINISOHALCYX flag is enabled\n"));

    const QString requestStatus = m_metadataInterface->getString(SETTINGS_NAMESPACE, kRequestStatus);
    const QString lastBoot = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"));
    const QString subOperation =
        m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"));
    const QString mode = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
    const QDateTime currentBoot = boottime::current();

    // For this combination the flag given by the caller is the whole answer; neither the request
    // status nor the mode is looked at.
    if (requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0 && !miniIso
        && m_automaticRun)
        return m_rebootAllowed;

    if (requestStatus.compare(QLatin1String("InstalledPendingReboot"), Qt::CaseInsensitive) == 0) {
        // Tested before the mode rules, so a server that has already restarted since the
        // deployment is not restarted again, in mini ISO mode either.
        if (boottime::isRebootPerformed(lastBoot, currentBoot)) {
            displayMessage(QStringLiteral("Reboot detected. Use -verify command to move the state to activated"),
                           true, true, SeverityInfo, 7);
            return false;
        }
        // An automatic mode needs "Reboot" in both settings. With mode "autostage", a
        // sub-operation without "Reboot" is refused as waiting for an instruction, and one with it
        // is refused because the mode is too low. "ondemand", or a sub-operation containing
        // "Ignore", skips this block and is allowed.
        if (mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive)
            && !subOperation.contains(QLatin1String("Ignore"), Qt::CaseInsensitive)) {
            if (!subOperation.contains(QLatin1String("Reboot"), Qt::CaseInsensitive))
                return refuseWith(requestStatus, WaitingForUpdateManagerInstruction);
            if (mode.contains(QLatin1String("Reboot"), Qt::CaseInsensitive))
                return true;
            return refuseWith(requestStatus, HigherVEKModeIsNeeded);
        }
        return true;
    }
    if (miniIso) {
        VEK_LOG(LOG_INFO, QStringLiteral("MINISOHALCYX flag is enabled\n"));
        return true;
    }
    displayMessage(QStringLiteral("Current deploy status is %1. Activation cannot be performed.").arg(requestStatus));
    return false;
}

int CRebootCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // A failed synchronisation leaves the local records to decide.
    m_metadataInterface->syncFromNyr(true, false, false, true);

    // A Settings without RebootOptions reads as an empty Action: the manual
    // reboot path.
    const HSharedPtr options = m_metadataInterface->getObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"));
    const QString action = textOf(options, "Action");
    // An automatic run therefore writes neither Activating nor ActivateFailed below.
    m_writeStates = !m_automaticRun;
    // DelaySeconds is part of the options, but every request waits the fixed
    // delay.
    static const QStringList accepted = {QStringLiteral("Always"), QStringLiteral("IfNeeded"), QStringLiteral("Yes"),
                                         QStringLiteral("No")};
    // The match is exact and case-sensitive, so "always" ends here as a manual reboot. Which of
    // the four words was given makes no difference further down.
    if (!accepted.contains(action)) {
        displayMessage(QStringLiteral("Manual reboot is required as Operation requestor requested a manual reboot"),
                       true, true, SeverityError);
        return 1;
    }

    // The question comes before any state is written, so an aborted run leaves RequestStatus
    // alone. Any answer containing "yes" in any case goes on, and an empty one aborts.
    if (m_confirmBeforeReboot && !m_automode) {
        displayMessage(kQuestion, true, false);
        const QString answer = CGlobal::readConsoleLine(QString(), true);
        if (!answer.contains(QLatin1String("yes"), Qt::CaseInsensitive)) {
            displayMessage(QStringLiteral("Activate aborted"), true, true, SeverityError);
            return 1;
        }
    }

    // A state that cannot be recorded stops the run before the reboot is requested, so the server
    // does not go down with a stale status.
    if (m_writeStates) {
        const int written = writeState(QStringLiteral("Activating"), Success);
        // The writer answers a failed MessageID or RequestStatus write with
        // the id it was given: 34 here, which would read as "reboot
        // requested" although none was.
        if (written == Success)
            return 1;
        if (written != 0)
            return written;
    }

    QString audit = QStringLiteral("VEK is requesting system reboot");
    if (m_resetServerOverride)
        audit += QStringLiteral(" in order to perform reset server task");
    // Flushed before the request is made, so the entry does not depend on how the process ends
    // during the shutdown.
    if (CGlobal::s_logger) {
        writeAuditLog(CGlobal::s_logger, audit, 0, QString(), false, 3);
        flushAuditLog(CGlobal::s_logger);
    }

    // True means only that esxcli accepted the request. The system keeps running for the delay,
    // which leaves time to show the message and return.
    if (rebootSystem(textOf(options, "RebootMessage"))) {
        displayMessage(QStringLiteral("System is going to be rebooted in 10 seconds"));
        return Success;
    }
    // Without this the status would stay at Activating although no reboot is coming. If the write
    // fails, its own code is returned in place of RebootError.
    if (m_writeStates) {
        const int written = writeState(QStringLiteral("ActivateFailed"), RebootError);
        if (written != 0)
            return written;
    }
    displayMessage(QStringLiteral("Reboot Failed"), true, true, SeverityError);
    return RebootError;
}

bool CRebootCommandExecutor::rebootSystem(const QString &rebootMessage)
{
    setGranularStatus(RebootingSystem, QString(), true);
    return runRebootCommand(rebootMessage, RebootDelaySeconds);
}

// Starts the reboot command and returns true only for exit status 0. On failure it logs the
// captured console text and then checks for maintenance mode, since ESXi refuses this command
// outside that mode.
bool CRebootCommandExecutor::runRebootCommand(const QString &rebootMessage, int delaySeconds)
{
    const QString staging = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    const QString logFile = QDir(staging).filePath(QStringLiteral("veksystemreboot.log"));
    // The message is one argument of a program started without a shell, so
    // none of its characters is interpreted.
    const QStringList args = {QStringLiteral("system"), QStringLiteral("shutdown"),      QStringLiteral("reboot"),
                              QStringLiteral("-d"),     QString::number(delaySeconds), QStringLiteral("-r"),
                              rebootMessage};
    const QString command = esxcliCommand(args);
    // The command's console goes into the staging directory: nothing runs
    // while that folder is one the agent may not write into.
    if (!CStagingDirectoryPolicy::mayUse(staging)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Rebooting the system using command (%1) failed").arg(command));
        return false;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Rebooting the system using command (%1)").arg(command));
    if (CGlobal::runProgramToFile(QString(), QStringLiteral("esxcli"), args, logFile, false, EsxcliTimeLimitSeconds,
                                  false)
        == 0)
        return true;

    VEK_LOG(LOG_ERROR, QStringLiteral("Rebooting the system using command (%1) failed").arg(command));
    QByteArray content;
    if (CGlobal::readRegularFile(logFile, content))
        VEK_LOG(LOG_INFO,
                QStringLiteral("Console log content for the command is : [%1]").arg(QString::fromUtf8(content)));
    reportMaintenanceMode(staging);
    return false;
}

// Finds out whether a failed reboot is explained by the host not being in maintenance mode. It
// only adds information: the caller reports the failure whatever is found here.
void CRebootCommandExecutor::reportMaintenanceMode(const QString &stagingDirectory)
{
    const QString logFile = QDir(stagingDirectory).filePath(QStringLiteral("vekmaintenancemode.log"));
    const QStringList args = {QStringLiteral("system"), QStringLiteral("maintenanceMode"), QStringLiteral("get")};
    if (!CStagingDirectoryPolicy::mayUse(stagingDirectory))
        return;
    // Its exit status says nothing the answer does not.
    CGlobal::runProgramToFile(QString(), QStringLiteral("esxcli"), args, logFile, false, EsxcliTimeLimitSeconds,
                              false);
    QByteArray bytes;
    // Without a readable answer nothing is recorded, so the mode is not guessed.
    if (!CGlobal::readRegularFile(logFile, bytes))
        return;
    const QString content = QString::fromUtf8(bytes);
    VEK_LOG(LOG_INFO,
            QStringLiteral("Console log content for the command (%1) is : %2").arg(esxcliCommand(args), content));
    // Only an answer containing "Disabled" explains the failure; with "Enabled" the cause lies
    // elsewhere and MessageID stays as it is.
    if (!content.contains(QLatin1String("Disabled"), Qt::CaseInsensitive))
        return;
    m_metadataInterface->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"),
                                   messageIdName(SystemNotInMaintenanceMode));
    // The local value is set before it is sent on, and a failed transfer is only logged, so the
    // local record keeps the reason.
    if (m_metadataInterface->syncToXe(true, false) != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to patch Maintenance mode information to XE"));
}
