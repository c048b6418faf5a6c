// The deploy-finish executor over the simulator with stub reboot, register,
// verify, register-provider and deploy executors and the recording executor
// creator (imports, the mode switch, the queued-update run): the road by
// request state, the wait for the engine on a fake clock, the staging lock,
// the self-update result and the initialisation after an installation.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <ctime>
#include <unistd.h>

#include "../application/recordingcreator.h"
#include "../commands/commandtesthelpers.h"
#include "deploytesthelpers.h"
#include "application/kivtoolsapplication.h"
#include "deployment/installfinishcommandexecutor.h"
#include "engine/kivrukadapter.h"
#include "global/cglobal.h"
#include "fakeengine.h"
#include "testhelpers.h"

using namespace deploytest;

namespace {

// The paths come from the executor's own constants, so the tests put files exactly where the
// executor looks. They are real files on disk: TearDown deletes the first three, and the old
// staging directory goes with the folder /opt/kiv/kivvek.
const QString kBackup = QLatin1String(CInstallFinishCommandExecutor::BackupConfigFile);
const QString kUser = QLatin1String(CInstallFinishCommandExecutor::UserConfigFile);
const QString kMarker = QLatin1String(CInstallFinishCommandExecutor::RecoveryFile);
const QString kOldStaging = QLatin1String(CInstallFinishCommandExecutor::OldStagingDirectory);

// The waits of waitMilliseconds: recorded, never slept; each moves the fake
// clock on by its time and may run the case's hook (which ends the engine).
QList<long> g_waits;
// Fake time in milliseconds. The executor reads it through the clock set in finisher(), and
// recordWait() moves it on, so a time limit of hours passes without any real time going by.
qint64 g_now = 0;
// Called after each recorded wait with the number of waits so far. The first call gets 1 because
// the wait is appended before the hook runs.
std::function<void(int)> g_onWait;
// Has the shape of nanosleep, so it can replace the application's sleep function. It returns 0 to
// report a full, uninterrupted sleep; the second parameter, the time remaining, is therefore left
// unfilled.
int recordWait(const struct timespec *request, struct timespec *)
{
    // Both parts of the timespec are brought to milliseconds: 10 seconds and 0 nanoseconds give 10
    // * 1000 + 0 = 10000, the value the wait tests compare with.
    const long ms = long(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    g_waits << ms;
    g_now += ms;
    // The hook runs after the clock has moved, so an engine it ends is found gone at the
    // executor's next look, with this wait already counted.
    if (g_onWait)
        g_onWait(g_waits.size());
    return 0;
}
// Stands in for the separate sleep function of CGlobal. It neither records nor advances the clock,
// so sleeps made through CGlobal do not disturb the counts in g_waits or the time in g_now.
int noSleep(const struct timespec *, struct timespec *)
{
    return 0;
}

class Finish : public DeployTest
{
protected:
    // The deploy executor's fixture without its PID namespace: nothing here
    // looks for other processes by name.
    void SetUp() override
    {
        // Calls the grandparent's SetUp and passes over the one in DeployTest, so the inherited
        // stubs reboot, registrar and verify have to be created below like the two declared here.
        metadatatest::MetadataTest::SetUp();
        // A fatal failure in the called SetUp returns only from that function. Without this check
        // the rest would go on with a fixture that is half built.
        if (HasFatalFailure())
            return;
        registerAgent();
        reboot = QSharedPointer<StubExecutor>::create(0);
        registrar = QSharedPointer<StubExecutor>::create(0);
        // The odd answer 34 marks the verification: a test that gets 34 back knows the result came
        // through this stub and not from a plain 0 or 1.
        verify = QSharedPointer<StubExecutor>::create(34);
        provider = QSharedPointer<StubExecutor>::create(0);
        deploy = QSharedPointer<StubExecutor>::create(0);
        // The starting state shared by the tests: on demand, no verification asked for, request
        // idle. Tests and table rows overwrite what they need before they run an executor.
        setKivvek("StagingDirectory", kStaging);
        setKivvek("Mode", QStringLiteral("ondemand"));
        setKivvek("Verify", QStringLiteral("noVerify"));
        setSettings("RequestStatus", QStringLiteral("Idle"));
        ASSERT_TRUE(QDir().mkpath(kStaging));
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/usr/local/vek")));
        // The old functions are read before they are replaced, since TearDown has to put them back
        // for tests that run later in the same process.
        m_savedWait = CKIVTOOLSApplication::sleepFunction();
        CKIVTOOLSApplication::setSleepFunction(recordWait);
        m_savedSleep = CGlobal::sleepFunction();
        CGlobal::setSleepFunction(noSleep);
        g_waits.clear();
        g_now = 0;
        g_onWait = nullptr;
        m_savedPath = qgetenv("PATH");
        // With the fake programs first on the PATH, a call of chattr by name reaches the fake one,
        // which writes its arguments to the log named below instead of touching file attributes.
        vektest::prependPath(vektest::fakebinDir());
        m_chattrLog = QStringLiteral("/opt/vek/tmp/chattr.log");
        QFile::remove(m_chattrLog);
        qputenv("VEK_FAKE_CHATTR_LOG", m_chattrLog.toLocal8Bit());
        // The location of the install details depends on the engine's generation. Both are cleared
        // so that a report left by an earlier test cannot be taken for this one's.
        for (bool newer : {true, false})
            QFile::remove(CKIVRUKAdapter::installDetailsPath(newer));
    }
    void TearDown() override
    {
        // The hook captures the fixture, so it is dropped before the fixture goes away.
        g_onWait = nullptr;
        // Covers an engine that is still alive, for example when a failed assertion left the test
        // before its own kill. Waiting after the kill reaps the process.
        if (m_engine.state() != QProcess::NotRunning) {
            m_engine.kill();
            m_engine.waitForFinished();
        }
        // Both pointers are still null when SetUp returned early. Nothing had been replaced then,
        // so there is nothing to restore.
        if (m_savedWait || m_savedSleep) {
            CKIVTOOLSApplication::setSleepFunction(m_savedWait);
            CGlobal::setSleepFunction(m_savedSleep);
        }
        // qgetenv gives a null array for an unset variable, and the member is also null when SetUp
        // stopped early. In both cases PATH is left alone.
        if (!m_savedPath.isNull())
            qputenv("PATH", m_savedPath);
        qunsetenv("VEK_FAKE_CHATTR_LOG");
        qunsetenv("VEK_FAKE_CHATTR_STATUS");
        QDir(QStringLiteral("/opt/kiv/kivvek")).removeRecursively();
        for (const QString &file : {kBackup, kUser, kMarker})
            QFile::remove(file);
        DeployTest::TearDown();
    }

    // Each call builds a new executor around the same stubs, metadata and adapter, so the run
    // counts of the stubs add up over several calls in one test. The defaults stand for a
    // successful package run (return code "1") in automode; tests that examine the console output
    // pass false for automode.
    QSharedPointer<CInstallFinishCommandExecutor> finisher(bool initialise = false, bool offline = false,
                                                           const QString &returnCode = QStringLiteral("1"),
                                                           bool automode = true)
    {
        auto executor = QSharedPointer<CInstallFinishCommandExecutor>::create(
            automode, false, m_metadata.get(), m_adapter.get(), m_nyr.get(), reboot, registrar, verify, provider,
            deploy, returnCode, initialise, false, offline);
        // The executor measures its limit by the fake clock. Were it left on real time, a test
        // with a living engine would loop without its limit coming nearer.
        executor->setClock([] { return g_now; });
        return executor;
    }

    // The install details the engine leaves, with this node return code.
    void installReport(int nodeReturnCode)
    {
        // The inventory gets the same component name, a.rpm, that the report carries, so the
        // result in the report has an entry to belong to.
        seedInventory({QStringLiteral("a.rpm")});
        // The path follows from the version found in the staging directory, so a test that puts a
        // version file there has to do so before it calls this helper.
        const QString path = CKIVRUKAdapter::installDetailsPath(CKIVRUKAdapter::isRUKDebrandedVersion(kStaging));
        QDir().mkpath(QFileInfo(path).path());
        const QString component = QStringLiteral(
            "<Component><ComponentName>a.rpm</ComponentName><ComponentDescription>a.rpm</ComponentDescription>"
            "<InstalledVersion>2</InstalledVersion><PreviousVersion>1</PreviousVersion><ResultCode>0</ResultCode>"
            "<ComponentReturnCode>Success</ComponentReturnCode><IsComponentSuccess>true</IsComponentSuccess></Component>");
        ASSERT_TRUE(vektest::writeFile(
            path, QStringLiteral("<?xml version=\"1.0\"?>\n<installdetails><IsInstallerSuccess>true"
                                 "</IsInstallerSuccess><NodeReturnCode>%1</NodeReturnCode>"
                                 "<ComponentResults>%2</ComponentResults></installdetails>\n")
                      .arg(nodeReturnCode)
                      .arg(component)
                      .toUtf8()));
    }
    // A living engine of our own, as staging leaves it (a program in the
    // staging directory), ended (and reaped) at the given wait; 0: never.
    int liveEngine(int endAtWait = 0)
    {
        // A non-fatal check, because ASSERT macros need a function that returns void and this one
        // returns the pid. The program lies inside the staging directory, which is what makes it
        // count as the engine.
        EXPECT_TRUE(vektest::startSleeperAt(m_engine, kStaging + QStringLiteral("/x64/kivruk_bin_x64")));
        // Replaces any earlier hook. Wait counts start at 1, so endAtWait 0 never matches and the
        // engine lives on; with 3 it is killed during the third wait, and waitForFinished reaps it
        // so that its pid no longer exists at the next check.
        g_onWait = [this, endAtWait](int waits) {
            if (waits == endAtWait) {
                m_engine.kill();
                m_engine.waitForFinished();
            }
        };
        return int(m_engine.processId());
    }
    // The pid of a process that has ended and been reaped.
    static int goneProcess()
    {
        QProcess process;
        process.start(QStringLiteral("true"), QStringList());
        EXPECT_TRUE(process.waitForStarted());
        // The pid has to be read while QProcess still holds the process; after the end has been
        // noticed processId() returns 0, which would test the invalid pid instead of a vanished
        // engine.
        const int pid = int(process.processId());
        EXPECT_TRUE(process.waitForFinished());
        return pid;
    }
    // Stores the pid the executor will wait for. The tests read it back as 0 after the wait has
    // ended, whichever way it ended, so a test with several cases has to set it again for each
    // one.
    void setPid(int pid) { ASSERT_EQ(m_metadata->setInt(QStringLiteral("KIVVEK"), QStringLiteral("KIVRUKPID"), pid), 0); }
    int pid() { return m_metadata->getInt(QStringLiteral("KIVVEK"), QStringLiteral("KIVRUKPID")); }
    bool selfUpdate() { return m_metadata->getBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate")); }
    void setSelfUpdate(bool on)
    {
        ASSERT_EQ(m_metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), on), 0);
    }
    // One entry per logged call, holding its arguments. The log grows from call to call, so tests
    // with several cases delete it first to count the calls of one case alone.
    QStringList chattrCalls()
    {
        return QString::fromUtf8(vektest::readFile(m_chattrLog)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The agent's own package and another one in the inventory.
    void seedOwnInventory(const QJsonArray &components)
    {
        // The stored record is read, one member replaced and the whole written back, so the other
        // members of the namespace keep their values.
        QJsonObject doc = recordFile(QStringLiteral("CSystemInventory"));
        doc.insert("ComponentInventory", components);
        writeRecordFile(QStringLiteral("CSystemInventory"), doc);
    }
    // Reads the stored record rather than the metadata object, so the tests see what the executor
    // really wrote out.
    QJsonArray inventory() { return recordFile(QStringLiteral("CSystemInventory")).value("ComponentInventory").toArray(); }

    // The stubs for reboot, register and verify are inherited; these two belong to this executor's
    // tests.
    QSharedPointer<StubExecutor> provider, deploy;
    apptest::RecordingCreator m_creator;
    QProcess m_engine;
    // Null until SetUp has saved the real functions; TearDown relies on that.
    CKIVTOOLSApplication::SleepFunction m_savedWait = nullptr;
    CGlobal::SleepFunction m_savedSleep = nullptr;
    QByteArray m_savedPath;
    QString m_chattrLog;
};

// ---- the road by request state ----

struct RoadRow
{
    const char *name;
    // Passed to finisher(): asks execute() for the initialisation before it looks at the update
    // mode.
    bool initialise;
    bool marker;
    const char *requestStatus;
    const char *selfUpdateStatus;
    const char *mode;
    // mode is the current setting, viaMode records how the earlier install or stage came about.
    // Either of them can allow the deployment after a self-update.
    const char *viaMode;
    int result;
    int deployRuns;
    bool completed; // SelfUpdateStatus "Completed" afterwards
    // Lines that have to appear at least once, against notLogged below, whose lines must not
    // appear at all. Together they show which road was taken where several roads return the same
    // number.
    std::vector<const char *> logged;
    std::vector<const char *> notLogged;
};

class Road : public Finish, public ::testing::WithParamInterface<RoadRow>
{
};

// Runs execute() once per row and tells the roads apart by the return value, the runs of the
// deploy stub, the self-update status and the log. Many rows return 1, so the return value alone
// would not do.
TEST_P(Road, AnswersByRequestState)
{
    const RoadRow &row = GetParam();
    if (row.marker) {
        // An empty file is enough, because the marker counts by being there and not by what it
        // holds.
        ASSERT_TRUE(vektest::writeFile(kMarker, ""));
    }
    setSettings("RequestStatus", QLatin1String(row.requestStatus));
    setKivvek("SelfUpdateStatus", QLatin1String(row.selfUpdateStatus));
    setKivvek("Mode", QLatin1String(row.mode));
    setSettings("InstallOrStageOccurredViaMode", QLatin1String(row.viaMode));
    // With pid 0 the Installing road ends at once with 1 and "Invalid RUK pid found". That shows
    // the road was entered without needing an engine or a report.
    setPid(0);
    const QJsonObject inventoryBefore = recordFile(QStringLiteral("CSystemInventory"));

    EXPECT_EQ(finisher(row.initialise)->execute(), row.result);

    EXPECT_EQ(deploy->runs, row.deployRuns);
    // Compared as two booleans, so the row also fails when the status becomes "Completed" where it
    // should have stayed as it was.
    EXPECT_EQ(kivvek("SelfUpdateStatus") == QLatin1String("Completed"), row.completed);
    // (The Installing road reads the namespaces again: only the others are compared.)
    if (!row.completed && QString::fromLatin1(row.requestStatus).compare(QLatin1String("installing"),
                                                                          Qt::CaseInsensitive) != 0) {
        EXPECT_EQ(recordFile(QStringLiteral("CSystemInventory")), inventoryBefore);
    }
    for (const char *line : row.logged) {
        EXPECT_GE(logged(QLatin1String(line)), 1) << line;
    }
    for (const char *line : row.notLogged) {
        EXPECT_EQ(logged(QLatin1String(line)), 0) << line;
    }
    // None of the rows gets as far as a finished engine, so the verification stub stays unused.
    EXPECT_EQ(verify->runs, 0);
}

// Rows differ in spelling on purpose: "installing", "staged", "inprogress" and "OnDemand" all have
// to match regardless of case. The two "autodeploy" rows form a pair: with an empty viaMode the
// executor completes the status and stops with 0 deploy runs, while "DeployedInOnDemandMode" leads
// to 1 run. An initialisation without the marker returns 1 before the update mode is read; with
// the marker it carries on and returns 0 for Idle.
const RoadRow kRoadRows[] = {
    {"InitialiseWithoutMarker", true, false, "Installing", "", "ondemand", "", 1, 0, false,
     {"Performing the initialization related to installation"}, {"update mode is detected as", "Check for RUK PID"}},
    {"InitialiseWithMarkerGoesOn", true, true, "Idle", "", "ondemand", "", 0, 0, false,
     {"Recovery file successfully deleted after initialisation", "update mode is detected as"}, {}},
    {"Idle", false, false, "Idle", "InProgress", "ondemand", "", 0, 0, false, {"update mode is detected as"},
     {"Performing the initialization related to installation"}},
    {"InstallingInLowerCaseWaits", false, false, "installing", "", "ondemand", "", 1, 0, false,
     {"Invalid RUK pid found"}, {}},
    {"StagedNothingInProgress", false, false, "Staged", "", "ondemand", "", 1, 0, false, {},
     {"In CInstallFinishCommandExecutor::updateVEKStatus()"}},
    {"ScheduledSelfUpdateOnDemandDeploys", false, false, "Scheduled", "InProgress", "OnDemand", "", 1, 1, true,
     {"In CInstallFinishCommandExecutor::updateVEKStatus()"}, {"Mode is not ondemand; so exiting"}},
    {"StagedSelfUpdateAutomaticStops", false, false, "staged", "inprogress", "autodeploy", "", 1, 0, true,
     {"Mode is not ondemand; so exiting"}, {}},
    {"StagedSelfUpdateDeployedOnDemand", false, false, "Staged", "InProgress", "autodeploy",
     "DeployedInOnDemandMode", 1, 1, true, {}, {"Mode is not ondemand; so exiting"}},
    {"StagedSelfUpdateDeployedOnDemandQueued", false, false, "Staged", "InProgress", "autostage",
     "deployedinondemandaroqueuedmode", 1, 1, true, {}, {}},
};

// The row's name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(DeployFinish, Road, ::testing::ValuesIn(kRoadRows),
                         [](const ::testing::TestParamInfo<RoadRow> &info) { return info.param.name; });

// With queued updates enabled and a task in progress, execute() has to build another executor and
// return that one's result instead of waiting for the engine itself.
TEST_F(Finish, QueuedUpdateInProgressHandsTheReturnCodeToTheQueuedRun)
{
    // Both conditions are needed for update mode 88: the setting and a task in state InProgress.
    // They are changed on the controller side, so the sync below has to follow before the executor
    // can see them.
    changeControllerDoc(metadatatest::kSettingsPath, {{"EnableAroQueuedUpdates", true}});
    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                           {{"task_queue", QJsonArray{QJsonObject{{"State", "InProgress"}, {"Name", "c"}}}}}));
    m_metadata->syncFromNyr(true, true, true, true);
    setSettings("RequestStatus", QStringLiteral("Installing"));
    // The creator will supply an executor that returns 42, a number no other road here gives, so
    // the result can be traced to the queued run.
    m_creator.answer(true, 42);

    EXPECT_EQ(finisher(false, true, QStringLiteral("7"))->execute(), 42);

    ASSERT_EQ(m_creator.requests.size(), 1u);
    // The request has to carry over what this executor was given: offline is true as passed to
    // finisher(), and return code "7" arrives as the text "vekreturncode=7".
    const CExecutorRequest &r = m_creator.requests[0];
    EXPECT_EQ(r.commandId, 25);
    EXPECT_TRUE(r.queuedUpdate);
    EXPECT_TRUE(r.offline);
    EXPECT_FALSE(r.quiet);
    EXPECT_EQ(apptest::RecordingCreator::parameterTexts(r), QStringList{QStringLiteral("vekreturncode=7")});
    EXPECT_EQ(logged(QStringLiteral("update mode is detected as : 88")), 1);
    // The engine's pid is not looked at on this road, even though the request status is
    // Installing.
    EXPECT_EQ(logged(QStringLiteral("Check for RUK PID")), 0);

    // Without the queued-update executor in the build: the runner's refusal.
    m_creator.answer(false);
    EXPECT_EQ(finisher()->execute(), 1);
    EXPECT_EQ(logged(QStringLiteral("aroqueuedupdate command executor object creation failed")), 1);
}

// ---- the wait for the engine ----

TEST_F(Finish, InvalidPidFailsAndResetsTheSelfUpdateValues)
{
    // Zero and a negative number are both refused before any wait. The flag is set again in each
    // round because the previous round has cleared it, and the log is compared with its earlier
    // count because it keeps the lines of both rounds.
    for (int bad : {0, -5}) {
        SCOPED_TRACE(bad);
        setPid(bad);
        setSelfUpdate(true);
        const int before = logLines(LOG_ERROR, QStringLiteral("Invalid RUK pid found"));
        EXPECT_EQ(finisher()->waitForRukAndFinishDeployment(), 1);
        EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Invalid RUK pid found")) , before + 1);
        EXPECT_FALSE(selfUpdate());
        EXPECT_EQ(pid(), 0);
        EXPECT_EQ(verify->runs, 0);
        EXPECT_TRUE(g_waits.isEmpty());
    }
}

TEST_F(Finish, EngineAlreadyGoneFinishesAtOnce)
{
    // The engine has ended; its pid may since name another program.
    QProcess other;
    // This process is alive but is no engine, so a check that only asks whether the pid exists
    // would wait here for a program that has nothing to do with the deployment.
    ASSERT_TRUE(vektest::startShownProcess(other, QStringLiteral("/bin/sleep"), {QStringLiteral("60")}));
    const struct
    {
        const char *name;
        int pid;
    } cases[] = {{"a reaped pid", goneProcess()}, {"a living process that is no engine", int(other.processId())}};
    // The lock removal calls chattr only when the old staging directory exists, so it has to be
    // there for the expected call.
    ASSERT_TRUE(QDir().mkpath(kOldStaging));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_chattrLog);
        // The log and the verify stub are shared by both cases. Counts are taken before each run
        // and compared as differences of one.
        const int finished = logged(QStringLiteral("RUK process finished"));
        const int removing = logged(QStringLiteral("Removing the lock created on kivvek staging directory using "
                                                   "chattr -R -i  /opt/kiv/kivvek/stagingdirectory"));
        const int removed = logged(QStringLiteral("kivvek staging directory lock successfully removed"));
        const int verified = verify->runs;
        setSettings("RequestStatus", QStringLiteral("Installing"));
        setPid(c.pid);
        installReport(0); // the engine's success: no reboot, then the verification
        // Automode is off here, since the test reads the messages printed for the user.
        auto executor = finisher(false, false, QStringLiteral("1"), false);
        int result = -1;
        const std::string out =
            commandtest::captureStdout([&] { result = executor->waitForRukAndFinishDeployment(); });

        // The verification's own answer, passed through unchanged as the result of the wait.
        EXPECT_EQ(result, 34);
        // No progress line and no dots: the completion's first message opens the output.
        EXPECT_EQ(out.rfind("Deployment successful\n", 0), 0u) << out;
        // The engine is checked before the first wait, so an engine that is already gone costs no
        // waiting time.
        EXPECT_TRUE(g_waits.isEmpty());
        EXPECT_EQ(logged(QStringLiteral("RUK process finished")), finished + 1);
        // The lock is lifted exactly once, recursively, and on the old staging directory, not on
        // the one the settings name.
        EXPECT_EQ(chattrCalls(), QStringList{QStringLiteral("-R -i /opt/kiv/kivvek/stagingdirectory")});
        EXPECT_EQ(logged(QStringLiteral("Removing the lock created on kivvek staging directory using "
                                        "chattr -R -i  /opt/kiv/kivvek/stagingdirectory")),
                  removing + 1);
        EXPECT_EQ(logged(QStringLiteral("kivvek staging directory lock successfully removed")), removed + 1);
        EXPECT_EQ(verify->runs, verified + 1);
        // The status moves from Installing to Activated and the pid is cleared, so a later run
        // does not take up the same engine again.
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Activated"));
        EXPECT_EQ(pid(), 0);
    }
    other.kill();
    other.waitForFinished();
}

// Covers three outcomes: without the folder chattr is not called; with it, the fake's exit status
// decides between the success line and the failure line. The failure is expected at info level
// too, as it does not stop the deployment.
TEST_F(Finish, StagingLockRemovalReportsEachOutcome)
{
    const struct
    {
        bool folder;
        const char *status;
        const char *line;
        int calls;
    } cases[] = {{false, "0", "Old staging directory is not present", 0},
                 {true, "0", "kivvek staging directory lock successfully removed", 1},
                 {true, "1", "Could not remove kivvek staging directory lock", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        QFile::remove(m_chattrLog);
        // The second case leaves the folder behind, so it is removed each time and created again
        // only where the case asks for it.
        QDir(QStringLiteral("/opt/kiv/kivvek")).removeRecursively();
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(kOldStaging));
        }
        qputenv("VEK_FAKE_CHATTR_STATUS", c.status);
        const int before = logLines(LOG_INFO, QLatin1String(c.line));
        finisher()->removeStagingLock();
        EXPECT_EQ(logLines(LOG_INFO, QLatin1String(c.line)), before + 1);
        EXPECT_EQ(chattrCalls().size(), c.calls);
    }
}

// Follows an engine that ends during the third wait: three checks find it alive and wait 10
// seconds each, the fourth finds it gone and the completion begins.
TEST_F(Finish, ThreeWaitsShowOneRowOfDots)
{
    setSettings("RequestStatus", QStringLiteral("Installing"));
    setPid(liveEngine(3));
    installReport(0); // the engine's success: no reboot, then the verification
    auto executor = finisher(false, false, QStringLiteral("1"), false);
    int result = -1;
    const std::string out = commandtest::captureStdout([&] { result = executor->waitForRukAndFinishDeployment(); });

    EXPECT_EQ(result, 34);
    EXPECT_EQ(g_waits, (QList<long>{10000, 10000, 10000}));
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the progress line. The line break inside the text shows that the row of dots is closed
    // before the next message.
    EXPECT_EQ(out.rfind("Deployment in progress......\n", 0), 0u) << out;
    EXPECT_NE(out.find("Deployment successful\n"), std::string::npos) << out;
    EXPECT_EQ(logged(QStringLiteral("Waiting for RUK to exit")), 3);
    // This test creates no old staging directory, so the lock removal reports its absence and goes
    // on to the verification.
    EXPECT_EQ(logged(QStringLiteral("Old staging directory is not present")), 1);
    EXPECT_EQ(verify->runs, 1);
}

// The limit depends on the offline flag, the message on the engine's generation. Waits are 10
// seconds: 360 * 10000 = 3600000 ms is one hour offline, and 2160 * 10000 = 21600000 ms is six
// hours online. A ruk810 file gives message 103, a kivruk740 file gives 48.
TEST_F(Finish, EngineAlivePastTheLimitTimesOut)
{
    const struct
    {
        bool offline;
        bool newerEngine;
        int message;
        long waits;
    } cases[] = {{true, true, 103, 360}, {true, false, 48, 360}, {false, true, 103, 2160}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offline) + " " + std::to_string(c.newerEngine));
        // Clears the version file of the previous case, since two of them would leave the engine's
        // generation unclear. It has to come before liveEngine(), whose program lies in this same
        // directory.
        QDir(kStaging).removeRecursively();
        ASSERT_TRUE(vektest::writeFile(
            kStaging + (c.newerEngine ? QStringLiteral("/ruk810_b1.txt") : QStringLiteral("/kivruk740_b5.txt")), ""));
        ASSERT_TRUE(QDir().mkpath(kOldStaging));
        QFile::remove(m_chattrLog);
        setSettings("RequestStatus", QStringLiteral("Installing"));
        setSelfUpdate(true);
        setPid(liveEngine()); // alive for as long as the case runs
        // The previous case has moved the clock on by an hour or more. Counts and time start again
        // from zero so that each case can be compared with its full limit.
        g_waits.clear();
        g_now = 0;

        EXPECT_EQ(finisher(false, c.offline)->waitForRukAndFinishDeployment(), c.message);

        EXPECT_EQ(g_waits.size(), c.waits);
        EXPECT_EQ(g_now, qint64(c.offline ? 3600000 : 21600000));
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
        EXPECT_EQ(settings("MessageID"), messageIdName(c.message));
        // The old staging directory exists here, so an empty list means the lock was left in place
        // on purpose while the engine is still running.
        EXPECT_TRUE(chattrCalls().isEmpty());
        EXPECT_EQ(verify->runs, 0);
        EXPECT_FALSE(selfUpdate());
        EXPECT_EQ(pid(), 0);
        // The same QProcess starts the engine of the next case, which it can do only after the
        // present one has ended.
        m_engine.kill();
        m_engine.waitForFinished();
    }
    EXPECT_EQ(logged(QStringLiteral("RUK process finished")), 0);
    // One line for each of the three cases; the wording is the same for the one-hour limit of the
    // offline cases.
    EXPECT_EQ(logged(QStringLiteral("Ruk process is still running after 6 hour; timeout happened")), 3);
}

// Nothing of deploy-finish proves the staged engine files: the script beside
// the agent gathers, and a staged script changed after signing never runs.
TEST_F(Finish, SelfUpdateWithSaveLogsGathersTheEngineLogs)
{
    ASSERT_EQ(vektest::FakeEngine::privateExecutableDirectory(), std::string());
    const QString appDir = QCoreApplication::applicationDirPath();
    ASSERT_TRUE(vektest::FakeEngine::installGatherScript(appDir));
    const QString marker = QStringLiteral("/opt/vek/tmp/ran-the-staged-script");
    // Gathering needs both flags together; either one alone leaves the logs ungathered.
    const struct
    {
        bool selfUpdate;
        bool saveLogs;
        bool gathered;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.selfUpdate) + " " + std::to_string(c.saveLogs));
        QDir(kStaging).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kStaging));
        ASSERT_TRUE(vektest::FakeEngine::installGatherScript(kStaging));
        QFile::remove(marker);
        const QString script = kStaging + QStringLiteral("/gatherlogs.sh");
        QByteArray text = vektest::readFile(script);
        // The command goes in right after the first line, so the interpreter line stays first and
        // the script remains runnable. If this staged copy ever ran, it would create the marker
        // file.
        text.insert(text.indexOf('\n') + 1, "touch '" + marker.toLocal8Bit() + "'\n");
        ASSERT_TRUE(vektest::writeFile(script, text));
        setSelfUpdate(c.selfUpdate);
        ASSERT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("SaveLogs"), c.saveLogs), 0);
        // An invalid pid takes the shortest way to the end of the wait, which shows that the logs
        // are gathered on the failing road as well.
        setPid(0);
        const QString gathered = QStringLiteral("In gatherlogs(); programName=%1/gatherlogs.sh").arg(appDir);
        // The expected line names the script beside the agent, so the count grows only when that
        // copy is the one chosen.
        const int before = logLines(LOG_INFO, gathered);
        finisher()->waitForRukAndFinishDeployment();
        EXPECT_EQ(logLines(LOG_INFO, gathered), before + (c.gathered ? 1 : 0));
        EXPECT_FALSE(QFileInfo::exists(marker));
    }
    // The script and the archives it wrote lie beside the test program, outside the directories
    // the fixture resets, so they are removed here.
    QFile::remove(appDir + QStringLiteral("/gatherlogs.sh"));
    for (const QString &name : QDir(appDir).entryList({QStringLiteral("*Logs_*")}, QDir::Files))
        QFile::remove(appDir + QLatin1Char('/') + name);
}

// ---- the self-update result ----

QJsonObject component(const char *file, const char *installed, const char *baseline)
{
    // Each entry starts as "Pending" and without a PreviousInstalledVersion member, so any change
    // the executor makes is visible against this start.
    return QJsonObject{{"ComponentFileName", file},
                       {"ComponentName", file},
                       {"InstalledVersion", installed},
                       {"VersionInBaseline", baseline},
                       {"DeploymentResult", "Pending"}};
}

// One return code and component name, with the values expected afterwards. The three vectors run
// parallel to the seeded entries, so index 0 is the same entry in each of them.
struct ResultRow
{
    const char *name;
    const char *returnCode;
    const char *componentName;
    // Expected per entry of: own package (installed 2.4), the same name in a
    // second entry (installed ""), another package.
    std::vector<const char *> results;
    std::vector<const char *> installed;
    std::vector<const char *> previous; // "" : no member
    bool selfUpdateCleared;
};

class SelfUpdateResult : public Finish, public ::testing::WithParamInterface<ResultRow>
{
};

// Seeds three entries, applies the result once and compares each entry. The status has to complete
// and the flag has to clear in every row, including those where the name matches no entry.
TEST_P(SelfUpdateResult, MarksTheAgentsOwnEntries)
{
    const ResultRow &row = GetParam();
    seedOwnInventory({component("vek-2.5.0-1.x86_64.rpm", "2.4", "2.5"), component("vek-2.5.0-1.noarch.rpm", "", "2.5"),
                      component("other-1.0.rpm", "1.0", "1.1")});
    setKivvek("VEKCompName", QLatin1String(row.componentName));
    setSelfUpdate(true);
    setKivvek("SelfUpdateStatus", QStringLiteral("InProgress"));

    finisher(false, false, QLatin1String(row.returnCode))->updateSelfUpdateResult();

    const QJsonArray entries = inventory();
    ASSERT_EQ(entries.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject e = entries[i].toObject();
        EXPECT_EQ(e.value("DeploymentResult").toString(), QLatin1String(row.results[i]));
        EXPECT_EQ(e.value("InstalledVersion").toString(), QLatin1String(row.installed[i]));
        // A missing member reads as an empty string, so "" in the table also covers an entry that
        // never received a previous version.
        EXPECT_EQ(e.value("PreviousInstalledVersion").toString(), QLatin1String(row.previous[i]));
    }
    EXPECT_EQ(entries[2].toObject().value("ComponentFileName").toString(), QStringLiteral("other-1.0.rpm"));
    EXPECT_FALSE(selfUpdate());
    EXPECT_EQ(kivvek("SelfUpdateStatus"), QStringLiteral("Completed"));
    // The failure line depends on an entry having been marked Failed, and it appears once even
    // where two entries are marked.
    EXPECT_EQ(logged(QStringLiteral("VEK installation failed")), row.results[0] == std::string("Failed") ? 1 : 0);
}

// On code 1 the installed version moves to the previous one and the baseline version takes its
// place: 2.4 becomes previous and 2.5 installed. An entry with nothing installed gets
// "NotInstalled" as previous. Another code, or text that is no number, sets Failed and empties the
// installed version. The short name "vek-2.5.0" is found in both file names, the longer
// "vek-2.5.0-1.x86_64" in the first alone. An empty name must not count as contained in
// everything.
const ResultRow kResultRows[] = {
    {"SuccessMovesTheOldVersion", "1", "vek-2.5.0-1.x86_64",
     {"Success", "Pending", "Pending"}, {"2.5", "", "1.0"}, {"2.4", "", ""}, true},
    {"NameInTwoEntriesUpdatesBoth", "1", "vek-2.5.0",
     {"Success", "Success", "Pending"}, {"2.5", "2.5", "1.0"}, {"2.4", "NotInstalled", ""}, true},
    {"OtherCodeFails", "2", "vek-2.5.0",
     {"Failed", "Failed", "Pending"}, {"", "", "1.0"}, {"", "", ""}, true},
    {"NoNumberFails", "x", "vek-2.5.0-1.x86_64",
     {"Failed", "Pending", "Pending"}, {"", "", "1.0"}, {"", "", ""}, true},
    {"NameIsCaseSensitive", "1", "VEK-2.5.0",
     {"Pending", "Pending", "Pending"}, {"2.4", "", "1.0"}, {"", "", ""}, true},
    {"EmptyNameMatchesNothing", "1", "",
     {"Pending", "Pending", "Pending"}, {"2.4", "", "1.0"}, {"", "", ""}, true},
};

INSTANTIATE_TEST_SUITE_P(DeployFinish, SelfUpdateResult, ::testing::ValuesIn(kResultRows),
                         [](const ::testing::TestParamInfo<ResultRow> &info) { return info.param.name; });

// In update mode 88 the queued-update walk owns the result: the inventory
// stays and so does the flag, only the status completes.
TEST_F(Finish, SelfUpdateResultInQueuedUpdateModeLeavesItToTheWalk)
{
    // Sets up mode 88 as the controller would report it: the setting, a task in progress, then the
    // sync that brings both to the agent.
    changeControllerDoc(metadatatest::kSettingsPath, {{"EnableAroQueuedUpdates", true}});
    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                           {{"task_queue", QJsonArray{QJsonObject{{"State", "InProgress"}, {"Name", "c"}}}}}));
    m_metadata->syncFromNyr(true, true, true, true);
    seedOwnInventory({component("vek-2.5.0-1.x86_64.rpm", "2.4", "2.5")});
    setKivvek("VEKCompName", QStringLiteral("vek-2.5.0-1.x86_64"));
    setSelfUpdate(true);
    setKivvek("SelfUpdateStatus", QStringLiteral("InProgress"));

    // Return code 1 and a matching name would mark the entry Success outside this mode, so the
    // "Pending" found below shows that the mode held it back.
    finisher(false, false, QStringLiteral("1"))->updateSelfUpdateResult();

    EXPECT_EQ(inventory()[0].toObject().value("DeploymentResult").toString(), QStringLiteral("Pending"));
    EXPECT_TRUE(selfUpdate());
    EXPECT_EQ(kivvek("SelfUpdateStatus"), QStringLiteral("Completed"));
    EXPECT_EQ(logged(QStringLiteral("VEK is in kastra mode, not setting self-update flag to false")), 1);
}

// The component name is joined to the staging directory to find the package to delete, so a name
// with path parts could reach files elsewhere. From /opt/vek/tmp/stagingdirectory, "../victim"
// would lead to /opt/vek/tmp/victim.
TEST_F(Finish, SelfUpdateRemovesOnlyAPlainFileInTheStagingDirectory)
{
    // The subdirectory has to exist, or "sub/../../victim" would not resolve and the file would
    // survive for the wrong reason.
    ASSERT_TRUE(QDir().mkpath(kStaging + QStringLiteral("/sub")));
    const QString victim = QStringLiteral("/opt/vek/tmp/victim");
    const QString own = kStaging + QStringLiteral("/vek-2.5.0.rpm");
    const struct
    {
        const char *name;
        const char *removed;  // path expected gone; null: none
        bool warned;
    } cases[] = {{"../victim", nullptr, true}, {"sub/../../victim", nullptr, true}, {"..", nullptr, true},
                 {"vek-2.5.0.rpm", "/opt/vek/tmp/stagingdirectory/vek-2.5.0.rpm", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew for each case, so a deletion in one case cannot hide or
        // imitate one in the next.
        ASSERT_TRUE(vektest::writeFile(victim, "keep"));
        ASSERT_TRUE(vektest::writeFile(own, "package"));
        setKivvek("VEKCompName", QLatin1String(c.name));
        const QString warning =
            QStringLiteral("Component name %1 is not a plain file name; nothing removed").arg(QLatin1String(c.name));
        finisher()->updateSelfUpdateResult();
        EXPECT_TRUE(QFileInfo::exists(victim));
        // The package stays whenever the name was refused, and goes only for the plain file name.
        EXPECT_EQ(QFileInfo::exists(own), c.removed == nullptr);
        EXPECT_EQ(logLines(LOG_WARN, warning), c.warned ? 1 : 0);
    }
}

// The result's removal asks the staging-directory policy at that moment: a
// setting that names one of the agent's other folders loses nothing.
TEST_F(Finish, SelfUpdateRemovesNothingFromAFolderThatIsNotTheAgentsStagingDirectory)
{
    // Two of the agent's own folders and one foreign folder, each with the exact error expected.
    // The component name is a plain file name here, so the folder is the sole reason to refuse.
    const struct
    {
        const char *folder;
        const char *error;
    } cases[] = {
        {"/opt/vek/vital", "Staging directory /opt/vek/vital is not allowed: is one of the agent's own folders"},
        {"/opt/vek/tmp/logs", "Staging directory /opt/vek/tmp/logs is not allowed: is one of the agent's own folders"},
        {"/var/tmp/foreign", "Staging directory /var/tmp/foreign is not the agent's own; not cleared"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const QString kept = QLatin1String(c.folder) + QStringLiteral("/vek-2.5.0.rpm");
        ASSERT_TRUE(QDir().mkpath(QLatin1String(c.folder)));
        ASSERT_TRUE(vektest::writeFile(kept, "key"));
        setKivvek("StagingDirectory", QLatin1String(c.folder));
        setKivvek("VEKCompName", QStringLiteral("vek-2.5.0.rpm"));
        finisher()->updateSelfUpdateResult();
        // The content is compared, not just the file's presence, so a file that was emptied or
        // rewritten would be noticed too.
        EXPECT_EQ(vektest::readFile(kept), "key");
        EXPECT_EQ(logLines(LOG_ERROR, QLatin1String(c.error)), 1);
        QFile::remove(kept);
    }
    QDir(QStringLiteral("/var/tmp/foreign")).removeRecursively();
}

TEST_F(Finish, UnreadableInventoryStillCompletesTheSelfUpdate)
{
    // With the record gone there is no entry to mark, yet the flag and the status still have to be
    // brought to their end state.
    CRecordFile::remove(QStringLiteral("CSystemInventory"));
    setSelfUpdate(true);
    setKivvek("SelfUpdateStatus", QStringLiteral("InProgress"));
    finisher()->updateSelfUpdateResult();
    // Either message will do: the missing record may show up as a failed read or as an empty
    // component list.
    EXPECT_GE(logged(QStringLiteral("Failed to read the System Inventory name space")) +
                  logged(QStringLiteral("Component inventory is empty")),
              1);
    EXPECT_FALSE(selfUpdate());
    EXPECT_EQ(kivvek("SelfUpdateStatus"), QStringLiteral("Completed"));
}

// ---- the initialisation after an installation ----

struct InitRow
{
    const char *name;
    // The files to create before the run; backupLeft, userLeft and markerLeft tell which of them
    // should still exist afterwards.
    bool backup, user, marker;
    bool offline;
    const char *mode;
    const char *serviceState;
    // Answers of the imports in request order (backup, then user) and of
    // the mode switch between them when it runs.
    std::vector<int> answers;
    bool result;
    bool backupLeft, userLeft, markerLeft;
    // Command ids in the order they should be requested: 7 is the import of a configuration file,
    // 6 the mode switch.
    std::vector<int> requestedIds;
    std::vector<const char *> logged;
};

class Initialise : public Finish, public ::testing::WithParamInterface<InitRow>
{
};

// Prepares the files and the service state, queues the answers, runs the initialisation and then
// checks the result, the files left over and the order of the requests.
TEST_P(Initialise, ImportsRepairsAndConsumesTheMarker)
{
    const InitRow &row = GetParam();
    if (row.backup) {
        ASSERT_TRUE(vektest::writeFile(kBackup, "[Mode]\nautodeploy\n"));
    }
    if (row.user) {
        ASSERT_TRUE(vektest::writeFile(kUser, "[Mode]\nondemand\n"));
    }
    if (row.marker) {
        ASSERT_TRUE(vektest::writeFile(kMarker, ""));
    }
    setKivvek("Mode", QLatin1String(row.mode));
    setKivvek("ServiceState", QLatin1String(row.serviceState));
    // Answers are used up in the order of the requests. With {3, 0} the backup import fails with 3
    // and the user import succeeds.
    for (int answer : row.answers)
        m_creator.answer(true, answer);

    EXPECT_EQ(finisher(true, row.offline)->initialiseAfterInstallation(), row.result);

    // The register provider runs once in each row, also when an import fails or no file is there.
    EXPECT_EQ(provider->runs, 1);
    EXPECT_EQ(QFileInfo::exists(kBackup), row.backupLeft);
    EXPECT_EQ(QFileInfo::exists(kUser), row.userLeft);
    EXPECT_EQ(QFileInfo::exists(kMarker), row.markerLeft);
    std::vector<int> ids;
    for (const CExecutorRequest &r : m_creator.requests)
        ids.push_back(r.commandId);
    // Comparing the whole list fixes the number of requests and their order at once; an extra or
    // missing import would show here.
    EXPECT_EQ(ids, row.requestedIds);
    for (const CExecutorRequest &r : m_creator.requests) {
        if (r.commandId == 7) {
            EXPECT_TRUE(r.quiet);
            EXPECT_EQ(r.offline, row.offline);
            EXPECT_TRUE(r.third);
            EXPECT_FALSE(r.queuedUpdate);
            const QStringList texts = apptest::RecordingCreator::parameterTexts(r);
            // An import carries the file name as its single parameter, and that has to be one of
            // the two known files.
            EXPECT_TRUE(texts == QStringList{QStringLiteral("FILENAME=") + kBackup}
                        || texts == QStringList{QStringLiteral("FILENAME=") + kUser})
                << texts.join(QLatin1Char(' ')).toStdString();
        } else {
            // Compared in lower case, so the test does not depend on how the mode's name is
            // spelled in the request.
            EXPECT_EQ(apptest::RecordingCreator::parameterTexts(r).join(QLatin1Char(' ')).toLower(),
                      QStringLiteral("mode=autostage"));
            // The mode switch is requested with this flag set, whereas an import has to leave it
            // off.
            EXPECT_TRUE(r.queuedUpdate);
        }
    }
    for (const char *line : row.logged) {
        EXPECT_EQ(logLines(LOG_INFO, QLatin1String(line)), 1) << line;
    }
}

// The marker goes only when the whole initialisation succeeded. In "BackupFailsUserSucceeds" the
// second import still runs and its file is deleted, but the failed backup file and the marker stay
// and the result is false. The mode switch needs all three: AutoStage, a disabled service and not
// being offline. "NoFilesAtAll" has a disabled service but is on demand, so nothing is requested,
// and it returns false because the marker is missing.
const InitRow kInitRows[] = {
    {"NoFilesAtAll", false, false, false, false, "ondemand", "Disabled", {}, false, false, false, false, {},
     {"Backup config file successfully deleted after import", "User config file successfully deleted after import",
      "Current Mode is ondemand current service state  is Disabled \n"}},
    {"OnlyTheMarker", false, false, true, false, "ondemand", "Running", {}, true, false, false, false, {},
     {"Recovery file exists, removing it", "Recovery file successfully deleted after initialisation"}},
    {"BothImportsSucceed", true, true, true, false, "autodeploy", "Running", {0, 0}, true, false, false, false,
     {7, 7}, {"Importing backup config", "Importing user config"}},
    {"BackupFailsUserSucceeds", true, true, true, false, "ondemand", "Running", {3, 0}, false, true, false, true,
     {7, 7}, {"User config file successfully deleted after import"}},
    {"UserFails", true, true, true, false, "ondemand", "Running", {0, 3}, false, false, true, true, {7, 7},
     {"Backup config file successfully deleted after import"}},
    {"OfflineSkipsTheRepair", true, true, true, true, "AutoStage", "disabled", {0, 0}, true, false, false, false,
     {7, 7}, {"Mode is offline or system is not Lyn10 or above \n"}},
    {"AutostageDisabledRunsTheSet", true, false, true, false, "AutoStage", "disabled", {0, 0}, true, false, false,
     false, {7, 6}, {"Current Mode is AutoStage current service state  is disabled \n"}},
    // Both files and a repair: backup, repair, user file, in that order.
    {"BothFilesWithTheRepairBetween", true, true, true, false, "AutoStage", "disabled", {0, 0, 0}, true, false,
     false, false, {7, 6, 7}, {"Importing backup config", "Importing user config"}},
};

INSTANTIATE_TEST_SUITE_P(DeployFinish, Initialise, ::testing::ValuesIn(kInitRows),
                         [](const ::testing::TestParamInfo<InitRow> &info) { return info.param.name; });

} // namespace
