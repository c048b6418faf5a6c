// The clear-staging executor over the agent's stack against the simulator:
// its gate over the request states and both flags, the folder that is not
// there, the legacy default moved, and the staging-directory policy as a
// table of folders, each with its log line and result.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../namespaces/metadatafixture.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "records/stagingdirectorypolicy.h"

namespace {

const QString kDefault = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kRefusedText = QStringLiteral("Current deploy status is %1. Staging directory cannot be cleared in this state");

class ClearStaging : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
    }
    void TearDown() override
    {
        if (m_srvMounted)
            ::umount2("/srv", MNT_DETACH);
        QDir(kDefault).removeRecursively();
        QDir(QStringLiteral("/var/tmp/cleartest")).removeRecursively();
        MetadataTest::TearDown();
    }
    void state(const QString &requestStatus)
    {
        ASSERT_EQ(m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), requestStatus), 0);
    }
    void staging(const QString &dir)
    {
        ASSERT_EQ(m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), dir), 0);
    }
    int run(bool inChain, bool automaticRun)
    {
        m_logStart = globaltest::logText().size();
        CClearStagingDirectoryCommandExecutor executor(false, true, m_metadata.get(), inChain, automaticRun);
        return executor.execute();
    }
    int lines(int level, const QString &text)
    {
        return globaltest::countLogRecords(globaltest::logText().mid(m_logStart), level, text);
    }
    // A private tmpfs over /srv, for folders at the depth a custom setting has.
    void mountSrv()
    {
        ASSERT_EQ(::mount("tmpfs", "/srv", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
        m_srvMounted = true;
    }
    int m_logStart = 0;
    bool m_srvMounted = false;
};

TEST_F(ClearStaging, GateByRequestStateAndFlags)
{
    struct Row
    {
        const char *state;
        bool commandLine;   // inChain false, automaticRun false
        bool chain;         // inChain true, automaticRun false
        bool automaticRun;  // inChain true, automaticRun true
    };
    const Row rows[] = {
        {"Staging", false, false, true},
        {"staging", false, false, true},
        {"Installing", false, false, true},
        {"INSTALLEDPENDINGREBOOT", false, false, true},
        {"Staged", false, true, true},
        {"sTaGeD", false, true, true},
        {"Idle", true, true, true},
        {"Scheduled", true, true, true},
        {"StageFailed", true, true, true},
        {"Activated", true, true, true},
        {"", true, true, true},
    };
    staging(QStringLiteral("/var/tmp/cleartest/missing"));
    for (const Row &row : rows) {
        state(QLatin1String(row.state));
        const struct
        {
            bool inChain, automaticRun, allowed;
        } flags[] = {{false, false, row.commandLine}, {true, false, row.chain}, {true, true, row.automaticRun}};
        for (const auto &f : flags) {
            const int result = run(f.inChain, f.automaticRun);
            const QString refused = kRefusedText.arg(QLatin1String(row.state));
            EXPECT_EQ(result, f.allowed ? 0 : 1) << row.state << f.inChain << f.automaticRun;
            EXPECT_EQ(lines(LOG_INFO, refused), f.allowed ? 0 : 1) << row.state;
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Clearing staging directory")), f.allowed ? 1 : 0) << row.state;
        }
    }
    // The automatic run alone opens the gate too.
    state(QStringLiteral("Staging"));
    EXPECT_EQ(run(false, true), 0);
}

TEST_F(ClearStaging, AMissingFolderIsReportedAndCountsAsCleared)
{
    staging(QStringLiteral("/var/tmp/cleartest/missing"));
    EXPECT_EQ(run(false, false), 0);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Clearing staging directory /var/tmp/cleartest/missing")), 1);
    // Nothing to clear is no error.
    EXPECT_EQ(lines(LOG_INFO,
                    QStringLiteral("Clear staging: Staging directory /var/tmp/cleartest/missing does not exist")),
              1);
    EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Clear staging:")), 0);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/var/tmp/cleartest/missing")));
}

TEST_F(ClearStaging, TheLegacyDefaultMovesIntoTheAgentsTemporaryDirectory)
{
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/var/tmp/cleartest/cwd")));
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral("/var/tmp/cleartest/cwd")));
    for (bool present : {false, true}) {
        QDir(kDefault).removeRecursively();
        if (present) {
            ASSERT_TRUE(QDir().mkpath(kDefault));
            ASSERT_TRUE(globaltest::writeText(kDefault + QStringLiteral("/old.rpm"), "x"));
        }
        staging(QStringLiteral("/var/tmp/cleartest/cwd/StagingDirectory"));
        EXPECT_EQ(run(false, false), 0);
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Updating branded staging directory to debranded one")), 1);
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("The new staging directory is: ") + kDefault), 1);
        EXPECT_EQ(m_metadata->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory")), kDefault);
        EXPECT_EQ(controllerDoc(metadatatest::kRootPath).value("StagingDirectory").toString(), kDefault);
        if (present) {
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Cleared Staging directory")), 1);
            EXPECT_FALSE(QFileInfo::exists(kDefault + QStringLiteral("/old.rpm")));
        } else {
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Clear staging: Staging directory %1 does not exist").arg(kDefault)),
                      1);
        }
    }
    QDir::setCurrent(saved);
}

TEST_F(ClearStaging, OnlyAnAcceptableFolderOfTheAgentsOwnOrAnEmptyOneIsCleared)
{
    mountSrv();
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/srv/full")));
    ASSERT_TRUE(globaltest::writeText(QStringLiteral("/srv/full/foreign.txt"), "keep"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/srv/empty")));
    // Someone's folder of dot-files only is not empty.
    ASSERT_TRUE(globaltest::writeText(QStringLiteral("/srv/dotfiles/.profile"), "keep"));
    ASSERT_TRUE(globaltest::writeText(QStringLiteral("/srv/dotfiles/.ssh/authorized_keys"), "keep"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/srv/stage/sub")));
    ASSERT_TRUE(globaltest::writeText(QStringLiteral("/srv/stage/sub/old.rpm"), "x"));
    ASSERT_EQ(::mkfifo("/srv/stage/sub/fifo", 0600), 0);
    ASSERT_EQ(::symlink("/srv/full", "/srv/stage/tofull"), 0);
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(QStringLiteral("/srv/stage")));
    ASSERT_TRUE(QDir().mkpath(kDefault + QStringLiteral("/x64")));
    ASSERT_TRUE(globaltest::writeText(kDefault + QStringLiteral("/x64/old"), "x"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/var/tmp/cleartest")));
    ASSERT_EQ(::symlink("/etc", "/var/tmp/cleartest/toetc"), 0);
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/vital/x")));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp/logs")));
    ASSERT_TRUE(globaltest::writeText(QStringLiteral("/opt/vek/tmp/logs/vek_deploy_results.txt"), "kept"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/srv/u1/stage")));
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(QStringLiteral("/srv/u1/stage")));
    ASSERT_EQ(::chown("/srv/u1", 1000, 1000), 0);

    struct Row
    {
        QString dir;
        QString error; // empty: cleared
        QString keeps; // a file that must still be there after a refusal
    };
    const QString notAllowed = QStringLiteral("Staging directory %1 is not allowed: %2");
    const QString outside = QStringLiteral("is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, "
                                           "/scratch or /vmfs/volumes");
    const QString own = QStringLiteral("is one of the agent's own folders");
    const Row rows[] = {
        {QStringLiteral("/"), notAllowed.arg("/", outside), QStringLiteral("/etc/passwd")},
        {QStringLiteral("/etc"), notAllowed.arg("/etc", outside), QStringLiteral("/etc/passwd")},
        {QStringLiteral("/opt/vek/tmp"), notAllowed.arg("/opt/vek/tmp", own), kDefault + "/x64/old"},
        {QStringLiteral("/var/tmp"), notAllowed.arg("/var/tmp", outside), QString()},
        {QStringLiteral("/usr/local/bin"), notAllowed.arg("/usr/local/bin", outside), QString()},
        {QStringLiteral("/opt/vek/vital/x"), notAllowed.arg("/opt/vek/vital/x", own),
         QStringLiteral("/opt/vek/vital/x")},
        {QStringLiteral("relative/dir"), notAllowed.arg("relative/dir", "not an absolute path"), QString()},
        {QStringLiteral("/opt/vek/tmp/../vital"), notAllowed.arg("/opt/vek/tmp/../vital", "holds a . or .. element"),
         QString()},
        {QStringLiteral("/var/tmp/cleartest/toetc"),
         notAllowed.arg("/var/tmp/cleartest/toetc", outside), QStringLiteral("/etc/passwd")},
        {QStringLiteral("/opt/vek/tmp/logs"),
         notAllowed.arg("/opt/vek/tmp/logs", "is one of the agent's own folders"),
         QStringLiteral("/opt/vek/tmp/logs/vek_deploy_results.txt")},
        {QStringLiteral("/srv/u1/stage"),
         notAllowed.arg("/srv/u1/stage", "lies under /srv/u1: it is not owned by root"),
         QStringLiteral("/srv/u1/stage/.vekstaging")},
        {QStringLiteral("/srv/full"),
         QStringLiteral("Staging directory /srv/full is not the agent's own; not cleared"),
         QStringLiteral("/srv/full/foreign.txt")},
        {QStringLiteral("/srv/dotfiles"),
         QStringLiteral("Staging directory /srv/dotfiles is not the agent's own; not cleared"),
         QStringLiteral("/srv/dotfiles/.profile")},
        {QStringLiteral("/srv/empty"), QString(), QString()},
        {kDefault + QStringLiteral("/"), QString(), QString()},
        {QStringLiteral("/srv/stage"), QString(), QString()},
    };
    for (const Row &row : rows) {
        staging(row.dir);
        struct stat before {};
        ::lstat(QFile::encodeName(QDir::cleanPath(row.dir)).constData(), &before);
        const int result = run(false, false);
        if (row.error.isEmpty()) {
            EXPECT_EQ(result, 0) << qPrintable(row.dir);
            // Emptied in place: the same folder, never removed and made again.
            struct stat after {};
            ::lstat(QFile::encodeName(QDir::cleanPath(row.dir)).constData(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino) << qPrintable(row.dir);
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Cleared Staging directory")), 1) << qPrintable(row.dir);
            const QString dir = QDir::cleanPath(row.dir);
            EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList{QStringLiteral(".vekstaging")})
                << qPrintable(row.dir);
            EXPECT_EQ(globaltest::modeOf(dir) & 07777, 0700u) << qPrintable(row.dir);
        } else {
            EXPECT_EQ(result, 1) << qPrintable(row.dir);
            EXPECT_EQ(lines(LOG_ERROR, row.error), 1) << qPrintable(row.dir);
            EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Failed to clear staging directory")), 1) << qPrintable(row.dir);
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Cleared Staging directory")), 0) << qPrintable(row.dir);
            if (!row.keeps.isEmpty()) {
                EXPECT_TRUE(QFileInfo::exists(row.keeps)) << qPrintable(row.keeps);
            }
        }
    }
    EXPECT_TRUE(QFileInfo(QStringLiteral("/var/tmp/cleartest/toetc")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/srv/full/foreign.txt")));
}

// A clear that stops half way (here a sub-folder that cannot go) leaves the
// folder still marked, so the next clear may finish the work.
TEST_F(ClearStaging, AClearCutShortKeepsTheMarkerAndCanBeRunAgain)
{
    mountSrv();
    const QString dir = QStringLiteral("/srv/stage");
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/busy")));
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/x64")));
    ASSERT_TRUE(globaltest::writeText(dir + QStringLiteral("/x64/ruk"), "x"));
    ASSERT_TRUE(globaltest::writeText(dir + QStringLiteral("/a.rpm"), "x"));
    ASSERT_TRUE(globaltest::writeText(dir + QStringLiteral("/z.rpm"), "x"));
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(dir));
    ASSERT_EQ(::mount("tmpfs", "/srv/stage/busy", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    staging(dir);
    EXPECT_EQ(run(false, false), 1);
    EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Failed to clear staging directory")), 1);
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/a.rpm")));

    ASSERT_EQ(::umount2("/srv/stage/busy", MNT_DETACH), 0);
    EXPECT_EQ(run(false, false), 0);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Cleared Staging directory")), 1);
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral(".vekstaging")});
}

TEST_F(ClearStaging, TheFactoryBuildsItForItsVerb)
{
    CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), false, false, true, false);
    QSharedPointer<CCommandExecutor> executor;
    HIntentList parameters;
    ASSERT_TRUE(factory.createExecutor(CommandClearStaging, parameters, executor, false));
    ASSERT_TRUE(dynamic_cast<CClearStagingDirectoryCommandExecutor *>(executor.data()));
    // Built alone, it is neither in a chain nor an automatic run: Staged refuses.
    state(QStringLiteral("Staged"));
    m_logStart = globaltest::logText().size();
    EXPECT_EQ(executor->execute(), 1);
    EXPECT_EQ(lines(LOG_INFO, kRefusedText.arg(QStringLiteral("Staged"))), 1);
}

} // namespace
