// Where the staging directory may lie and when it counts as the agent's own:
// the paths as a table, links that lead into refused places, the marker and
// the preparation of a directory to be filled.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "../global/globaltesthelpers.h"
#include "records/stagingdirectorypolicy.h"

namespace {

const QString kWork = QStringLiteral("/var/tmp/policytest");

class StagingDirectoryPolicy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        QDir(kWork).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kWork));
    }
    void TearDown() override
    {
        QDir(kWork).removeRecursively();
        QDir(QStringLiteral("/opt/vek/tmp/policytest")).removeRecursively();
        CGlobal::closeGlobalLogger();
    }
};

struct PathCase
{
    const char *path;
    const char *reason; // empty: acceptable
};

// Each path accepted or refused with its reason.
template <size_t N>
void expectJudged(const PathCase (&cases)[N])
{
    for (const PathCase &c : cases) {
        QString reason;
        EXPECT_EQ(CStagingDirectoryPolicy::isAcceptable(QString::fromUtf8(c.path), reason), *c.reason == '\0')
            << c.path;
        EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.path;
    }
}

TEST_F(StagingDirectoryPolicy, PathsAsWrittenAreJudgedByTheirRules)
{
    const PathCase cases[] = {
        {"/opt/vek/tmp/stagingdirectory", ""},
        {"/opt/vek/tmp/stagingdirectory/", ""},
        {"/var/tmp/stage", ""},
        {"/data/stage", ""},
        {"/usr/local/stage/x", ""},
        {"", "not an absolute path"},
        {"relative/dir", "not an absolute path"},
        {"/opt/vek/tmp/../vital", "holds a . or .. element"},
        {"/data/./stage", "holds a . or .. element"},
        {"/", "is a system directory"},
        {"/etc", "is a system directory"},
        {"/data", "is a system directory"},
        {"/var/tmp", "is a system directory"},
        {"/var/tmp/", "is a system directory"},
        {"/usr/lib", "is a system directory"},
        {"/opt/vek", "is a system directory"},
        {"/opt/vek/tmp", "is a system directory"},
        {"/opt/vek/tmp/", "is a system directory"},
        {"/usr/local/vek", "is a system directory"},
        {"/usr/local/vek/stage", "is a system directory"},
        {"/etc/stage", "lies inside /etc"},
        {"/etc/a/b", "lies inside /etc"},
        {"/proc/self/x", "lies inside /proc"},
        {"/sys/x/y", "lies inside /sys"},
        {"/dev/shm/stage", "lies inside /dev"},
        {"/run/user/stage", "lies inside /run"},
        {"/boot/grub/x", "lies inside /boot"},
        {"/opt/vek/vital/x", "lies inside /opt/vek/vital"},
        {"/opt/vek/bin/x", "lies inside /opt/vek/bin"},
        {"/opt/vek/data/x", "lies inside /opt/vek/data"},
        {"/opt/vek/config/x", "lies inside /opt/vek/config"},
        {"/opt/vek/tmp/logs", "is one of the agent's own folders"},
        {"/opt/vek/tmp/logs/stage", "is one of the agent's own folders"},
        {"/opt/vek/tmp/configure", "is one of the agent's own folders"},
        {"/opt/vek/tmp/stagingdirectory2", "is one of the agent's own folders"},
        {"/opt/vek/signature_files/x", "is one of the agent's own folders"},
        {"/usr/local/vek/stage/x", "is one of the agent's own folders"},
        {"/opt/vek/tmp/stagingdirectory/x", ""},
        {"/etcetera/stage", ""},
    };
    for (const PathCase &c : cases) {
        QString reason = QStringLiteral("stale");
        const bool accepted = CStagingDirectoryPolicy::isAcceptable(QString::fromUtf8(c.path), reason);
        EXPECT_EQ(accepted, *c.reason == '\0') << c.path;
        EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.path;
    }
}

TEST_F(StagingDirectoryPolicy, LinksAreJudgedWhereTheyLead)
{
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(kWork + QStringLiteral("/toetc")).constData()), 0);
    ASSERT_EQ(::symlink("/", QFile::encodeName(kWork + QStringLiteral("/toroot")).constData()), 0);
    ASSERT_TRUE(QDir().mkpath(kWork + QStringLiteral("/real/stage")));
    ASSERT_EQ(::symlink(QFile::encodeName(kWork + QStringLiteral("/real")).constData(),
                        QFile::encodeName(kWork + QStringLiteral("/toreal")).constData()),
              0);
    const PathCase cases[] = {
        {"/var/tmp/policytest/toetc", "is a system directory"},
        {"/var/tmp/policytest/toetc/stage", "lies inside /etc"},
        {"/var/tmp/policytest/toetc/new/deeper", "lies inside /etc"},
        {"/var/tmp/policytest/toroot/srv", "is a system directory"},
        {"/var/tmp/policytest/toreal/stage", ""},
        {"/var/tmp/policytest/toreal/missing/stage", ""},
    };
    expectJudged(cases);
    EXPECT_EQ(CStagingDirectoryPolicy::resolvedPath(kWork + QStringLiteral("/toreal/missing/stage")),
              kWork + QStringLiteral("/real/missing/stage"));
    EXPECT_EQ(CStagingDirectoryPolicy::resolvedPath(QStringLiteral("/nonexistent/a/")),
              QStringLiteral("/nonexistent/a"));
}

// Every folder on the way must be one only root can change; a sticky folder
// of root's (others cannot move root's entries in it) may lie on the way.
TEST_F(StagingDirectoryPolicy, FoldersOthersCanChangeAreRefusedOnTheWay)
{
    const QString user = kWork + QStringLiteral("/u1");
    const QString group = kWork + QStringLiteral("/grp");
    const QString open = kWork + QStringLiteral("/open");
    const QString sticky = kWork + QStringLiteral("/sticky");
    for (const QString &dir : {user, group, open, sticky})
        ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/stage")));
    ASSERT_EQ(::chown(QFile::encodeName(user).constData(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(group).constData(), 0775), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(sticky).constData(), 01777), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(user + QStringLiteral("/stage")).constData(),
                        QFile::encodeName(kWork + QStringLiteral("/touser")).constData()),
              0);
    ASSERT_EQ(::symlink("/var/tmp", QFile::encodeName(user + QStringLiteral("/tovartmp")).constData()), 0);
    const QString userStage = kWork + QStringLiteral("/ownstage");
    ASSERT_TRUE(QDir().mkpath(userStage));
    ASSERT_EQ(::chown(QFile::encodeName(userStage).constData(), 1000, 1000), 0);
    const PathCase cases[] = {
        {"/var/tmp/policytest/u1/stage", "lies under /var/tmp/policytest/u1: it is not owned by root"},
        {"/var/tmp/policytest/u1/missing/stage", "lies under /var/tmp/policytest/u1: it is not owned by root"},
        {"/var/tmp/policytest/grp/stage", "lies under /var/tmp/policytest/grp: its group may write to it"},
        {"/var/tmp/policytest/open/stage", "lies under /var/tmp/policytest/open: others may write to it"},
        {"/var/tmp/policytest/touser", "lies under /var/tmp/policytest/u1: it is not owned by root"},
        {"/var/tmp/policytest/u1/tovartmp/stage", "lies under /var/tmp/policytest/u1: it is not owned by root"},
        {"/var/tmp/policytest/ownstage", "is not owned by root"},
        {"/var/tmp/policytest/sticky", "is writable by group or others"},
        {"/var/tmp/policytest/sticky/stage", ""},
        {"/var/tmp/policytest/missing/stage", ""},
    };
    expectJudged(cases);
    // Nothing is made below a folder another user owns.
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(user + QStringLiteral("/new")));
    EXPECT_FALSE(QFileInfo::exists(user + QStringLiteral("/new")));
}

TEST_F(StagingDirectoryPolicy, OwnershipComesFromTheDefaultFolderOrTheMarker)
{
    const QString dir = kWork + QStringLiteral("/stage");
    ASSERT_TRUE(QDir().mkpath(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    const QString inTree = QStringLiteral("/opt/vek/tmp/policytest");
    ASSERT_TRUE(QDir().mkpath(inTree));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(inTree));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(QStringLiteral("/opt/vek/tmp")));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp/logs")));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(QStringLiteral("/opt/vek/tmp/logs")));
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(QStringLiteral("/opt/vek/tmp/stagingdirectory")));

    // A marker that is a link, or a folder, does not count, nor is it replaced.
    const QString marker = dir + QStringLiteral("/.vekstaging");
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(marker).constData()), 0);
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
    EXPECT_TRUE(QFileInfo(marker).isSymLink());
    ASSERT_TRUE(QFile::remove(marker));
    ASSERT_TRUE(QDir().mkdir(marker));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
    ASSERT_TRUE(QDir().rmdir(marker));

    EXPECT_TRUE(CStagingDirectoryPolicy::markOwned(dir));
    EXPECT_EQ(globaltest::modeOf(marker) & 07777, 0600u);
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(dir + QStringLiteral("/")));
    EXPECT_TRUE(CStagingDirectoryPolicy::markOwned(dir)); // already marked
    // A marker of another user does not count.
    ASSERT_EQ(::chown(QFile::encodeName(marker).constData(), 1234, 1234), 0);
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
}

TEST_F(StagingDirectoryPolicy, ClearingNeedsAnOwnedOrEmptyAcceptableDirectory)
{
    const QString dir = kWork + QStringLiteral("/stage");
    ASSERT_TRUE(QDir().mkpath(dir));
    QString error;
    EXPECT_TRUE(CStagingDirectoryPolicy::mayClear(dir, error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(globaltest::writeText(dir + QStringLiteral("/foreign"), "x"));
    EXPECT_FALSE(CStagingDirectoryPolicy::mayClear(dir, error));
    EXPECT_EQ(error, QStringLiteral("Staging directory %1 is not the agent's own; not cleared").arg(dir));
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(dir));
    EXPECT_TRUE(CStagingDirectoryPolicy::mayClear(dir, error));
    EXPECT_FALSE(CStagingDirectoryPolicy::mayClear(QStringLiteral("/etc"), error));
    EXPECT_EQ(error, QStringLiteral("Staging directory /etc is not allowed: is a system directory"));
    // The agent's own folders beside the default are never emptied.
    const QString logs = QStringLiteral("/opt/vek/tmp/logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    ASSERT_TRUE(globaltest::writeText(logs + QStringLiteral("/vek_deploy_results.txt"), "kept"));
    EXPECT_FALSE(CStagingDirectoryPolicy::mayClear(logs, error));
    EXPECT_EQ(error, QStringLiteral("Staging directory /opt/vek/tmp/logs is not allowed: is one of the agent's own "
                                    "folders"));
    QDir(logs).removeRecursively();
}

TEST_F(StagingDirectoryPolicy, PreparingCreatesAPrivateMarkedDirectoryOrChecksTheOneThere)
{
    const QString dir = kWork + QStringLiteral("/new/stage");
    EXPECT_TRUE(CStagingDirectoryPolicy::prepareDirectory(dir));
    EXPECT_EQ(globaltest::modeOf(dir) & 07777, 0700u);
    EXPECT_EQ(globaltest::modeOf(kWork + QStringLiteral("/new")) & 07777, 0755u);
    EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/.vekstaging")).isFile());

    // An existing folder is filled only when it is root's and closed to others;
    // it is not marked for being filled.
    const QString open = kWork + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    const int before = globaltest::countLogLines(LOG_ERROR, QString());
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(open));
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QString()), before + 1);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    EXPECT_TRUE(CStagingDirectoryPolicy::prepareDirectory(open));
    EXPECT_FALSE(QFileInfo::exists(open + QStringLiteral("/.vekstaging")));

    const QString link = kWork + QStringLiteral("/link");
    ASSERT_EQ(::symlink(QFile::encodeName(open).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(link));

    // A refused path: its ERROR line, and nothing created.
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(QStringLiteral("/etc/stage")));
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR,
                                        QStringLiteral("Staging directory /etc/stage is not allowed: lies inside /etc")),
              1);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/stage")));
}

} // namespace
