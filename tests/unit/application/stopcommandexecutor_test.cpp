// STOP through execute: the gate by update mode, requestor and request state,
// the branch on the status, the request under the controller REST lock, the
// wait and the polls on an injected stopwatch, and what is published, logged
// and audited.
#include "servicecommandfixture.h"

#include "application/stopcommandexecutor.h"
#include "namespaces/nyrinterface.h"

#include <QJsonArray>
#include <QProcess>

using namespace servicecommandtest;

namespace {

// Expected on the console when the polls run out, and looked up as a WARN line for the "never
// ends" row, so both places must carry the same wording.
const QString kOperation =
    QStringLiteral("VEK Service is performing an operation, Check the service status after the operation is completed");
const QString kStoppedText = QStringLiteral("VEK Service stopped successfully");
const QString kAccepted = QStringLiteral("VEK Service accepted the stop request successfully");
const QString kStopWait =
    QStringLiteral("Waiting 20 seconds for the VEK service to stop before checking its status");
// What a stop of a running service says before its wait, in this order.
const QStringList kStopping{QStringLiteral("VEK Service is running; stopping it"), kAccepted, kStopWait};

// The stopwatch's clock, moved on by the polls' sleep.
qint64 g_clockMs = 0;
// One entry for each sleep between status checks, so its size is the number of polls and its
// values are their lengths.
QList<int> g_pollSleeps;
qint64 fakeClock()
{
    return g_clockMs;
}
// Stands in for the sleep and moves the fake clock by the same amount, so the verb's time limit
// passes without real waiting: 30 sleeps of 10000 ms add up to 300000 ms, or five minutes. Without
// the clock step the elapsed time would stay zero. Plain functions and globals are needed because
// the hooks are bare function pointers and cannot capture.
void fakePollSleep(int ms)
{
    g_pollSleeps << ms;
    g_clockMs += ms;
}

class StopVerb : public ServiceCommandTest
{
protected:
    void SetUp() override
    {
        ServiceCommandTest::SetUp();
        // The hooks are static members shared by the whole process. They are saved here and put
        // back in TearDown, or later tests would run on the fake clock.
        m_savedSleep = CStopCommandExecutor::s_pollSleep;
        m_savedClock = CStopCommandExecutor::s_clockMs;
        CStopCommandExecutor::s_pollSleep = &fakePollSleep;
        CStopCommandExecutor::s_clockMs = &fakeClock;
        // Noon in milliseconds, 43200000, and not zero, so a verb that took the clock's reading
        // for the elapsed time would give up at once.
        g_clockMs = 12 * 3600 * 1000;
        g_pollSleeps.clear();
        // The stand-in service is the service program the manager knows.
        m_savedProgram = CKIVToolsLinuxServiceManager::s_serviceProgram;
        CKIVToolsLinuxServiceManager::s_serviceProgram = servicetest::fakeService();
    }
    void TearDown() override
    {
        // The statics go back before the base fixture is taken down, in the reverse order of
        // SetUp.
        CKIVToolsLinuxServiceManager::s_serviceProgram = m_savedProgram;
        CStopCommandExecutor::s_pollSleep = m_savedSleep;
        CStopCommandExecutor::s_clockMs = m_savedClock;
        ServiceCommandTest::TearDown();
    }
    // Decides the update mode from the controller's queue; the code.
    int decideUpdateMode(bool queuedUpdates, const QJsonArray &queue)
    {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; the callers assert the returned code instead. The setting with an
        // InProgress entry gives 88, the setting with an empty queue gives 84, and no setting with
        // an empty queue gives 85.
        EXPECT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("EnableAroQueuedUpdates"),
                                      queuedUpdates),
                  0);
        EXPECT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"), {{"task_queue", queue}}));
        return m_metadata->checkUpdateMode();
    }
    int run(const CKIVToolsServiceManagerSharedPtr &manager, QStringList *out)
    {
        // The manager is passed in, so a case can use a scripted one or the real one. The adapter
        // is the same object whose lock path the lock test uses.
        CStopCommandExecutor stop(false, false, manager, m_adapter.get(), m_metadata.get());
        int result = -1;
        *out = printed([&] { result = stop.execute(); });
        return result;
    }
    // The ServiceState values PATCHed to the root namespace since `from`.
    QStringList serviceStateWrites(int from)
    {
        // Goes through the simulator's journal from the given position and picks the PATCH
        // requests to the root path whose body holds ServiceState. Other writes to that path are
        // skipped. The values keep their order and repeats, so a state published twice shows up as
        // two entries and fails a comparison with one.
        QStringList out;
        for (const QJsonObject &r : records(from)) {
            if (r.value("method").toString() != QLatin1String("PATCH") || r.value("path").toString() != metadatatest::kRootPath)
                continue;
            const QJsonObject doc = QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
            if (doc.contains(QLatin1String("ServiceState")))
                out << doc.value(QLatin1String("ServiceState")).toString();
        }
        return out;
    }

    void (*m_savedSleep)(int) = nullptr;
    qint64 (*m_savedClock)() = nullptr;
    QString m_savedProgram;
};

} // namespace

TEST_F(StopVerb, GateByUpdateModeRequestorAndState)
{
    const QJsonArray inProgress{QJsonObject{{"State", "InProgress"}, {"Name", "component"}}};
    // Rows that pass the gate reach a manager that answers 10, not running, so they end with 0 and
    // send no stop. In mode 88 the local administrator is refused even when idle, while the
    // product is refused just during Installing. In mode 85 Installing and staging are refused
    // unless a self-update is under way, and mode 84 lets Installing through.
    const struct
    {
        const char *name;
        bool queued;
        QJsonArray queue;
        int updateMode;
        QString requestor;
        QString requestStatus;
        bool selfUpdate;
        int result;
        QStringList console;
    } cases[] = {
        {"88, local administrator", true, inProgress, 88, "os administrator", "Idle", false, 15,
         {"Stop command is not allowed when Aro queued update is in progress"}},
        {"88, product, installing", true, inProgress, 88, "Cendra", "Installing", false, 15,
         {"Current deploy status is Installing. stop command is not allowed"}},
        {"88, product, idle", true, inProgress, 88, "Cendra", "Idle", false, 0,
         {"VEK is not running as a service"}},
        {"85, installing", false, {}, 85, "Cendra", "Installing", false, 15,
         {"Current deploy status is Installing. stop command is not allowed"}},
        {"85, staging", false, {}, 85, "", "staging", false, 15,
         {"Current deploy status is staging. stop command is not allowed"}},
        {"85, installing self-update", false, {}, 85, "", "Installing", true, 0,
         {"VEK is not running as a service"}},
        {"85, pending", false, {}, 85, "", "Pending", false, 0,
         {"VEK is not running as a service"}},
        {"84, installing", true, {}, 84, "os administrator", "Installing", false, 0,
         {"VEK is not running as a service"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Asserted before the run, because the rest of the row means nothing if the queue and the
        // setting gave another mode.
        ASSERT_EQ(decideUpdateMode(c.queued, c.queue), c.updateMode);
        setRequestState(c.requestStatus, c.selfUpdate);
        setLocal("CVEKData", "OperationRequestor", c.requestor);
        auto manager = QSharedPointer<ScriptedServiceManager>::create(QList<int>{10});
        QStringList console;
        EXPECT_EQ(run(manager, &console), c.result);
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(manager->stopCalls, 0);
        // A refusal must come before the service is looked at: result 15 goes with no status
        // query, and a passed gate with exactly one.
        EXPECT_EQ(manager->statusCalls, c.result == 15 ? 0 : 1);
    }
}

TEST_F(StopVerb, ScheduledDeployIsWarnedAbout)
{
    setRequestState(QStringLiteral("Scheduled"));
    // The schedule is stored apart from the request state; its DateTime must appear unchanged in
    // the warning. A Scheduled request does not block the verb: the warning comes first and the
    // status check follows.
    HSharedPtr schedule(new CHIntent());
    schedule->setString(QStringLiteral("DateTime"), QStringLiteral("2026-12-28T02:00:00Z"));
    ASSERT_EQ(m_store->setObject(QStringLiteral("CVEKSettingsData"), QStringLiteral("Schedule"), schedule), 0);
    auto manager = QSharedPointer<ScriptedServiceManager>::create(QList<int>{10});
    QStringList console;
    EXPECT_EQ(run(manager, &console), 0);
    EXPECT_EQ(console, QStringList({"A deploy request has been Scheduled at 2026-12-28T02:00:00Z. Scheduled deploy "
                                    "request will not be processed when the service is stopped.",
                                    "VEK is not running as a service"}));
}

// Running, then pending at the check after the wait and at `polls` polls,
// then stopped.
QList<int> pendingThenStopped(int polls)
{
    // The first two answers serve the check at the start and the one after the wait. For polls = 2
    // the list is 9, 14, 14, 14, 10, so the third poll reads 10; for 29 it is the thirtieth, the
    // last one allowed.
    QList<int> statuses{9, 14};
    for (int i = 0; i < polls; ++i)
        statuses << 14;
    return statuses << 10;
}

TEST_F(StopVerb, StatusWaitsAndPolls)
{
    // The row names give the codes used here: 9 running, 10 not running, 11 not registered, 13
    // start pending, 14 stop pending. The "never ends" row lists just 9 and 14 but expects 30
    // polls, so it relies on the scripted manager repeating its last answer.
    const struct
    {
        const char *name;
        // Spelled both "ondemand" and "onDemand" in the rows, which give the same kind of answer:
        // the mode is compared without regard to case. It also chooses the state published after a
        // stop, Disabled instead of Stopped.
        QString mode;
        QList<int> statuses;
        // A value of 1 makes the request fail. The accepted line is then missing, but the wait
        // still takes place and the status after it decides the outcome.
        int stopResult;
        int result;
        QStringList console;
        int polls;
        QString published; // empty: no ServiceState written
    } cases[] = {
        {"ends within the wait", "autostage", {9, 10}, 0, 0,
         kStopping + QStringList{kStoppedText}, 0, "Stopped"},
        {"ends within the wait, onDemand", "ondemand", {9, 10}, 0, 0,
         kStopping + QStringList{kStoppedText}, 0, "Disabled"},
        {"ends at the third poll", "autodeploy", pendingThenStopped(2), 0, 0,
         kStopping + QStringList{"Waiting for VEK Service to stop", kStoppedText}, 3, "Stopped"},
        {"never ends", "autostage", {9, 14}, 0, 1,
         kStopping + QStringList{"Waiting for VEK Service to stop", kOperation}, 30, ""},
        {"ends at the last poll", "autostage", pendingThenStopped(29), 0, 0,
         kStopping + QStringList{"Waiting for VEK Service to stop", kStoppedText}, 30, "Stopped"},
        {"still running after the wait", "autostage", {9, 9}, 1, 1,
         {"VEK Service is running; stopping it", kStopWait, "VEK Service could not be stopped"}, 0, ""},
        {"another state while polling", "autostage", {9, 14, 13}, 0, 1,
         kStopping + QStringList{"Waiting for VEK Service to stop", "VEK Service could not be stopped"},
         1, ""},
        {"not running", "autostage", {10}, 0, 0, {"VEK is not running as a service"}, 0, "Stopped"},
        {"not registered", "autostage", {11}, 0, 1, {}, 0, ""},
        {"not registered, onDemand", "onDemand", {11}, 0, 1, {"This operation is not allowed as the mode is onDemand"}, 0,
         ""},
        {"start pending, onDemand", "ondemand", {13}, 0, 1, {"This operation is not allowed as the mode is onDemand"}, 0,
         ""},
        {"stop pending", "autostage", {14}, 0, 1, {}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Unregistered gate: the status decides alone.
        setRequestState(QStringLiteral("Idle"), false, c.mode);
        // Written before the journal position is taken, so this write is not counted among those
        // of the verb.
        ASSERT_EQ(m_metadata->setString(QStringLiteral("KIVVEK"), QStringLiteral("ServiceState"),
                                        QStringLiteral("Running")),
                  0);
        auto manager = QSharedPointer<ScriptedServiceManager>::create(c.statuses);
        manager->stopResult = c.stopResult;
        g_waits.clear();
        g_pollSleeps.clear();
        // The journal, the log and the audit sink all keep the entries of earlier rows, so each is
        // read from here on or compared as a difference.
        const int from = journalSize();
        const int warnings = logLines(LOG_WARN, QStringLiteral("Failed to get details of VEK Service"));
        const int audits = m_syslog.countHolding(kStoppedText.toUtf8());
        QStringList console;
        EXPECT_EQ(run(manager, &console), c.result);
        EXPECT_EQ(console, c.console);
        // A stop is requested just when the first status is 9. A service already in stop pending,
        // 14, gets neither a second request nor the wait.
        const bool requested = c.statuses.first() == 9;
        EXPECT_EQ(manager->stopCalls, requested ? 1 : 0);
        // One wait of 20000 ms, the 20 seconds that the console line announces. It is recorded
        // apart from the poll sleeps, so the two cannot be mixed up.
        EXPECT_EQ(g_waits, requested ? QList<long>{20000} : QList<long>{});
        EXPECT_EQ(g_pollSleeps.size(), c.polls);
        for (int ms : g_pollSleeps)
            EXPECT_EQ(ms, 10000);
        EXPECT_EQ(serviceStateWrites(from), c.published.isEmpty() ? QStringList() : QStringList{c.published});
        // The audit entry goes with the published state, not with the console text: the "not
        // running" row prints another line, yet it publishes Stopped and is audited with the
        // stopped text.
        EXPECT_EQ(m_syslog.countHolding(kStoppedText.toUtf8()) - audits, c.published.isEmpty() ? 0 : 1);
        EXPECT_EQ(logLines(LOG_WARN, QStringLiteral("Failed to get details of VEK Service")) - warnings,
                  c.statuses.first() == 11 ? 1 : 0);
        // Compared as a std::string, since c.name is a char pointer and a plain == with the
        // literal would compare addresses.
        if (c.name == std::string("never ends")) {
            EXPECT_GE(logLines(LOG_WARN, kOperation), 1);
        }
    }
    // The success line is logged with its audit type once per stop.
    EXPECT_GE(logLines(LOG_INFO, kStoppedText), 1);
}

TEST_F(StopVerb, RequestWaitsForTheControllerLock)
{
    using namespace servicetest;
    setRequestState(QStringLiteral("Idle"));
    // The real manager on an ESXi host, the stand-in service running.
    const QString daemonLog = m_scratch.file(QStringLiteral("daemon.log"));
    const QString serviceLog = m_scratch.file(QStringLiteral("service.log"));
    // The fake programs come first in PATH, so the manager's calls to the host tools reach them,
    // and the real system directories follow for ordinary commands such as flock and sh.
    qputenv("PATH", (vektest::fakebinDir() + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    qputenv("VEK_FAKE_DAEMON_LOG", daemonLog.toUtf8());
    qputenv("VEK_FAKE_SERVICE_LOG", serviceLog.toUtf8());
    ASSERT_TRUE(globaltest::writeText(kScript, "#!/bin/sh\n"));
    qint64 servicePid = 0;
    ASSERT_TRUE(CGlobal::startDetachedProcess(kAgentDir, fakeService(), {QStringLiteral("/svc")}, servicePid));
    // The stop must not be sent before the service has written its pid file, or the verb could
    // take it for not running.
    ASSERT_TRUE(waitFor(pidFilePresent));

    // Another process holds the lock for a while and notes when it lets go.
    const QString held = m_scratch.file(QStringLiteral("held"));
    const QString released = m_scratch.file(QStringLiteral("released"));
    QProcess holder;
    // flock keeps the lock until its child shell ends. The shell creates one file at once, sleeps
    // 0.4 seconds and writes the time in milliseconds to the other just before it exits, so the
    // noted time is never later than the real release. The two-argument arg() fills %1 and %2 and
    // leaves the %3N for date.
    holder.start(QStringLiteral("flock"),
                 {m_adapter->lockPath(), QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("touch '%1'; sleep 0.4; date +%s%3N > '%2'").arg(held, released)});
    // Without this wait the verb could take the lock first, and the comparison of times below
    // would prove nothing.
    ASSERT_TRUE(waitFor([&held] { return QFileInfo::exists(held); }));

    // Runs in place of the 20-second wait and lasts until the pid file is gone. The check after
    // the wait then finds the service stopped, and the console shows no polling line.
    g_duringWait = [] { waitFor([] { return !pidFilePresent(); }); };
    CKIVToolsServiceManagerSharedPtr manager(new CKIVToolsLinuxServiceManager(m_nyr.get()));
    QStringList console;
    EXPECT_EQ(run(manager, &console), 0);
    EXPECT_EQ(console, kStopping + QStringList{kStoppedText});
    // (Its end may have been handled already while the verb processed events.)
    ASSERT_TRUE(holder.state() == QProcess::NotRunning || holder.waitForFinished(10000));
    const QStringList calls = lines(daemonLog);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls[0].startsWith(QLatin1String("esxcli daemon control stop -s vek ")));
    const qint64 releasedAt = vektest::readFile(released).trimmed().toLongLong();
    ASSERT_GT(releasedAt, 0);
    // Both times are in milliseconds. A stop request sent without the lock would carry a time up
    // to 0.4 seconds before the noted release.
    EXPECT_GE(field(calls[0], QStringLiteral("at")).toLongLong(), releasedAt);
    // The service process writes its log on its own schedule, so the line count is waited for
    // instead of read once.
    EXPECT_TRUE(waitFor([&serviceLog] { return lines(serviceLog).size() == 4; }));
    ::kill(pid_t(servicePid), SIGKILL);
}

TEST_F(StopVerb, RequestsThatDoNotStopTheService)
{
    using namespace servicetest;
    setRequestState(QStringLiteral("Idle"));
    ASSERT_TRUE(globaltest::writeText(kScript, "#!/bin/sh\n"));
    const QString serviceLog = m_scratch.file(QStringLiteral("service.log"));
    qputenv("VEK_FAKE_SERVICE_LOG", serviceLog.toUtf8());
    qint64 servicePid = 0;
    ASSERT_TRUE(CGlobal::startDetachedProcess(kAgentDir, fakeService(), {QStringLiteral("/svc")}, servicePid));
    ASSERT_TRUE(waitFor(pidFilePresent));
    // Holds a link to the fake vmware program and nothing else. The host still passes for ESXi,
    // but the esxcli that the stop needs cannot be found.
    const QString esxiOnly = m_scratch.file(QStringLiteral("esxi-only"));
    QDir().mkpath(esxiOnly);
    QFile::link(vektest::fakebinDir() + QStringLiteral("/vmware"), esxiOnly + QStringLiteral("/vmware"));
    const struct
    {
        const char *name;
        QString path;
        bool daemonFails;
        QString last;
        int polls;
    } cases[] = {
        // No esxcli: the request cannot be launched and the service runs on.
        {"no esxcli", esxiOnly + QStringLiteral(":/usr/bin:/bin"), false, "VEK Service could not be stopped", 0},
        // Launched, but the daemon control fails: the stop stays pending.
        {"daemon control fails", vektest::fakebinDir() + QStringLiteral(":/usr/bin:/bin"), true, kOperation, 30},
    };
    // One service process serves both rows, which works because neither row is meant to stop it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("PATH", c.path.toUtf8());
        // The variable stays set in the process, so the other branch has to clear it and not just
        // leave it alone.
        if (c.daemonFails)
            qputenv("VEK_FAKE_DAEMON_FAIL", "1");
        else
            qunsetenv("VEK_FAKE_DAEMON_FAIL");
        g_pollSleeps.clear();
        const int from = journalSize();
        CKIVToolsServiceManagerSharedPtr manager(new CKIVToolsLinuxServiceManager(m_nyr.get()));
        QStringList console;
        EXPECT_EQ(run(manager, &console), 1);
        // Just the final line is compared. With an empty console the index is -1, for which
        // value() returns an empty string, so the check fails without an invalid access.
        EXPECT_EQ(console.value(console.size() - 1), c.last);
        // Tells the two failures apart. If the request cannot be launched, the status is still
        // running after the wait and no poll follows; if it was launched, the stop stays pending
        // through the full 30 polls.
        EXPECT_EQ(g_pollSleeps.size(), c.polls);
        EXPECT_TRUE(serviceStateWrites(from).isEmpty());
        // The service must still be there after each row: the second row needs it, and no Stopped
        // state may be published for a live service.
        EXPECT_TRUE(pidFilePresent());
    }
    ::kill(pid_t(servicePid), SIGKILL);
}
