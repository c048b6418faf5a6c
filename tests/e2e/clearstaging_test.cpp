// CLEARSTAGING with the installed vek against the simulator: the staging
// directory emptied, and refused while a bundle is staged.
#include "e2efixture.h"

#include <QDir>
#include <QFileInfo>

#include "testhelpers.h"

namespace {

using e2e::AgentTest;

using e2e::kRootPath;

// The first clear finds no staging directory; the agent's own one (marked
// as a clearing leaves it) is emptied by the second.
TEST_F(AgentTest, ClearStagingEmptiesTheStagingDirectory)
{
    installedServiceStopped();
    // An ASSERT that fails inside a helper ends only that helper, so the test has to look for a
    // fatal failure itself before it goes on.
    ASSERT_FALSE(HasFatalFailure());
    vektest::AgentRun run = vek({QStringLiteral("-clearstaging")});
    // The path is read from the root namespace after the first command, so the expected message
    // follows whatever directory the document names.
    const QString staging = controllerDoc(kRootPath).value(QStringLiteral("StagingDirectory")).toString();
    ASSERT_FALSE(staging.isEmpty());
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_EQ(QString::fromUtf8(run.out),
              QStringLiteral("Clear staging: Staging directory %1 does not exist\n").arg(staging));

    // mkpath also creates the staging directory, as the parent of x64. With a file inside x64, the
    // second clear has to remove a filled subdirectory and not just loose files.
    ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/x64")));
    ASSERT_TRUE(vektest::writeFile(staging + QStringLiteral("/x64/old.rpm"), "old"));
    ASSERT_TRUE(vektest::writeFile(staging + QStringLiteral("/.vekstaging"), ""));
    run = vek({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.out.toStdString(), "Cleared Staging directory\n");
    EXPECT_TRUE(QFileInfo(staging).isDir());
    EXPECT_FALSE(QFileInfo::exists(staging + QStringLiteral("/x64")));
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("/.vekstaging")));

    // The default folder is the agent's own, marked or not; another folder
    // of foreign files is not the agent's to empty.
    ASSERT_TRUE(QFile::remove(staging + QStringLiteral("/.vekstaging")));
    // With the marker gone, the removal of this file shows that the default folder is cleared
    // without it.
    ASSERT_TRUE(vektest::writeFile(staging + QStringLiteral("/old.rpm"), "old"));
    run = vek({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 0) << run.out.constData();
    EXPECT_FALSE(QFileInfo::exists(staging + QStringLiteral("/old.rpm")));
    const QString custom = QStringLiteral("/var/tmp/custom-stage");
    ASSERT_TRUE(QDir().mkpath(custom));
    ASSERT_TRUE(vektest::writeFile(custom + QStringLiteral("/foreign.txt"), "keep"));
    // The next command finds this folder named as its staging directory: it exists, holds a
    // foreign file and has no marker, so the clear must fail and leave the file.
    change(kRootPath, QStringLiteral("CVEKData"), {{"StagingDirectory", custom}});
    ASSERT_FALSE(HasFatalFailure());
    run = vek({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.toStdString(), "Failed to clear staging directory\n");
    EXPECT_TRUE(QFileInfo::exists(custom + QStringLiteral("/foreign.txt")));
}

TEST_F(AgentTest, ClearStagingIsRefusedWhileABundleIsStaged)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    // A clear that succeeds before the status changes shows that the later refusal comes from the
    // status and not from the setup.
    ASSERT_EQ(vek({QStringLiteral("-clearstaging")}).status, 0);
    const QString staging = controllerDoc(kRootPath).value(QStringLiteral("StagingDirectory")).toString();
    ASSERT_TRUE(QDir().mkpath(staging));
    ASSERT_TRUE(vektest::writeFile(staging + QStringLiteral("/staged.rpm"), "staged"));
    // The whole settings document is fetched and put back with only RequestStatus replaced, so its
    // other fields keep their values.
    QJsonObject settings = controllerDoc(e2e::kAgentSettingsPath);
    settings.insert(QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
    act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", settings}});
    const vektest::AgentRun run = vek({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    EXPECT_EQ(QString::fromUtf8(run.out),
              QStringLiteral("Current deploy status is Staged. Staging directory cannot be cleared in this state\n"));
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("/staged.rpm")));
}

} // namespace
