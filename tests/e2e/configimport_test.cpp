// IMPORTCONFIG with the installed vek: console, exit status and what
// reached the controller.
#include "e2efixture.h"

#include "testhelpers.h"

namespace {

using e2e::AgentTest;

// IMPORTCONFIG with the installed vek: a good file applies, a file with one
// refused value applies nothing and says which value.
TEST_F(AgentTest, ImportConfigAppliesAWholeFileOrNothing)
{
    EXPECT_EQ(vek({"-status"}).status, 0); // registers the agent's namespaces
    const QString good = QStringLiteral("/tmp/cfg/good.dat");
    const QString bad = QStringLiteral("/tmp/cfg/bad.dat");
    ASSERT_TRUE(vektest::writeFile(good, "# kept settings\n[<POLLINGINTERVALINMINUTES>]\n20\n"));
    ASSERT_TRUE(vektest::writeFile(bad, "[<POLLINGINTERVALINMINUTES>]\n40\n[<REBOOTDELAY>]\n30\n"));
    const QString root = QStringLiteral("/redfish/v1/systems/1/kivvek/");

    vektest::AgentRun run = vek({"-importconfig", good});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_TRUE(run.lines().contains(QStringLiteral(
        "Configuration settings imported successfully and will take effect during stage/deploy operation")))
        << run.out.constData();
    EXPECT_EQ(controllerDoc(root).value("PollingIntervalInMinutes").toInt(), 20);

    run = vek({"-importconfig", bad});
    EXPECT_EQ(run.status, 1) << run.out.constData();
    EXPECT_TRUE(run.lines().contains(QStringLiteral("Error while reading config file ") + bad)) << run.out.constData();
    EXPECT_TRUE(run.out.contains("Invalid options")) << run.out.constData();
    EXPECT_EQ(controllerDoc(root).value("PollingIntervalInMinutes").toInt(), 20);
}

} // namespace
