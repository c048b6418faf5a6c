// The schedule executor, one step per run, against the simulator's clock
// (its managers "datetime"), with the schedule and its state set through the
// metadata interface and stage and deploy executors that answer scripted
// results and count their runs. The transition table as rows, the edges of
// the time windows, a refused deploy at the scheduled time, a scheduled time
// that does not parse in the waiting states and a clock that cannot be read.
#include <gtest/gtest.h>

#include <QDateTime>

#include <functional>

#include "../namespaces/metadatafixture.h"
#include "commands/commandexecutor.h"
#include "staging/schedulecommandexecutor.h"

namespace {

const QString kScheduled = QStringLiteral("2026-12-26T12:00:00Z");
const QString kUri = QStringLiteral("https://depot.example/b.iso");

class ScriptedExecutor : public CCommandExecutor
{
public:
    ScriptedExecutor(QList<int> results, std::function<void()> onRun)
        : CCommandExecutor(true, true, nullptr), m_results(std::move(results)), m_onRun(std::move(onRun))
    {
    }
    int execute() override
    {
        ++runs;
        if (m_onRun)
            m_onRun();
        return m_results.size() > 1 ? m_results.takeFirst() : m_results.value(0, 34);
    }
    bool isCommandAllowed() override { return true; }
    int runs = 0;

private:
    QList<int> m_results;
    std::function<void()> m_onRun;
};

struct Row
{
    const char *name;
    int state;
    const char *option;
    int clockSeconds; // the controller's clock minus the scheduled time
    QList<int> stage; // results of the stage runs (34 when empty)
    QList<int> deploy;
    int result;
    int stateAfter;
    int stageRuns;
    int deployRuns;
    const char *requestStatus = "Scheduled"; // after the run
    const char *messageId = "";
    QStringList additional = {};
    QString line = QString();                // a line of the run's log
    std::function<void(class Schedule &)> arrange = nullptr;
};

class Schedule : public metadatatest::MetadataTest
{
public:
    void SetUp() override
    {
        MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
        m_savedDateTimeSleep = CNYRInterface::s_dateTimeSleep;
        CNYRInterface::s_dateTimeSleep = metadatatest::noWait;
    }
    void TearDown() override
    {
        if (m_savedDateTimeSleep)
            CNYRInterface::s_dateTimeSleep = m_savedDateTimeSleep;
        MetadataTest::TearDown();
    }

    // Through the metadata interface, so that the controller's copy and the
    // local one agree (the state writers mirror from the controller's).
    static QString namespaceOf(const char *recordClass)
    {
        const QString name = QLatin1String(recordClass);
        if (name == QLatin1String("CVEKData"))
            return QStringLiteral("KIVVEK");
        if (name == QLatin1String("CVEKSettingsData"))
            return QStringLiteral("Settings");
        return name;
    }
    void local(const char *recordClass, const char *key, const QString &value)
    {
        if (namespaceOf(recordClass) == QLatin1String(recordClass))
            ASSERT_EQ(m_store->setString(QLatin1String(recordClass), QLatin1String(key), value), 0);
        else
            ASSERT_EQ(m_metadata->setString(namespaceOf(recordClass), QLatin1String(key), value), 0);
    }
    void localBool(const char *recordClass, const char *key, bool value)
    {
        ASSERT_EQ(m_metadata->setBool(namespaceOf(recordClass), QLatin1String(key), value), 0);
    }
    // The management product's request, in the local copy of its settings.
    void productState(const char *state)
    {
        HSharedPtr installState(new CHIntent());
        if (state)
            installState->setString(QStringLiteral("State"), QLatin1String(state));
        ASSERT_EQ(m_store->setObject(QStringLiteral("CXEData"), QStringLiteral("InstallState"), installState), 0);
    }
    void schedule(const QString &dateTime, const char *option)
    {
        HSharedPtr record(new CHIntent());
        record->setString(QStringLiteral("DateTime"), dateTime);
        if (option)
            record->setString(QStringLiteral("ScheduleOptions"), QLatin1String(option));
        record->setString(QStringLiteral("ScheduleStatus"), QStringLiteral("Waiting"));
        ASSERT_EQ(m_metadata->setObject(QStringLiteral("Settings"), QStringLiteral("Schedule"), record), 0);
    }
    void clock(int secondsAfterSchedule)
    {
        const QDateTime at = QDateTime::fromString(kScheduled, Qt::ISODate).addSecs(secondsAfterSchedule);
        ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"datetime", at.toString(Qt::ISODate)}}));
    }
    // A scheduled request as the synchronisation leaves it: autodeploy, the
    // management product's request "Scheduled" on the same baseline.
    void request(int state, const char *option)
    {
        local("CVEKData", "Mode", QStringLiteral("autodeploy"));
        local("CVEKData", "OperationRequestor", QStringLiteral("KivCendra"));
        localBool("CVEKData", "IsSelfUpdate", false);
        local("CVEKData", "SelfUpdateStatus", QStringLiteral("None"));
        local("CVEKSettingsData", "RequestStatus", QStringLiteral("Scheduled"));
        local("CVEKSettingsData", "MessageID", QString());
        ASSERT_EQ(m_metadata->setObjectList(QStringLiteral("Settings"), QStringLiteral("AdditionalMessageIDs"),
                                            HIntentList()),
                  0);
        local("CVEKSettingsData", "UriBaseline", kUri);
        local("CXEData", "BaselineUri", kUri);
        productState("Scheduled");
        schedule(kScheduled, option);
        m_metadata->setScheduleStatus(state);
    }
    // One run of the executor; the stubs' runs in `stageRuns`/`deployRuns`.
    int run(const QList<int> &stageResults, const QList<int> &deployResults,
            std::function<void()> onStage = nullptr, std::function<void()> onDeploy = nullptr)
    {
        auto stage = QSharedPointer<ScriptedExecutor>::create(stageResults, onStage);
        auto deploy = QSharedPointer<ScriptedExecutor>::create(deployResults, onDeploy);
        m_logStart = globaltest::logText().size();
        CScheduleCommandExecutor executor(true, true, m_metadata.get(), stage, deploy);
        const int result = executor.execute();
        stageRuns = stage->runs;
        deployRuns = deploy->runs;
        return result;
    }
    int count(int level, const QString &text)
    {
        return globaltest::countLogRecords(globaltest::logText().mid(m_logStart), level, text);
    }
    // The additional message ids by name, without the registry prefix.
    QStringList additionalIds()
    {
        QStringList names = CVEKMetadataInterface::collectMessageIDs(
            m_metadata->getObjectList(QStringLiteral("Settings"), QStringLiteral("AdditionalMessageIDs")));
        for (QString &name : names)
            name = name.section(QLatin1Char('.'), -1);
        return names;
    }
    QString setting(const char *key) { return m_metadata->getString(QStringLiteral("Settings"), QLatin1String(key)); }

    void check(const Row &row)
    {
        SCOPED_TRACE(row.name);
        request(row.state, row.option);
        clock(row.clockSeconds);
        if (row.arrange)
            row.arrange(*this);
        EXPECT_EQ(run(row.stage, row.deploy), row.result);
        EXPECT_EQ(m_metadata->getScheduleState(), row.stateAfter);
        EXPECT_EQ(stageRuns, row.stageRuns);
        EXPECT_EQ(deployRuns, row.deployRuns);
        EXPECT_EQ(setting("RequestStatus").toStdString(), row.requestStatus);
        EXPECT_EQ(setting("MessageID").toStdString(), row.messageId);
        EXPECT_EQ(additionalIds().join(QLatin1Char(',')).toStdString(), row.additional.join(QLatin1Char(',')).toStdString());
        if (!row.line.isEmpty()) {
            EXPECT_EQ(count(LOG_INFO, row.line) + count(LOG_ERROR, row.line), 1) << row.line.toStdString();
        }
    }

    decltype(CNYRInterface::s_dateTimeSleep) m_savedDateTimeSleep = nullptr;
    int m_logStart = 0;
    int stageRuns = 0;
    int deployRuns = 0;
};

const char *const kImmediate = "StageImmediately";
const char *const kRetry = "StageImmediatelyAndRetryAtDeployTime";
const char *const kDeferred = "StageAlongWithDeploy";
const QStringList kMissed{QStringLiteral("ScheduleMissed")};
const int kAhead = 3600;   // an hour before the scheduled time
const int kLate = 20 * 60; // twenty minutes after it

TEST_F(Schedule, PendingSchedule)
{
    const Row rows[] = {
        {"time that does not parse", 2, kImmediate, 0, {}, {}, 1, 3, 0, 0, "ScheduleFailed", "InvalidScheduleTime",
         {"InvalidScheduleTime"}, "Schedule time is not valid, can not accept the request.",
         [](Schedule &s) { s.schedule(QStringLiteral("tomorrow at noon"), kImmediate); }},
        {"missed", 2, kImmediate, kLate, {}, {}, 1, 3, 0, 0, "ScheduleFailed", "ScheduleMissed", kMissed,
         "Unable to honor the schedule request, it can happen if schedule time selected is already passed."},
        {"deferred, not yet", 2, kDeferred, -kAhead, {}, {}, 1, 4, 0, 0},
        {"deferred, arrived", 2, kDeferred, 0, {}, {34}, 34, 8, 0, 1},
        {"deferred, arrived, the agent updates itself", 2, kDeferred, 0, {}, {34}, 34, 7, 0, 1, "Scheduled", "", {},
         "This is self update case, deploy is in progress.",
         [](Schedule &s) { s.localBool("CVEKData", "IsSelfUpdate", true); }},
        {"deployed and failed: the schedule was honoured", 2, kDeferred, 0, {}, {103}, 103, 8, 0, 1},
        {"immediate, nothing to deploy", 2, kImmediate, -kAhead, {34}, {}, 34, 8, 1, 0, "Activated", "", {}, QString(),
         nullptr},
        {"immediate, staged, time reached", 2, kRetry, 30, {34}, {34}, 34, 8, 1, 1},
        {"immediate, staged, time ahead", 2, kRetry, -kAhead, {34}, {}, 34, 6, 1, 0},
        {"immediate, stage refused", 2, kImmediate, -kAhead, {15}, {}, 15, 2, 1, 0, "Scheduled", "", {},
         "Deploy not permitted at this moment."},
        {"immediate, engine running", 2, kImmediate, -kAhead, {50}, {}, 50, 2, 1, 0},
        {"stage fails, no retry", 2, kImmediate, -kAhead, {80}, {}, 80, 3, 1, 0, "ScheduleFailed",
         "CompSecurityVerficationFailed", {"CompSecurityVerficationFailed"},
         "Could not honor the schedule as schedule stage failed."},
        {"stage fails, retried at the time", 2, kRetry, -kAhead, {80}, {}, 80, 5, 1, 0},
        {"option in lower case", 2, "stageimmediately", -kAhead, {80}, {}, 80, 3, 1, 0, "ScheduleFailed",
         "CompSecurityVerficationFailed", {"CompSecurityVerficationFailed"}},
    };
    for (const Row &row : rows) {
        if (QLatin1String(row.name) == QLatin1String("immediate, nothing to deploy")) {
            // The stage finds nothing to apply and ends "Activated".
            SCOPED_TRACE(row.name);
            request(row.state, row.option);
            clock(row.clockSeconds);
            EXPECT_EQ(run({34}, {}, [this] { local("CVEKSettingsData", "RequestStatus", QStringLiteral("Activated")); }),
                      34);
            EXPECT_EQ(m_metadata->getScheduleState(), 8);
            EXPECT_EQ(deployRuns, 0);
            continue;
        }
        check(row);
    }
    // The Missed status is what the controller's Schedule record shows.
    EXPECT_EQ(controllerDoc(metadatatest::kSettingsPath).value("Schedule").toObject().value("ScheduleStatus").toString(),
              QStringLiteral("Missed"));
}

TEST_F(Schedule, WaitingStates)
{
    QList<Row> rows;
    for (int state : {4, 5, 6}) {
        rows << Row{"not yet", state, kRetry, -kAhead, {}, {}, 1, state, 0, 0, "Scheduled", "", {},
                    "Waiting .... 60 minutes left for schedule time."}
             << Row{"superseded by an on-demand run", state, kRetry, -kAhead, {}, {}, 1, 3, 0, 0, "Scheduled", "",
                    kMissed, "Unable to honor the schedule request as onDemand stage/deploy was executed.",
                    [](Schedule &s) { s.productState("pending"); }} // "Pending" is compared with case
             << Row{"no product state", state, kRetry, -kAhead, {}, {}, 1, 3, 0, 0, "Scheduled", "", kMissed,
                    QString(), [](Schedule &s) { s.productState(nullptr); }}
             << Row{"missed", state, kRetry, kLate, {}, {}, 1, 3, 0, 0, "ScheduleFailed", "ScheduleMissed", kMissed,
                    "Scheduled time passed by 20 minutes."}
             << Row{"arrived, request state refuses", state, kRetry, 0, {}, {}, 1, 3, 0, 0, "Installing", "", kMissed,
                    "Command is not allowed when the request status is Installing.",
                    [](Schedule &s) { s.local("CVEKSettingsData", "RequestStatus", QStringLiteral("Installing")); }}
             << Row{"arrived, staged in lower case passes", state, kRetry, 0, {}, {34}, 34, 8, 0, 1, "staged", "", {},
                    QString(),
                    [](Schedule &s) { s.local("CVEKSettingsData", "RequestStatus", QStringLiteral("staged")); }}
             << Row{"arrived, deploy refused", state, kRetry, 0, {}, {15}, 15, state == 6 ? 6 : 4, 0, 1, "Scheduled",
                    "", {},
                    state == 6 ? "Deploy not permitted at this moment." : "Stage/Deploy not permitted at this moment."}
             << Row{"arrived, engine running", state, kRetry, 0, {}, {50}, 50, state == 6 ? 6 : 4, 0, 1}
             << Row{"arrived, deployed", state, kRetry, -59, {}, {34}, 34, 8, 0, 1}
             << Row{"arrived, the agent updates itself", state, kRetry, 0, {}, {34}, 34, 7, 0, 1, "Scheduled", "", {},
                    QString(), [](Schedule &s) { s.localBool("CVEKData", "IsSelfUpdate", true); }};
    }
    rows << Row{"baseline changed, another requestor", 6, kRetry, 0, {}, {}, 1, 3, 0, 0, "ScheduleFailed",
                "ScheduleMissed", kMissed, "Unable to honor the schedule request, baseline URI has been changed.",
                [](Schedule &s) {
                    s.local("CVEKData", "OperationRequestor", QStringLiteral("Brel Cendra"));
                    s.local("CXEData", "BaselineUri", QStringLiteral("https://u:secret@depot.example/new.iso"));
                }}
         << Row{"baseline changed, the product itself asks", 6, kRetry, 0, {}, {34}, 34, 8, 0, 1, "Scheduled", "", {},
                QString(), [](Schedule &s) {
                    s.local("CXEData", "BaselineUri", QStringLiteral("https://depot.example/new.iso"));
                }};
    for (const Row &row : rows)
        check(row);
    // Both URIs masked in the line that tells of the change.
    EXPECT_EQ(globaltest::countLogLines(
                  LOG_INFO, QStringLiteral("Baseline URI has been changed from https://<********>depot.example/new.iso "
                                           "to https://depot.example/b.iso in onDemand command/mode.")),
              1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("secret")), 0);
}

TEST_F(Schedule, ModeStateSevenAndTheRest)
{
    const Row rows[] = {
        {"ondemand, missed", 4, kRetry, 16 * 60, {}, {}, 0, 3, 0, 0, "ScheduleFailed", "ScheduleMissed", kMissed,
         "Unable to honor the schedule request, it can happen if service is not running or the mode is not "
         "AutoDeploy/AutoDeployReboot at the schedule time.",
         [](Schedule &s) { s.local("CVEKData", "Mode", QStringLiteral("ondemand")); }},
        {"ondemand", 2, kRetry, 0, {}, {}, 0, 2, 0, 0, "Scheduled", "", {"UnsupportedModeForSchedule"},
         "Cannot process schedule request at this moment as the current mode is not supported for schedule.",
         [](Schedule &s) { s.local("CVEKData", "Mode", QStringLiteral("ondemand")); }},
        {"autostage, even when completed", 8, kRetry, 0, {}, {}, 0, 8, 0, 0, "Scheduled", "",
         {"UnsupportedModeForSchedule"}, QString(),
         [](Schedule &s) { s.local("CVEKData", "Mode", QStringLiteral("autostage")); }},
        {"in progress, self update done", 7, kRetry, kLate, {}, {34}, 34, 8, 0, 1, "Staged", "", {},
         "Self update completed.",
         [](Schedule &s) {
             s.local("CVEKData", "SelfUpdateStatus", QStringLiteral("completed"));
             s.local("CVEKSettingsData", "RequestStatus", QStringLiteral("Staged"));
         }},
        {"in progress, deploy fails after the self update", 7, kRetry, 0, {}, {103}, 103, 8, 0, 1, "Staged", "", {},
         QString(),
         [](Schedule &s) {
             s.local("CVEKData", "SelfUpdateStatus", QStringLiteral("Completed"));
             s.local("CVEKSettingsData", "RequestStatus", QStringLiteral("Staged"));
         }},
        // A refused deploy after the self update is no end of the schedule.
        {"in progress, deploy refused after the self update", 7, kRetry, 0, {}, {15}, 15, 6, 0, 1, "Staged", "", {},
         "Deploy not permitted at this moment.",
         [](Schedule &s) {
             s.local("CVEKData", "SelfUpdateStatus", QStringLiteral("Completed"));
             s.local("CVEKSettingsData", "RequestStatus", QStringLiteral("Staged"));
         }},
        {"in progress, engine running after the self update", 7, kRetry, 0, {}, {50}, 50, 6, 0, 1, "Staged", "", {},
         QString(),
         [](Schedule &s) {
             s.local("CVEKData", "SelfUpdateStatus", QStringLiteral("Completed"));
             s.local("CVEKSettingsData", "RequestStatus", QStringLiteral("Staged"));
         }},
        {"in progress, nothing left", 7, kRetry, 0, {}, {}, 0, 7, 0, 0, "Activated", "", {},
         "Scheduled deploy in progress.",
         [](Schedule &s) {
             s.local("CVEKData", "SelfUpdateStatus", QStringLiteral("Completed"));
             s.local("CVEKSettingsData", "RequestStatus", QStringLiteral("Activated"));
         }},
        {"idle", 1, kRetry, 0, {}, {}, 0, 1, 0, 0, "Scheduled", "", {},
         "Nothing to do... Schedule request completed or discarded."},
        {"missed before", 3, kRetry, 0, {}, {}, 0, 3, 0, 0},
        {"completed", 8, kRetry, 0, {}, {}, 0, 8, 0, 0},
    };
    for (const Row &row : rows)
        check(row);
}

TEST_F(Schedule, EdgesOfTheTimeWindows)
{
    const Row rows[] = {
        {"59 s early", 4, kRetry, -59, {}, {34}, 34, 8, 0, 1, "Scheduled", "", {},
         "Schedule time arrived with 0 minutes difference in scheduled time."},
        {"60 s early", 4, kRetry, -60, {}, {}, 1, 4, 0, 0, "Scheduled", "", {},
         "Waiting .... 1 minutes left for schedule time."},
        {"15 min 59 s late", 4, kRetry, 15 * 60 + 59, {}, {34}, 34, 8, 0, 1, "Scheduled", "", {},
         "Schedule time arrived with -15 minutes difference in scheduled time."},
        {"16 min late", 4, kRetry, 16 * 60, {}, {}, 1, 3, 0, 0, "ScheduleFailed", "ScheduleMissed", kMissed,
         "Scheduled time passed by 16 minutes."},
        {"missing option reads as a retry", 2, nullptr, -kAhead, {80}, {}, 80, 5, 1, 0},
        // However late an immediate stage ends, a reached time deploys.
        {"stage that ends two hours late", 2, kImmediate, -kAhead, {34}, {34}, 34, 8, 1, 1, "Scheduled", "", {},
         QString(), nullptr},
    };
    for (const Row &row : rows) {
        if (QLatin1String(row.name) == QLatin1String("stage that ends two hours late")) {
            SCOPED_TRACE(row.name);
            request(row.state, row.option);
            clock(row.clockSeconds);
            EXPECT_EQ(run({34}, {34}, [this] { clock(2 * 3600); }), 34);
            EXPECT_EQ(m_metadata->getScheduleState(), 8);
            EXPECT_EQ(deployRuns, 1);
            continue;
        }
        check(row);
    }
}

TEST_F(Schedule, RefusedDeployAtTheScheduledTimeKeepsTheSchedule)
{
    QList<Row> rows;
    for (int refusal : {15, 50}) {
        rows << Row{"deferred", 2, kDeferred, 0, {}, {refusal}, refusal, 4, 0, 1, "Scheduled", "", {},
                    "Deploy not permitted at this moment."}
             << Row{"after the immediate stage", 2, kImmediate, 0, {34}, {refusal}, refusal, 6, 1, 1, "Scheduled", "",
                    {}, "Deploy not permitted at this moment."};
    }
    for (const Row &row : rows)
        check(row);
    // The next run deploys from the waiting state.
    request(6, kImmediate);
    clock(60);
    EXPECT_EQ(run({}, {34}), 34);
    EXPECT_EQ(m_metadata->getScheduleState(), 8);
}

TEST_F(Schedule, ScheduledTimeThatDoesNotParseInTheWaitingStates)
{
    for (int state : {4, 5, 6}) {
        for (const char *text : {"", "12:00 tomorrow"}) {
            Row row{"waiting", state, kRetry, 0, {}, {}, 1, 3, 0, 0, "ScheduleFailed", "InvalidScheduleTime",
                    {"InvalidScheduleTime"}, "Schedule time is not valid, can not accept the request.",
                    [text](Schedule &s) { s.schedule(QLatin1String(text), kRetry); }};
            check(row);
        }
    }
    // The text is the argument of the message.
    const HIntentList ids = m_metadata->getObjectList(QStringLiteral("Settings"), QStringLiteral("AdditionalMessageIDs"));
    ASSERT_FALSE(ids.isEmpty());
    bool ok = false;
    EXPECT_EQ(ids.first()->getStringList(QStringLiteral("MessageArgs"), &ok), QStringList{"12:00 tomorrow"});
}

TEST_F(Schedule, ClockThatCannotBeReadNeverArrivesAndNeverMisses)
{
    const Row rows[] = {
        {"waiting", 4, kRetry, kLate, {}, {}, 1, 4, 0, 0},
        {"deferred", 2, kDeferred, kLate, {}, {}, 1, 4, 0, 0},
        {"immediate", 2, kImmediate, kLate, {34}, {}, 34, 6, 1, 0},
        {"ondemand", 2, kImmediate, kLate, {}, {}, 0, 2, 0, 0, "Scheduled", "", {"UnsupportedModeForSchedule"},
         QString(), [](Schedule &s) { s.local("CVEKData", "Mode", QStringLiteral("ondemand")); }},
    };
    for (const Row &row : rows) {
        ASSERT_TRUE(m_sim->act(QStringLiteral("datetime_fail"), {{"count", 1000}}));
        check(row);
        EXPECT_GE(count(LOG_INFO, QStringLiteral("Aro DateTime [] is not valid at this moment.")), 1) << row.name;
    }
}

} // namespace
