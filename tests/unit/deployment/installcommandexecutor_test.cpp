// The deploy road up to the engine, with stub stage, reboot, register and
// verify executors: the gate's modes, states and sub-operations, staging
// first, the stops after the stage, the self-update road and the engine
// checks before the install. The roads that reach the engine's install run
// in installcommandexecutor_completion_test.cpp.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "deploytesthelpers.h"
#include "engine/kivrukadapter.h"
#include "fakeengine.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "testhelpers.h"

using namespace deploytest;

namespace {

TEST(DeployIsolation, RunsInItsOwnPidNamespace)
{
    runIsolated(36);
}

// The fields from offline to subOperation set up the run; those from result onward are what must
// come out of it. The rows fill the struct by position, so a field added or moved here has to be
// added or moved in each row of kGateRows too.
struct GateRow
{
    const char *name;
    bool offline;
    bool rebootAfterDeploy;
    const char *operationMode;
    const char *status;
    const char *mode;
    const char *subOperation;
    int result;
    int stageRuns;
    int rebootRuns;
    const char *statusAfter;
    int messageAfter; // 0: MessageID not looked at
    const char *line; // a line of the log, or null
};

// Joins the metadata, log and stub executors of DeployTest with one table row per test, so each
// row starts from a fresh fixture object.
class Gate : public DeployTest, public ::testing::WithParamInterface<GateRow>
{
};

// A staging directory that does not exist ends every road that passes the
// gate and the stage at 51, before any engine: the gate's answer shows.
TEST_P(Gate, DecidesWhetherTheDeployStarts)
{
    const GateRow &row = GetParam();
    setSettings("OperationMode", QLatin1String(row.operationMode));
    setSettings("RequestStatus", QLatin1String(row.status));
    setKivvek("Mode", QLatin1String(row.mode));
    setSettings("UpdateSubOperationAllowed", QLatin1String(row.subOperation));
    setKivvek("StagingDirectory", QStringLiteral("/opt/vek/tmp/nostaging"));
    // The callback gets a plain pointer, not the smart pointer. That holds because it runs inside
    // execute(), while the fixture still owns the metadata.
    CVEKMetadataInterface *metadata = m_metadata.get();
    // The stub has to do both halves of a stage that worked: answer 34 and leave RequestStatus at
    // "Staged". It is put in place before build(), so that the executor built below runs this stub
    // and its run count can be read afterwards.
    stage = QSharedPointer<StubExecutor>::create(34, [metadata]() {
        metadata->setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
    });
    // The reboot flag comes first and the offline flag second, the reverse of their order in
    // GateRow. Both are bool, so a swap would compile without a word.
    auto executor = build(row.rebootAfterDeploy, row.offline);
    EXPECT_EQ(executor->execute(), row.result);
    EXPECT_EQ(stage->runs, row.stageRuns);
    EXPECT_EQ(reboot->runs, row.rebootRuns);
    // Refused rows prove here that the gate left the state alone: a "Staged" request answered with
    // 15 is still "Staged" and can be deployed later.
    EXPECT_EQ(settings("RequestStatus"), QLatin1String(row.statusAfter));
    if (row.messageAfter) {
        EXPECT_EQ(settings("MessageID"), messageIdName(row.messageAfter));
    }
    // One hit or more is enough, as the row asks whether the line was written and not how often.
    if (row.line) {
        EXPECT_GE(logged(QLatin1String(row.line)), 1) << row.line;
    }
}

// Three outcomes tell the roads apart. 51 with InstallFailed means the gate let the deploy through
// to the missing staging directory. 15 is a refusal that keeps the state. 34 with message 82 ends
// the run without a deploy and without a failure. The mode is matched by case: "offline" reaches
// 51 in an online environment and gets 15 in an offline one, while "Offline" does the opposite. An
// empty sub-operation gives message 82 in both modes, but 34 for ondemand and 15 for autostage.
const GateRow kGateRows[] = {
    {"LowerCaseOfflineIsOnline", false, false, "offline", "Staged", "ondemand", "Ignore", 51, 0, 0, "InstallFailed", 51,
     "Staging directory does not exists; deploy failed"},
    {"LowerCaseOfflineRefusedOffline", true, false, "offline", "Staged", "ondemand", "", 15, 0, 0, "Staged", 0,
     "Mode is recognised as Online but Environment is Offline. Command will not proceed"},
    {"OfflineModeOnline", false, false, "Offline", "Staged", "ondemand", "", 15, 0, 0, "Staged", 0,
     "Mode is recognised as Offline, but the Environment is Online. Command will not proceed"},
    {"OfflineModeOffline", true, false, "Offline", "Staged", "ondemand", "Ignore", 51, 0, 0, "InstallFailed", 51,
     "Deploy Command, Mode is recognised as Offline"},
    {"DeployInPendingReboot", false, false, "Online", "InstalledPendingReboot", "ondemand", "", 15, 0, 0,
     "InstalledPendingReboot", 0, "Current deploy status is InstalledPendingReboot. Deployment not allowed"},
    {"DeployRebootInPendingReboot", false, true, "Online", "InstalledPendingReboot", "ondemand", "", 0, 0, 1,
     "InstalledPendingReboot", 0, nullptr},
    {"ActivatedRefused", false, false, "Online", "Activated", "ondemand", "Ignore", 15, 0, 0, "Activated", 0,
     "Current deploy status is Activated. Deployment not allowed"},
    {"OndemandPassesWhateverSubOperation", false, false, "Online", "Staged", "ondemand", "", 34, 0, 0, "Staged", 82,
     "Deploy is not performed since the updatesuboperationallowed is"},
    {"AutostageDeployNeedsHigherMode", false, false, "Online", "Staged", "autostage", "Deploy", 15, 0, 0, "Staged", 83,
     nullptr},
    {"AutostageEmptyWaits", false, false, "Online", "Staged", "autostage", "", 15, 0, 0, "Staged", 82, nullptr},
    {"AutostageIgnorePasses", false, false, "Online", "Staged", "autostage", "Ignore", 51, 0, 0, "InstallFailed", 51,
     nullptr},
    {"AutodeployStageStagesThenWaits", false, false, "Online", "Pending", "autodeploy", "Stage", 34, 1, 0, "Staged",
     82, "Deploy is not performed since the updatesuboperationallowed is Stage"},
};

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores, or googletest rejects it.
INSTANTIATE_TEST_SUITE_P(Rows, Gate, ::testing::ValuesIn(kGateRows),
                         [](const ::testing::TestParamInfo<GateRow> &info) { return std::string(info.param.name); });

TEST_F(DeployTest, AnEngineServiceRunningGives50)
{
    const QString copy = QStringLiteral("/tmp/rukservice/ruk_service_x64");
    QDir().mkpath(QStringLiteral("/tmp/rukservice"));
    // QFile::copy does not overwrite, so a copy left by an earlier run would make the assertion
    // below fail.
    QFile::remove(copy);
    // The check has to meet a live process with the engine service's file name. A copy of sleep
    // under that name gives one that does nothing, and its 60 seconds outlast the deploy.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), copy));
    QProcess engine;
    ASSERT_TRUE(vektest::startShownProcess(engine, copy, {QStringLiteral("60")}));
    EXPECT_EQ(build(false, false)->execute(), 50);
    EXPECT_EQ(additionalIds(), QStringList(fullId(50)));
    // A running engine is a refusal and not a failed install: the request stays "Staged" and 50 is
    // reported through the additional message ids.
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(logged(QStringLiteral("An instance of Ruk is already running. Deployment not allowed")), 1);
    engine.kill();
    // Waiting reaps the killed child, so no process with the engine's name is left when the test
    // returns.
    engine.waitForFinished();
}

// "Activated" makes the gate answer 15, yet Verify has gone from autoVerify to noVerify. The write
// therefore may not be moved behind the state check.
TEST_F(DeployTest, OfflineModeWritesNoVerifyEvenWhenTheStateRefuses)
{
    setSettings("OperationMode", QStringLiteral("Offline"));
    setSettings("RequestStatus", QStringLiteral("Activated"));
    setKivvek("Verify", QStringLiteral("autoVerify"));
    EXPECT_EQ(build(false, true)->execute(), 15);
    EXPECT_EQ(kivvek("Verify"), QStringLiteral("noVerify"));
}

// stageResult and afterStage feed the stub and have no effect in rows where the stage does not
// run; result, stageRuns and installing are the expectations.
struct StageRow
{
    const char *name;
    const char *status;
    QList<int> ids;          // current additional message ids
    int stageResult;
    const char *afterStage;  // the state the stub stage leaves
    int result;
    int stageRuns;
    bool installing;         // the road reached "Installing" (then 51)
};

class StageFirst : public DeployTest, public ::testing::WithParamInterface<StageRow>
{
};

TEST_P(StageFirst, StagesOnlyWhenTheRequestNeedsIt)
{
    const StageRow &row = GetParam();
    setSettings("RequestStatus", QLatin1String(row.status));
    if (!row.ids.isEmpty()) {
        // This first executor is built just for its setter. The one under test is built further
        // down, after the stub stage is in place, and has to find the ids in the stored state.
        ASSERT_EQ(build(false, false)->setAdditionalMessageIDs(row.ids), 0);
    }
    setKivvek("StagingDirectory", QStringLiteral("/opt/vek/tmp/nostaging"));
    seedInventory({QStringLiteral("bios.fwpkg")});
    const QString after = QLatin1String(row.afterStage);
    CVEKMetadataInterface *metadata = m_metadata.get();
    auto onRun = [metadata, after]() {
        metadata->setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), after);
    };
    // Return code and state are set separately, so a row can pair a good code with a state that
    // must still stop the deploy, such as 34 with "Activated".
    stage = QSharedPointer<StubExecutor>::create(row.stageResult, onRun);
    EXPECT_EQ(build(false, false)->execute(), row.result);
    EXPECT_EQ(stage->runs, row.stageRuns);
    // Comparing two booleans checks both directions: rows that go on must end in InstallFailed,
    // through the missing staging directory, and rows that stop must not. StageFailedStops, for
    // example, returns 45 and keeps "StageFailed".
    EXPECT_EQ(settings("RequestStatus") == QLatin1String("InstallFailed"), row.installing);
    if (row.stageRuns) {
        EXPECT_EQ(logged(QStringLiteral("In CInstallCommandExecutor::execute(); After stage retCode=%1")
                                   .arg(row.stageResult)),
                  1);
    }
    // Of the rows below, StageActivatedStops alone gets in here: the stage answered 34 and the
    // deploy ended there. Even so, DeployStartTime must be in the inventory; its length is
    // checked, as the value differs from run to run.
    if (row.result == 34 && !row.installing) {
        CKIVToolsSystemInventoryNS inventory;
        ASSERT_EQ(m_metadata->getSystemInventory(inventory), 0);
        EXPECT_EQ(inventory.getString(QStringLiteral("DeployStartTime"), nullptr).size(), 14);
    }
}

// Going on after a stage takes both the code 34 and the state "Staged". PendingStagesFirst has
// both and reaches 51; StageActivatedStops has the code without the state and StageZeroStops the
// state without the code, and each returns the stage's own code. "Scheduled" runs the stage when
// id 71 is present and otherwise deploys straight away.
const StageRow kStageRows[] = {
    {"StagedDeploysWithoutStaging", "Staged", {}, 0, "Staged", 51, 0, true},
    {"PendingStagesFirst", "Pending", {}, 34, "Staged", 51, 1, true},
    {"ScheduledWithRetryStagesFirst", "Scheduled", {71}, 34, "Staged", 51, 1, true},
    {"ScheduledWithoutRetryDeploys", "Scheduled", {}, 0, "Scheduled", 51, 0, true},
    {"StageActivatedStops", "Pending", {}, 34, "Activated", 34, 1, false},
    {"StageFailedStops", "Pending", {}, 45, "StageFailed", 45, 1, false},
    {"StageZeroStops", "Pending", {}, 0, "Staged", 0, 1, false},
    {"StageHigherModeStops", "Pending", {}, 83, "Staged", 83, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, StageFirst, ::testing::ValuesIn(kStageRows),
                         [](const ::testing::TestParamInfo<StageRow> &info) { return std::string(info.param.name); });

// The road with a staging directory: the self-update road and the checks
// before the engine.
class Staged : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        // A failed ASSERT in the base SetUp() returns from that function alone, so without this
        // test the set-up would carry on with a broken fixture.
        if (HasFatalFailure())
            return;
        // With the directory there, the roads get past the 51 that ends the Gate and StageFirst
        // rows.
        ASSERT_TRUE(QDir().mkpath(kStaging));
    }
};

// While a self-update is under way, a second deploy answers 0 and leaves the request "Staged", so
// the request is neither used up nor marked as failed.
TEST_F(Staged, SelfUpdateInProgressDoesNothing)
{
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), true), 0);
    setKivvek("SelfUpdateStatus", QStringLiteral("InProgress"));
    EXPECT_EQ(build(false, false)->execute(), 0);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(logged(QStringLiteral("Self-update is in progress; doing nothing")), 1);
}

// rpm and signer are the answers the security stub gives to the two package checks. In the rows
// below 0 is a pass, and a 1 in either place leads to 80.
struct SelfUpdateRow
{
    const char *name;
    const char *package;
    int rpm;
    int signer;
    int result;
    const char *selfUpdateStatus;
};

class SelfUpdate : public Staged, public ::testing::WithParamInterface<SelfUpdateRow>
{
};

TEST_P(SelfUpdate, StartsOnlyWithThePackageTheMakerSigned)
{
    const SelfUpdateRow &row = GetParam();
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), true), 0);
    setKivvek("SelfUpdateStatus", QStringLiteral("Pending"));
    setKivvek("VEKCompName", QLatin1String(row.package));
    security->rpm = row.rpm;
    security->signer = row.signer;
    EXPECT_EQ(build(false, false)->execute(), row.result);
    EXPECT_EQ(kivvek("SelfUpdateStatus"), QLatin1String(row.selfUpdateStatus));
    // A refused package fails the request but leaves SelfUpdateStatus at "Pending". An accepted
    // one does the reverse: SelfUpdateStatus moves to "InProgress" and the request stays "Staged".
    if (row.result == 80) {
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
        EXPECT_EQ(settings("MessageID"), messageIdName(80));
    } else {
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
        // Comparing the whole list proves that one path was checked, and that it was the package
        // inside the staging directory.
        EXPECT_EQ(security->checked, QStringList(kStaging + QStringLiteral("/vek-3.1.0-1.rpm")));
    }
}

// In the last three rows both signature answers are 0, so their 80 can come from the package name
// alone. Joined to the staging directory, "../x.rpm" would point to a file outside it, and an
// empty name or ".." would name no package file.
const SelfUpdateRow kSelfUpdateRows[] = {
    {"MakerSigned", "vek-3.1.0-1.rpm", 0, 0, 0, "InProgress"},
    {"UnknownKey", "vek-3.1.0-1.rpm", 0, 1, 80, "Pending"},
    {"Unsigned", "vek-3.1.0-1.rpm", 1, 1, 80, "Pending"},
    {"NameLeavesStaging", "../x.rpm", 0, 0, 80, "Pending"},
    {"EmptyName", "", 0, 0, 80, "Pending"},
    {"DotDot", "..", 0, 0, 80, "Pending"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SelfUpdate, ::testing::ValuesIn(kSelfUpdateRows),
                         [](const ::testing::TestParamInfo<SelfUpdateRow> &info) {
                             return std::string(info.param.name);
                         });

// The staging directory is empty here. The count of 0 engine checks fixes the order: the files are
// looked for first, and a missing one ends the deploy before any signature is examined.
TEST_F(Staged, MissingEngineFilesFailWith79BeforeAnyCheckOrRun)
{
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("DirectDeploy"), true), 0);
    EXPECT_EQ(build(false, false)->execute(), 79);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
    EXPECT_EQ(settings("MessageID"), messageIdName(79));
    EXPECT_EQ(security->engineChecks, 0);
}

TEST_F(Staged, EngineFilesChangedSinceStagingFail73WithoutAnEngineRun)
{
    vektest::FakeEngine engine(kStaging, true);
    ASSERT_TRUE(engine.installed());
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("DirectDeploy"), true), 0);
    // The fake engine's files are all present, so the stub's non-zero answer is what turns this
    // run into 73.
    security->engine = 1;
    EXPECT_EQ(build(false, false)->execute(), 73);
    EXPECT_EQ(security->engineChecks, 1);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
    EXPECT_EQ(settings("MessageID"), messageIdName(73));
    EXPECT_EQ(logged(QStringLiteral("Signature verification of Ruk files failed; Deploy Failed")), 1);
    EXPECT_EQ(logged(QStringLiteral("Calling install() in kivruk adapter")), 0);
    // The log line could be absent for other reasons; the empty journal shows from the engine's
    // side that it was not started.
    EXPECT_TRUE(engine.journal().isEmpty());
}

// The staged log script runs only once this run proved the engine files: on
// the roads that end before that check, a staged script changed after
// signing never runs; the gathering looks for the script beside the agent
// (none here).
TEST_F(Staged, AStagedLogScriptRunsOnlyAfterTheEngineCheck)
{
    const QString marker = QStringLiteral("/opt/vek/tmp/ran-the-staged-script");
    const struct
    {
        const char *name;
        const char *status;
        int stageResult;
        bool directDeploy;
        int result;
    } cases[] = {
        {"the reboot of a pending deployment", "InstalledPendingReboot", 34, false, 0},
        {"a failed stage", "Pending", 45, false, 45},
        {"engine files missing", "Staged", 34, true, 79},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The marker is the proof that the script ran, so each case has to start without it.
        QFile::remove(marker);
        ASSERT_TRUE(vektest::FakeEngine::installGatherScript(kStaging));
        const QString script = kStaging + QStringLiteral("/gatherlogs.sh");
        QByteArray text = vektest::readFile(script);
        // The touch goes in right after the first newline, which keeps the script's first line
        // first. The script is installed anew for each case, so these insertions do not pile up.
        text.insert(text.indexOf('\n') + 1, "touch '" + marker.toLocal8Bit() + "'\n");
        ASSERT_TRUE(vektest::writeFile(script, text));
        ASSERT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("SaveLogs"), true), 0);
        ASSERT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("DirectDeploy"), c.directDeploy), 0);
        setSettings("RequestStatus", QLatin1String(c.status));
        // This stub has no callback, so the state set above stays as it is and the return code
        // alone decides what follows.
        stage = QSharedPointer<StubExecutor>::create(c.stageResult);
        const QString unstaged = QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist");
        // The log keeps its lines from case to case, so the count is taken before each run and
        // compared with the one after it.
        const int before = logged(unstaged);
        // The reboot flag is what lets the first case through: "InstalledPendingReboot" is refused
        // with 15 when no reboot is asked for.
        EXPECT_EQ(build(true, false)->execute(), c.result);
        EXPECT_FALSE(QFileInfo::exists(marker));
        // One more such line shows that gathering was really tried. Without it, the missing marker
        // would also fit a run that never got as far as the logs.
        EXPECT_EQ(logged(unstaged), before + 1);
        EXPECT_EQ(logged(QStringLiteral("In gatherlogs(); programName=%1").arg(script)), 0);
    }
}

// Calls the mapping directly with each code. The four known codes come back unchanged and write
// InstallFailed with their message; an unknown one, here 7, becomes 1 and leaves the state at
// "Installing".
TEST_F(DeployTest, VersionGateCodesBecomeInstallFailed)
{
    struct Case
    {
        int code;
        int result;
        const char *text;
    } cases[] = {
        {49, 49, "Version of Ruk in the baseline ISO is lower than 7.4; Deploy Failed"},
        {108, 108, "in higher security modes, the minimum required version of Ruk is 8.1.0; Deploy Failed"},
        {46, 46, "Unable to execute Ruk to verify Ruk version; Deploy Failed"},
        {101, 101, "Unable to execute Ruk to verify Ruk version; Deploy Failed"},
        {7, 1, nullptr},
    };
    for (const Case &c : cases) {
        // Set again for each code, as the case before may have left InstallFailed behind.
        setSettings("RequestStatus", QStringLiteral("Installing"));
        EXPECT_EQ(build(false, false)->checkRukVersion(c.code), c.result) << c.code;
        EXPECT_EQ(settings("RequestStatus"), c.text ? QStringLiteral("InstallFailed") : QStringLiteral("Installing"));
        if (c.text) {
            EXPECT_EQ(settings("MessageID"), messageIdName(c.code));
            EXPECT_GE(logged(QLatin1String(c.text)), 1) << c.code;
        }
    }
}

TEST_F(Staged, ScheduleNoticeOnlyOnTheCommandLine)
{
    // Nothing pending here: the notice is absent on both roads.
    build(false, false)->execute();
    EXPECT_EQ(logged(QStringLiteral("There is a schedule deploy pending.")), 0);
    // A schedule waiting: the command line is told, automode is not.
    const QString notice = QStringLiteral("There is a schedule deploy pending. Schedule deploy will be ignored and "
                                          "OnDemand deploy will start.");
    for (const bool automode : {false, true}) {
        m_metadata->setScheduleStatus(4);
        // The run before may have moved the request on, and both passes must start from the same
        // state.
        setSettings("RequestStatus", QStringLiteral("Staged"));
        const int before = logged(notice);
        build(false, false, automode)->execute();
        // The notice from the command-line pass is still in the log during the automode pass, so
        // the growth is compared and not the total.
        EXPECT_EQ(logged(notice) - before, automode ? 0 : 1) << automode;
    }
}

// Failures before the engine that must not read as success: an unwritten
// "Installing" (the writer's own answer would be 34), an install report of
// an earlier run that stays behind.
TEST_F(Staged, NoEngineRunAfterAFailureBeforeIt)
{
    // The write refusal stays to the end: it goes last.
    for (const bool reportStays : {true, false}) {
        SCOPED_TRACE(reportStays ? "the old install report stays" : "the Installing write fails");
        // The engine has to be in place before the report's path is asked for, as that path
        // depends on which kind of engine kStaging holds.
        vektest::FakeEngine engine(kStaging, true);
        ASSERT_TRUE(engine.installed());
        ASSERT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("DirectDeploy"), true), 0);
        setSettings("RequestStatus", QStringLiteral("Staged"));
        // Taken anew in each pass, so the check at the end covers this pass alone.
        const int mark = logged(QStringLiteral("Calling install() in kivruk adapter"));
        if (reportStays) {
            // A folder with a file in it at the report's name: not removable.
            const QString report = CKIVRUKAdapter::installDetailsPath(CKIVRUKAdapter::isRUKDebrandedVersion(kStaging));
            ASSERT_TRUE(QDir().mkpath(report));
            ASSERT_TRUE(vektest::writeFile(report + QStringLiteral("/keep"), "x"));
            EXPECT_EQ(build(false, false)->execute(), 103); // the newer engine's deploy failure
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
            // Cleared so that the next pass stops at the refused write and not at this report
            // again.
            QDir(report).removeRecursively();
        } else {
            refuseStateWrites();
            // The state is not checked in this branch: with writes refused, InstallFailed could
            // not be stored either.
            EXPECT_EQ(build(false, false)->execute(), 1);
        }
        EXPECT_EQ(logged(QStringLiteral("Calling install() in kivruk adapter")), mark);
    }
}

// The engine's logs are gathered after an online deploy only.
TEST_F(Staged, NoLogsGatheredOffline)
{
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("SaveLogs"), true), 0);
    for (const bool offline : {false, true}) {
        // The mode has to match the environment given to build(), or the gate would answer 15 and
        // neither pass would reach the reboot.
        setSettings("OperationMode", offline ? QStringLiteral("Offline") : QStringLiteral("Online"));
        setSettings("RequestStatus", QStringLiteral("InstalledPendingReboot"));
        const int before = logged(QStringLiteral("app file exists"));
        build(true, offline)->execute();
        // Both passes share one stub, so its count adds up: 1 after the online pass, 2 after the
        // offline one. The second reboot proves that the offline run took the same road and left
        // out just the logs.
        EXPECT_EQ(reboot->runs, offline ? 2 : 1);
        EXPECT_EQ(logged(QStringLiteral("app file exists")) - before, offline ? 0 : 1) << offline;
    }
}

} // namespace
