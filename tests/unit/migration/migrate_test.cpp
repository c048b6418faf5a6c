// The "-migratedb" migration from version directories, and its helpers.
//
// migrate() finds the version directories beside the installation (the parent
// of the executable's directory), so each case installs a copy of this test
// binary under /tmp/inst/bin and runs the migration there in a child process.
#include <gtest/gtest.h>

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "global/cglobal.h"
#include "migration/migrationsequence.h"
#include "migrationtesthelpers.h"
#include "testhelpers.h"

using migtest::missingInOrder;

using migtest::stringMember;

namespace {

// The installed copy lives in the bin directory below this one, so version directories created
// directly under it are the ones the migration finds.
const QString kRoot = QStringLiteral("/tmp/inst");

// The name may go on into the directory, as in 2_6_9_1/vek.pdb, since it is only appended to the
// root.
QString versionDir(const QString &name)
{
    return kRoot + QLatin1Char('/') + name;
}

// Creates a vek.pdb with the details table. A null user name leaves the table without a row,
// whereas an empty but non-null one would still add a row. A failing ASSERT leaves only this
// helper, so the calling case carries on.
void makeOldDatabase(const QString &directory, const QString &userName)
{
    QString sql = migtest::controllerDetailsTableSql();
    if (!userName.isNull())
        sql += migtest::controllerDetailsRowSql(userName);
    ASSERT_TRUE(migtest::runSql(directory + QStringLiteral("/vek.pdb"), sql));
}

// The password differs from the one in the old database's row, 9a8b7c here against c1f2e3 there,
// so a case can tell which source a migrated record came from.
QString recordText(const QString &userName, const QString &version)
{
    return QStringLiteral("{\"aroname\":\"localaro\",\"username\":\"%1\",\"password\":\"9a8b7c\","
                          "\"passphrase\":\"pp\",\"vekversionDB\":\"%2\",\"isread\":true,\"providertype\":0}")
        .arg(userName, version);
}

// Runs the migration in the installed copy; fails the case unless the child
// ran and the migration answered `expected`.
int runMigration(QStringList *messages, int expected = 0)
{
    QByteArray output;
    // The return value is the exit status of the child, not the answer of migrate(). A case
    // expecting the migration to fail therefore passes 1 as expected and still asserts that this
    // function returns 0.
    const int rc = migtest::runInstalledChild(kRoot, QStringLiteral("DISABLED_MigrateChild.Run"), messages, &output);
    if (rc != 0)
        ADD_FAILURE() << "child failed (" << rc << "):\n" << output.constData();
    // The closing newline belongs to the match: without it an expected 1 would also accept an
    // answer such as 12.
    const QByteArray want = "CHILDRESULT:" + QByteArray::number(expected) + '\n';
    if (!output.contains(want))
        ADD_FAILURE() << "the migration did not answer " << expected << ":\n" << output.constData();
    return rc;
}

class Migrate : public ::testing::Test
{
protected:
    // Each case starts from an empty installation, also when several run in one process.
    void SetUp() override
    {
        const QStringList entries = QDir(kRoot).entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
        for (const QString &name : entries) {
            // bin holds the installed copy of the test binary, so it survives the clean-up.
            if (name != QLatin1String("bin"))
                QDir(kRoot + QLatin1Char('/') + name).removeRecursively();
        }
        // Cases that expect a record to be written must create this directory again, through
        // mkpath or by writing a record. Its absence is what makes writing fail in
        // PreJsonVersionKeepsOldDataWhenRecordCannotBeWritten.
        QDir(QStringLiteral("/opt/vek/vital")).removeRecursively();
        // A version file left by another case would steer the choice of the previous version.
        QFile::remove(QStringLiteral("/opt/vek/tmp/vekversion.txt"));
    }
};

} // namespace

// Runs inside the installed copy (see runInstalledChild).
TEST(DISABLED_MigrateChild, Run)
{
    // Guards against a direct run with disabled tests enabled, which would otherwise migrate
    // whatever lies beside the directory of the test binary itself.
    if (qEnvironmentVariableIsEmpty("VEK_MIGRATION_CHILD"))
        GTEST_SKIP();
    migtest::startLogger();
    CGlobal::s_copyRetryDelayMs = 1;
    std::printf("CHILDLOG:%s\n", CGlobal::s_logFile.toUtf8().constData());
    // Flushed before the migration starts, so the log file's name is out even if migrate() ends
    // the process.
    std::fflush(stdout);
    CMigrationSequence migration;
    // runMigration looks for exactly this text and the number after it, so both places must change
    // together.
    std::printf("CHILDRESULT:%d\n", migration.migrate());
    std::fflush(stdout);
}

TEST_F(Migrate, NoVersionDirectoryAndNoRecordWritesDefaults)
{
    // The record's directory has to exist, or the defaults could not be written.
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    QStringList messages;
    ASSERT_EQ(0, runMigration(&messages));
    // An empty answer means that the messages were all found, in this order.
    EXPECT_EQ(QString(), missingInOrder(messages, {
        QStringLiteral("No previous version of VEK detected to migrate, migration is not needed."),
        QStringLiteral("Writing to Metadata in File: /opt/vek/vital/CVEKAroDetails.json"),
        QStringLiteral("Created JSON file with default values.")}));
    HSharedPtr record = migtest::readRecordFile();
    ASSERT_TRUE(record);
    EXPECT_EQ(QStringLiteral("localaro"), stringMember(record, QStringLiteral("aroname")));
    // The current version is written with a trailing dot and no fourth number. Its directory form
    // is 3_0_0_ for the same reason.
    EXPECT_EQ(QStringLiteral("3.0.0."), stringMember(record, QStringLiteral("vekversionDB")));
    EXPECT_EQ(QString(""), stringMember(record, QStringLiteral("username")));
}

// A readable record holds the stored log-in and is not replaced by defaults;
// a record that does not load is.
TEST_F(Migrate, NoVersionDirectoryKeepsReadableRecord)
{
    struct Case {
        const char *name;
        QByteArray text;
        bool kept;
    } cases[] = {
        {"readable", recordText(QStringLiteral("admin"), QStringLiteral("2.8.0.")).toUtf8(), true},
        {"not JSON", QByteArray("this is not a record"), false},
        {"cut off", QByteArray("{\"aroname\":\"localaro\",\"username\":\"adm"), false},
    };
    // SetUp runs once for the whole loop, not once per row, so each pass overwrites the record and
    // tidies up behind itself.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(migtest::writeRecordFile(c.text));
        QStringList messages;
        ASSERT_EQ(0, runMigration(&messages));
        HSharedPtr record = migtest::readRecordFile();
        ASSERT_TRUE(record);
        // The version is brought up to date in both outcomes: a kept record moves from 2.8.0. to
        // 3.0.0., and a replaced one is written with the current version.
        EXPECT_EQ(QStringLiteral("3.0.0."), stringMember(record, QStringLiteral("vekversionDB")));
        EXPECT_EQ(c.kept ? QStringLiteral("admin") : QString(""), stringMember(record, QStringLiteral("username")));
        EXPECT_EQ(c.kept, !messages.contains(QStringLiteral("Created JSON file with default values.")));
        // A record that does not load is kept aside, not dropped.
        const QString corrupt = migtest::recordFilePath() + QStringLiteral(".corrupt");
        // For a kept record the .corrupt file must not exist, which reads as empty. Otherwise it
        // must hold the damaged text byte for byte.
        EXPECT_EQ(c.kept ? QByteArray() : c.text, vektest::readFile(corrupt));
        // Removed so that the copy from one damaged record cannot be taken for that of the next.
        QFile::remove(corrupt);
        if (c.kept) {
            EXPECT_EQ(QStringLiteral("9a8b7c"), stringMember(record, QStringLiteral("password")));
            EXPECT_TRUE(messages.contains(QStringLiteral("JSON file is already present, updating the version")));
        }
    }
}

TEST_F(Migrate, NewerPreviousVersionIsRefusedAndNothingChanges)
{
    makeOldDatabase(versionDir(QStringLiteral("3_0_0_45")), QStringLiteral("olduser"));
    const QByteArray record = recordText(QStringLiteral("current"), QStringLiteral("3.0.0.")).toUtf8();
    ASSERT_TRUE(migtest::writeRecordFile(record));
    QStringList messages;
    // A refusal is not a failure: the migration still answers 0.
    ASSERT_EQ(0, runMigration(&messages));
    EXPECT_EQ(QString(), missingInOrder(messages, {QStringLiteral("Found a DB file in 3_0_0_45 directory."),
                                                   QStringLiteral("Migration not allowed from 3.0.0.45 to 3.0.0..")}));
    EXPECT_TRUE(QFileInfo::exists(versionDir(QStringLiteral("3_0_0_45/vek.pdb"))));
    EXPECT_EQ(record, vektest::readFile(migtest::recordFilePath()));
    // The check must come before any change, so not even the directory for the new version may
    // have been made.
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("3_0_0_"))));
}

TEST_F(Migrate, PreJsonVersionReadsItsDatabase)
{
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    makeOldDatabase(versionDir(QStringLiteral("2_5_0_3")), QStringLiteral("oldest"));
    makeOldDatabase(versionDir(QStringLiteral("2_6_9_1")), QStringLiteral("olduser"));
    QDir().mkpath(versionDir(QStringLiteral("2_8_0_1"))); // holds no database: not a candidate
    QStringList messages;
    ASSERT_EQ(0, runMigration(&messages));
    // Candidates are reported in name order and numbered from 1, before the highest is taken.
    EXPECT_EQ(QString(), missingInOrder(messages, {
        QStringLiteral("Found a DB file in 2_5_0_3 directory."),
        QStringLiteral("Found a DB file in 2_6_9_1 directory."),
        QStringLiteral("1. Version 2_5_0_3 exists."),
        QStringLiteral("2. Version 2_6_9_1 exists."),
        QStringLiteral("major = 2 minor=6"),
        QStringLiteral("Migration will be done from 2.6.9.1 to 3.0.0."),
        QStringLiteral("Dir created"),
        QStringLiteral("Updated the version in the JSON file"),
        QStringLiteral("Writing to Metadata in File: /opt/vek/vital/CVEKAroDetails.json")}));
    HSharedPtr record = migtest::readRecordFile();
    ASSERT_TRUE(record);
    EXPECT_EQ(QStringLiteral("olduser"), stringMember(record, QStringLiteral("username")));
    EXPECT_EQ(QStringLiteral("c1f2e3"), stringMember(record, QStringLiteral("password")));
    EXPECT_EQ(QStringLiteral("3.0.0."), stringMember(record, QStringLiteral("vekversionDB")));
    EXPECT_TRUE(QFileInfo(versionDir(QStringLiteral("3_0_0_"))).isDir());
    // Once the record is written, the candidate that was not chosen is removed along with the
    // chosen one.
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("2_5_0_3"))));
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("2_6_9_1"))));
    // A directory without a database is no candidate, so it is neither picked despite its higher
    // number nor cleaned away.
    EXPECT_TRUE(QFileInfo::exists(versionDir(QStringLiteral("2_8_0_1"))));
}

TEST_F(Migrate, PreJsonVersionWithoutRowWritesDefaults)
{
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    // One database without the table, one with the table but no row.
    ASSERT_TRUE(migtest::runSql(versionDir(QStringLiteral("2_6_0_1/vek.pdb")),
                                QStringLiteral("CREATE TABLE Other (x INTEGER);")));
    makeOldDatabase(versionDir(QStringLiteral("2_6_0_2")), QString());
    // The version file names the lower candidate. Without it 2_6_0_2 would be taken as the
    // highest, and the message below would not say 2.6.0.1.
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/tmp/vekversion.txt"), "2.6.0.1"));
    QStringList messages;
    ASSERT_EQ(0, runMigration(&messages));
    // A database that opens but lacks the table is treated like one without a row: there is no
    // log-in to carry over, so defaults are written and both directories may go.
    EXPECT_EQ(QString(), missingInOrder(messages, {QStringLiteral("Migration will be done from 2.6.0.1 to 3.0.0."),
                                                   QStringLiteral("No entry in the DB..adding default values"),
                                                   QStringLiteral("updated the JSON file")}));
    HSharedPtr record = migtest::readRecordFile();
    ASSERT_TRUE(record);
    EXPECT_EQ(QString(""), stringMember(record, QStringLiteral("username")));
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("2_6_0_1"))));
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("2_6_0_2"))));
}

// The old directories are the only copy of the previous log-in until the
// record file is written; a migration that cannot write it keeps them.
TEST_F(Migrate, PreJsonVersionKeepsOldDataWhenRecordCannotBeWritten)
{
    // No /opt/vek/vital: the record file cannot be written.
    makeOldDatabase(versionDir(QStringLiteral("2_6_9_1")), QStringLiteral("olduser"));
    QStringList messages;
    // The 1 is the answer expected from migrate(); the child itself still has to exit with 0.
    ASSERT_EQ(0, runMigration(&messages, 1));
    EXPECT_TRUE(messages.contains(
        QStringLiteral("The record could not be migrated; the previous version directories are kept")))
        << messages.join(QLatin1Char('\n')).toStdString();
    // Opening the old database switches its journal mode; its rows stay.
    QString rows;
    ASSERT_TRUE(migtest::runSql(versionDir(QStringLiteral("2_6_9_1/vek.pdb")),
                                QStringLiteral("SELECT username_h_STRING FROM CVEKAroDetails;"), &rows));
    EXPECT_EQ(QStringLiteral("olduser"), rows.trimmed());
}

// An older database that cannot be read is no empty one: nothing is replaced
// by defaults and nothing is removed.
TEST_F(Migrate, UnreadableOldDatabaseKeepsEverything)
{
    // With the record's directory in place, a failure can only come from the damaged database.
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    const QString database = versionDir(QStringLiteral("2_6_9_1/vek.pdb"));
    makeOldDatabase(versionDir(QStringLiteral("2_6_9_1")), QStringLiteral("olduser"));
    ASSERT_TRUE(migtest::damageDatabase(database));
    // Read after the damage was done, because these are the bytes that must still be there at the
    // end.
    const QByteArray damaged = vektest::readFile(database);
    const QByteArray record = recordText(QStringLiteral("current"), QStringLiteral("2.8.0.")).toUtf8();
    // This record names 2.8.0., so the byte comparison at the end also catches a migration that
    // only stamped the new version into it.
    ASSERT_TRUE(migtest::writeRecordFile(record));
    QStringList messages;
    ASSERT_EQ(0, runMigration(&messages, 1));
    // (The log wraps the long line; its start names the database.)
    const QString failed = QStringLiteral("Could not read the older database %1;").arg(kRoot + QStringLiteral("/bin/../2_6_9_1/vek.pdb"));
    // Only the start is compared. The path runs through bin/.. because the migration builds it
    // from the executable's directory, and the text must match that spelling.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const QString &m) { return m.startsWith(failed); }))
        << messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(messages.contains(QStringLiteral("No entry in the DB..adding default values")));
    EXPECT_EQ(damaged, vektest::readFile(database));
    EXPECT_EQ(record, vektest::readFile(migtest::recordFilePath()));
}

// Directories named 0_0_0_0 give no previous version to compare with.
TEST_F(Migrate, OnlyZeroVersionDirectoryTouchesNothing)
{
    // The directory counts as a candidate, but the search for the highest version starts from
    // zero, so it never wins and the result is an empty name.
    makeOldDatabase(versionDir(QStringLiteral("0_0_0_0")), QStringLiteral("olduser"));
    const QByteArray record = recordText(QStringLiteral("current"), QStringLiteral("2.8.0.")).toUtf8();
    ASSERT_TRUE(migtest::writeRecordFile(record));
    QStringList messages;
    ASSERT_EQ(0, runMigration(&messages));
    EXPECT_EQ(record, vektest::readFile(migtest::recordFilePath()));
    EXPECT_TRUE(QFileInfo::exists(versionDir(QStringLiteral("0_0_0_0/vek.pdb"))));
    // An empty directory name joined to the root would point at the root itself, so nothing may
    // have been put there.
    EXPECT_FALSE(QFileInfo::exists(kRoot + QStringLiteral("/vek.pdb")));
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("3_0_0_"))));
}

TEST_F(Migrate, JsonVersionCopiesRecordAndStampsCurrentOne)
{
    const QByteArray previous = recordText(QStringLiteral("prev"), QStringLiteral("2.8.0.")).toUtf8();
    // From 2.7.0 on a version directory is recognised by this JSON file instead of vek.pdb,
    // although the log message still speaks of a DB file.
    ASSERT_TRUE(vektest::writeFile(versionDir(QStringLiteral("2_8_0_5/CVEKAroDetails.json")), previous));
    ASSERT_TRUE(vektest::writeFile(versionDir(QStringLiteral("2_7_0_123/CVEKAroDetails.json")), previous));
    // This is the target of the copy. It has no fourth number, so it cannot be mistaken for a
    // previous version.
    QDir().mkpath(versionDir(QStringLiteral("3_0_0_")));
    ASSERT_TRUE(migtest::writeRecordFile(recordText(QStringLiteral("current"), QStringLiteral("2.8.0.")).toUtf8()));
    QStringList messages;
    ASSERT_EQ(0, runMigration(&messages));
    // Both old directories hold the same record, so it is the line with minor=8 that proves the
    // higher one was chosen.
    EXPECT_EQ(QString(), missingInOrder(messages, {
        QStringLiteral("Found a DB file in 2_7_0_123 directory."),
        QStringLiteral("Found a DB file in 2_8_0_5 directory."),
        QStringLiteral("major = 2 minor=8"),
        QStringLiteral("Version is greater than or equal to 270"),
        QStringLiteral("File copied successfully"),
        QStringLiteral("Writing to Metadata in File: /opt/vek/vital/CVEKAroDetails.json")}));
    // The copy in the new version directory is unchanged, and so still says user prev and version
    // 2.8.0. Only the current record is stamped.
    EXPECT_EQ(previous, vektest::readFile(versionDir(QStringLiteral("3_0_0_/CVEKAroDetails.json"))));
    HSharedPtr record = migtest::readRecordFile();
    ASSERT_TRUE(record);
    // The record already in use is not overwritten with the previous one: it keeps its own user
    // and just gets the new version.
    EXPECT_EQ(QStringLiteral("current"), stringMember(record, QStringLiteral("username")));
    EXPECT_EQ(QStringLiteral("3.0.0."), stringMember(record, QStringLiteral("vekversionDB")));
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("2_8_0_5"))));
    EXPECT_FALSE(QFileInfo::exists(versionDir(QStringLiteral("2_7_0_123"))));
}

TEST_F(Migrate, JsonVersionKeepsOldDataWhenNothingReceivedTheRecord)
{
    // No new version directory to copy into and no current record to stamp.
    const QByteArray previous = recordText(QStringLiteral("prev"), QStringLiteral("2.8.0.")).toUtf8();
    ASSERT_TRUE(vektest::writeFile(versionDir(QStringLiteral("2_8_0_5/CVEKAroDetails.json")), previous));
    // The directory exists, so the record file missing at the end is not the result of a failed
    // write.
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    QStringList messages;
    ASSERT_EQ(0, runMigration(&messages, 1));
    EXPECT_FALSE(messages.contains(QStringLiteral("File copied successfully")));
    EXPECT_EQ(previous, vektest::readFile(versionDir(QStringLiteral("2_8_0_5/CVEKAroDetails.json"))));
    // No defaults are written either: a new record without the log-in would hide that the old one
    // was never carried over.
    EXPECT_FALSE(QFileInfo::exists(migtest::recordFilePath()));
}

// ---- helpers, in process ----

class MigrationHelpers : public ::testing::Test
{
protected:
    void SetUp() override { migtest::startLogger(); }
    // The framework builds a new fixture object for every test, so each case starts with a fresh
    // migration object.
    CMigrationSequence migration;
};

TEST_F(MigrationHelpers, VersionDirectoriesNeedFourNumbersAndTheFile)
{
    // Just the first of these directories qualifies. The others have three numbers, a letter after
    // the fourth, an empty fourth number, or no vek.pdb inside.
    ASSERT_TRUE(vektest::writeFile(versionDir(QStringLiteral("2_6_0_10/vek.pdb")), "x"));
    ASSERT_TRUE(vektest::writeFile(versionDir(QStringLiteral("2_7_0/vek.pdb")), "x"));
    ASSERT_TRUE(vektest::writeFile(versionDir(QStringLiteral("2_7_0_1a/vek.pdb")), "x"));
    ASSERT_TRUE(vektest::writeFile(versionDir(QStringLiteral("3_0_0_/vek.pdb")), "x"));
    QDir().mkpath(versionDir(QStringLiteral("2_8_0_1")));
    // The result holds bare directory names, not paths.
    EXPECT_EQ(QStringList{QStringLiteral("2_6_0_10")},
              migration.versionDirectoriesHolding(QDir(kRoot), QStringLiteral("vek.pdb")));
    EXPECT_TRUE(migtest::logMessages().contains(QStringLiteral("Found a DB file in 2_6_0_10 directory.")));
}

// Numbers are compared by value, so 2_10_0_1 beats 2_9_5_7 in either order, where a comparison as
// text would pick the 9. Between equal versions the first candidate stays, and a list with nothing
// above zero gives an empty name.
TEST_F(MigrationHelpers, HighestVersionComparesNumbers)
{
    struct Case {
        QStringList candidates;
        QString highest;
    } cases[] = {
        {{QStringLiteral("2_10_0_1"), QStringLiteral("2_9_5_7")}, QStringLiteral("2_10_0_1")},
        {{QStringLiteral("2_9_5_7"), QStringLiteral("2_10_0_1")}, QStringLiteral("2_10_0_1")},
        {{QStringLiteral("/x/2_6_0_1"), QStringLiteral("/y/2_6_0_1")}, QStringLiteral("/x/2_6_0_1")},
        {{QStringLiteral("0_0_0_0")}, QString()},
        {{}, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.candidates.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(c.highest, migration.highestVersionDirectory(c.candidates));
    }
    // Comes from the row with two equal versions: the second candidate, /y/2_6_0_1, is logged with
    // its position and without its path.
    EXPECT_TRUE(migtest::logMessages().contains(QStringLiteral("2. Version 2_6_0_1 exists.")));
}

TEST_F(MigrationHelpers, PreviousVersionFromVersionFile)
{
    // 2_8_0_5 is the highest and therefore the fallback, so an answer of 2_7_0_123 can only come
    // from the version file.
    const QStringList candidates{QStringLiteral("2_7_0_123"), QStringLiteral("2_8_0_5")};
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
        {"2.7.0.123", "2_7_0_123"},
        {"2.7.0.123\n", "2_8_0_5"},
        {"2.6.0.1", "2_8_0_5"},
        {nullptr, "2_8_0_5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        // Removes the file of the previous row, as the row with a null text needs it to be absent.
        QFile::remove(QStringLiteral("/opt/vek/tmp/vekversion.txt"));
        if (c.text) {
            ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/tmp/vekversion.txt"), c.text));
        }
        // The text must match a candidate exactly once its dots are read as underscores. A
        // trailing newline or a version that is not among the candidates falls back to the
        // highest.
        EXPECT_EQ(QString::fromLatin1(c.expected), migration.previousVersionDirectory(candidates));
    }
}

TEST_F(MigrationHelpers, VersionTests)
{
    struct Newer {
        const char *a;
        const char *b;
        bool newer;
    } newer[] = {
        {"3.0.0.", "2.6.9.1", true}, {"3.0.0.", "3.0.0.45", false}, {"3.0.0.", "3.0.1", false},
        {"3.1", "3.0.9", true},      {"3.0.0.", "abc", true},       {"2.10.0", "2.9.9", true},
    };
    for (const Newer &c : newer) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(c.newer, migration.isVersionNewer(QString::fromLatin1(c.a), QString::fromLatin1(c.b)));
    }
    struct PreJson {
        const char *version;
        bool pre;
    } preJson[] = {{"2.6.9.1", true}, {"1.9", true}, {"2.7.0.0", false}, {"10.0", false}, {"x.y", true}};
    // The boundary is 2.7. The major number is weighed first, so 1.9 is before it despite the
    // larger minor and 10.0 is after it despite the smaller one. Text without numbers counts as
    // before it.
    for (const PreJson &c : preJson) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(c.pre, migration.isPreJsonVersion(QString::fromLatin1(c.version)));
    }
    EXPECT_TRUE(migtest::logMessages().contains(QStringLiteral("major = 2 minor=6")));
}
