// START through execute: the request-state gate and its force flag, the mode,
// the service's status before and after the one wait, what is printed, logged
// and audited.
#include "servicecommandfixture.h"

#include "application/startcommandexecutor.h"
#include "commands/status.h"

using namespace servicecommandtest;

namespace {

using SM = CKIVToolsServiceManager;

// The audit record for this outcome is shorter than the console text: it ends at "successfully",
// without the advice to check later.
const QString kAccepted =
    QStringLiteral("VEK Service accepted the start request successfully Check the service status after some time");
// Must agree with the wait itself, which the table test checks as 20000 milliseconds.
const QString kStartWait =
    QStringLiteral("Waiting 20 seconds for the VEK service to start before checking its status");

// Runs the verb against a scripted manager, so each status and the launch result come from the
// test; only the last case uses the real Linux manager.
class StartVerb : public ServiceCommandTest
{
protected:
    // Both display flags are false, so console output is captured in out. The result starts at -1,
    // which no row expects, so a value that was never assigned cannot pass for 0 or 1.
    int run(const QSharedPointer<ScriptedServiceManager> &manager, bool force, QStringList *out)
    {
        CStartCommandExecutor start(false, false, manager, m_metadata.get(), m_adapter.get(), force);
        int result = -1;
        *out = printed([&] { result = start.execute(); });
        return result;
    }
};

} // namespace

TEST_F(StartVerb, GateModeAndStatus)
{
    // The first status is the one read before the launch, the second the one read after the wait,
    // so a row that stops early lists just one. Compare {10, 13}, which returns 0 with the
    // accepted text, with {10, 10}, which returns 1 because no start is pending any more. A 13 or
    // 14 on the first read returns 1 without console output and without a launch.
    const struct
    {
        const char *name;
        QString requestStatus;
        bool selfUpdate;
        QString mode;
        // Lifts the refusal by request state: the same Staging row goes from result 1 with no
        // launch to result 0 with one.
        bool force;
        QList<int> statuses;
        // What startService returns. With 1 the verb reports the failure at once, so that row
        // expects a launch but no wait.
        int startResult;
        int result;
        QStringList console;
        int startCalls;
        int waits;
    } cases[] = {
        {"staging refused", "Staging", false, "autostage", false, {10}, 0, 1,
         {"Current deploy status is Staging. start command is not allowed"}, 0, 0},
        {"staging forced", "Staging", false, "autostage", true, {10, 9}, 0, 0, {kStartWait, "VEK Service started successfully"}, 1, 1},
        {"installing, not self-update", "Installing", false, "autodeploy", false, {10}, 0, 1,
         {"Current deploy status is Installing. start command is not allowed"}, 0, 0},
        {"installing self-update", "installing", true, "autodeploy", false, {10, 9}, 0, 0,
         {kStartWait, "VEK Service started successfully"}, 1, 1},
        {"pending", "Pending", false, "AutoDeployReboot", false, {10, 9}, 0, 0, {kStartWait, "VEK Service started successfully"}, 1, 1},
        {"activating", "ACTIVATING", false, "autostage", false, {10, 9}, 0, 0, {kStartWait, "VEK Service started successfully"}, 1, 1},
        {"idle", "Idle", false, "autostage", false, {10, 9}, 0, 0, {kStartWait, "VEK Service started successfully"}, 1, 1},
        {"install failed", "InstallFailed", false, "autostage", false, {10, 9}, 0, 0,
         {kStartWait, "VEK Service started successfully"}, 1, 1},
        {"empty state", "", false, "autostage", false, {10, 9}, 0, 0, {kStartWait, "VEK Service started successfully"}, 1, 1},
        {"ondemand", "Idle", false, "ondemand", false, {10}, 0, 1,
         {"This operation is not allowed as the mode is onDemand"}, 0, 0},
        {"empty mode", "Idle", false, "", false, {10}, 0, 1, {"This operation is not allowed as the mode is onDemand"}, 0, 0},
        {"running", "Idle", false, "autostage", false, {9}, 0, 0, {"VEK Service is already running"}, 0, 0},
        {"not registered", "Idle", false, "autostage", false, {11}, 0, 1,
         {"Failed to get details of VEK Service; VEK may not be registered as a service"}, 0, 0},
        {"start pending", "Idle", false, "autostage", false, {13}, 0, 1, {}, 0, 0},
        {"stop pending", "Idle", false, "autostage", false, {14}, 0, 1, {}, 0, 0},
        {"launch fails", "Idle", false, "autostage", false, {10}, 1, 1, {"Failed to start VEK Service"}, 1, 0},
        {"accepted, not up yet", "Idle", false, "autostage", false, {10, 13}, 0, 0, {kStartWait, kAccepted}, 1, 1},
        {"gone after the wait", "Idle", false, "autostage", false, {10, 10}, 0, 1, {kStartWait, "Failed to start VEK Service"}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setRequestState(c.requestStatus, c.selfUpdate, c.mode);
        auto manager = QSharedPointer<ScriptedServiceManager>::create(c.statuses);
        manager->startResult = c.startResult;
        // The recorded waits are shared by all rows and have to be emptied for the size check
        // below to hold.
        g_waits.clear();
        QStringList console;
        EXPECT_EQ(run(manager, c.force, &console), c.result);
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(manager->startCalls, c.startCalls);
        EXPECT_EQ(g_waits.size(), c.waits);
        // Rows that never reach the wait have nothing recorded, so the length is checked only
        // where a wait is expected.
        if (c.waits) {
            EXPECT_EQ(g_waits.value(0), 20000);
        }
    }
}

TEST_F(StartVerb, OutcomesAreLoggedAndAudited)
{
    setRequestState(QStringLiteral("Idle"));
    // One row for each way a launch can end: it fails, the service is up after the wait, or the
    // start is still pending. Only the failure is logged as an error.
    const struct
    {
        QList<int> statuses;
        int startResult;
        QString text;       // displayed
        int level;          // its log level
        QString auditText;  // the audit record
    } cases[] = {
        {{10}, 1, "Failed to start VEK Service", LOG_ERROR, "VEK failed to start its service"},
        {{10, 9}, 0, "VEK Service started successfully", LOG_INFO, "VEK Service started successfully"},
        {{10, 13}, 0, kAccepted, LOG_INFO, "VEK Service accepted the start request successfully"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        auto manager = QSharedPointer<ScriptedServiceManager>::create(c.statuses);
        manager->startResult = c.startResult;
        // Log, syslog and controller records pile up from row to row, so all three are counted
        // before the run and compared afterwards.
        const int logged = logLines(c.level, c.text);
        const int syslogged = m_syslog.countHolding(c.auditText.toUtf8());
        const int controllerRecords = healthLogRecordsHolding(c.auditText);
        QStringList console;
        run(manager, false, &console);
        EXPECT_EQ(logLines(c.level, c.text) - logged, 1);
        EXPECT_EQ(m_syslog.countHolding(c.auditText.toUtf8()) - syslogged, 1);
        // For the controller it is enough that the number of matching records grows, while the log
        // and the syslog must each gain exactly one.
        EXPECT_GT(healthLogRecordsHolding(c.auditText), controllerRecords);
    }
}

TEST_F(StartVerb, DisplayFlagsKeepTheConsoleQuiet)
{
    setRequestState(QStringLiteral("Idle"));
    // Each flag is tried alone: either one is enough to silence the console, while the result and
    // the log line stay the same.
    for (const auto &flags : {std::make_pair(true, false), std::make_pair(false, true)}) {
        auto manager = QSharedPointer<ScriptedServiceManager>::create(QList<int>{10, 9});
        CStartCommandExecutor start(flags.first, flags.second, manager, m_metadata.get(), m_adapter.get(), false);
        const int logged = logLines(LOG_INFO, QStringLiteral("VEK Service started successfully"));
        int result = -1;
        EXPECT_TRUE(printed([&] { result = start.execute(); }).isEmpty());
        EXPECT_EQ(result, 0);
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("VEK Service started successfully")) - logged, 1);
    }
}

TEST_F(StartVerb, WithoutASupportedControllerNeitherStateNorModeIsRead)
{
    // Refused twice over with the controller; with one too old to be
    // supported the verb goes on as in an automatic mode.
    setRequestState(QStringLiteral("Staging"), false, QStringLiteral("ondemand"));
    // Makes the simulated controller report an older version. The generation cached from the
    // earlier one has to be dropped next, or the check could go on using it.
    ASSERT_TRUE(m_sim->act(QStringLiteral("set"), {{"generation", 4}, {"major", 2}, {"minor", 10}}));
    Aro::ResetCachedGeneration();
    QString version;
    // The rest of the test means something only if this controller really is refused as
    // unsupported, so that is asserted first.
    ASSERT_EQ(m_adapter->checkControllerVersion(version), 25);
    auto manager = QSharedPointer<ScriptedServiceManager>::create(QList<int>{10, 9});
    QStringList console;
    // The force flag is off, so a result of 0 can only mean that neither Staging nor ondemand was
    // taken into account.
    EXPECT_EQ(run(manager, false, &console), 0);
    EXPECT_EQ(console, (QStringList{kStartWait, QStringLiteral("VEK Service started successfully")}));
    EXPECT_EQ(manager->startCalls, 1);
}

TEST_F(StartVerb, RealServiceWithinAndBeyondTheWait)
{
    using namespace servicetest;
    setRequestState(QStringLiteral("Idle"));
    // The stand-in service through the ESXi daemon control; the wait lasts
    // until its pid file is written, or not at all.
    CKIVToolsLinuxServiceManager::s_serviceProgram = fakeService();
    const QString log = m_scratch.file(QStringLiteral("service.log"));
    qputenv("PATH", (vektest::fakebinDir() + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    qputenv("VEK_FAKE_SERVICE_PROGRAM", fakeService().toUtf8());
    qputenv("VEK_FAKE_SERVICE_LOG", log.toUtf8());
    ASSERT_TRUE(globaltest::writeText(kScript, "#!/bin/sh\n"));
    // In the first row the pid file exists when the wait ends, so the status is 9 and the start
    // counts as successful. In the second the service holds back for 600000 ms, ten minutes, so
    // there is no pid file yet, the sent request makes the status 13, and the verb reports it as
    // accepted.
    const struct
    {
        int startMs;
        bool waitForService;
        QString text;
    } cases[] = {
        {0, true, QStringLiteral("VEK Service started successfully")},
        {600000, false, kAccepted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        qputenv("VEK_FAKE_SERVICE_START_MS", QByteArray::number(c.startMs));
        g_duringWait = [&c] {
            if (c.waitForService)
                waitFor(pidFilePresent);
        };
        // A new manager per row, because the start flag set in the first row would otherwise carry
        // over.
        CKIVToolsServiceManagerSharedPtr manager(new CKIVToolsLinuxServiceManager(m_nyr.get()));
        CStartCommandExecutor start(false, false, manager, m_metadata.get(), m_adapter.get(), false);
        int result = -1;
        EXPECT_EQ(printed([&] { result = start.execute(); }), (QStringList{kStartWait, c.text}));
        EXPECT_EQ(result, 0);
        // The service may not have logged its pid when the verb returns. Without this wait the
        // loop below could find nothing to kill and leave the process running.
        EXPECT_TRUE(waitFor([&log] { return !lines(log).isEmpty(); }));
        for (const QString &line : lines(log))
            ::kill(field(line, QStringLiteral("pid")).toInt(), SIGKILL);
        // A process ended by SIGKILL cannot remove its own pid file. Both files go before the next
        // row, whose hook and log check must not be satisfied by old content.
        QFile::remove(kPidFile);
        QFile::remove(log);
    }
    CKIVToolsLinuxServiceManager::s_serviceProgram.clear();
}
