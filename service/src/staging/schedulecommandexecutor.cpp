/*
 * Moves one scheduled stage and deploy request forward by a single step per execute call. Each run
 * reads the controller's clock and the stored schedule state, picks the handler for that state,
 * and stores the next state through the metadata interface, so progress carries over from run to
 * run. Handlers compare the scheduled time with the clock, then wait, give up with a failure
 * message, or hand the work to the stage and deploy executors. The time checks all rely on the
 * clock text that execute fetches first. A refused deploy puts the schedule back into a waiting
 * state, so a later run tries again.
 */
#include "staging/schedulecommandexecutor.h"

#include <QDateTime>

#include "global/cglobal.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/vekmetadatainterface.h"

namespace {

const QString kVek = QStringLiteral("KIVVEK");
const QString kSettings = QStringLiteral("Settings");
const QString kServerSettings = QStringLiteral("KivServerSettings");
const QString kScheduleFailed = QStringLiteral("ScheduleFailed");
// Also logged when processPendingSchedule has its stage refused, not just for a deploy.
const QString kDeployRefused = QStringLiteral("Deploy not permitted at this moment.");
const QString kMissedWhileWaiting = QStringLiteral(
    "Unable to honor the schedule request, it can happen if service is not running or the mode is not "
    "AutoDeploy/AutoDeployReboot at the schedule time.");

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Text with a UTC offset or "Z" keeps that zone, while text without one is read as local time.
// Empty or malformed text gives an invalid QDateTime, which the callers test for.
QDateTime parseTime(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

bool isImmediateOption(const QString &option)
{
    return same(option, "StageImmediately") || same(option, "StageImmediatelyAndRetryAtDeployTime");
}

} // namespace

// The clock text stays empty until execute fills it, so a time check made before that finds no
// valid controller time and returns false.
CScheduleCommandExecutor::CScheduleCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                                   const QSharedPointer<CCommandExecutor> &stageExecutor,
                                                   const QSharedPointer<CCommandExecutor> &deployExecutor)
    : CCommandExecutor(automode, silent, metadata),
      m_metadatainterface(metadata),
      m_stageexecutor(stageExecutor),
      m_deployexecutor(deployExecutor)
{
}

// The members go in reverse order: the clock text, the deploy, the stage.
CScheduleCommandExecutor::~CScheduleCommandExecutor() = default;

// Gate on the stored request status, asked by the two waiting handlers once the time has arrived.
// processPendingSchedule does not ask it before it starts a stage or deploy.
bool CScheduleCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadatainterface->getString(kSettings, QStringLiteral("RequestStatus"));
    if (same(state, "Pending") || same(state, "Scheduled") || same(state, "Staged"))
        return true;
    VEK_LOG(LOG_INFO, QStringLiteral("Command is not allowed when the request status is %1.").arg(state));
    return false;
}

// Gives the whole minutes left until the schedule, negative once it has passed. On false the
// output is left untouched, which is why callers start it at 0. An unreadable scheduled time still
// returns true with 0 minutes, which looks like a time just reached, so the state handlers call
// reportInvalidScheduleTime first.
bool CScheduleCommandExecutor::isControllerTimeValid(int &minutesToSchedule)
{
    const QDateTime scheduled = parseTime(m_metadatainterface->getScheduledDateTime());
    const QDateTime controller = parseTime(m_controllerdatetime);
    if (!controller.isValid()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Aro DateTime [%1] is not valid at this moment.").arg(m_controllerdatetime));
        return false;
    }
    const qint64 seconds = scheduled.isValid() ? controller.secsTo(scheduled) : 0;
    // With a schedule of 10:00:00, a clock of 09:57:30 gives 150 s and 2 minutes, 09:59:01 gives
    // 59 s and 0, and 10:01:30 gives -90 s and -1. The last minute before the schedule therefore
    // already counts as 0.
    minutesToSchedule = int(seconds / 60); // toward zero
    return true;
}

// True once the minutes are at or below MissedAfterMinutes. An invalid controller time is not a
// miss: the schedule keeps waiting instead of failing because of an unreadable clock.
bool CScheduleCommandExecutor::isScheduleMissed()
{
    int minutes = 0;
    if (!isControllerTimeValid(minutes) || minutes > MissedAfterMinutes)
        return false;
    VEK_LOG(LOG_INFO, QStringLiteral("Scheduled time passed by %1 minutes.").arg(-minutes));
    return true;
}

// True only inside the window above MissedAfterMinutes and up to 0. False thus has three meanings,
// too early, too late or no valid clock, and giveUpOrWait sorts them out for the waiting handlers.
bool CScheduleCommandExecutor::isScheduleTimeArrived()
{
    int minutes = 0;
    if (!isControllerTimeValid(minutes))
        return false;
    if (minutes > 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Waiting .... %1 minutes left for schedule time.").arg(minutes));
        return false;
    }
    // Same bound as in isScheduleMissed, so with a valid clock no minute value counts as both
    // arrived and missed.
    if (minutes <= MissedAfterMinutes)
        return false;
    VEK_LOG(LOG_INFO, QStringLiteral("Schedule time arrived with %1 minutes difference in scheduled time.").arg(minutes));
    return true;
}

bool CScheduleCommandExecutor::isBaselineUriChanged()
{
    QString agentUri = m_metadatainterface->getString(kSettings, QStringLiteral("UriBaseline"));
    QString productUri = m_metadatainterface->getString(kServerSettings, QStringLiteral("BaselineUri"));
    if (agentUri.compare(productUri, Qt::CaseInsensitive) == 0)
        return false;
    // Masking comes after the comparison and works on the local copies: the full addresses decide
    // the result, and the masked ones go to the log.
    CGlobal::maskUri(productUri);
    CGlobal::maskUri(agentUri);
    VEK_LOG(LOG_INFO, QStringLiteral("Baseline URI has been changed from %1 to %2 in onDemand command/mode.")
                          .arg(productUri, agentUri));
    return true;
}

bool CScheduleCommandExecutor::isScheduleModeAllowed()
{
    const QString mode = m_metadatainterface->getString(kVek, QStringLiteral("Mode"));
    return same(mode, "autodeploy") || same(mode, "autodeployreboot");
}

// Tells whether the install state no longer fits the waiting schedule. A missing InstallState
// counts as superseded. "Pending" is accepted before the baseline is looked at, so a changed URI
// matters only in the other states. Unlike the checks made with same(), these comparisons are
// case-sensitive.
bool CScheduleCommandExecutor::isScheduleSuperseded()
{
    const COperatingSystemSettingsNS settings = m_metadatainterface->loadOperatingSystemSettingsNS();
    bool ok = false;
    const HSharedPtr installState = settings.getHIntent(QStringLiteral("InstallState"), &ok);
    if (!installState)
        return true;
    const QString state = installState->getString(QStringLiteral("State"), &ok);
    if (state == QLatin1String("Pending"))
        return false;
    if (isBaselineUriChanged())
        return true;
    return !(state == QLatin1String("Scheduled") || state == QLatin1String("Staged")
             || state == QLatin1String("Staging") || state == QLatin1String("StageFailed"));
}

// Ends the schedule with a stored state and message. The schedule status is written before the
// message, and the lists are copied so the caller's own stay unchanged. The callers here ignore
// the result and return their own code.
int CScheduleCommandExecutor::writeScheduleFailed(const QString &state, int scheduleState, int messageId,
                                                  const QList<int> &ids, const QList<QStringList> &args)
{
    m_metadatainterface->setScheduleStatus(scheduleState);
    QList<int> writtenIds = ids;
    QList<QStringList> writtenArgs = args;
    return setStateAndMessage(state, messageId, writtenIds, false, writtenArgs, QString());
}

int CScheduleCommandExecutor::performScheduledStage()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Performing schedule stage."));
    const int result = m_stageexecutor->execute();
    VEK_LOG(LOG_INFO, QStringLiteral("Schedule stage completed with return code : %1.").arg(messageIdName(result)));
    return result;
}

// The stored state must already be StateDeployInProgress when this is called. A run that finds
// that state does not start another deploy unless a self update has completed.
int CScheduleCommandExecutor::performScheduledDeploy()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Performing schedule deploy."));
    const int result = m_deployexecutor->execute();
    VEK_LOG(LOG_INFO, QStringLiteral("Schedule deploy completed with return code %1.").arg(messageIdName(result)));
    return result;
}

// In a self update the schedule stays in StateDeployInProgress, so that a later execute can find
// SelfUpdateStatus "Completed" and deploy the rest. Otherwise the schedule is closed.
void CScheduleCommandExecutor::applySelfUpdateRule()
{
    if (m_metadatainterface->getBool(kVek, QStringLiteral("IsSelfUpdate"))) {
        VEK_LOG(LOG_INFO, QStringLiteral("This is self update case, deploy is in progress."));
        m_metadatainterface->setScheduleStatus(StateDeployInProgress);
    } else {
        m_metadatainterface->setScheduleStatus(StateCompleted);
    }
}

// Only a refusal returns the schedule to waitingState for another try. Any other result, a failed
// deploy included, goes through applySelfUpdateRule and is not retried from here.
int CScheduleCommandExecutor::finishScheduledDeploy(int result, int waitingState, const QString &refusalText)
{
    if (isRefusal(result)) {
        VEK_LOG(LOG_INFO, refusalText);
        m_metadatainterface->setScheduleStatus(waitingState);
        return result;
    }
    applySelfUpdateRule();
    return result;
}

// True means the time was unreadable and the failure has already been written, so the caller just
// returns.
bool CScheduleCommandExecutor::reportInvalidScheduleTime()
{
    const QString scheduled = m_metadatainterface->getScheduledDateTime();
    if (parseTime(scheduled).isValid())
        return false;
    VEK_LOG(LOG_INFO, QStringLiteral("Schedule time is not valid, can not accept the request."));
    writeScheduleFailed(kScheduleFailed, StateCouldNotHonor, InvalidScheduleTime,
                        {InvalidScheduleTime}, {QStringList(scheduled)});
    return true;
}

int CScheduleCommandExecutor::execute()
{
    // Read once, so that every time check of this run measures against the same moment; only a
    // finished stage in processPendingSchedule reads it again.
    m_controllerdatetime = m_metadatainterface->getControllerDateTime();
    const int state = m_metadatainterface->getScheduleState();
    VEK_LOG(LOG_INFO,
            QStringLiteral("Schedule current State = %1.").arg(CVEKMetadataInterface::scheduleStateName(state)));
    VEK_LOG(LOG_INFO, QStringLiteral("Schedule Option = %1.").arg(m_metadatainterface->getScheduleOption()));
    const QString requestStatus = m_metadatainterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString selfUpdateStatus = m_metadatainterface->getString(kVek, QStringLiteral("SelfUpdateStatus"));

    // Checked before the state, so an unsupported mode starts neither a stage nor a deploy. Until
    // the time is missed the schedule state is left alone, and switching the mode back in time
    // lets the schedule go on.
    if (!isScheduleModeAllowed()) {
        if (isScheduleMissed()) {
            writeScheduleFailed(kScheduleFailed, StateCouldNotHonor, ScheduleMissed, {ScheduleMissed},
                                {});
            VEK_LOG(LOG_ERROR, kMissedWhileWaiting);
        } else {
            setAdditionalMessageIDs({UnsupportedModeForSchedule});
            VEK_LOG(LOG_INFO, QStringLiteral("Cannot process schedule request at this moment as the current mode is "
                                             "not supported for schedule."));
        }
        return 0;
    }

    switch (state) {
    case StatePending:
        return processPendingSchedule();
    case StateWaitingForStageAndDeploy:
    case StateWaitingForRetryStageAndDeploy:
        return processWaitingForStageAndDeploy();
    case StateWaitingForDeploy:
        return processWaitingForDeploy();
    case StateDeployInProgress:
        // Both conditions are needed: the self update is done and the request is staged again.
        // Otherwise a deploy counts as still running and this run leaves it alone.
        if (same(selfUpdateStatus, "Completed") && same(requestStatus, "Staged")) {
            VEK_LOG(LOG_INFO, QStringLiteral("Self update completed."));
            // The rest of the baseline is still to deploy: a refused deploy
            // waits for a later run, as in the waiting states.
            return finishScheduledDeploy(performScheduledDeploy(), StateWaitingForDeploy, kDeployRefused);
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Scheduled deploy in progress."));
        return 0;
    default:
        VEK_LOG(LOG_INFO, QStringLiteral("Nothing to do... Schedule request completed or discarded."));
        return 0;
    }
}

// First handling of a new request. An immediate option stages now and deploys when the time comes;
// any other option waits and leaves both to the deploy at the scheduled time. A 1 can mean waiting
// as well as failure.
int CScheduleCommandExecutor::processPendingSchedule()
{
    if (reportInvalidScheduleTime())
        return 1;
    const QString option = m_metadatainterface->getScheduleOption();
    if (isScheduleMissed()) {
        writeScheduleFailed(kScheduleFailed, StateCouldNotHonor, ScheduleMissed, {ScheduleMissed}, {});
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to honor the schedule request, it can happen if schedule time "
                                          "selected is already passed."));
        return 1;
    }

    if (!isImmediateOption(option)) {
        // Stored before the time check, so that an early run leaves the request waiting and the
        // next one enters processWaitingForStageAndDeploy.
        m_metadatainterface->setScheduleStatus(StateWaitingForStageAndDeploy);
        if (!isScheduleTimeArrived())
            return 1;
        m_metadatainterface->setScheduleStatus(StateDeployInProgress);
        return finishScheduledDeploy(performScheduledDeploy(), StateWaitingForStageAndDeploy, kDeployRefused);
    }

    const int staged = performScheduledStage();
    if (staged == ResultSuccess) {
        // The request is already "Activated" after the stage, so the schedule completes without a
        // deploy.
        if (same(m_metadatainterface->getString(kSettings, QStringLiteral("RequestStatus")), "Activated")) {
            m_metadatainterface->setScheduleStatus(StateCompleted);
            return ResultSuccess;
        }
        // However late the stage ended, a reached time deploys at once.
        m_controllerdatetime = m_metadatainterface->getControllerDateTime();
        int minutes = 0;
        // isScheduleTimeArrived would turn down a time missed during a long stage, so only the
        // sign is tested. For a 10:00 schedule, a stage ending at 11:30 gives -90 and still
        // deploys. Without a valid clock the schedule waits for a later run.
        if (isControllerTimeValid(minutes) && minutes <= 0) {
            m_metadatainterface->setScheduleStatus(StateDeployInProgress);
            return finishScheduledDeploy(performScheduledDeploy(), StateWaitingForDeploy, kDeployRefused);
        }
        m_metadatainterface->setScheduleStatus(StateWaitingForDeploy);
        return ResultSuccess;
    }
    // No state is written, so the schedule remains pending and the next run tries the stage again.
    if (isRefusal(staged)) {
        VEK_LOG(LOG_INFO, kDeployRefused);
        return staged;
    }
    // Without the retry option a failed stage is final, and its result code becomes the message
    // id. With it, processWaitingForStageAndDeploy takes over at the scheduled time.
    if (same(option, "StageImmediately")) {
        writeScheduleFailed(kScheduleFailed, StateCouldNotHonor, staged, {staged}, {});
        VEK_LOG(LOG_INFO, QStringLiteral("Could not honor the schedule as schedule stage failed."));
    } else {
        m_metadatainterface->setScheduleStatus(StateWaitingForRetryStageAndDeploy);
    }
    return staged;
}

// Called when the time has not arrived. Being superseded is tested before being missed, so a
// schedule overtaken by another stage or deploy does not get the ScheduleFailed state written. If
// neither applies nothing is stored and the schedule goes on waiting; the result is 1 in each
// case.
int CScheduleCommandExecutor::giveUpOrWait()
{
    if (isScheduleSuperseded()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to honor the schedule request as onDemand stage/deploy was executed."));
        m_metadatainterface->setScheduleStatus(StateCouldNotHonor);
        setAdditionalMessageIDs({ScheduleMissed});
    } else if (isScheduleMissed()) {
        VEK_LOG(LOG_ERROR, kMissedWhileWaiting);
        writeScheduleFailed(kScheduleFailed, StateCouldNotHonor, ScheduleMissed, {ScheduleMissed}, {});
    }
    return 1;
}

int CScheduleCommandExecutor::processWaitingForStageAndDeploy()
{
    if (reportInvalidScheduleTime())
        return 1;
    if (!isScheduleTimeArrived())
        return giveUpOrWait();
    if (!isCommandAllowed()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to honor the schedule request as deploy not allowed in the state %1")
                               .arg(m_metadatainterface->getString(kSettings, QStringLiteral("RequestStatus"))));
        m_metadatainterface->setScheduleStatus(StateCouldNotHonor);
        setAdditionalMessageIDs({ScheduleMissed});
        return 1;
    }
    // The deploy executor stages first when the request state asks for it.
    m_metadatainterface->setScheduleStatus(StateDeployInProgress);
    return finishScheduledDeploy(performScheduledDeploy(), StateWaitingForStageAndDeploy,
                                 QStringLiteral("Stage/Deploy not permitted at this moment."));
}

// Runs when the stage is already done, so besides the time and the request status the baseline
// must still be the same; otherwise the deploy would not match the configured URI.
int CScheduleCommandExecutor::processWaitingForDeploy()
{
    if (reportInvalidScheduleTime())
        return 1;
    if (!isScheduleTimeArrived())
        return giveUpOrWait();
    if (!isCommandAllowed()) {
        m_metadatainterface->setScheduleStatus(StateCouldNotHonor);
        setAdditionalMessageIDs({ScheduleMissed});
        return 1;
    }
    // For this requestor the URI comparison is skipped altogether, so a differing baseline does
    // not stop its deploy.
    if (!same(m_metadatainterface->getString(kVek, QStringLiteral("OperationRequestor")), "KivCendra")
        && isBaselineUriChanged()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to honor the schedule request, baseline URI has been changed."));
        writeScheduleFailed(kScheduleFailed, StateCouldNotHonor, ScheduleMissed, {ScheduleMissed}, {});
        return 1;
    }
    m_metadatainterface->setScheduleStatus(StateDeployInProgress);
    return finishScheduledDeploy(performScheduledDeploy(), StateWaitingForDeploy, kDeployRefused);
}
