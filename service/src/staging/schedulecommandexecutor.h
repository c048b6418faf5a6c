#pragma once
// CScheduleCommandExecutor: one step of a scheduled baseline update per run.
// It reads the schedule state, compares the controller's clock with the
// scheduled time, runs the stage executor or the deploy executor it holds
// (at most once each), writes the next schedule state and returns. It never
// waits: waiting is leaving a waiting state for a later run. States, their
// moves and who runs it: service/src/staging/README.md.
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "commands/commandexecutor.h"

class CScheduleCommandExecutor : public CCommandExecutor
{
public:
    // Schedule states (the store keeps them behind the metadata interface).
    enum ScheduleState {
        StateIdle = 1,
        StatePending = 2,
        StateCouldNotHonor = 3,
        StateWaitingForStageAndDeploy = 4,
        StateWaitingForRetryStageAndDeploy = 5,
        StateWaitingForDeploy = 6,
        StateDeployInProgress = 7,
        StateCompleted = 8,
    };
    // Results of the held executors as read here.
    static constexpr int ResultSuccess = 34;
    static constexpr int ResultGateRefused = 15;   // the engine is not running
    static constexpr int ResultEngineRunning = 50; // refused: the engine runs already
    // The last minute before the scheduled time and the first fifteen after
    // it count as arrived; from sixteen minutes after it the schedule is missed.
    static constexpr int MissedAfterMinutes = -16;

    // `stageExecutor` and `deployExecutor` are shared with the chain.
    CScheduleCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                             const QSharedPointer<CCommandExecutor> &stageExecutor,
                             const QSharedPointer<CCommandExecutor> &deployExecutor);
    ~CScheduleCommandExecutor() override;

    int execute() override;
    // The request state lets a deploy run: "Pending", "Scheduled" or "Staged".
    bool isCommandAllowed() override;

    // The chain's members, for the factory's tests.
    const QSharedPointer<CCommandExecutor> &stageExecutor() const { return m_stageexecutor; }
    const QSharedPointer<CCommandExecutor> &deployExecutor() const { return m_deployexecutor; }

private:
    int performScheduledStage();
    int performScheduledDeploy();
    // Minutes from the controller's clock to the scheduled time, truncated
    // toward zero; false (minutes untouched) when the clock is not valid.
    bool isControllerTimeValid(int &minutesToSchedule);
    bool isScheduleMissed();
    bool isScheduleTimeArrived();
    bool isBaselineUriChanged();
    bool isScheduleModeAllowed();
    bool isScheduleSuperseded();
    int writeScheduleFailed(const QString &state, int scheduleState, int messageId, const QList<int> &ids,
                            const QList<QStringList> &args);
    int processPendingSchedule();
    int processWaitingForDeploy();
    int processWaitingForStageAndDeploy();

    // The self-update rule after a scheduled deploy: 7 while the agent
    // updates itself, else 8.
    void applySelfUpdateRule();
    // A deploy refused by its gate keeps the schedule in `waitingState`.
    int finishScheduledDeploy(int result, int waitingState, const QString &refusalText);
    // Waiting states meet a scheduled time that does not parse as the
    // pending state does; true when it was reported.
    bool reportInvalidScheduleTime();
    // A waiting state before its time: superseded, missed, or still waiting.
    int giveUpOrWait();
    bool isRefusal(int result) const { return result == ResultGateRefused || result == ResultEngineRunning; }

    CVEKMetadataInterface *m_metadatainterface; // not owned; the base's
    QSharedPointer<CCommandExecutor> m_stageexecutor;
    QSharedPointer<CCommandExecutor> m_deployexecutor;
    QString m_controllerdatetime;
};
