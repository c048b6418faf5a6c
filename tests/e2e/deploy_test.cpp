// The deploy road as the installed vek meets it: a staging directory as a
// finished stage leaves it (the older engine, so the verification runs no
// engine; the engine program is the stand-in), the request Staged on demand,
// and one engine run per road: DEPLOY, DEPLOYREBOOT, the scheduled deploy of
// the service, and the refusal while neither a request nor a queue exists.
#include "e2efixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMap>

#include <csignal>
#include <cstdio>

#include "agentdocuments.h"
#include "deployment/boottime.h"
#include "fakeengine.h"
#include "global/cglobal.h"
#include "testhelpers.h"

namespace {

using e2e::kRootPath;
using e2e::kInventoryPath;
const QString kQueuePath = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/");
const QString kNothingToDo =
    QStringLiteral("No action needed, firmware deployment request and Aro task queue both are empty.");
const QString kBaselineVersion = QStringLiteral("2024.12.1");
const QString kProductBaselinePath =
    QStringLiteral("/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/");
const QString kBaselineUri = QStringLiteral("https://depot.example/baseline.iso");

class DeployRoad : public e2e::ServiceTest
{
protected:
    // A registered agent on demand whose stage is done: the staged tree, the
    // system inventory that lists its one package, the request Staged.
    void staged(const QStringList &extraPackages = {})
    {
        ASSERT_TRUE(vek({"-status"}).finished);
        m_staging = vektest::agentStagingDirectory();
        ASSERT_FALSE(m_staging.isEmpty());
        QByteArray out, err;
        const int rc = vektest::runProgram(
            QStringLiteral("python3"),
            QStringList{QStringLiteral(VEK_MKBUNDLE), QStringLiteral("staged"), m_staging, QStringLiteral("--trust"),
                        QStringLiteral(VEK_TEST_TRUST), QStringLiteral("--generation"), QStringLiteral("older"),
                        QStringLiteral("--engine"), vektest::FakeEngine::standInProgram(), QStringLiteral("--rpm"),
                        QStringLiteral("a.rpm=1")}
                + extraPackages,
            &out, &err, 120000);
        ASSERT_EQ(rc, 0) << err.constData();
        change(kRootPath, QStringLiteral("CVEKData"), {{"Mode", "ondemand"}});
        change(e2e::kAgentSettingsPath, QStringLiteral("CVEKSettingsData"),
               {{"RequestStatus", "Staged"}, {"UriBaselineVersion", kBaselineVersion}, {"SaveLogs", false}});
        change(kInventoryPath, QStringLiteral("CSystemInventory"),
               vektest::stagedSystemInventory({QStringLiteral("a.rpm")}));
        QDir().mkpath(QStringLiteral("/tmp/e2e"));
        QFile::remove(m_journal);
    }
    // Update mode 1: the queue counts an item whose read fails.
    void updateModeUndetermined()
    {
        act(QStringLiteral("namespaces_seed"),
            {{"task_queue", QJsonArray{QJsonObject{{"State", "Pending"}, {"Name", "Firmware update"}}}}});
        act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                           {"status", 500},
                                           {"count", -1},
                                           {"match", QJsonObject{{"method", "GET"}, {"path", kQueuePath}}}});
    }
    // The engine's scenario: one component, the install's exit code.
    QProcessEnvironment engine(int exitCode) { return engine(QJsonObject{{"exitCode", exitCode}}); }
    // The same with the deploy section given whole; `result` holds the
    // install details' words for the component (its success flag, its
    // result name), each left at the engine's default when absent.
    QProcessEnvironment engine(const QJsonObject &deploy, const QJsonObject &result = {})
    {
        QJsonObject component{{"filename", "a.rpm"}, {"name", "a"}, {"version", "2.0"}, {"installedversion", "1.0"}};
        for (auto it = result.begin(); it != result.end(); ++it)
            component.insert(it.key(), it.value());
        const QJsonObject scenario{{"components", QJsonArray{component}}, {"deploy", deploy}};
        EXPECT_TRUE(vektest::writeFile(m_scenario, QJsonDocument(scenario).toJson()));
        QProcessEnvironment env;
        env.insert(QStringLiteral("FAKERUK_SCENARIO"), m_scenario);
        env.insert(QStringLiteral("FAKERUK_JOURNAL"), m_journal);
        env.insert(QStringLiteral("VEK_FAKE_ESXCLI_ARGV_LOG"), m_argvLog);
        env.insert(QStringLiteral("VEK_FAKE_ESXI_BOOT_TIME"), QString::number(m_boot));
        return env;
    }
    // The engine's install runs, from its journal.
    int installRuns()
    {
        int n = 0;
        for (const QJsonObject &entry : vektest::FakeEngine::readJournal(m_journal, QStringLiteral("end")))
            n += entry.value("operation").toString() == QLatin1String("deploy");
        return n;
    }
    // The RequestStatus values the agent wrote into its Settings, in order,
    // each change once.
    QStringList requestStates()
    {
        QStringList out;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest"))) {
            if (r.value("method").toString() == QLatin1String("GET")
                || !r.value("path").toString().startsWith(e2e::kAgentSettingsPath))
                continue;
            const QJsonObject body = QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
            const QString state = body.value("RequestStatus").toString();
            if (!state.isEmpty() && (out.isEmpty() || out.last() != state))
                out << state;
        }
        return out;
    }
    int rebootCalls()
    {
        return QString::fromUtf8(vektest::readFile(m_argvLog)).count(QStringLiteral("\nshutdown\nreboot\n"));
    }
    QString settings(const char *key)
    {
        return controllerDoc(e2e::kAgentSettingsPath).value(QLatin1String(key)).toString();
    }

    QString m_staging;
    const QString m_scenario = QStringLiteral("/tmp/e2e/deploy-scenario.json");
    const QString m_journal = QStringLiteral("/tmp/e2e/deploy-engine.jsonl");
    const QString m_argvLog = QStringLiteral("/tmp/e2e/deploy-esxcli.argv");
    const qint64 m_boot = QDateTime::currentSecsSinceEpoch() - 3600;
};

TEST_F(DeployRoad, DeployInstallsVerifiesAndActivates)
{
    staged();
    updateModeUndetermined();
    const int from = log().size();
    const vektest::AgentRun run = vek({"-deploy"}, engine(0));
    EXPECT_EQ(run.status, 0) << run.out.constData() << "\n"
                             << logExcerpt({"ERROR", "retCode", "Deploy", "verif", "Ruk"}, from);
    const QStringList lines = run.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Deploying using baseline ") + kBaselineVersion)) << run.out.constData();
    EXPECT_TRUE(lines.contains(QStringLiteral("Deployment successful"))) << run.out.constData();
    EXPECT_TRUE(lines.contains(QStringLiteral("Verification successful"))) << run.out.constData();
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Mode of update is detected as 1."), from), 0);
    EXPECT_EQ(installRuns(), 1);
    EXPECT_EQ(requestStates().mid(requestStates().indexOf(QStringLiteral("Installing"))),
              (QStringList{"Installing", "Activating", "Activated"}));
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/logs/vek_deploy_results.txt")));
}

// An engine's success word the agent does not know, beside the component's
// success flag: the deploy succeeded and is verified; the word is noted.
TEST_F(DeployRoad, AnUnknownSuccessWordBesideTheSuccessFlagIsASuccess)
{
    staged();
    updateModeUndetermined();
    const int from = log().size();
    const vektest::AgentRun run =
        vek({"-deploy"}, engine(QJsonObject{{"exitCode", 0}, {"install", QJsonObject{{"NodeReturnCode", 0}}}},
                                QJsonObject{{"success", true}, {"returncode", "Downgraded"}}));
    EXPECT_EQ(run.status, 0) << run.out.constData() << "\n" << logExcerpt({"ERROR", "retCode", "Ruk"}, from);
    const QStringList lines = run.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Deployment successful"))) << run.out.constData();
    EXPECT_TRUE(lines.contains(QStringLiteral("Verification successful"))) << run.out.constData();
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Activated"));
    EXPECT_GE(vektest::findLogRecord(
                  log(), QStringLiteral("Component a.rpm reports success with the unknown result \"Downgraded\"; "
                                        "counted as succeeded"),
                  from),
              0);
}

// The install details read success while the engine failed: a component
// reported failed (by its flag, or by its result beside a success flag), an
// installer reported failed, an exit of 255, an end by a signal. Each fails
// the deploy.
TEST_F(DeployRoad, AnEngineFailureBehindASuccessReportFailsTheDeploy)
{
    const QJsonObject success{{"exitCode", 0}, {"install", QJsonObject{{"NodeReturnCode", 0}}}};
    const struct
    {
        const char *name;
        QJsonObject deploy;
        QJsonObject result;
        bool componentListed; // the failed component is named
    } cases[] = {
        {"a failed component", success, QJsonObject{{"success", false}}, true},
        {"a failed result beside the success flag", success, QJsonObject{{"success", true}, {"returncode", "Failed"}},
         true},
        {"the installer failed",
         QJsonObject{{"exitCode", 0}, {"install", QJsonObject{{"NodeReturnCode", 0}, {"IsInstallerSuccess", false}}}},
         QJsonObject(), false},
        {"exit 255", QJsonObject{{"exitCode", 255}, {"install", QJsonObject{{"NodeReturnCode", 0}}}}, QJsonObject(),
         false},
        {"killed", QJsonObject{{"signal", "KILL"}, {"install", QJsonObject{{"NodeReturnCode", 0}}}}, QJsonObject(),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        staged();
        updateModeUndetermined();
        const int from = log().size();
        const int before = requestStates().size();
        const vektest::AgentRun run = vek({"-deploy"}, engine(c.deploy, c.result));
        EXPECT_EQ(run.status, 1) << run.out.constData() << "\n" << logExcerpt({"ERROR", "retCode", "Ruk"}, from);
        const QStringList lines = run.lines();
        EXPECT_TRUE(lines.contains(QStringLiteral("Deployment Failed"))) << run.out.constData();
        EXPECT_FALSE(lines.contains(QStringLiteral("Deployment successful"))) << run.out.constData();
        EXPECT_FALSE(lines.contains(QStringLiteral("Verification successful"))) << run.out.constData();
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
        EXPECT_FALSE(requestStates().mid(before).contains(QStringLiteral("Activated")));
        QJsonArray named;
        for (const QJsonValue &v : controllerDoc(e2e::kAgentSettingsPath).value("AdditionalMessageIDs").toArray()) {
            if (v.toObject().value("MessageID").toString().endsWith(QLatin1String("ComponentFailedToDeploy")))
                named = v.toObject().value("MessageArgs").toArray();
        }
        EXPECT_EQ(named, c.componentListed ? QJsonArray{"a.rpm"} : QJsonArray());
    }
}

// The controller refuses the deploy's `Verify`: no deploy starts, so the
// request cannot be left "Activating" by a verification that then refuses.
TEST_F(DeployRoad, AnUnwrittenVerifyStartsNoDeploy)
{
    staged();
    updateModeUndetermined();
    change(kRootPath, QStringLiteral("CVEKData"), {{"Verify", "noVerify"}});
    act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                       {"status", 500},
                                       {"count", -1},
                                       {"match", QJsonObject{{"method", "PATCH"}, {"path", kRootPath}}}});
    const vektest::AgentRun run = vek({"-deploy"}, engine(0));
    EXPECT_NE(run.status, 0) << run.out.constData();
    EXPECT_TRUE(run.lines().contains(
        QStringLiteral("Failed to set the verify field to autoVerify; the deploy is not started")))
        << run.out.constData();
    EXPECT_EQ(installRuns(), 0);
    EXPECT_FALSE(requestStates().contains(QStringLiteral("Activating")));
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
}

// The self-update's package is checked as itself: "[v]ek-3.1.0-1.rpm",
// signed by a key in rpm's ring that is no maker's, is refused though rpm
// would read its name as a pattern matching the maker's package beside it;
// that package itself starts the self-update. rpm reads only private copies.
TEST_F(DeployRoad, TheSelfUpdateChecksTheStagedPackageItself)
{
    const QString journal = QStringLiteral("/tmp/e2e/rpm-journal.txt"), ring = QStringLiteral("/tmp/e2e/ring.pub");
    staged({QStringLiteral("--rpm"), QStringLiteral("[v]ek-3.1.0-1.rpm=other"), QStringLiteral("--rpm"),
            QStringLiteral("vek-3.1.0-1.rpm=1"), QStringLiteral("--other-key"), ring});
    if (HasFatalFailure())
        return;
    // The stage before it put the maker's keys into rpm's ring.
    const QDir makerKeys(QStringLiteral(VEK_TEST_TRUST) + QStringLiteral("/public"));
    for (const QString &key : makerKeys.entryList({QStringLiteral("*.pub")}, QDir::Files))
        ASSERT_EQ(vektest::runProgram(QStringLiteral("rpm"), {QStringLiteral("--import"), makerKeys.filePath(key)}), 0);
    ASSERT_EQ(vektest::runProgram(QStringLiteral("rpm"), {QStringLiteral("--import"), ring}), 0);
    ASSERT_TRUE(e2e::journalRpmCalls(QStringLiteral("/tmp/e2e/bin"), journal));
    updateModeUndetermined();
    const struct
    {
        const char *package;
        int status;
        const char *line;
        const char *selfUpdateStatus;
        const char *requestStatus;
    } cases[] = {
        {"[v]ek-3.1.0-1.rpm", 1, "Signature verification of components failed; Staging Failed", "Pending", "InstallFailed"},
        {"vek-3.1.0-1.rpm", 0,
         "Another version of VEK is about to get deployed. VEK will now exit for self-update. Use status command after "
         "sometime to know the deployment status",
         "InProgress", "Staged"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.package);
        change(kRootPath, QStringLiteral("CVEKData"),
               {{"IsSelfUpdate", true}, {"SelfUpdateStatus", "Pending"}, {"VEKCompName", QLatin1String(c.package)}});
        change(e2e::kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Staged"}});
        QFile::remove(journal);
        const int from = log().size();
        const vektest::AgentRun run = vek({"-deploy"}, engine(0));
        EXPECT_EQ(run.status, c.status) << run.out.constData() << "\n" << logExcerpt({"ERROR", "rpm", "key"}, from);
        EXPECT_TRUE(run.lines().contains(QLatin1String(c.line))) << run.out.constData();
        EXPECT_EQ(controllerDoc(kRootPath).value("SelfUpdateStatus").toString(), QLatin1String(c.selfUpdateStatus));
        EXPECT_EQ(settings("RequestStatus"), QLatin1String(c.requestStatus));
        EXPECT_EQ(e2e::expectOnlyPrivateCopies(journal, {QStringLiteral("[v]"), m_staging}), 1);
        EXPECT_EQ(installRuns(), 0);
    }
}

TEST_F(DeployRoad, DeployRebootRecordsTheBootTimeAndRebootsOnce)
{
    staged();
    updateModeUndetermined();
    QFile::remove(m_argvLog);
    const int from = log().size();
    const vektest::AgentRun run = vek({"-deployreboot"}, engine(1));
    EXPECT_EQ(run.status, 0) << run.out.constData() << "\n" << logExcerpt({"ERROR", "retCode", "Reboot"}, from);
    const QStringList lines = run.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Reboot required"))) << run.out.constData();
    EXPECT_TRUE(lines.contains(QStringLiteral("System is going to be rebooted in 10 seconds"))) << run.out.constData();
    EXPECT_EQ(installRuns(), 1);
    // The agent derives the boot time from the uptime a moment after the
    // query: a second may pass between them, which the agent's own
    // comparison allows for by its grace seconds; so does this one.
    const QDateTime recorded = boottime::parse(controllerDoc(kRootPath).value("LastBootUptime").toString());
    ASSERT_TRUE(recorded.isValid()) << controllerDoc(kRootPath).value("LastBootUptime").toString().toStdString();
    EXPECT_LE(qAbs(recorded.toSecsSinceEpoch() - m_boot), boottime::GraceSeconds)
        << recorded.toString(Qt::ISODate).toStdString();
    EXPECT_EQ(rebootCalls(), 1);
}

// The management product's request scheduled for now, its stage done: the
// service's first pass (code 84) deploys it.
TEST_F(DeployRoad, AScheduleDueNowIsDeployedByTheServicesFirstPass)
{
    staged();
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    QJsonObject product = controllerDoc(kProductBaselinePath);
    product.insert(QStringLiteral("BaselineUri"), kBaselineUri);
    product.insert(QStringLiteral("EnableAroQueuedUpdates"), true);
    product.insert(QStringLiteral("InstallType"), QStringLiteral("FirmwareOnly"));
    product.insert(QStringLiteral("InstallState"),
                   QJsonObject{{"State", "Scheduled"}, {"UpdateSubOperationAllowed", "Deploy"}});
    product.insert(QStringLiteral("InstallSchedule"),
                   QJsonObject{{"DateTime", now}, {"ScheduleOptions", "StageImmediately"}});
    act(QStringLiteral("rest_put"), {{"path", kProductBaselinePath}, {"doc", product}});
    act(QStringLiteral("managers"), {{"datetime", now}});
    change(kRootPath, QStringLiteral("CVEKData"), {{"Mode", "autodeploy"}, {"OperationRequestor", "KivCendra"}});
    change(e2e::kAgentSettingsPath, QStringLiteral("CVEKSettingsData"),
           {{"RequestStatus", "Scheduled"}, {"UriBaseline", kBaselineUri}, {"UpdateSubOperationAllowed", "Deploy"}});

    m_service = std::make_unique<vektest::AgentProcess>();
    ASSERT_TRUE(m_service->start({"/svc"}, engine(0)));
    const QString done = QStringLiteral("Schedule deploy completed with return code");
    bool completed = false;
    vektest::waitFor(
        [&] { return (completed = vektest::findLogRecord(serviceLog(), done) >= 0) || !m_service->running(); },
        180000, 100000);
    EXPECT_TRUE(completed) << serviceLog().join('\n').toStdString();
    const QStringList records = serviceLog();
    EXPECT_FALSE(vektest::findLogRecordsInOrder(records, {"Running automode on service start",
                                                          "Mode of update is detected as 84.",
                                                          "Performing schedule deploy.", done})
                     .contains(-1));
    EXPECT_EQ(installRuns(), 1);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Activated"));
    EXPECT_EQ(controllerDoc(e2e::kAgentSettingsPath).value("Schedule").toObject().value("ScheduleStatus").toString(),
              QStringLiteral("Completed"));

    ASSERT_TRUE(m_service->signal(SIGTERM));
    const vektest::AgentRun run = m_service->wait(15000);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
}

TEST_F(DeployRoad, NeitherRequestNorQueueRefusesTheDeploy)
{
    staged();
    const vektest::AgentRun run = vek({"-deploy"}, engine(0));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(QString::fromUtf8(run.out), kNothingToDo + QLatin1Char('\n'));
    EXPECT_EQ(installRuns(), 0);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
}

// Kills `vek -deploy` at random moments, VEK_KILL_TRIALS times (skipped
// without it; tests/e2e/killloop.sh runs it): after each kill the next
// deploy recovers what the killed one left and runs to its normal end, or
// refuses a state it may not deploy from, after which a new request (the
// stage done again) deploys to Activated.
TEST_F(DeployRoad, KillLoop)
{
    const int trials = qEnvironmentVariableIntValue("VEK_KILL_TRIALS");
    if (trials < 1)
        GTEST_SKIP() << "set VEK_KILL_TRIALS to run";
    staged();
    updateModeUndetermined();
    if (HasFatalFailure())
        return;
    QProcessEnvironment env = engine(0);
    // The install takes a few seconds, so kills land before, in and after it.
    const QJsonObject scenario{
        {"components", QJsonArray{QJsonObject{
                           {"filename", "a.rpm"}, {"name", "a"}, {"version", "2.0"}, {"installedversion", "1.0"}}}},
        {"deploy", QJsonObject{{"exitCode", 0}, {"delayMs", 4000}}}};
    ASSERT_TRUE(vektest::writeFile(m_scenario, QJsonDocument(scenario).toJson()));
    auto newRequest = [&] {
        change(e2e::kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Staged"}});
        change(kRootPath, QStringLiteral("CVEKData"), {{"Verify", "autoVerify"}});
    };
    QMap<QString, int> leftStates;
    int recovered = 0, good = 0, again = 0;
    quint32 seed = quint32(QDateTime::currentMSecsSinceEpoch());
    for (int trial = 0; trial < trials; ++trial) {
        const int killAtMs = e2e::nextKillMs(seed, 300, 20000);
        ASSERT_TRUE(e2e::runAndKill({QStringLiteral("-deploy")}, env, killAtMs));
        const QString left = settings("RequestStatus");
        ++leftStates[left];
        const vektest::AgentRun next = vek({"-deploy"}, env, 180000);
        const QString message = settings("MessageID");
        if (message.startsWith(QLatin1String("Recovery")))
            ++recovered;
        if (settings("RequestStatus") != QLatin1String("Activated")) {
            // The killed run's engine, left running, ends by itself first.
            vektest::waitFor([&] { return !CGlobal::isProgramRunningFrom(m_staging); }, 120000, 200000);
            ++again;
            newRequest();
            const vektest::AgentRun last = vek({"-deploy"}, env, 180000);
            EXPECT_EQ(last.status, 0) << "trial " << trial << " left " << left.toStdString() << "\n"
                                      << next.out.constData() << "\n" << last.out.constData();
        }
        const bool ok = settings("RequestStatus") == QLatin1String("Activated");
        EXPECT_TRUE(ok) << "trial " << trial << " killed at " << killAtMs << " ms in " << left.toStdString() << ": "
                        << settings("RequestStatus").toStdString() << " " << message.toStdString();
        good += ok;
        newRequest();
    }
    std::printf("deploy kill loop: %d trials, %d ended Activated (%d after a new request), %d recoveries; killed in: "
                "%s\n",
                trials, good, again, recovered, e2e::stateCounts(leftStates).toUtf8().constData());
}

} // namespace
