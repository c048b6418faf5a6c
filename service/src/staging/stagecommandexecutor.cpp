/*
 * Decides whether staging may start and drives one stage run from the gate to its ending.
 * execute() takes the phases in order, each only when the one before let the run go on, and they
 * share one StageRun, where a phase that stops the run leaves its result. Until the baseline is
 * mounted a stop leads to the early ending; from then on the joined ending follows whatever the
 * later phases answer. Each way out of execute() passes through finish(), which flushes the audit
 * records first.
 */
#include "staging/stagecommandexecutor.h"

#include "engine/kivrukadapter.h"
#include "engine/securityutility.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/vekmetadatainterface.h"
#include "staging/isomounter.h"

namespace {

// The whole text has to match apart from case: "staged" equals "Staged", "StageFailed" does not.
bool sameText(const QString &text, const char *other)
{
    return text.compare(QLatin1String(other), Qt::CaseInsensitive) == 0;
}

} // namespace

QDateTime (*CStageCommandExecutor::s_now)() = &QDateTime::currentDateTime;

// Defined here and not in the header, which only forward-declares the mounter and the engine
// adapter: the unique_ptr members need both complete types to destroy what they own.
CStageCommandExecutor::StageRun::StageRun() = default;
CStageCommandExecutor::StageRun::~StageRun() = default;

CStageCommandExecutor::CStageCommandExecutor(bool automaticRun, bool silent, CNYRAdapter *nyrAdapter,
                                             CVEKMetadataInterface *metadata,
                                             QSharedPointer<CCommandExecutor> clearStagingExecutor,
                                             QSharedPointer<CSecurityUtility> securityUtility,
                                             bool offlineEnvironment, bool aroQueuedMode)
    : CCommandExecutor(automaticRun, silent, metadata), m_nyradapter(nyrAdapter), m_metadataInterface(metadata),
      m_offlineenvironment(offlineEnvironment), m_aroqueuedmode(aroQueuedMode), m_hasfaileddependencies(false),
      m_clearstagingexecutor(clearStagingExecutor), m_securityutility(securityUtility)
{
}

CStageCommandExecutor::~CStageCommandExecutor() = default;

bool CStageCommandExecutor::isCommandAllowed()
{
    const QString requestStatus = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    const QString operationMode = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("OperationMode"));
    const bool offlineMode = sameText(operationMode, "Offline");
    if (!m_offlineenvironment && offlineMode) {
        displayMessage(
            QStringLiteral("Mode is recognised as Offline, but the Environment is Online. Command will not proceed"),
            true, true, SeverityError);
        return false;
    }
    if (m_offlineenvironment) {
        if (!offlineMode) {
            displayMessage(
                QStringLiteral("Mode is recognised as Online but Environment is Offline. Command will not proceed"),
                true, true, SeverityError);
            return false;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Stage Command, Mode is recognised as Offline"));
    }
    if (!sameText(requestStatus, "Pending") && !sameText(requestStatus, "Staged")
        && !sameText(requestStatus, "Scheduled")) {
        displayMessage(QStringLiteral("Current deploy status is %1. Staging not allowed").arg(requestStatus));
        return false;
    }
    if (CGlobal::isRukServiceRunning()) {
        displayMessage(QStringLiteral("An instance of Ruk is already running. Staging not allowed"));
        return false;
    }
    const QString mode = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
    const QString subOperation =
        m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"));
    // With Mode "AutoStage" and the sub-operation "Deploy" neither "Ignore" nor "Stage" is found,
    // so staging has to wait. The request status just read is handed back unchanged, with only the
    // waiting message id beside it.
    if (mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive)
        && !subOperation.contains(QLatin1String("Ignore"), Qt::CaseInsensitive)
        && !subOperation.contains(QLatin1String("Stage"), Qt::CaseInsensitive)) {
        writeState(requestStatus, WaitingForUpdateManagerInstruction);
        return false;
    }
    return true;
}

int CStageCommandExecutor::queuedUpdateShortCut()
{
    // A failed clear is only reported; the answer stays 1. This path runs before the gate, so no
    // request state is checked for it.
    if (m_clearstagingexecutor->execute() != 0)
        displayMessage(QStringLiteral("Failed to clear staging directory"));
    displayMessage(QStringLiteral("Aro queued updates mode is enabled, staging operation is not required"));
    return 1;
}

int CStageCommandExecutor::finish(int result)
{
    if (CGlobal::s_logger)
        flushAuditLog(CGlobal::s_logger);
    return result;
}

int CStageCommandExecutor::execute()
{
    if (m_aroqueuedmode)
        return finish(queuedUpdateShortCut());
    if (!isCommandAllowed())
        return finish(gateRefusal());

    // Lives until execute() returns, so the mounter and the engine it owns are destroyed after the
    // ending and after the audit flush.
    StageRun run;
    if (!stageStart(run) || !mountBaseline(run)) {
        earlyEnding(run);
        return finish(run.result);
    }
    run.mounted = true;
    // A true answer from analyseComponents() does not mean success: a failed copy also gets here,
    // with its failure in run.result.
    if (prepareEngine(run) && analyseComponents(run))
        writeResults(run);
    joinedEnding(run);
    return finish(run.result);
}
