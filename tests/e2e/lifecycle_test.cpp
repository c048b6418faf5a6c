// The lifecycle verbs run by the installed vek against the controller
// simulator on the host channel, with the stand-ins first on PATH (esxcli
// never reboots anything): ACTIVATE asked and forced, REGISTER in the
// onDemand mode, DEREGISTER with its provider removal, VERIFY over the older
// engine's staged tree after a reboot, then refused as done.
#include "e2efixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

#include "fakeengine.h"
#include "testhelpers.h"

namespace {

using e2e::kRootPath;
using e2e::kInventoryPath;

const QString kDeregisterWait =
    QStringLiteral("Waiting 60 seconds for the VEK service's last controller call to end before deregistering it");

class Lifecycle : public e2e::AgentTest
{
protected:
    // A registered agent on demand, queued updates off (code 85), the
    // controller's request at InstalledPendingReboot.
    // The boot time the esxcli stand-in reports, recorded as the
    // deployment's: no reboot since.
    void pendingReboot()
    {
        installedServiceStopped();
        ASSERT_FALSE(HasFatalFailure());
        const QString lastBoot = QDateTime::fromSecsSinceEpoch(m_boot).toString(QStringLiteral("yyyyMMddhhmmss"));
        change(kRootPath, QStringLiteral("CVEKData"), {{"Mode", "ondemand"}, {"LastBootUptime", lastBoot}});
        change(e2e::kAgentSettingsPath, QStringLiteral("CVEKSettingsData"),
               {{"EnableAroQueuedUpdates", false}, {"RequestStatus", "InstalledPendingReboot"}});
        // The deployment left its staging directory, which receives the
        // reboot request's output.
        const QString staging = vektest::agentStagingDirectory();
        ASSERT_FALSE(staging.isEmpty());
        ASSERT_TRUE(QDir().mkpath(staging));
    }
    QProcessEnvironment esxcliLog()
    {
        QProcessEnvironment env = e2e::withVariable(QStringLiteral("VEK_FAKE_ESXCLI_ARGV_LOG"), m_argvLog);
        env.insert(QStringLiteral("VEK_FAKE_ESXI_BOOT_TIME"), QString::number(m_boot));
        return env;
    }
    int rebootCalls()
    {
        return QString::fromUtf8(vektest::readFile(m_argvLog)).count(QStringLiteral("\nshutdown\nreboot\n"));
    }
    QString requestStatus()
    {
        return controllerDoc(e2e::kAgentSettingsPath).value(QStringLiteral("RequestStatus")).toString();
    }
    QString rootSetting(const char *key)
    {
        return controllerDoc(kRootPath).value(QLatin1String(key)).toString();
    }
    const QString m_argvLog = QStringLiteral("/tmp/lifecycle-esxcli.argv");
    const qint64 m_boot = QDateTime::currentSecsSinceEpoch() - 3600;
};

TEST_F(Lifecycle, ActivateForceRequestsOneReboot)
{
    pendingReboot();
    QFile::remove(m_argvLog);
    const vektest::AgentRun run = vek({"-activate", "force"}, esxcliLog());
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_TRUE(run.lines().contains(QStringLiteral("System is going to be rebooted in 10 seconds")))
        << run.out.constData();
    EXPECT_EQ(requestStatus(), QStringLiteral("Activating"));
    EXPECT_EQ(rebootCalls(), 1);
}

// The reboot's console log is opened with no link followed: a link planted
// at its name leaves its target as it was, and no reboot is asked for.
TEST_F(Lifecycle, ALinkAtTheRebootLogLeavesItsTargetUntouched)
{
    pendingReboot();
    const QString target = QStringLiteral("/etc/vektest-target");
    ASSERT_TRUE(vektest::writeFile(target, "root:secret\n"));
    const QString link = vektest::agentStagingDirectory() + QStringLiteral("/veksystemreboot.log");
    ASSERT_TRUE(QFile::link(target, link));
    QFile::remove(m_argvLog);
    const vektest::AgentRun run = vek({"-activate", "force"}, esxcliLog());
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    EXPECT_EQ(vektest::readFile(target), "root:secret\n");
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(rebootCalls(), 0);
    EXPECT_LT(vektest::findLogRecord(log(), QStringLiteral("root:secret")), 0);
}

TEST_F(Lifecycle, ActivateAnsweredNoIsAborted)
{
    pendingReboot();
    QFile::remove(m_argvLog);
    const vektest::AgentRun run = vektest::runAgent({"-activate"}, esxcliLog(), 60000, QByteArray("no\n"));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("proceed with reboot?[yes/no]:")) << run.out.constData();
    EXPECT_TRUE(run.lines().contains(QStringLiteral("Activate aborted"))) << run.out.constData();
    EXPECT_EQ(requestStatus(), QStringLiteral("InstalledPendingReboot"));
    EXPECT_EQ(rebootCalls(), 0);
}

// A script that feeds the answer and its next commands through one pipe:
// the agent takes its answer line and leaves the rest to the next reader.
TEST_F(Lifecycle, ActivateTakesOnlyItsAnswerFromAPipe)
{
    pendingReboot();
    QProcess shell;
    shell.setProcessEnvironment(vektest::agentEnvironment(esxcliLog()));
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("\"$0\" -activate; echo --; cat"),
                                            vektest::installedAgentPath()});
    ASSERT_TRUE(shell.waitForStarted(10000));
    shell.write("no\nvek -status\nvek -verify\n");
    shell.closeWriteChannel();
    ASSERT_TRUE(shell.waitForFinished(60000));
    const QByteArray out = shell.readAllStandardOutput();
    EXPECT_TRUE(out.contains("Activate aborted\n")) << out.constData();
    EXPECT_TRUE(out.endsWith("--\nvek -status\nvek -verify\n")) << out.constData();
    EXPECT_EQ(requestStatus(), QStringLiteral("InstalledPendingReboot"));
}

TEST_F(Lifecycle, VerifyAfterTheRebootOnceThenRefused)
{
    pendingReboot();
    // The older engine's staged tree as a stage leaves it (the stand-in as
    // its program, signed with the test trust set) with the deployment's
    // two components beside it.
    const QString staging = vektest::agentStagingDirectory();
    ASSERT_TRUE(vektest::FakeEngine::stageOlderEngineTree(staging, {QStringLiteral("a.rpm"), QStringLiteral("b.rpm")}));
    QJsonArray components;
    for (const char *file : {"a.rpm", "b.rpm"})
        components.append(QJsonObject{{"ComponentFileName", file}, {"DeploymentResult", "SuccessRebootRequired"}});
    change(kInventoryPath, QStringLiteral("CSystemInventory"),
           {{"NodeStatus", "SuccessRebootRequired"}, {"ComponentInventory", components}});
    const QString journal = QStringLiteral("/tmp/lifecycle-fakeruk.jsonl");
    // The host came up a minute after the deployment recorded its boot time.
    QProcessEnvironment env = e2e::withVariable(QStringLiteral("VEK_FAKE_ESXI_BOOT_TIME"), QString::number(m_boot + 60));
    env.insert(QStringLiteral("FAKERUK_JOURNAL"), journal);

    // On demand, the installed service that waited for the verification is
    // released: stopped (it is not running) and deregistered, after the
    // deregistration's 60 s wait.
    const vektest::AgentRun run = vek({"-verify"}, env, 150000);
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.lines(), (QStringList{QStringLiteral("Stopping and deregistering the service used for autoverification"),
                                        QStringLiteral("VEK is not running as a service"),
                                        kDeregisterWait,
                                        QStringLiteral("Service deregistration successful"),
                                        QStringLiteral("Verification successful")}))
        << run.out.constData();
    EXPECT_EQ(requestStatus(), QStringLiteral("Activated"));
    EXPECT_EQ(rootSetting("Verify"), QStringLiteral("noVerify"));
    EXPECT_EQ(rootSetting("LastBootUptime"),
              QDateTime::fromSecsSinceEpoch(m_boot + 60).toString(QStringLiteral("yyyyMMddhhmmss")));
    // The older engine answers its version query only.
    const QByteArray ran = vektest::readFile(journal);
    EXPECT_EQ(ran.count("\"event\":\"end\""), 1) << ran.constData();
    EXPECT_TRUE(ran.contains("\"operation\":\"version\"")) << ran.constData();

    const vektest::AgentRun again = vek({"-verify"}, env);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.lines(),
              QStringList{QStringLiteral("Verify command is not allowed as verification is already performed")})
        << again.out.constData();
    EXPECT_EQ(requestStatus(), QStringLiteral("Activated"));
}

TEST_F(Lifecycle, RegisterOnDemandAndDeregister)
{
    pendingReboot();
    const vektest::AgentRun reg = vek({"-register"});
    EXPECT_EQ(reg.status, 0) << reg.out.constData();
    EXPECT_TRUE(reg.lines().contains(QStringLiteral("Registration successful"))) << reg.out.constData();
    const vektest::AgentRun set = vek({"-set", "pollingintervalinminutes=30"});
    ASSERT_EQ(set.status, 0) << set.out.constData();
    ASSERT_EQ(controllerDoc(kRootPath).value("PollingIntervalInMinutes").toInt(), 30);

    // DEREGISTER waits its 60 seconds before the deregistration, and says
    // so before it waits.
    vektest::AgentProcess deregistering;
    ASSERT_TRUE(deregistering.start({"-deregister"}));
    EXPECT_TRUE(deregistering.waitForOutputWhileRunning(kDeregisterWait.toUtf8() + '\n', 30000));
    const vektest::AgentRun dereg = deregistering.wait(120000);
    ASSERT_TRUE(dereg.finished);
    EXPECT_EQ(dereg.status, 0) << dereg.out.constData();
    const QStringList lines = dereg.lines();
    const int notRunning = lines.indexOf(QStringLiteral("VEK is not running as a service"));
    const int deregistered = lines.indexOf(QStringLiteral("Service deregistration successful"));
    const int removed = lines.indexOf(QStringLiteral("Successfully removed VEK NYR Provider"));
    EXPECT_GE(notRunning, 0) << dereg.out.constData();
    EXPECT_GT(deregistered, notRunning);
    EXPECT_GT(removed, deregistered);
    EXPECT_TRUE(controllerDoc(kRootPath).isEmpty());

    // The next command registers the agent again, with the settings' defaults.
    const vektest::AgentRun again = vek({"-set", "rebootdelay=120"});
    EXPECT_EQ(again.status, 0) << again.out.constData();
    EXPECT_EQ(controllerDoc(kRootPath).value("PollingIntervalInMinutes").toInt(), 5);
    EXPECT_EQ(vektest::agentRecordFile(QStringLiteral("CVEKData")).value("PollingIntervalInMinutes").toInt(), 5);
}

} // namespace
