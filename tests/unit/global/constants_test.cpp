// Shared constants and the process-wide statics.
#include "global/cglobal.h"
#include "global/constants.h"

#include <QDir>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

// Read while this file's static objects are built: the constants must be
// usable before any other static initialisation has run.
const QString g_stagingAtStartup = QDir(QStringLiteral("/base")).filePath(STAGING_DIRECTORY_NAME);
// Copied before main runs. The order of dynamic initialisation between source files is
// unspecified, so a list built by a later initialiser in another file would be copied empty here.
const QStringList g_statesAtStartup = DEPLOY_STATE_LIST;

} // namespace

// Compares the copies taken at startup. Reading the constants directly in the test body would
// prove nothing, because every static object is built by then.
TEST(Constants, UsableDuringStaticInitialisation)
{
    EXPECT_EQ(g_stagingAtStartup, QStringLiteral("/base/stagingdirectory"));
    EXPECT_EQ(g_statesAtStartup.size(), 12);
}

TEST(Constants, DeployStateList)
{
    // List equality compares entry by entry in order, so moving a state fails this test just as
    // renaming one does.
    const QStringList expected = {"Pending",       "Staging",   "Staged",         "StageFailed",
                                  "Installing",    "InstalledPendingReboot", "InstallFailed", "Activating",
                                  "ActivateFailed", "Activated", "ScheduleFailed", "Scheduled"};
    EXPECT_EQ(DEPLOY_STATE_LIST, expected);
    // contains on a string list matches whole entries, not parts of them.
    EXPECT_FALSE(DEPLOY_STATE_LIST.contains(QStringLiteral("Idle")));
    EXPECT_FALSE(DEPLOY_STATE_LIST.contains(QStringLiteral("None")));
}

TEST(Constants, TaskQueuePathsKeepTheirSpelling)
{
    // The comparison is case-sensitive: the plain path has a lowercase u, the expanded ones an
    // uppercase U.
    EXPECT_TRUE(UPDATE_TASK_QUEUE_PATH.contains(QLatin1String("/updateService/")));
    EXPECT_TRUE(UPDATE_TASK_QUEUE_EXPANDED_PATH.contains(QLatin1String("/UpdateService/")));
    EXPECT_TRUE(COMPONENT_REPOSITORY_EXPANDED_PATH.contains(QLatin1String("/UpdateService/")));
    EXPECT_EQ(UPDATE_TASK_QUEUE_EXPANDED_PATH, QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=."));
}

TEST(Constants, Patterns)
{
    const QRegularExpression generation(SERVER_GENERATION_PATTERN);
    for (const char *product : {"Brel Lyn10 Server", "Brel Lyn 10 Server", "Lyn  11"}) {
        const auto m = generation.match(QString::fromLatin1(product));
        // A failed match would give a null capture, so the loop must stop before reading it.
        ASSERT_TRUE(m.hasMatch()) << product;
        EXPECT_TRUE(m.captured(1).startsWith(QLatin1String("Lyn"))) << product;
    }
    // The capture starts at Lyn and ends with the digits, leaving out the words on both sides.
    EXPECT_EQ(generation.match(QStringLiteral("x Lyn 10 y")).captured(1), QStringLiteral("Lyn 10"));

    const auto product = QRegularExpression(PRODUCT_NAME_PATTERN).match(QStringLiteral("\tProduct Name: Brel R9 Lyn10"));
    EXPECT_EQ(product.captured(1), QStringLiteral("Brel R9 Lyn10"));

    const auto aro = QRegularExpression(ARO_VERSION_PATTERN).match(QStringLiteral("Aro 5 version 2.10 Jan 1"));
    EXPECT_EQ(aro.captured(1), QStringLiteral("5"));
    EXPECT_EQ(aro.captured(2), QStringLiteral("2.10"));
    // Same wording as above with 3 in place of 5, so the digit itself decides the match.
    EXPECT_FALSE(QRegularExpression(ARO_VERSION_PATTERN).match(QStringLiteral("Aro 3 version 2.10")).hasMatch());

    const QRegularExpression uri(URI_WITH_CREDENTIALS_PATTERN);
    EXPECT_TRUE(uri.match(QStringLiteral("https://user:pw@host/zab.iso")).hasMatch());
    EXPECT_FALSE(uri.match(QStringLiteral("https://host/zab.iso")).hasMatch());
    EXPECT_EQ(MASKED_TEXT, QStringLiteral("<********>"));
}

TEST(Constants, InstallLogBlock)
{
    EXPECT_EQ(INSTALL_LOG_RULE, QLatin1Char('\n') + QString(66, QLatin1Char('=')) + QLatin1Char('\n'));
    EXPECT_TRUE(INSTALL_LOG_BANNER.startsWith(QLatin1Char('\n')));
    EXPECT_TRUE(INSTALL_LOG_BANNER.endsWith(QLatin1Char('\n')));
}

// Holds only while nothing else in the process has set the logger or the directories.
TEST(Statics, InitialValues)
{
    EXPECT_EQ(CGlobal::s_logger, nullptr);
    EXPECT_TRUE(CGlobal::s_logFile.isEmpty());
    EXPECT_FALSE(CGlobal::s_serviceMode);
    EXPECT_FALSE(CGlobal::isServiceMode());
    // Before the global logger is set up, the directories are the current one.
    for (const QDir *dir : {&CGlobal::s_logDir, &CGlobal::s_tempDir, &CGlobal::s_baseDir, &CGlobal::s_appDir})
        EXPECT_EQ(dir->absolutePath(), QDir::currentPath());
    // A default QDir has the path "." and filePath does not make it absolute, hence the leading
    // "./".
    EXPECT_EQ(CGlobal::s_baseDir.filePath(STAGING_DIRECTORY_NAME), QStringLiteral("./stagingdirectory"));
}
