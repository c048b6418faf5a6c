// The polling pass on a fake clock over the simulated controller: automode at
// the first pass, then at the first pass after the one that ended with the
// polling interval passed; the ten-minute rule of a pending scheduled deploy;
// the self-update wait with its re-checks and its six-hour limit; the log-in
// details handshake; and the three guarded parts of a pass.
#include "appfixture.h"
#include "recordingcreator.h"
#include "servicelogs.h"

#include <QJsonArray>

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using apptest::AppTest;
using apptest::automodeRuns;

const QString kRoot = QStringLiteral("KIVVEK");
const qint64 kStart = 1000; // the fake clock at the first pass

const QString kFirst = QStringLiteral("Running automode on service start\n");
const QString kSkip = QStringLiteral("Self update is in progress; skipping automode execution\n");
const QString kStillUpdating =
    QStringLiteral("Self update is in progress; waiting for completion before resuming normal auto mode execution.\n");
const QString kUpdateDone = QStringLiteral(
    "Self update process is completed and VEK Service is going to resume the normal mode of operation");
const QString kReached = QStringLiteral("Polling interval reached\n");
const QString kRunning = QStringLiteral("Running automode\n");
const QString kDetails = QStringLiteral("OS and Aro details:");
const QString kIsread = QStringLiteral("Successfully set the isread flag to true");

QString intervalLine(int minutes)
{
    return QStringLiteral("PollingIntervalInMinutes=%1 minutes\n").arg(minutes);
}

QString noticeLine(int minutes)
{
    return QStringLiteral("Polling interval is %1 and there is a schedule deploy pending, sync will happen in every 10 "
                          "minutes.")
        .arg(minutes);
}

class PollPass : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        useFakeClock();
    }

    void useFakeClock()
    {
        m_app->pollState().clock = [this]() { return m_now; };
    }
    // A new application, so a new service start with its polling state.
    void restartService()
    {
        m_app.reset();
        m_app = std::make_unique<CKIVTOOLSApplication>(m_argc, apptest::programArguments(m_argc), m_offline,
                                                       m_redfish, false);
        CGlobal::s_appDir = QDir(apptest::kProgramDir);
        useFakeClock();
    }
    void passAt(qint64 sinceStart)
    {
        m_now = kStart + sinceStart;
        m_app->pollOnce();
    }
    // Passes every 5 s from `from` to `to`; the pass times at which an
    // automode run began.
    std::vector<qint64> passesEvery5s(qint64 from, qint64 to)
    {
        std::vector<qint64> runs;
        for (qint64 at = from; at <= to; at += 5000) {
            passAt(at);
            if (newAutomodeRuns() > 0)
                runs.push_back(at);
        }
        return runs;
    }
    void setInterval(int minutes)
    {
        ASSERT_EQ(metadata()->setInt(kRoot, QStringLiteral("PollingIntervalInMinutes"), minutes), 0);
    }
    // The agent's SelfUpdateStatus on the controller and, unless
    // `controllerOnly`, in the local record.
    void setSelfUpdate(const char *status, bool controllerOnly = false)
    {
        if (!controllerOnly) {
            ASSERT_EQ(metadata()->setString(kRoot, QStringLiteral("SelfUpdateStatus"), QLatin1String(status)), 0);
            return;
        }
        QJsonObject doc = controllerDoc(apptest::kRootPath);
        doc["SelfUpdateStatus"] = QLatin1String(status);
        putDoc(apptest::kRootPath, doc);
    }

    // A log line expected `times` times over the passes of one step.
    struct Line
    {
        int level;
        QString text;
        int times;
        bool whole; // the record's whole message, else a part of it
    };
    static Line info(const QString &text, int times) { return {LOG_INFO, text, times, true}; }
    static Line error(const QString &text, int times) { return {LOG_ERROR, text, times, true}; }
    static Line part(const QString &text, int times) { return {LOG_INFO, text, times, false}; }

    // Passes every 5 s from `from` to `to` (one pass when they are equal),
    // after `before`; the passes at which automode ran, and what they logged.
    struct Step
    {
        qint64 from;
        qint64 to;
        std::function<void()> before;
        std::vector<qint64> runs;
        std::vector<Line> lines;
    };
    void runSteps(const std::vector<Step> &steps)
    {
        for (const Step &step : steps) {
            SCOPED_TRACE(QStringLiteral("passes %1..%2 ms").arg(step.from).arg(step.to).toStdString());
            if (step.before)
                step.before();
            const QStringList before = apptest::allLogRecords();
            EXPECT_EQ(passesEvery5s(step.from, step.to), step.runs);
            const QStringList after = apptest::allLogRecords();
            for (const Line &line : step.lines)
                EXPECT_EQ(apptest::countRecords(after, line.level, line.text, line.whole) -
                              apptest::countRecords(before, line.level, line.text, line.whole),
                          line.times)
                    << line.text.toStdString();
        }
    }

    qint64 m_now = kStart;

private:
    // Automode runs logged since the last call, read from where the last
    // call stopped (the whole log of a thousand passes is too much to read
    // after each of them).
    int newAutomodeRuns()
    {
        if (CGlobal::s_logFile != m_tailFile) {
            m_tailFile = CGlobal::s_logFile;
            m_tailOffset = 0;
        }
        QFile log(m_tailFile);
        if (!log.open(QIODevice::ReadOnly) || !log.seek(m_tailOffset))
            return 0;
        const QByteArray added = log.readAll();
        m_tailOffset += added.size();
        return added.count("Mode of update is detected as");
    }
    QString m_tailFile;
    qint64 m_tailOffset = 0;
};

TEST_F(PollPass, AutomodeAtTheFirstPassAndAfterTheInterval)
{
    registerAgent();
    const int interval =
        metadata()->getInt(QStringLiteral("KIVVEK"), QStringLiteral("PollingIntervalInMinutes"));
    ASSERT_GT(interval, 0);
    const qint64 T = qint64(interval) * 60000;
    const int before = automodeRuns();
    const struct
    {
        qint64 at; // since the first pass
        int runs;  // automode runs after this pass
    } passes[] = {
        {0, 1},          // first pass
        {5000, 1},       // well inside the interval
        {T - 2, 1},      // ends with T - 1 on the timer: not yet
        {T + 3000, 1},   // ends past T, compares the stored T - 1: not yet
        {T + 8000, 2},   // the stored reading reached T: automode
        {T + 13000, 2},  // timer restarted
    };
    for (const auto &p : passes) {
        SCOPED_TRACE(p.at);
        passAt(p.at);
        EXPECT_EQ(automodeRuns() - before, p.runs);
    }
}

TEST_F(PollPass, HourlyIntervalWithPassesFiveSecondsApart)
{
    registerAgent();
    setInterval(60);
    // 3,600,000 ms after a run the next pass ends past the hour; the pass
    // after it runs automode.
    runSteps({
        {0, 0, {}, {0}, {info(kFirst, 1), part(kDetails, 1), info(intervalLine(60), 1), info(kRunning, 0)}},
        {5000, 3600000, {}, {}, {info(kReached, 0)}},
        {3605000, 3605000, {}, {3605000}, {info(kReached, 1), info(kRunning, 1)}},
        {3610000, 7205000, {}, {}, {info(kReached, 0)}},
        {7210000, 7215000, {}, {7210000}, {info(kReached, 1), info(kRunning, 1), info(kFirst, 0)}},
    });
}

TEST_F(PollPass, APendingScheduledDeployBringsLongIntervalsDownToTenMinutes)
{
    registerAgent();
    const struct
    {
        int interval;
        bool pending;
        bool notice;
        qint64 threshold;
    } cases[] = {
        {30, true, true, 600000}, {15, true, true, 600000},    {14, true, false, 840000},
        {10, true, false, 600000}, {30, false, false, 1800000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + (c.pending ? " pending" : ""));
        setInterval(c.interval);
        restartService();
        if (c.pending)
            m_app->recordInterface()->setScheduleStatus(2);
        ASSERT_EQ(metadata()->isScheduledDeployPending(), c.pending);
        const qint64 T = c.threshold;
        const int passes = int((2 * T + 10000) / 5000) + 1;
        const QStringList before = apptest::allLogRecords();
        EXPECT_EQ(passesEvery5s(0, 2 * T + 10000), (std::vector<qint64>{0, T + 5000, 2 * T + 10000}));
        const QStringList after = apptest::allLogRecords();
        // The notice at every pass while its condition holds, the first one
        // included.
        EXPECT_EQ(apptest::countRecords(after, LOG_INFO, noticeLine(c.interval)) -
                      apptest::countRecords(before, LOG_INFO, noticeLine(c.interval)),
                  c.notice ? passes : 0);
    }
}

TEST_F(PollPass, ASelfUpdateHoldsAutomodeBackUntilItEnds)
{
    registerAgent();
    const qint64 T = 300000; // the records' 5 minutes
    const auto finishOnController = [this]() { setSelfUpdate("None", true); };
    const auto finish = [this]() { setSelfUpdate("None"); };
    const struct
    {
        const char *name;
        std::vector<Step> steps;
    } scenarios[] = {
        {"finished at the first re-check",
         {
             {0, 0, {}, {}, {info(kSkip, 1), info(intervalLine(5), 1), info(kFirst, 0), part(kDetails, 0)}},
             {5000, 30000, {}, {}, {info(kStillUpdating, 0), info(kUpdateDone, 0), info(kReached, 0)}},
             // The pass before ended with 30,001 ms: re-check, which finds
             // it finished; automode in that pass.
             {35000, 35000, finishOnController, {35000},
              {info(kUpdateDone, 1), info(kReached, 1), info(kRunning, 1), info(kStillUpdating, 0)}},
             {40000, 60000, {}, {}, {info(kUpdateDone, 0), info(kReached, 0)}},
         }},
        {"still running at the first re-check",
         {
             {0, 0, {}, {}, {info(kSkip, 1)}},
             {5000, 30000, {}, {}, {info(kStillUpdating, 0)}},
             {35000, 35000, {}, {}, {info(kStillUpdating, 1), info(kReached, 0)}},
             // The re-check restarted the timer: the next one comes 35 s on.
             {40000, 65000, {}, {}, {info(kStillUpdating, 0)}},
             {70000, 70000, finishOnController, {70000}, {info(kUpdateDone, 1), info(kRunning, 1)}},
         }},
        {"ended between re-checks",
         {
             {0, 0, {}, {}, {info(kSkip, 1)}},
             // A pass that finds it ended follows the interval rule at once.
             {5000, 5000, finish, {}, {info(kUpdateDone, 0), info(kReached, 0)}},
             {10000, T, {}, {}, {info(kReached, 0)}},
             {T + 5000, T + 5000, {}, {T + 5000}, {info(kReached, 1), info(kRunning, 1)}},
         }},
        {"still running after six hours",
         {
             {0, 0, {}, {}, {info(kSkip, 1)}},
             {21599999, 21599999, {}, {}, {info(kReached, 0), info(kStillUpdating, 0)}},
             // Past 21,599,999 ms one pass follows the interval rule...
             {21600000, 21600000, {}, {21600000}, {info(kReached, 1), info(kRunning, 1)}},
             // ... and the next begins a new wait, with its re-checks.
             {21605000, 21605000, {}, {}, {info(kReached, 0)}},
             {21640000, 21645000, {}, {}, {info(kStillUpdating, 1), info(kReached, 0)}},
         }},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        setSelfUpdate("InProgress");
        restartService();
        runSteps(s.steps);
    }
}

TEST_F(PollPass, StoredLogInDetailsAreTakenUpOnce)
{
    registerAgent();
    runSteps({{0, 0, {}, {0}, {info(kIsread, 0)}}});
    writeRecordFile(QStringLiteral("CVEKAroDetails"), QJsonObject{{"isread", false}});
    runSteps({{5000, 5000, {}, {}, {info(kIsread, 1)}}});
    EXPECT_EQ(recordFile(QStringLiteral("CVEKAroDetails")).value("isread"), QJsonValue(true));
    runSteps({{10000, 15000, {}, {}, {info(kIsread, 0)}}});
    EXPECT_EQ(recordFile(QStringLiteral("CVEKAroDetails")).value("isread"), QJsonValue(true));
}

// Each guarded part of a pass logs what it caught and the pass goes on: the
// interval read and the self-update test with CHECK (FIRST at the first
// pass, with 2 minutes when the read failed), the first pass's automode with
// the interval line, the interval's automode with the timer restart.
TEST_F(PollPass, WhatAGuardedPartThrowsIsLoggedAndThePassGoesOn)
{
    registerAgent();
    // Every automode run has a deployment to ask for: a queue item pending
    // and Mode autodeploy.
    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                           {{"task_queue", QJsonArray{QJsonObject{{"State", "Pending"}}}}}));
    ASSERT_EQ(metadata()->setString(kRoot, QStringLiteral("Mode"), QStringLiteral("autodeploy")), 0);
    const qint64 T = 300000;
    apptest::RecordingCreator *creator = nullptr;
    const auto deployThrows = [&creator](std::function<void()> thrower) {
        return [&creator, thrower]() { creator->answer(true, 0, thrower); };
    };
    const auto failure = [](const char *what) { return [what]() { throw std::runtime_error(what); }; };
    const auto oddFailure = []() { throw 7; };
    const QString unknown = QStringLiteral("Unknown application error\n");
    const struct
    {
        const char *name;
        std::function<void(CKIVTOOLSApplication::PollState &)> stubs;
        std::vector<Step> steps;
    } scenarios[] = {
        {"interval read at the first pass",
         [](CKIVTOOLSApplication::PollState &s) {
             s.intervalRead = []() -> int { throw std::runtime_error("no interval"); };
         },
         {{0, 0, {}, {0},
           {error(QStringLiteral("Application error: no interval\n"), 1), info(kFirst, 1), info(intervalLine(2), 1)}}}},
        {"self-update test at the first pass",
         [](CKIVTOOLSApplication::PollState &s) { s.selfUpdateTest = []() -> bool { throw 7; }; },
         {{0, 0, {}, {0}, {info(unknown, 1), info(kFirst, 1), info(intervalLine(5), 1)}}}},
        {"interval read at a later pass",
         {},
         {{0, 0, {}, {0}, {}},
          {125000, 125000, {}, {}, {info(kReached, 0)}},
          // Taken as 2 minutes: the stored 125,001 ms reach it.
          {130000, 130000,
           [this]() { m_app->pollState().intervalRead = []() -> int { throw std::runtime_error("no interval"); }; },
           {130000},
           {error(QStringLiteral("Application error: no interval\n"), 1), info(kReached, 1), info(kRunning, 1)}},
          {135000, 140000, [this]() { m_app->pollState().intervalRead = nullptr; }, {}, {info(kReached, 0)}}}},
        {"automode at the first pass",
         {},
         {{0, 0, deployThrows(failure("deploy failed")), {0},
           {error(QStringLiteral("Application error: deploy failed\n"), 1), info(intervalLine(5), 1)}},
          // The interval line's timer start was not skipped.
          {5000, T, {}, {}, {info(kReached, 0)}},
          {T + 5000, T + 5000, {}, {T + 5000}, {info(kReached, 1)}}}},
        {"automode at the first pass, not a standard exception",
         {},
         {{0, 0, deployThrows(oddFailure), {0}, {info(unknown, 1), info(intervalLine(5), 1)}}}},
        {"automode at the interval",
         {},
         {{0, 0, {}, {0}, {}},
          {5000, T, {}, {}, {}},
          {T + 5000, T + 5000, deployThrows(failure("deploy failed")), {T + 5000},
           {info(kReached, 1), info(kRunning, 1), error(QStringLiteral("Application error: deploy failed\n"), 1)}},
          // The timer was restarted all the same: no run at every pass now.
          {T + 10000, T + 20000, {}, {}, {info(kReached, 0)}}}},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        restartService();
        apptest::RecordingCreator recording;
        creator = &recording;
        if (s.stubs)
            s.stubs(m_app->pollState());
        runSteps(s.steps);
        creator = nullptr;
    }
}

} // namespace
