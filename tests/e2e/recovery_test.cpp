// The roads after an installation of the agent, run by the installed vek
// against the controller simulator on the host channel (the stand-ins first
// on PATH): the recovery marker consumed before a command, DEPLOYFINISH
// waiting for an engine that was already running and finishing its
// deployment, and ISSELFUPDATE.
#include "e2efixture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>


#include "agentdocuments.h"
#include "fakeengine.h"
#include "testhelpers.h"

namespace {

using e2e::kRootPath;
using e2e::kInventoryPath;

class AfterInstall : public e2e::AgentTest
{
protected:
    void writeMarker()
    {
        ASSERT_TRUE(vektest::writeFile(e2e::kRecoveryFile, ""));
    }

    vektest::HeldInstall m_engine;
};

TEST_F(AfterInstall, MarkerIsConsumedBeforeTheCommand)
{
    writeMarker();
    const vektest::AgentRun run = vek({"-status"});
    EXPECT_EQ(run.status, 0) << run.out.constData();
    const QList<int> order = vektest::findLogRecordsInOrder(
        log(), {QStringLiteral("Performing recovery of initialisation"),
                QStringLiteral("Performing the initialization related to installation"),
                QStringLiteral("Performing provider registration"),
                QStringLiteral("Recovery file successfully deleted after initialisation"),
                QStringLiteral("Object creation successfull, executing the command 2")});
    for (int at : order) {
        EXPECT_GE(at, 0) << logExcerpt({"recovery", "initiali", "provider registration"});
    }
    EXPECT_FALSE(QFileInfo::exists(e2e::kRecoveryFile));
    // The status report ran after it.
    EXPECT_FALSE(run.out.isEmpty());

    // The next command finds no marker: no recovery.
    const int before = log().size();
    EXPECT_EQ(vek({"-status"}).status, 0);
    EXPECT_LT(vektest::findLogRecord(log(), QStringLiteral("Performing recovery of initialisation"), before), 0);
}

TEST_F(AfterInstall, DeployFinishWithoutTheMarkerEndsAtOnce)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const int mark = log().size();
    const vektest::AgentRun run = vek({"-deployfinish"});
    EXPECT_EQ(run.status, 1) << run.out.constData();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
    EXPECT_LT(vektest::findLogRecord(log(), QStringLiteral("update mode is detected as"), mark), 0);
}

TEST_F(AfterInstall, DeployFinishWaitsForTheRunningEngineAndFinishes)
{
    // The agent was registered before the installation left its marker.
    ASSERT_EQ(vek({"-status"}).status, 0);
    writeMarker();
    const QString staging = vektest::agentStagingDirectory();
    ASSERT_FALSE(staging.isEmpty());

    // The older engine's staged tree with the stand-in as its program.
    QByteArray manifest;
    ASSERT_EQ(vektest::runProgram(QStringLiteral("python3"),
                                  {vektest::sourceDir() + QStringLiteral("/tools/mkbundle/mkbundle"),
                                   QStringLiteral("staged"), staging, QStringLiteral("--trust"),
                                   vektest::binaryDir() + QStringLiteral("/testtrust"), QStringLiteral("--generation"),
                                   QStringLiteral("older"), QStringLiteral("--engine"),
                                   vektest::FakeEngine::standInProgram(),
                                   QStringLiteral("--rpm"), QStringLiteral("fwa-1.0-1.noarch.rpm=1")},
                                  &manifest),
              0);
    QStringList components;
    for (const QJsonValue &v : QJsonDocument::fromJson(manifest).object().value("components").toArray())
        components << v.toString();
    ASSERT_FALSE(components.isEmpty()) << manifest.constData();
    const QJsonObject inventory = vektest::stagedSystemInventory(components);
    change(kInventoryPath, QStringLiteral("CSystemInventory"), inventory);

    // The engine of the interrupted deployment: ends after 2 s with the
    // install details of a success without a reboot.
    QJsonArray results;
    for (const QString &file : components)
        results.append(QJsonObject{{"filename", file}, {"name", file}, {"version", "2.0"}, {"newversion", "2.0"}});
    const QString scenario = QStringLiteral("/tmp/e2e/hold.json");
    ASSERT_TRUE(vektest::writeFile(
        scenario, QJsonDocument(QJsonObject{{"components", results}, {"hold", QJsonObject{{"delayMs", 2000}}}})
                      .toJson()));
    ASSERT_TRUE(m_engine.start(staging + QStringLiteral("/x64/kivruk_bin_x64"), scenario,
                               QStringLiteral("/tmp/e2e/hold-journal.jsonl")));

    change(kRootPath, QStringLiteral("CVEKData"),
           {{"KIVRUKPID", int(m_engine.pid())}, {"IsSelfUpdate", false}, {"Mode", "ondemand"}});
    change(e2e::kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Installing"}});

    const vektest::AgentRun run = vek({"-deployfinish"}, QProcessEnvironment(), 120000);
    EXPECT_EQ(run.status, 0) << run.out.constData() << logExcerpt({"RUK", "Deploy", "verif", "Activat"});
    const QStringList lines = run.lines();
    ASSERT_FALSE(lines.isEmpty()) << run.out.constData();
    EXPECT_EQ(lines.first(), QStringLiteral("Deployment in progress....")) << run.out.constData();
    const int deployed = lines.indexOf(QStringLiteral("Deployment successful"));
    EXPECT_GT(deployed, 0) << run.out.constData();
    EXPECT_GT(lines.indexOf(QStringLiteral("Verification successful")), deployed) << run.out.constData();

    EXPECT_EQ(controllerDoc(e2e::kAgentSettingsPath).value("RequestStatus").toString(), QStringLiteral("Activated"));
    EXPECT_EQ(controllerDoc(kRootPath).value("KIVRUKPID").toInt(-1), 0);
    EXPECT_FALSE(QFileInfo::exists(e2e::kRecoveryFile));
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("RUK process finished")), 0);
}

// A deploy cut short leaves Installing and the engine's pid, which a later
// process may take over: a living process that is not the engine keeps no
// recovery off, and the next command moves the request to InstallFailed.
TEST_F(AfterInstall, AReusedEnginePidLeavesTheRecoveryOn)
{
    ASSERT_EQ(vek({"-status"}).status, 0);
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(other.waitForStarted());
    change(kRootPath, QStringLiteral("CVEKData"),
           {{"KIVRUKPID", int(other.processId())}, {"IsSelfUpdate", false}, {"Mode", "ondemand"}});
    change(e2e::kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Installing"}});

    const int mark = log().size();
    const vektest::AgentRun run = vek({"-deployfinish"});
    other.kill();
    other.waitForFinished();
    EXPECT_EQ(run.status, 1) << run.out.constData();
    EXPECT_LT(vektest::findLogRecord(log(), QStringLiteral("with the update engine running; no recovery"), mark), 0)
        << logExcerpt({"recover", "Request state"});
    EXPECT_GE(vektest::findLogRecord(
                  log(), QStringLiteral("Successfully recovered from installing; state set to InstallFailed"), mark),
              0)
        << logExcerpt({"recover", "Request state"});
    const QJsonObject settings = controllerDoc(e2e::kAgentSettingsPath);
    EXPECT_EQ(settings.value("RequestStatus").toString(), QStringLiteral("InstallFailed"));
    EXPECT_EQ(settings.value("MessageID").toString(), QStringLiteral("RecoveryDeployFailed"));
    // The pid named no engine of ours: it is not kept for a later run to trust.
    EXPECT_EQ(controllerDoc(kRootPath).value("KIVRUKPID").toInt(-1), 0);
}

TEST_F(AfterInstall, IsSelfUpdateSaysNoAndEndsWithOne)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const vektest::AgentRun run = vek({"-isselfupdate"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines(), QStringList{QStringLiteral("no")}) << run.out.constData();
}

} // namespace
