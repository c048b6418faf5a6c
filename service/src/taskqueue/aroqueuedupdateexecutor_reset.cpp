// Reset-server requests, who may carry out an item, and whether a queued own
// component is newer than the running agent.
#include "aroqueuedupdateexecutor.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "install.h"
#include "namespaces/vekmetadatainterface.h"

namespace {

// The whole name has to match, with case ignored; a requestor that merely contains one of these
// names, or is empty, counts as an ordinary one and skips the wait for InstalledPendingReboot in
// processResetServerRequest().
bool isManagementProduct(const QString &requestor)
{
    for (const char *name : {"Brel Cendra", "KivCendra", "Aro Threnn Pack"})
        if (requestor.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A null item yields an empty list, so isUpdatableByAgent() and isUpdatableByUefiOnly() both
// answer false for it.
QStringList updaters(const HSharedPtr &item)
{
    bool ok = false;
    return item ? item->getStringList(QStringLiteral("updatableby"), &ok) : QStringList();
}

// A "."-field of a version as a number; a missing or non-numeric field is 0.
int versionField(const QStringList &fields, int index)
{
    return index < fields.size() ? fields.at(index).toInt() : 0;
}

} // namespace

// Gives 1 when the request is refused, otherwise whatever the reboot executor's execute() returns.
// Coming from a reset-server item lifts the m_rebootAllowed condition only; the boot time must
// still be readable and a management product must still have reached InstalledPendingReboot.
int CAROQueuedUpdateExecutor::processResetServerRequest(bool fromResetServerItem)
{
    const QString boot = bootTimeText();
    // Stored before any decision, because isRebootPerformed() later compares this record with the
    // actual boot time. An empty text is stored too: it replaces an older record and reads there
    // as "not set".
    m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), boot);
    if (boot.isEmpty()) {
        displayMessage(QStringLiteral("Reset server request is not processed by VEK as server uptime is empty or "
                                      "cannot be read"));
        return 1;
    }
    // Outside a reset-server item the reboot needs m_rebootAllowed, which updateTaskQueueItem()
    // reloads from the RebootAllowed setting.
    if (!fromResetServerItem && !m_rebootAllowed) {
        m_messageCode = CodeRebootRequired;
        m_metadataInterface->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"),
                                       messageIdName(CodeRebootRequired));
        // The record stays in place although the request is refused, so a reboot carried out by
        // hand afterwards is still recognised by isRebootPerformed().
        m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), bootTimeText());
        displayMessage(QStringLiteral("Reset server request is not processed by VEK"));
        displayMessage(QStringLiteral("Set the vek service mode to autodeployreboot using command vek -set "
                                      "mode=autodeployreboot or issue vek -deployreboot ondemand command"));
        return 1;
    }
    const QString requestor = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"));
    // A management product keeps its own state for the request, and the reset goes ahead only from
    // InstalledPendingReboot. Any other state gets one pause and one second look, not a loop.
    if (isManagementProduct(requestor)) {
        const QString pendingReboot = QStringLiteral("InstalledPendingReboot");
        QString state = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
        if (state.compare(pendingReboot, Qt::CaseInsensitive) != 0) {
            displayMessage(QStringLiteral("Current state is %1, VEK will Wait for 30 seconds for the state to be moved "
                                          "to InstalledPendingReboot by Cendra.")
                               .arg(state),
                           true, true, SeverityError);
            m_sleep(kProductStateWaitMs);
            // Both syncs stand between the pause and the second read, so that the read can pick up
            // a state that changed during the wait.
            m_metadataInterface->syncFromNyr(true, true, true, true);
            m_metadataInterface->syncFromXe(true);
            state = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
        }
        // Tested again because the state may have been re-read above; this covers a request that
        // was ready at once as well as one that became ready during the pause.
        if (state.compare(pendingReboot, Qt::CaseInsensitive) == 0) {
            displayMessage(QStringLiteral("Operation requestor is %1 and state is %2 continue processing reset server "
                                          "request")
                               .arg(requestor, state));
        } else {
            displayMessage(QStringLiteral("Operation requestor is %1 and state is %2, could not honor the reset "
                                          "server request")
                               .arg(requestor, state));
            displayMessage(QStringLiteral("Manually reboot the server or set the vek service mode to "
                                          "autodeployreboot using command vek -set mode=autodeployreboot or issue "
                                          "vek -deployreboot ondemand command once the state is changed to "
                                          "InstalledPendingReboot by Cendra"));
            QList<int> ids;
            QList<QStringList> args;
            setStateAndMessage(state, CodeRebootNotHonored, ids, false, args, QString());
            return 1;
        }
    } else {
        displayMessage(QStringLiteral("Processing reset server request"));
        m_messageCode = CodeRebootRequired;
        m_metadataInterface->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"),
                                       messageIdName(CodeRebootRequired));
    }
    // Checked only after the boot time and message have been recorded, so a missing executor
    // returns 1 with those values already written.
    if (!m_reboot) {
        VEK_LOG(LOG_ERROR, QStringLiteral("No reboot executor to carry out the reset server request"));
        return 1;
    }
    // Has to precede execute(), which would otherwise start without the override.
    if (fromResetServerItem)
        m_reboot->overrideForResetServerTask(true);
    return m_reboot->execute();
}

// One matching entry is enough, whatever else is listed: "Uefi, RuntimeAgent" is true here and
// false in isUpdatableByUefiOnly().
bool CAROQueuedUpdateExecutor::isUpdatableByAgent(const HSharedPtr &item)
{
    const QStringList names = updaters(item);
    return names.contains(QStringLiteral("RuntimeAgent"), Qt::CaseInsensitive) ||
           names.contains(QStringLiteral("RUK/VEK"), Qt::CaseInsensitive);
}

bool CAROQueuedUpdateExecutor::isUpdatableByUefiOnly(const HSharedPtr &item)
{
    const QStringList names = updaters(item);
    // The size test comes first because first() must not be called on an empty list; it also rules
    // out items that some other updater could handle.
    return names.size() == 1 && names.first().compare(QLatin1String("Uefi"), Qt::CaseInsensitive) == 0;
}

bool CAROQueuedUpdateExecutor::isSelfUpdateNeeded(const QString &availableVersion, const QString &installedVersion,
                                                  const QString &componentDirectory,
                                                  const QString &componentFileName)
{
    const QStringList available = availableVersion.split(QLatin1Char('.'));
    const QStringList installed = installedVersion.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        const int a = versionField(available, i);
        const int b = versionField(installed, i);
        if (a != b)
            return a > b;
    }
    const bool newer = isNewerEsxiAgentBuild(componentDirectory, componentFileName);
    CGlobal::resetOwnBuildCheck();
    return newer;
}

// Any failure answers false, meaning "not newer", so a package that cannot be queried does not
// trigger a self update. Both strings are taken by value because their addresses go to
// validateBundleZip(); the caller's copies stay as they were. The temporary folder is deleted when
// the function returns, so nothing may keep a path into it.
bool CAROQueuedUpdateExecutor::isNewerEsxiAgentBuild(QString componentDirectory, QString componentFileName)
{
    // The package is not checked yet: what it holds is unpacked into a
    // private folder that goes with this query, never beside the download
    // where the installation would meet it.
    QTemporaryDir unpacked(CGlobal::s_tempDir.absoluteFilePath(QStringLiteral("ownbuild-XXXXXX")));
    if (!unpacked.isValid()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to create a private folder to unpack %1: %2")
                               .arg(componentFileName, unpacked.errorString()));
        return false;
    }
    // The log line and the -d argument below use both strings as they stand after this call, so it
    // has to come before the arguments are built.
    m_install->validateBundleZip(&componentFileName, &componentDirectory, unpacked.path());
    VEK_LOG(LOG_INFO, QStringLiteral("component name and component path are %1, %2")
                          .arg(componentFileName, componentDirectory));
    const QString staging = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    const QString output = QDir(staging).absoluteFilePath(QStringLiteral("vekbuildversion.log"));
    const QStringList args{QStringLiteral("software"), QStringLiteral("sources"),
                           QStringLiteral("vib"),      QStringLiteral("get"),
                           QStringLiteral("-d"),       componentDirectory + QLatin1Char('/') + componentFileName,
                           QStringLiteral("-n"),       QStringLiteral("vek")};
    // Serves the log messages only. The program itself receives the argument list and the output
    // file separately, so a change to this text does not alter what is run.
    const QString command = CGlobal::commandText(QStringLiteral("esxcli"), args) + QStringLiteral(" > ") +
                            CGlobal::shellWord(output) + QStringLiteral(" 2>&1");
    VEK_LOG(LOG_INFO, QStringLiteral("Executing the command (%1)").arg(command));
    if (CGlobal::runProgramToFile(QString(), QStringLiteral("esxcli"), args, output, false,
                                  m_install->runLimitSeconds(), true) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to execute the command is : [%1]").arg(command));
        return false;
    }
    QString text;
    if (!CGlobal::readTextFile(text, output))
        return false;
    // Acts as a gate: the captured text is not used, and the build number is taken from the first
    // output line below.
    if (!QRegularExpression(QStringLiteral("Version: *(.+)")).match(text).hasMatch()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not find version field in the command output"));
        return false;
    }
    const QString firstLine = text.section(QLatin1Char('\n'), 0, 0);
    const QStringList parts = firstLine.split(QLatin1Char('-'));
    // Takes the piece between the first and second hyphen: "name_1.2.3-45" gives 45. Without a
    // hyphen, or with a piece that is not a whole number, the result is 0.
    const int available = parts.size() > 1 ? parts.at(1).trimmed().toInt() : 0;
    VEK_LOG(LOG_INFO, QStringLiteral("Available build number is %1 and current build number is %2")
                          .arg(available)
                          .arg(kOwnBuildNumber));
    // Strictly greater, so a package of the same build is not installed over itself.
    return kOwnBuildNumber < available;
}
