// The quick start's demo (scripts/demo) without its package and build steps:
// it installs this build into the private /opt/vek, starts its own simulator
// and runs the installed vek through a whole update (a signed bundle staged,
// deployed, activated and verified; a queued update from the controller's
// task queue); it exits 0 only when every step ended with its expected
// status, and shows the throwaway password masked.
#include "testhelpers.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

struct DemoRun
{
    bool finished = false;
    int status = -1;
    QString out;
    QString err;
};

// The demo with `variable` set in its environment (none when empty).
DemoRun runDemo(const QString &variable = QString(), const QString &value = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BUILD_DIR"), vektest::binaryDir());
    if (!variable.isEmpty())
        env.insert(variable, value);
    QProcess demo;
    demo.setProcessEnvironment(env);
    demo.start(vektest::sourceDir() + QStringLiteral("/scripts/demo"), {QStringLiteral("--no-build")});
    DemoRun run;
    if (!demo.waitForStarted(10000))
        return run;
    demo.closeWriteChannel();
    run.finished = demo.waitForFinished(400000);
    if (!run.finished)
        demo.kill();
    demo.waitForFinished(5000);
    if (run.finished && demo.exitStatus() == QProcess::NormalExit)
        run.status = demo.exitCode();
    run.out = QString::fromUtf8(demo.readAllStandardOutput());
    run.err = QString::fromUtf8(demo.readAllStandardError());
    return run;
}

} // namespace

TEST(Demo, EveryStepEndsWithItsExpectedStatus)
{
    const DemoRun run = runDemo();
    ASSERT_TRUE(run.finished) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(run.status, 0) << run.out.toStdString() << run.err.toStdString();

    // Each command line shown, with the status it ended with.
    for (const char *expected :
         {"$ vek -version\n", "Integrated Vektools version 3.0.0.\n[exit status 0, as expected]",
          "AROPASSWORD=<********>\n"
          "Successfully saved Aro credentials. Use the command vek -cleararocreds to clear stored Aro credentials.\n"
          "[exit status 0, as expected]",
          "$ vek -status\nSystem Update Manager", "$ vek /svc &\n", "In killSignalHandler(); received kill signal",
          "Service stopped", "ServiceState on the controller: Stopped", "REST requests:",
          // The update: each command line with its output and status.
          "$ vek -stage\n", "Staging nicfw.rpm : NIC firmware\nStaging raiddrv.rpm : RAID driver\nStaged 2 components to [",
          "RequestStatus on the controller: Staged\n",
          "$ vek -deploy\n", "Deployment successful\nReboot required\n",
          "RequestStatus on the controller: InstalledPendingReboot\n",
          "$ vek -activate force\nSystem is going to be rebooted in 10 seconds\n[exit status 0, as expected]",
          "RequestStatus on the controller: Activating\n",
          "$ vek -verify\nVerification successful\n[exit status 0, as expected]",
          "RequestStatus on the controller: Activated\n",
          "Component (fw1.zip) deployment completed with (Success)\n[exit status 0, as expected]",
          "The queue item on the controller: Complete\n",
          // What the stand-ins saw.
          "engine run(s): version (exit 0), stage (exit 0)", "deploy (exit 1)", "verify (exit 0)",
          "esxcli system shutdown reboot",
          "vek demo: every step ended with its expected status"})
        EXPECT_TRUE(run.out.contains(QString::fromUtf8(expected))) << expected << "\n" << run.out.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("Aro Security Mode\\.+: High Security")).match(run.out).hasMatch())
        << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QLatin1String("FAILED"))) << run.out.toStdString();
    // The status ran after the service had published its state: no
    // registration of the service before it.
    EXPECT_FALSE(run.out.contains(QLatin1String("Registration"))) << run.out.toStdString();
    // A healthy run logs no error but those of the faults the demo itself
    // brings about (a controller that does not know the agent yet, the task
    // queue reads it makes fail).
    EXPECT_TRUE(run.out.contains(
        QLatin1String("\n  0 ERROR record(s) beyond the controller faults the demo brings about\n")))
        << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QLatin1String("  log ERROR "))) << run.out.toStdString();
}

TEST(Demo, AStepWithAnotherStatusFailsTheDemo)
{
    // The PCI stand-in shows no controller: every vek command ends at once
    // with status 1, which no step expects.
    const DemoRun run = runDemo(QStringLiteral("VEK_FAKE_PCI_VENDOR"), QStringLiteral("0000"));
    ASSERT_TRUE(run.finished) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(run.status, 1) << run.out.toStdString();
    for (const char *expected :
         {"$ vek -version\nVEK is not supported on pre-Lyn10(Lyn9/Lyn8) systems.\n[exit status 1, expected 0: FAILED]",
          "AROPASSWORD=<********>\nVEK is not supported on pre-Lyn10(Lyn9/Lyn8) systems.\n"
          "[exit status 1, expected 0: FAILED]",
          "no pid file holding", "the service ended on its own: FAILED",
          "vek demo: a step did not end with its expected status"})
        EXPECT_TRUE(run.out.contains(QString::fromUtf8(expected))) << expected << "\n" << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QLatin1String("every step ended with its expected status")));
}
