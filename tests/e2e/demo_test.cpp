// The quick start's demo (scripts/demo) without its install and build steps:
// it installs this build into the private /opt/vek, starts its own simulator
// and runs the installed vek; every step must end with its expected status,
// and the throwaway password is shown masked.
#include "testhelpers.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <gtest/gtest.h>

TEST(Demo, EveryStepEndsWithItsExpectedStatus)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BUILD_DIR"), vektest::binaryDir());
    QProcess demo;
    demo.setProcessEnvironment(env);
    demo.start(vektest::sourceDir() + QStringLiteral("/scripts/demo"), {QStringLiteral("--no-build")});
    ASSERT_TRUE(demo.waitForStarted(10000));
    demo.closeWriteChannel();
    const bool finished = demo.waitForFinished(180000);
    if (!finished)
        demo.kill();
    demo.waitForFinished(5000);
    const QString out = QString::fromUtf8(demo.readAllStandardOutput());
    const QString err = QString::fromUtf8(demo.readAllStandardError());
    ASSERT_TRUE(finished) << out.toStdString() << err.toStdString();
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 0) << out.toStdString() << err.toStdString();

    // Each command line shown, with the status it ended with.
    for (const char *expected :
         {"$ vek -version\n", "Integrated Vektools version 3.0.0.\n[exit status 0, as expected]",
          "AROPASSWORD=<********>\n"
          "Successfully saved Aro credentials. Use the command vek -cleararocreds to clear stored Aro credentials.\n"
          "[exit status 1, as expected]",
          "$ vek -status\nSystem Update Manager", "$ vek /svc &\n", "In killSignalHandler(); received kill signal",
          "Service stopped", "ServiceState on the controller: Stopped", "REST requests:",
          "vek demo: every step ended with its expected status"})
        EXPECT_TRUE(out.contains(QString::fromUtf8(expected))) << expected << "\n" << out.toStdString();
    const QRegularExpressionMatch high =
        QRegularExpression(QStringLiteral("Aro Security Mode\\.+: High Security")).match(out);
    EXPECT_TRUE(high.hasMatch()) << out.toStdString();
    EXPECT_FALSE(out.contains(QLatin1String("FAILED"))) << out.toStdString();
}
