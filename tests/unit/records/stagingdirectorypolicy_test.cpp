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

// /var/tmp is one of the permitted places, so a plain folder of root's below this one is
// acceptable. A refusal in the tests then comes from what the test did to it: a link, an owner, a
// mode or its contents.
const QString kWork = QStringLiteral("/var/tmp/policytest");

// The tests need root: they chown to other users and create folders under /opt/vek. They share
// fixed paths, so two of them running at once would remove each other's folders.
class StagingDirectoryPolicy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        // Clears what an aborted run left behind. Old links would make symlink() fail because the
        // name exists, and old markers or modes would change the verdicts.
        QDir(kWork).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kWork));
    }
    void TearDown() override
    {
        // removeRecursively takes links away as links and does not enter them. That matters here,
        // as tests leave links to /etc and to / in this folder.
        QDir(kWork).removeRecursively();
        // Some tests also make folders in the agent's own tree, outside kWork. For the tests that
        // don't, the removal finds nothing to do.
        QDir(QStringLiteral("/opt/vek/tmp/policytest")).removeRecursively();
        QDir(QStringLiteral("/opt/vek/tmp/logs")).removeRecursively();
        CGlobal::closeGlobalLogger();
    }
};

// The reason doubles as the verdict: a row with an empty reason expects acceptance, any other text
// expects refusal with exactly that text.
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
        // Starts null. In Qt a null string equals an empty one, so an accepted path passes whether
        // the policy clears the reason or leaves it alone.
        QString reason;
        EXPECT_EQ(CStagingDirectoryPolicy::isAcceptable(QString::fromUtf8(c.path), reason), *c.reason == '\0')
            << c.path;
        EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.path;
    }
}

// Both texts start with a verb because they follow the path in a sentence: "Staging directory /etc
// is not allowed: is not a folder below ...".
const char kOutside[] =
    "is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, /scratch or /vmfs/volumes";
const char kOwn[] = "is one of the agent's own folders";

// The rows mark the borders of the rules. Below /opt one more level is needed: /opt/acme/stage
// passes, /opt/acme does not. Names are compared as whole elements: /optical/stage is not below
// /opt, and /tmp/KIVRUKstage is not the agent's /tmp/KIVRUK. Of the agent's tree just the default
// folder itself is open; stagingdirectory2 and stagingdirectory/x are refused.
TEST_F(StagingDirectoryPolicy, PathsAsWrittenAreJudgedByTheirRules)
{
    // Where two rules could apply, the rows fix which one speaks. /opt/vek/tmp/../vital is refused
    // for its .. element, not as the agent's own. /usr/local/vek is reported as the agent's own,
    // although its neighbour /usr/local/bin is reported as outside the permitted places.
    const PathCase cases[] = {
        {"/opt/vek/tmp/stagingdirectory", ""},
        {"/opt/vek/tmp/stagingdirectory/", ""},
        {"/var/tmp/stage", ""},
        {"/tmp/stage", ""},
        {"/srv/stage", ""},
        {"/mnt/stage", ""},
        {"/data/stage", ""},
        {"/scratch/stage", ""},
        {"/vmfs/volumes/datastore1", ""},
        {"/vmfs/volumes/datastore1/stage", ""},
        {"/opt/acme/stage", ""},
        {"/opt/acme/stage/", ""},
        {"/tmp/KIVRUKstage", ""},
        {"", "not an absolute path"},
        {"relative/dir", "not an absolute path"},
        {"/opt/vek/tmp/../vital", "holds a . or .. element"},
        {"/data/./stage", "holds a . or .. element"},
        {"/var/tmp/stage/..", "holds a . or .. element"},
        {"/", kOutside},
        {"/etc", kOutside},
        {"/etc/cron.d", kOutside},
        {"/root/.ssh", kOutside},
        {"/home/u1/stage", kOutside},
        {"/usr/local/bin", kOutside},
        {"/usr/local/stage/x", kOutside},
        {"/usr/lib", kOutside},
        {"/var/log/stage", kOutside},
        {"/proc/self/x", kOutside},
        {"/dev/shm/stage", kOutside},
        {"/etcetera/stage", kOutside},
        {"/tmp", kOutside},
        {"/tmp/", kOutside},
        {"/var/tmp", kOutside},
        {"/var/tmp/", kOutside},
        {"/srv", kOutside},
        {"/mnt", kOutside},
        {"/data", kOutside},
        {"/scratch", kOutside},
        {"/vmfs/volumes", kOutside},
        {"/vmfs/devices/stage", kOutside},
        {"/opt", kOutside},
        {"/opt/acme", kOutside},
        {"/opt/acme/", kOutside},
        {"/optical/stage", kOutside},
        {"/opt/vek", kOwn},
        {"/opt/vek/tmp", kOwn},
        {"/opt/vek/tmp/", kOwn},
        {"/opt/vek/vital/x", kOwn},
        {"/opt/vek/bin/x", kOwn},
        {"/opt/vek/tmp/logs", kOwn},
        {"/opt/vek/tmp/logs/stage", kOwn},
        {"/opt/vek/tmp/stagingdirectory2", kOwn},
        {"/opt/vek/tmp/stagingdirectory/x", kOwn},
        {"/opt/vek/signature_files/x", kOwn},
        {"/opt/kiv/kivvek/stagingdirectory", kOwn},
        {"/opt/Quillet_Component/stage", kOwn},
        {"/usr/local/vek", kOwn},
        {"/usr/local/vek/stage", kOwn},
        {"/tmp/KIVRUK", kOwn},
        {"/tmp/KIVRUK/localhost", kOwn},
        {"/media/kivvekvmediaiso", kOwn},
        {"/media/kivvekvmediaiso/packages", kOwn},
        {"/var/log/ruk", kOwn},
        {"/var/log/ruk/localhost", kOwn},
    };
    for (const PathCase &c : cases) {
        // The old text must be replaced, also on acceptance, where the reason has to end up empty.
        // A policy that wrote the reason on refusal alone would leave "stale" here.
        QString reason = QStringLiteral("stale");
        const bool accepted = CStagingDirectoryPolicy::isAcceptable(QString::fromUtf8(c.path), reason);
        EXPECT_EQ(accepted, *c.reason == '\0') << c.path;
        EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.path;
    }
}

// A line break would split the setting's line in every file that carries it;
// the log shows such a path escaped, on one line.
TEST_F(StagingDirectoryPolicy, PathsWithControlCharactersAreRefused)
{
    struct Case
    {
        // A QString and not a C string, because one row holds a zero character, which would end a
        // C string after "/var/tmp/st".
        QString path;
        // The path as notAllowedText writes it into the message.
        const char *shown;
    };
    // Line break, return and tab get their short escapes, the other two \x and two capital hex
    // digits: 0 becomes \x00 and 27 becomes \x1B. The last literal is split before "age" because
    // its a is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {QStringLiteral("/var/tmp/stage\n[<MODE>]"), "/var/tmp/stage\\n[<MODE>]"},
        {QStringLiteral("/var/tmp/st\rage"), "/var/tmp/st\\rage"},
        {QStringLiteral("/var/tmp/st\tage"), "/var/tmp/st\\tage"},
        {QStringLiteral("/var/tmp/st") + QChar(0) + QStringLiteral("age"), "/var/tmp/st\\x00age"},
        {QStringLiteral("/var/tmp/st\x1b" "age"), "/var/tmp/st\\x1Bage"},
    };
    for (const Case &c : cases) {
        QString reason;
        EXPECT_FALSE(CStagingDirectoryPolicy::isAcceptable(c.path, reason)) << c.shown;
        EXPECT_EQ(reason, QStringLiteral("holds a control character")) << c.shown;
        // The raw path goes in and the escaped one comes out, so the escaping is the work of
        // notAllowedText and callers need not do it first.
        EXPECT_EQ(CStagingDirectoryPolicy::notAllowedText(c.path, reason),
                  QStringLiteral("Staging directory %1 is not allowed: holds a control character")
                      .arg(QString::fromUtf8(c.shown)));
    }
}

TEST_F(StagingDirectoryPolicy, LinksAreJudgedWhereTheyLead)
{
    // The links are root's own, made by the test, so their owner is no ground for refusal; what
    // counts here is where they lead.
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(kWork + QStringLiteral("/toetc")).constData()), 0);
    // Through this link toroot/srv means /srv, which is refused because a permitted place is not
    // itself a folder below one.
    ASSERT_EQ(::symlink("/", QFile::encodeName(kWork + QStringLiteral("/toroot")).constData()), 0);
    ASSERT_TRUE(QDir().mkpath(kWork + QStringLiteral("/real/stage")));
    ASSERT_EQ(::symlink(QFile::encodeName(kWork + QStringLiteral("/real")).constData(),
                        QFile::encodeName(kWork + QStringLiteral("/toreal")).constData()),
              0);
    // The target must exist, otherwise the link would dangle and the case would test something
    // else.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp/logs")));
    ASSERT_EQ(::symlink("/opt/vek/tmp/logs", QFile::encodeName(kWork + QStringLiteral("/tologs")).constData()), 0);
    // The rows also name folders that don't exist yet. toetc/new/deeper is judged as
    // /etc/new/deeper, so a missing tail can't hide where the existing part leads, while
    // toreal/missing/stage stays below kWork and passes.
    const PathCase cases[] = {
        {"/var/tmp/policytest/toetc", kOutside},
        {"/var/tmp/policytest/toetc/stage", kOutside},
        {"/var/tmp/policytest/toetc/new/deeper", kOutside},
        {"/var/tmp/policytest/toroot", kOutside},
        {"/var/tmp/policytest/toroot/srv", kOutside},
        {"/var/tmp/policytest/tologs", kOwn},
        {"/var/tmp/policytest/tologs/stage", kOwn},
        {"/var/tmp/policytest/toreal/stage", ""},
        {"/var/tmp/policytest/toreal/missing/stage", ""},
    };
    expectJudged(cases);
    // The existing part is resolved, toreal to real, and the missing rest, missing/stage, is added
    // unchanged.
    EXPECT_EQ(CStagingDirectoryPolicy::resolvedPath(kWork + QStringLiteral("/toreal/missing/stage")),
              kWork + QStringLiteral("/real/missing/stage"));
    // Nothing of this path exists, so there is no link to follow and just the trailing slash goes.
    EXPECT_EQ(CStagingDirectoryPolicy::resolvedPath(QStringLiteral("/nonexistent/a/")),
              QStringLiteral("/nonexistent/a"));
}

// Every folder on the way must be one only root can change; a sticky folder
// of root's (others cannot move root's entries in it) may lie on the way.
TEST_F(StagingDirectoryPolicy, FoldersOthersCanChangeAreRefusedOnTheWay)
{
    // Each of these folders gets one property of its own, while the stage folder inside stays
    // root's. A refusal of the stage folder can thus come from its parent alone.
    const QString user = kWork + QStringLiteral("/u1");
    const QString group = kWork + QStringLiteral("/grp");
    const QString open = kWork + QStringLiteral("/open");
    const QString sticky = kWork + QStringLiteral("/sticky");
    for (const QString &dir : {user, group, open, sticky})
        ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/stage")));
    ASSERT_EQ(::chown(QFile::encodeName(user).constData(), 1000, 1000), 0);
    // The modes are set by chmod because the umask would cut group and other write bits from a
    // mode given at creation.
    ASSERT_EQ(::chmod(QFile::encodeName(group).constData(), 0775), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(sticky).constData(), 01777), 0);
    // A link of root's that leads into the user's folder: the way to its target is judged too, so
    // the reason names u1 and not the link.
    ASSERT_EQ(::symlink(QFile::encodeName(user + QStringLiteral("/stage")).constData(),
                        QFile::encodeName(kWork + QStringLiteral("/touser")).constData()),
              0);
    // The reverse: a link that lies in the user's folder and leads to a good place.
    // u1/tovartmp/stage would resolve to /var/tmp/stage, but the owner of u1 can point the link
    // elsewhere at any time, so the path is refused.
    ASSERT_EQ(::symlink("/var/tmp", QFile::encodeName(user + QStringLiteral("/tovartmp")).constData()), 0);
    // Here the last folder itself belongs to the user, so the reason is about the path itself,
    // without "lies under".
    const QString userStage = kWork + QStringLiteral("/ownstage");
    ASSERT_TRUE(QDir().mkpath(userStage));
    ASSERT_EQ(::chown(QFile::encodeName(userStage).constData(), 1000, 1000), 0);
    // The sticky folder shows the difference between lying on the way and being the target:
    // sticky/stage passes, sticky itself is refused because others may write to it. The rows with
    // a missing folder show that a bad parent is found before anything below it exists.
    const PathCase cases[] = {
        {"/var/tmp/policytest/u1/stage", "lies under /var/tmp/policytest/u1: it is not owned by root"},
        {"/var/tmp/policytest/u1/missing/stage", "lies under /var/tmp/policytest/u1: it is not owned by root"},
        {"/var/tmp/policytest/grp/stage", "lies under /var/tmp/policytest/grp: its group may write to it"},
        {"/var/tmp/policytest/open/stage", "lies under /var/tmp/policytest/open: others may write to it"},
        {"/var/tmp/policytest/open/missing/stage", "lies under /var/tmp/policytest/open: others may write to it"},
        {"/var/tmp/policytest/grp/missing/stage", "lies under /var/tmp/policytest/grp: its group may write to it"},
        {"/var/tmp/policytest/touser", "lies under /var/tmp/policytest/u1: it is not owned by root"},
        {"/var/tmp/policytest/u1/tovartmp/stage", "lies under /var/tmp/policytest/u1: it is not owned by root"},
        {"/var/tmp/policytest/ownstage", "is not owned by root"},
        {"/var/tmp/policytest/sticky", "is writable by group or others"},
        {"/var/tmp/policytest/sticky/stage", ""},
        {"/var/tmp/policytest/missing/stage", ""},
    };
    expectJudged(cases);
    // Nothing is made below a folder another user owns or may change.
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(user + QStringLiteral("/new")));
    EXPECT_FALSE(QFileInfo::exists(user + QStringLiteral("/new")));
    // Two levels are missing here. Checking for the first is enough, as the second can't exist
    // without it.
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(open + QStringLiteral("/new/stage")));
    EXPECT_FALSE(QFileInfo::exists(open + QStringLiteral("/new")));
    // The path goes through the link, so a wrongly made folder would turn up at the target,
    // u1/stage/new; that is where the next check looks.
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(kWork + QStringLiteral("/touser/new")));
    EXPECT_FALSE(QFileInfo::exists(user + QStringLiteral("/stage/new")));
}

// A folder counts as the agent's own either as the default folder or by a valid marker file. Being
// root's, or lying below /opt/vek/tmp, is not enough.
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
    // The default folder needs no marker: the test neither makes the folder nor marks it.
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(QStringLiteral("/opt/vek/tmp/stagingdirectory")));

    // A marker that is a link, or a folder, does not count, nor is it replaced.
    const QString marker = dir + QStringLiteral("/.vekstaging");
    // The link leads to a regular file of root's, so a check that followed it would find a good
    // marker. The marker has to be judged as the link it is.
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(marker).constData()), 0);
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
    // The failed markOwned must leave the link as it was, neither replaced nor removed.
    EXPECT_TRUE(QFileInfo(marker).isSymLink());
    ASSERT_TRUE(QFile::remove(marker));
    ASSERT_TRUE(QDir().mkdir(marker));
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
    ASSERT_TRUE(QDir().rmdir(marker));

    EXPECT_TRUE(CStagingDirectoryPolicy::markOwned(dir));
    // The mask drops the file type bits and keeps the permission bits, so the comparison is with
    // the plain mode 0600.
    EXPECT_EQ(globaltest::modeOf(marker) & 07777, 0600u);
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(dir));
    // A trailing slash must not change the answer, since a path may be written either way.
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(dir + QStringLiteral("/")));
    EXPECT_TRUE(CStagingDirectoryPolicy::markOwned(dir)); // already marked
    // A marker of another user does not count.
    ASSERT_EQ(::chown(QFile::encodeName(marker).constData(), 1234, 1234), 0);
    EXPECT_FALSE(CStagingDirectoryPolicy::isOwned(dir));
    // An existing marker of another user is not taken over: marking fails, and the folder stays
    // not owned.
    EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(dir));
}

// What the agent marks, chmods and empties is the folder judged on its own
// descriptor: a link at the name (a user's, planted in a folder open to all)
// or a folder of another user is refused and left as it was, no mode
// changed, no marker made. The agent's own folder is emptied in place.
TEST_F(StagingDirectoryPolicy, OnlyARootFolderAtTheNameIsEmptiedOrMarked)
{
    // The folder a wrongly followed link would reach. It belongs to root and would pass by itself,
    // so the refusal must come from the link.
    const QString victim = kWork + QStringLiteral("/victim");
    ASSERT_TRUE(QDir().mkpath(victim));
    // A known mode to compare with later. It differs from the 0700 that emptying sets, so a chmod
    // that went through the link would show.
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0755), 0);
    ASSERT_TRUE(globaltest::writeText(victim + QStringLiteral("/keep"), "root's"));
    const QString link = kWork + QStringLiteral("/link");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(link).constData()), 0);
    // lchown changes the link and not its target, which chown would do. Root's link to a good
    // folder is followed elsewhere; the user's ownership of this one makes it refusable.
    ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), 1000, 1000), 0);
    const QString theirs = kWork + QStringLiteral("/theirs");
    ASSERT_TRUE(QDir().mkpath(theirs));
    ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0755), 0);
    ASSERT_TRUE(globaltest::writeText(theirs + QStringLiteral("/keep"), "theirs"));
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 1000, 1000), 0);
    const struct
    {
        QString path;
        // The folder that must stay untouched: for the link its target, for the other row the
        // folder itself.
        QString inspected;
        QString reason;
    } refused[] = {
        {link, victim, QString()}, // the walker's own words for the link
        {theirs, theirs, theirs + QStringLiteral(": it is not owned by root")},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.path.toStdString());
        EXPECT_FALSE(CStagingDirectoryPolicy::markOwned(r.path));
        QString error;
        EXPECT_FALSE(CStagingDirectoryPolicy::emptyDirectory(r.path, error));
        if (r.reason.isEmpty()) {
            // With an empty reason notAllowedText gives just the opening of the message. The test
            // ties itself to that opening and leaves the rest of the wording for links open.
            EXPECT_TRUE(error.startsWith(CStagingDirectoryPolicy::notAllowedText(r.path, QString()))) << qPrintable(error);
        } else {
            EXPECT_EQ(error, CStagingDirectoryPolicy::notAllowedText(r.path, r.reason));
        }
        // Removal has a result of its own kind, and a refused folder must be reported as Failed.
        EXPECT_EQ(CStagingDirectoryPolicy::removeDirectory(r.path, error), CStagingDirectoryPolicy::Removal::Failed);
        // The Hidden filter is needed because the marker's name starts with a dot. The list must
        // hold "keep" alone, which proves both that nothing was deleted and that no marker was
        // made.
        EXPECT_EQ(QDir(r.inspected).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("keep")});
        EXPECT_EQ(globaltest::modeOf(r.inspected) & 07777, 0755u);
    }

    // The agent's own: everything goes but the marker, the folder stays the
    // same one (its inode), links go as links, and it is closed to others.
    const QString own = kWork + QStringLiteral("/own");
    // The contents cover the kinds of entry that emptying has to handle: nested folders, a hidden
    // file, a pipe and a link to a folder.
    ASSERT_TRUE(globaltest::writeText(own + QStringLiteral("/x64/deep/c.rpm"), "x"));
    ASSERT_TRUE(globaltest::writeText(own + QStringLiteral("/.hidden"), "x"));
    // Opening a pipe to read can wait for a writer without end, so it has to be removed by name.
    ASSERT_EQ(::mkfifo(QFile::encodeName(own + QStringLiteral("/fifo")).constData(), 0600), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(own + "/tovictim").constData()), 0);
    // Wider than 0700, so the mode checked after emptying must have been set by it.
    ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), 0755), 0);
    // The marker is set before emptying and must survive it, as it is what keeps the folder the
    // agent's own.
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(own));
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(own).constData(), &before), 0);
    QString error;
    EXPECT_TRUE(CStagingDirectoryPolicy::emptyDirectory(own, error)) << qPrintable(error);
    struct stat after {};
    ASSERT_EQ(::lstat(QFile::encodeName(own).constData(), &after), 0);
    // The same inode means the folder was emptied in place. Deleting and remaking it would leave a
    // moment in which someone else could take the name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0700u);
    // The System filter makes QDir list pipes too; without it a pipe left behind would go
    // unnoticed.
    EXPECT_EQ(QDir(own).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QLatin1String(CStagingDirectoryPolicy::MarkerName)});
    // The link to victim was removed without being followed, so its file is still there.
    EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("keep")});
}

// Clearing deletes contents, so two conditions are checked: the path must be acceptable, and the
// folder must be empty or marked. The test moves one folder through these states in turn.
TEST_F(StagingDirectoryPolicy, ClearingNeedsAnOwnedOrEmptyAcceptableDirectory)
{
    const QString dir = kWork + QStringLiteral("/stage");
    ASSERT_TRUE(QDir().mkpath(dir));
    QString error;
    // Empty and unmarked is allowed, as there is nothing of anyone's to lose.
    EXPECT_TRUE(CStagingDirectoryPolicy::mayClear(dir, error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(globaltest::writeText(dir + QStringLiteral("/foreign"), "x"));
    EXPECT_FALSE(CStagingDirectoryPolicy::mayClear(dir, error));
    EXPECT_EQ(error, QStringLiteral("Staging directory %1 is not the agent's own; not cleared").arg(dir));
    // Marking works on a folder that already holds files. The file is still there, so the changed
    // answer in the next check rests on the marker alone.
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(dir));
    EXPECT_TRUE(CStagingDirectoryPolicy::mayClear(dir, error));
    EXPECT_FALSE(CStagingDirectoryPolicy::mayClear(QStringLiteral("/etc"), error));
    // A bad path is reported with the policy's own reason, not with the text about a folder that
    // is not the agent's.
    EXPECT_EQ(error, QStringLiteral("Staging directory /etc is not allowed: %1").arg(QLatin1String(kOutside)));
    // The agent's own folders beside the default are never emptied.
    const QString logs = QStringLiteral("/opt/vek/tmp/logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    // A file in the folder, so that a wrong permission to clear would cost real contents.
    ASSERT_TRUE(globaltest::writeText(logs + QStringLiteral("/vek_deploy_results.txt"), "kept"));
    EXPECT_FALSE(CStagingDirectoryPolicy::mayClear(logs, error));
    EXPECT_EQ(error, QStringLiteral("Staging directory /opt/vek/tmp/logs is not allowed: is one of the agent's own "
                                    "folders"));
    QDir(logs).removeRecursively();
}

// A value from the controller or a configuration file becomes the setting
// only where every later use will take it: a folder there already must be
// the agent's or empty, as the set command asks of its target.
TEST_F(StagingDirectoryPolicy, AValueIsTakenOnlyWhereItsUsesWillBeAllowed)
{
    const QString empty = kWork + QStringLiteral("/empty");
    const QString marked = kWork + QStringLiteral("/marked");
    const QString markedFull = kWork + QStringLiteral("/markedfull");
    const QString foreign = kWork + QStringLiteral("/foreign");
    // The four states of an existing folder: empty, marked, marked with contents, and unmarked
    // with contents. mkpath makes foreign on the way to its .ssh.
    for (const QString &dir : {empty, marked, markedFull, foreign + QStringLiteral("/.ssh")})
        ASSERT_TRUE(QDir().mkpath(dir));
    // Closed to others, so the refusal below can't come from its mode and must come from its
    // contents.
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0700), 0);
    ASSERT_TRUE(globaltest::writeText(foreign + QStringLiteral("/.ssh/authorized_keys"), "ssh-ed25519 AAAA"));
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(marked));
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(markedFull));
    ASSERT_TRUE(globaltest::writeText(markedFull + QStringLiteral("/a.rpm"), "x"));
    // A folder that doesn't exist yet can be taken, since it can be made later. A marked one can
    // be taken whether or not it holds files; the path rules still apply before that.
    const PathCase cases[] = {
        {"/var/tmp/policytest/missing", ""},
        {"/var/tmp/policytest/empty", ""},
        {"/var/tmp/policytest/marked", ""},
        {"/var/tmp/policytest/markedfull", ""},
        {"/opt/vek/tmp/stagingdirectory", ""},
        {"/var/tmp/policytest/foreign", "is not empty and not the agent's own"},
        {"/root/.ssh", kOutside},
        {"/usr/local/bin", kOutside},
        {"/tmp/KIVRUK", kOwn},
    };
    for (const PathCase &c : cases) {
        // As in the table of paths, a stale reason must be cleared on acceptance.
        QString reason = QStringLiteral("stale");
        EXPECT_EQ(CStagingDirectoryPolicy::isTakeable(QString::fromUtf8(c.path), reason), *c.reason == '\0') << c.path;
        EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.path;
    }
    // Refused: one WARN, not repeated for the same value offered again.
    EXPECT_FALSE(CStagingDirectoryPolicy::mayTake(foreign));
    EXPECT_FALSE(CStagingDirectoryPolicy::mayTake(foreign));
    EXPECT_EQ(globaltest::countLogLines(LOG_WARN, QStringLiteral("Staging directory %1 is not allowed: is not empty "
                                                                 "and not the agent's own; the current setting is kept")
                                                      .arg(foreign)),
              1);
    EXPECT_TRUE(CStagingDirectoryPolicy::mayTake(empty));
    // mayTake judges and changes nothing: the folder is accepted but not marked.
    EXPECT_FALSE(QFileInfo::exists(empty + QStringLiteral("/.vekstaging")));
}

// prepareDirectory either makes the folder, private and marked, or checks one that is there and
// leaves it unmarked. The difference matters later: an unmarked folder with files in it is refused
// by mayClear.
TEST_F(StagingDirectoryPolicy, PreparingCreatesAPrivateMarkedDirectoryOrChecksTheOneThere)
{
    const QString dir = kWork + QStringLiteral("/new/stage");
    // The folders it will make are named and judged before any is made.
    QString reason;
    // The optional third argument collects the missing folders from the top down, here new and
    // then new/stage. isAcceptable itself makes none of them, as the check for new shows.
    QStringList toMake;
    EXPECT_TRUE(CStagingDirectoryPolicy::isAcceptable(dir, reason, &toMake));
    EXPECT_EQ(toMake, QStringList({kWork + QStringLiteral("/new"), dir}));
    EXPECT_FALSE(QFileInfo::exists(kWork + QStringLiteral("/new")));
    EXPECT_TRUE(CStagingDirectoryPolicy::prepareDirectory(dir));
    // The message uses %1 twice; arg with two values fills both places in one step, giving the
    // folder at the start and again at the end of the list.
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Staging directory %1: making %2/new, %1")
                                                      .arg(dir, kWork)),
              1);
    EXPECT_EQ(QFileInfo(kWork + QStringLiteral("/new")).ownerId(), 0u);
    // The staging folder is closed to others with 0700, while the parent made on the way gets the
    // ordinary 0755.
    EXPECT_EQ(globaltest::modeOf(dir) & 07777, 0700u);
    EXPECT_EQ(globaltest::modeOf(kWork + QStringLiteral("/new")) & 07777, 0755u);
    EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/.vekstaging")).isFile());

    // An existing folder is filled only when it is root's and closed to others;
    // it is not marked for being filled.
    const QString open = kWork + QStringLiteral("/open");
    // The folder is root's, so just the mode set next makes it unfit.
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    // Compared as a difference, since earlier steps may have logged errors and the text of this
    // one isn't fixed here.
    const int before = globaltest::countLogLines(LOG_ERROR, QString());
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(open));
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QString()), before + 1);
    // The same folder passes once others can't write to it, so the write bits alone caused the
    // refusal. Reading by others, as 0755 allows, is no obstacle.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    EXPECT_TRUE(CStagingDirectoryPolicy::prepareDirectory(open));
    EXPECT_FALSE(QFileInfo::exists(open + QStringLiteral("/.vekstaging")));

    const QString link = kWork + QStringLiteral("/link");
    ASSERT_EQ(::symlink(QFile::encodeName(open).constData(), QFile::encodeName(link).constData()), 0);
    // Root's link is followed as the policy judged it: the folder it leads to.
    EXPECT_TRUE(CStagingDirectoryPolicy::prepareDirectory(link));
    EXPECT_FALSE(QFileInfo::exists(open + QStringLiteral("/.vekstaging")));
    // Changing the owner of the link alone turns the accepted path into a refused one, though its
    // target is the same: the link's owner could point it elsewhere.
    ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), 1000, 1000), 0);
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(link));

    // A refused path: its ERROR line, and nothing created.
    EXPECT_FALSE(CStagingDirectoryPolicy::prepareDirectory(QStringLiteral("/etc/stage")));
    // The count covers the full line with its reason, so the refusal must be logged once and with
    // the text of the path rules.
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Staging directory /etc/stage is not allowed: %1")
                                                       .arg(QLatin1String(kOutside))),
              1);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/stage")));
}

} // namespace
