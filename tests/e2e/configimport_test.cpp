// IMPORTCONFIG with the installed vek: console, exit status and what
// reached the controller.
#include "e2efixture.h"

#include "testhelpers.h"

#include <QDir>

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

// A file the reader takes with one value its writer refuses (a folder of
// someone else's files as the staging directory): the rest is stored, the
// closing line says the import was partial, exit 1.
TEST_F(AgentTest, ImportConfigWithARefusedSettingFails)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const QString file = QStringLiteral("/tmp/cfg/partial.dat");
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/mnt/e2e-theirs/notes.txt"), "theirs\n"));
    ASSERT_TRUE(vektest::writeFile(file, "[<POLLINGINTERVALINMINUTES>]\n25\n[<STAGINGDIRECTORY>]\n/mnt/e2e-theirs\n"));
    const QString root = QStringLiteral("/redfish/v1/systems/1/kivvek/");
    const QString staging = controllerDoc(root).value("StagingDirectory").toString();

    const vektest::AgentRun run = vek({"-importconfig", file});
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.out.toStdString(), "Importing configuration settings\n"
                                     "Set PollingIntervalInMinutes : 25\n"
                                     "Failed to set StagingDirectory: Target directory is not empty: "
                                     "/mnt/e2e-theirs holds notes.txt\n"
                                     "Configuration settings imported in part: the settings refused above were not "
                                     "imported\n");
    EXPECT_EQ(controllerDoc(root).value("PollingIntervalInMinutes").toInt(), 25);
    EXPECT_EQ(controllerDoc(root).value("StagingDirectory").toString(), staging);
    EXPECT_EQ(vektest::readFile(QStringLiteral("/mnt/e2e-theirs/notes.txt")), QByteArray("theirs\n"));
    QDir(QStringLiteral("/mnt/e2e-theirs")).removeRecursively();
}

} // namespace
