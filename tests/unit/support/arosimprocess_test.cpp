// The simulator fixture: a simulator that cannot come up fails at once with
// its own error text, and a running one is driven, read and stopped by pid.
#include "arosimprocess.h"

#include <QFileInfo>
#include <csignal>
#include <gtest/gtest.h>

TEST(ArosimProcessTest, SimulatorThatEndsAtStartFailsWithItsStderr)
{
    vektest::ArosimProcess::Options options;
    options.devices = 0; // refused by the simulator
    vektest::ArosimProcess sim(options);
    QString error;
    EXPECT_FALSE(sim.start(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("--devices takes 1 to 24"))) << error.toStdString();
    EXPECT_FALSE(sim.running());
}

TEST(ArosimProcessTest, RunsAtTheDevicePathsAndStopsByPid)
{
    QString error;
    qint64 pid = 0;
    {
        vektest::ArosimProcess::Options options;
        options.devices = 3;
        vektest::ArosimProcess sim(options);
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
        pid = sim.pid();
        for (int n = 0; n < 3; ++n)
            EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/vmfs/devices/char/vmkdriver/kivaro-d0ccb%1").arg(n)));
        EXPECT_FALSE(sim.act(QStringLiteral("nonsense"), {}, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("unknown action")));
        EXPECT_EQ(sim.journal(QStringLiteral("listen")).size(), 3);
    }
    EXPECT_NE(::kill(pid_t(pid), 0), 0); // gone once the fixture is
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/vmfs/devices/char/vmkdriver/kivaro-d0ccb0")));
}

TEST(ArosimProcessTest, ControlFailsInsteadOfHangingWhenTheSimulatorDies)
{
    vektest::ArosimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    ASSERT_EQ(::kill(pid_t(sim.pid()), SIGKILL), 0);
    const QJsonObject answer = sim.control(QJsonObject{{QStringLiteral("action"), QStringLiteral("ping")}});
    EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool());
}
