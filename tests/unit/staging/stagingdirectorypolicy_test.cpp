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
#include "staging/stagingdirectorypolicy.h"

namespace {

// Lies outside /opt/vek/tmp on purpose: folders below that tree count as the agent's own by their
// place, and here ownership must depend on the marker.
const QString kWork = QStringLiteral("/var/tmp/policytest");

class StagingDirectoryPolicy : public ::testing::Test
{
protected:
    // The log is started first because some cases count ERROR lines. Removing the work folder
    // clears what an interrupted earlier run may have left.
    void SetUp() override
    {
        globaltest::startLog();
        QDir(kWork).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kWork));
    }
    // The second folder is made by the ownership case inside the agent's tree. removeRecursively
    // deletes links themselves and does not follow them, which matters here because the work
    // folder holds links to /etc and to the root.
    void TearDown() override
    {
        QDir(kWork).removeRecursively();
        QDir(QStringLiteral("/opt/vek/tmp/policytest")).removeRecursively();
        CGlobal::closeGlobalLogger();
    }
};

// One field carries both expectations: an empty reason means the path is accepted, any other text
// means it is refused with exactly that reason.
struct PathCase
{
    const char *path;
    const char *reason; // empty: acceptable
};

TEST_F(StagingDirectoryPolicy, PathsAsWrittenAreJudgedByTheirRules)
{
    // The dot rule comes before any resolving: /opt/vek/tmp/../vital is refused for its form, not
    // for where it leads. A trailing slash changes nothing. Names are compared by whole elements,
    // so /etc/stage lies inside /etc but /etcetera/stage does not.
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
        {"/etcetera/stage", ""},
    };
    for (const PathCase &c : cases) {
        // The leftover text shows that an accepted path also empties the reason, so callers may
        // reuse one string for several checks.
        QString reason = QStringLiteral("stale");
        const bool accepted = CStagingDirectoryPolicy::isAcceptable(QString::fromUtf8(c.path), reason);
        EXPECT_EQ(accepted, *c.reason == '\0') << c.path;
        EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.path;
    }
}

TEST_F(StagingDirectoryPolicy, LinksAreJudgedWhereTheyLead)
{
    // These two links lead from an acceptable place into refused ones; judged by their written
    // paths alone, both would pass.
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(kWork + QStringLiteral("/toetc")).constData()), 0);
    ASSERT_EQ(::symlink("/", QFile::encodeName(kWork + QStringLiteral("/toroot")).constData()), 0);
    ASSERT_TRUE(QDir().mkpath(kWork + QStringLiteral("/real/stage")));
    ASSERT_EQ(::symlink(QFile::encodeName(kWork + QStringLiteral("/real")).constData(),
                        QFile::encodeName(kWork + QStringLiteral("/toreal")).constData()),
              0);
    // Parts that do not exist yet are judged too: toetc/new/deeper becomes /etc/new/deeper and is
    // refused, although neither "new" nor "deeper" has to be there. The same holds for accepted
    // paths, as toreal/missing/stage shows.
    const PathCase cases[] = {
        {"/var/tmp/policytest/toetc", "is a system directory"},
        {"/var/tmp/policytest/toetc/stage", "lies inside /etc"},
        {"/var/tmp/policytest/toetc/new/deeper", "lies inside /etc"},
        {"/var/tmp/policytest/toroot/srv", "is a system directory"},
        {"/var/tmp/policytest/toreal/stage", ""},
        {"/var/tmp/policytest/toreal/missing/stage", ""},
    };
    for (const PathCase &c : cases) {
        QString reason;
        EXPECT_EQ(CStagingDirectoryPolicy::isAcceptable(QString::fromUtf8(c.path), reason), *c.reason == '\0')
            << c.path;
        EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.path;
    }
    // The existing part is resolved and the missing rest is appended unchanged: toreal turns into
    // real, then /missing/stage follows.
    EXPECT_EQ(CStagingDirectoryPolicy::resolvedPath(kWork + QStringLiteral("/toreal/missing/stage")),
              kWork + QStringLiteral("/real/missing/stage"));
    // With nothing on the path to resolve, it comes back as written apart from the trailing slash.
    EXPECT_EQ(CStagingDirectoryPolicy::resolvedPath(QStringLiteral("/nonexistent/a/")),
              QStringLiteral("/nonexistent/a"));
}

TEST_F(StagingDirectoryPolicy, OwnershipComesFromTheTreeOrTheMarker)
{
    const QString dir = kWork + QStringLiteral("/stage");
    ASSERT_TRUE(QDir().mkpath(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    // Being below /opt/vek/tmp is enough without a marker, but the tree's top itself does not
    // count.
    const QString inTree = QStringLiteral("/opt/vek/tmp/policytest");
    ASSERT_TRUE(QDir().mkpath(inTree));
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(inTree));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(QStringLiteral("/opt/vek/tmp")));

    // A marker that is a link, or a folder, does not count, nor is it replaced.
    const QString marker = dir + QStringLiteral("/.vekstaging");
    // The link's target is an ordinary file of root, so a check that followed the link would take
    // it for a valid marker.
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(marker).constData()), 0);
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
    EXPECT_TRUE(QFileInfo(marker).isSymLink());
    // Removes the link and leaves /etc/passwd alone, making room for a folder of the same name.
    ASSERT_TRUE(QFile::remove(marker));
    ASSERT_TRUE(QDir().mkdir(marker));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
    ASSERT_TRUE(QDir().rmdir(marker));

    EXPECT_TRUE(CStagingDirectoryPolicy::markOwned(dir));
    // The mask drops the file type and keeps the permission bits, including setuid, setgid and
    // sticky, so the marker must be readable and writable by its owner and have nothing else set.
    EXPECT_EQ(globaltest::modeOf(marker) & 07777, 0600u);
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(dir + QStringLiteral("/")));
    EXPECT_TRUE(CStagingDirectoryPolicy::markOwned(dir)); // already marked
    // A marker of another user does not count.
    ASSERT_EQ(::chown(QFile::encodeName(marker).constData(), 1234, 1234), 0);
    // Marking does not take over another user's marker but fails. The chown before this needs root
    // rights, so the case has to run as root.
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
}

TEST_F(StagingDirectoryPolicy, ClearingNeedsAnOwnedOrEmptyAcceptableDirectory)
{
    const QString dir = kWork + QStringLiteral("/stage");
    ASSERT_TRUE(QDir().mkpath(dir));
    QString error;
    // An empty folder may be cleared without a marker, as there is nothing in it to lose; one
    // foreign file below is enough to turn the answer round.
    EXPECT_TRUE(CStagingDirectoryPolicy::mayClear(dir, error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(globaltest::writeText(dir + QStringLiteral("/foreign"), "x"));
    EXPECT_FALSE(CStagingDirectoryPolicy::mayClear(dir, error));
    EXPECT_EQ(error, QStringLiteral("Staging directory %1 is not the agent's own; not cleared").arg(dir));
    // Marking is possible on a filled folder too, and from then on everything in it may be
    // cleared, the foreign file included.
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(dir));
    EXPECT_TRUE(CStagingDirectoryPolicy::mayClear(dir, error));
    // The path is judged as well as the ownership, and the policy's reason is set behind the
    // common beginning of the message.
    EXPECT_FALSE(CStagingDirectoryPolicy::mayClear(QStringLiteral("/etc"), error));
    EXPECT_EQ(error, QStringLiteral("Staging directory /etc is not allowed: is a system directory"));
}

TEST_F(StagingDirectoryPolicy, PreparingCreatesAPrivateMarkedDirectoryOrChecksTheOneThere)
{
    const QString dir = kWork + QStringLiteral("/new/stage");
    // Neither the folder nor its parent exists yet. The last one is created closed to others with
    // 0700, while the parent on the way gets the usual 0755.
    EXPECT_TRUE(CStagingDirectoryPolicy::prepareDirectory(dir));
    EXPECT_EQ(globaltest::modeOf(dir) & 07777, 0700u);
    EXPECT_EQ(globaltest::modeOf(kWork + QStringLiteral("/new")) & 07777, 0755u);
    EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/.vekstaging")).isFile());

    // An existing folder is filled only when it is root's and closed to others;
    // it is not marked for being filled.
    const QString open = kWork + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    // The empty text matches any ERROR line, so the refusal must add exactly one, whatever its
    // wording.
    const int before = globaltest::countLogLines(LOG_ERROR, QString());
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(open));
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QString()), before + 1);
    // Others may now read the folder but not write to it, and that is enough for it to be
    // accepted.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    EXPECT_TRUE(CStagingDirectoryPolicy::prepareDirectory(open));
    // Left unmarked, the existing folder does not become the agent's own, so clearing it later is
    // refused while it holds files.
    EXPECT_FALSE(QFileInfo::exists(open + QStringLiteral("/.vekstaging")));

    // The target was accepted just above, so the refusal can only come from the last element being
    // a link.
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
