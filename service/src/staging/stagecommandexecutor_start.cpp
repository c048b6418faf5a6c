// The stage start: what a previous run left is cleared, the management
// product's request checked, the stage timer restarted and "Staging" published.
#include "staging/stagecommandexecutor.h"

#include <QDir>
#include <QFileInfo>

#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"

namespace {

// Prepares a stage run in a fixed order and fills the StageRun it is handed with the requestor,
// the engine's debug log directory and the start time. Leftover metadata and the reboot options
// are settled first, then the request and the staging directory are dealt with, and the timer
// starts only once the clearing is done. True means the state write answered 0. Every false return
// has first put a code in run.result for the caller to read.
const int kRebootDelaySeconds = 60;

} // namespace

bool CStageCommandExecutor::stageStart(StageRun &run)
{
    CVEKMetadataInterface *metadata = m_metadataInterface;
    if (!isAutomode() && metadata->isScheduledDeployPending())
        displayMessage(QStringLiteral(
            "There is a schedule deploy pending. Schedule deploy will be ignored and OnDemand stage will start"));

    VEK_LOG(LOG_INFO, QStringLiteral("Clearing existing system inventory and deploy results in Vek namespace\n"));
    metadata->clearSystemInventory();
    VEK_LOG(LOG_INFO, QStringLiteral("Clearing previous Additional Message ID's from Vek Settings \n"));
    metadata->nyrInterface()->clearAdditionalMessageIDs(false);
    metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), QStringLiteral("None"));

    // Only "IfNeeded" and "No", exactly so, are kept.
    HSharedPtr rebootOptions = metadata->getObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"));
    bool ok = false;
    const QString action = rebootOptions ? rebootOptions->getString(QStringLiteral("Action"), &ok) : QString();
    // The comparison is case-sensitive, so "ifneeded" is replaced as well, and a missing options
    // object arrives here as an empty action. Replacing also resets the delay and the message, but
    // an object that exists is changed in place.
    if (action != QLatin1String("IfNeeded") && action != QLatin1String("No")) {
        if (!rebootOptions)
            rebootOptions = HSharedPtr(new CHIntent());
        rebootOptions->setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
        rebootOptions->setInt(QStringLiteral("DelaySeconds"), kRebootDelaySeconds);
        rebootOptions->setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
        metadata->setObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"), rebootOptions);
    }

    run.requestor = metadata->getString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"));
    // The && keeps the server settings from being parsed for any other requestor; 0 means they
    // were understood.
    if (run.requestor.compare(QLatin1String("KivCendra"), Qt::CaseInsensitive) == 0
        && metadata->parseServerSettings() != 0) {
        // setDeployState takes the state by reference and can turn StageFailed into Scheduled
        // while a schedule is waiting, so it needs a variable and not a literal.
        QString state = QStringLiteral("StageFailed");
        run.result = setDeployState(
            state, QStringLiteral("Vek could not understand request received from Brel Cendra. Staging failed"),
            UnknownDataInKIVServerSettings, false, NoAdditionalMessage, QStringList(), QString());
        return false;
    }

    if (m_clearstagingexecutor->execute() != 0) {
        QString state = QStringLiteral("StageFailed");
        run.result = setDeployState(state, QStringLiteral("Could not clear the staging directory. Staging failed"),
                                    ClearStagingFailed, false, NoAdditionalMessage, QStringList(), QString());
        return false;
    }

    const QFileInfo temp(CGlobal::s_tempDir.path());
    run.engineDebugLogDirectory = temp.canonicalFilePath() + QStringLiteral("/ruk");
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Ruk debugLogDir is %1").arg(run.engineDebugLogDirectory), 7);
    // If the temporary directory does not exist, canonicalFilePath() is empty and the path built
    // above is "/ruk". Testing temp.exists() first keeps a folder of that name at the file system
    // root from being removed.
    if (temp.exists() && QFileInfo(run.engineDebugLogDirectory).exists()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Removing Ruk debugLogDir before the update"));
        if (CGlobal::removeDirectory(run.engineDebugLogDirectory))
            VEK_LOG(LOG_INFO, QStringLiteral("Successfully removed Ruk debug log dir folder"));
        else
            VEK_LOG(LOG_WARN, QStringLiteral("Failed to remove Ruk debug log dir folder"));
    }
    if (!CGlobal::removeRukTempDirectories(true))
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to remove KIVRUK directory."));

    // CStageComponents measures its 7200000 ms budget on this timer, so the clearing above does
    // not use up staging time.
    CGlobal::s_stageTimer.start();
    run.startTime = s_now();

    const int written = writeState(QStringLiteral("Staging"), Success, {Success});
    // Here 0 means written, unlike setDeployState, which answers the message id.
    if (written == 0) {
        displayMessage(QStringLiteral("Staging in progress..."));
        return true;
    }
    if (written == StateChangedInServerSettings) {
        displayMessage(QStringLiteral(
            "Operation request was changed unexpectedly while processing previous request. stage failed"));
        run.result = written;
        return false;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Failed to update OS Settings name space"));
    // The writer answers the 34 it was given when it could not write the
    // agent's keys: no caller may read that as success.
    run.result = written == Success ? 1 : written;
    return false;
}
