// The controller walk (tests/controllerwalk) against the simulator: host
// channel, sealed log-in, BLOB store, health log, registration and a Settings
// write; it must say what it did and never show the user's password.
#include "testhelpers.h"

#include <QFileInfo>
#include <gtest/gtest.h>

TEST(ControllerWalk, EveryStepSucceedsAgainstTheSimulator)
{
    QByteArray out, err;
    const int rc = vektest::runProgram(QStringLiteral(VEK_CONTROLLER_WALK_EXECUTABLE), {}, &out, &err, 60000);
    ASSERT_EQ(rc, 0) << out.constData() << err.constData();
    const QString text = QString::fromUtf8(out);
    for (const char *expected :
         {"generation 5, firmware \"Aro 5 version 2.78", "security state 4 (High Security)",
          "security step: login as user \"vekwalk\": ok", "read 4010 bytes back: identical",
          "the health log received 1 record(s)", "registered as provider; 4 namespace document(s) written, 10 registry or schema upload(s)",
          "wrote RequestStatus \"Activated\"", "read back RequestStatus \"Activated\"",
          "REST POST /redfish/v1/Providers/ -> 201", "REST PATCH /redfish/v1/systems/1/kivvek/settings/ -> 200",
          "sealed", "controller walk: every step succeeded"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << out.constData();
    EXPECT_TRUE(err.isEmpty()) << err.constData();
}

TEST(ControllerWalk, AFailedStepSaysWhichAndStopsTheSimulator)
{
    QByteArray out, err;
    const int rc =
        vektest::runProgram(QStringLiteral(VEK_CONTROLLER_WALK_EXECUTABLE), {QStringLiteral("--refuse-login")}, &out, &err, 60000);
    EXPECT_EQ(rc, 1) << out.constData() << err.constData();
    EXPECT_TRUE(err.contains("controllerwalk: FAILED at step 3: the controller did not accept the log-in")) << err.constData();
    EXPECT_FALSE(out.contains("every step succeeded"));
    // The simulator's sockets are gone with it.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/vmfs/devices/char/vmkdriver/kivaro-d0ccb0")));
}
