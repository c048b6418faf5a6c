// The start-up migration of the controller-details record from
// /opt/vek/vital/vek.pdb into its record file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <sys/mount.h>
#include <sys/stat.h>

#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "hintent/dbconnectionpool.h"
#include "migration/migrationsequence.h"
#include "migrationtesthelpers.h"
#include "testhelpers.h"

using migtest::missingInOrder;

using migtest::stringMember;

namespace {

// Some tests append "-wal" and "-shm" to this path to reach the side files SQLite keeps next to a
// database.
const QString kOldDatabase = QStringLiteral("/opt/vek/vital/vek.pdb");

// gtest builds a new fixture object for each test, so migration starts fresh, while the record
// file, the database and the log live outside the object and have to be set up by the tests
// themselves.
class MigrateOldDatabase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkpath also succeeds when the folder already exists.
        QDir().mkpath(QStringLiteral("/opt/vek/vital"));
        migtest::startLogger();
    }
    CMigrationSequence migration;
};

} // namespace

// The version moves from 2.5.0. to 3.0.0. while the user name and password keep their values.
TEST_F(MigrateOldDatabase, ExistingRecordIsOnlyStamped)
{
    ASSERT_TRUE(migtest::writeRecordFile(
        "{\"aroname\":\"localaro\",\"username\":\"admin\",\"password\":\"0badc0de\",\"vekversionDB\":\"2.5.0.\"}"));
    ASSERT_EQ(0, migration.migrateOldDatabase());
    HSharedPtr record = migtest::readRecordFile();
    ASSERT_TRUE(record);
    EXPECT_EQ(QStringLiteral("3.0.0."), stringMember(record, QStringLiteral("vekversionDB")));
    EXPECT_EQ(QStringLiteral("admin"), stringMember(record, QStringLiteral("username")));
    EXPECT_EQ(QStringLiteral("0badc0de"), stringMember(record, QStringLiteral("password")));
    // Four members went in and four come out, so no default such as isread was added to a record
    // that lacked it.
    EXPECT_EQ(4, record->memberCount());
    // With a record present the run leaves no database behind, unlike the run that starts with
    // neither.
    EXPECT_FALSE(QFileInfo::exists(kOldDatabase));
    // This message marks the path for a missing or unreadable record, so its absence shows that
    // path was not taken.
    EXPECT_FALSE(migtest::logMessages().contains(QStringLiteral("The JSON file is empty")));
}

// An existing record is left alone whatever the old database holds.
// A save of the record killed before its rename left a copy of the
// credentials beside it; the start-up migration removes it.
TEST_F(MigrateOldDatabase, LeftoverTemporaryOfTheRecordIsRemoved)
{
    // The suffix follows the whole file name, giving CVEKAroDetails.json.KiLlEd in the same folder
    // as the record.
    const QString leftover = migtest::recordFilePath() + QStringLiteral(".KiLlEd");
    ASSERT_TRUE(vektest::writeFile(leftover, "{\"aroname\":\"localaro\",\"password\":\"copy\"}"));
    ASSERT_TRUE(vektest::ageFile(leftover, 3600));
    ASSERT_TRUE(migtest::writeRecordFile("{\"aroname\":\"localaro\",\"username\":\"admin\"}"));
    ASSERT_EQ(0, migration.migrateOldDatabase());
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_EQ(QStringLiteral("admin"), stringMember(migtest::readRecordFile(), QStringLiteral("username")));
}

// The two sources carry different user names, "olduser" and "current", so the name found
// afterwards tells which one was used.
TEST_F(MigrateOldDatabase, ExistingRecordWinsOverOldDatabase)
{
    ASSERT_TRUE(migtest::runSql(kOldDatabase, migtest::controllerDetailsTableSql() +
                                                  migtest::controllerDetailsRowSql(QStringLiteral("olduser"))));
    ASSERT_TRUE(migtest::writeRecordFile("{\"aroname\":\"localaro\",\"username\":\"current\"}"));
    ASSERT_EQ(0, migration.migrateOldDatabase());
    EXPECT_EQ(QStringLiteral("current"), stringMember(migtest::readRecordFile(), QStringLiteral("username")));
}

TEST_F(MigrateOldDatabase, NoRecordNoOldDatabaseWritesDefaultsAndCreatesDatabase)
{
    ASSERT_EQ(0, migration.migrateOldDatabase());
    // missingInOrder answers an empty string on success, so comparing with QString() makes a
    // failure print the missing message and the whole log. Other messages may stand between the
    // expected ones.
    EXPECT_EQ(QString(), missingInOrder(migtest::logMessages(), {
        QStringLiteral("The JSON file is empty"),
        QStringLiteral("No previous version of VEK DB detected to migrate"),
        QStringLiteral("No entry in the DB..adding default values"),
        QStringLiteral("Writing to Metadata in File: /opt/vek/vital/CVEKAroDetails.json"),
        QStringLiteral("written to JSON file")}));
    HSharedPtr record = migtest::readRecordFile();
    ASSERT_TRUE(record);
    EXPECT_EQ(QStringLiteral("localaro"), stringMember(record, QStringLiteral("aroname")));
    EXPECT_EQ(QStringLiteral("3.0.0."), stringMember(record, QStringLiteral("vekversionDB")));
    EXPECT_EQ(QString(""), stringMember(record, QStringLiteral("username")));
    // The credential record is readable by its owner only.
    struct stat st;
    ASSERT_EQ(0, ::stat("/opt/vek/vital/CVEKAroDetails.json", &st));
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    bool ok = false;
    // ok starts as false, so the check after this one shows that getBool set it and that false is
    // a value really read from the record.
    EXPECT_FALSE(record->getBool(QStringLiteral("isread"), &ok));
    EXPECT_TRUE(ok);

    // The new database holds the (empty) table of the record class.
    QString rows;
    // The query fails if the table does not exist, so success proves the table and the count
    // proves that the defaults went to the record file and not into a row.
    ASSERT_TRUE(migtest::runSql(kOldDatabase, QStringLiteral("SELECT count(*) FROM CVEKAroDetails;"), &rows));
    EXPECT_EQ(QStringLiteral("0"), rows.trimmed());

    // The next start only stamps the version.
    const int before = migtest::logMessages().size();
    // A second object plays the next start, but in the same process, so the log goes on growing.
    // The size taken before the run is the offset from which its own messages begin.
    CMigrationSequence next;
    ASSERT_EQ(0, next.migrateOldDatabase());
    const QStringList later = migtest::logMessages().mid(before);
    EXPECT_FALSE(later.contains(QStringLiteral("The JSON file is empty")));
    EXPECT_TRUE(later.contains(QStringLiteral("Writing to Metadata in File: /opt/vek/vital/CVEKAroDetails.json")));
}

// A fresh installation: not even the record folder exists. The migration
// makes it (private to root) and says nothing on the console, which belongs
// to the command that follows.
TEST_F(MigrateOldDatabase, FreshInstallationWithoutRecordFolderIsQuiet)
{
    // SetUp has just made this folder, so it must go again to reach the state of a fresh
    // installation.
    ASSERT_TRUE(QDir(QStringLiteral("/opt/vek/vital")).removeRecursively());
    // The capture redirects the file descriptor beneath the stdio buffer, so text buffered earlier
    // has to be out first or it would count as output of the migration.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    // The result is checked after the capture has ended, because a fatal assertion in between
    // would leave the test with stdout still redirected.
    const int rc = migration.migrateOldDatabase();
    std::fflush(stdout);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    EXPECT_EQ("", console);
    struct stat st;
    // lstat does not follow a symbolic link, so the check below accepts a real directory and not a
    // link to one.
    ASSERT_EQ(0, ::lstat("/opt/vek/vital", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    EXPECT_EQ(QStringLiteral("localaro"), stringMember(migtest::readRecordFile(), QStringLiteral("aroname")));
    QString rows;
    ASSERT_TRUE(migtest::runSql(kOldDatabase, QStringLiteral("SELECT count(*) FROM CVEKAroDetails;"), &rows));
    EXPECT_EQ(QStringLiteral("0"), rows.trimmed());
}

// The row comes from controllerDetailsRowSql with its default version 2.6.0., so finding 3.0.0.
// shows that the copied record is stamped as well.
TEST_F(MigrateOldDatabase, OldDatabaseRowBecomesTheRecord)
{
    ASSERT_TRUE(migtest::runSql(kOldDatabase, migtest::controllerDetailsTableSql() +
                                                  migtest::controllerDetailsRowSql(QStringLiteral("olduser"))));
    ASSERT_EQ(0, migration.migrateOldDatabase());
    HSharedPtr record = migtest::readRecordFile();
    ASSERT_TRUE(record);
    EXPECT_EQ(QStringLiteral("olduser"), stringMember(record, QStringLiteral("username")));
    EXPECT_EQ(QStringLiteral("c1f2e3"), stringMember(record, QStringLiteral("password")));
    EXPECT_EQ(QStringLiteral("phrase0123"), stringMember(record, QStringLiteral("passphrase")));
    EXPECT_EQ(QStringLiteral("3.0.0."), stringMember(record, QStringLiteral("vekversionDB")));
    bool ok = false;
    // The row holds isread as the text 'TRUE', and the record gives it back as a boolean. The
    // default is false, so this value must come from the row.
    EXPECT_TRUE(record->getBool(QStringLiteral("isread"), &ok));
    // The old database is a source that survives the migration.
    EXPECT_TRUE(QFileInfo::exists(kOldDatabase));
    EXPECT_EQ(QString(), missingInOrder(migtest::logMessages(), {
        QStringLiteral("The JSON file is empty"),
        QStringLiteral("Writing to Metadata in File: /opt/vek/vital/CVEKAroDetails.json")}));
    EXPECT_FALSE(migtest::logMessages().contains(QStringLiteral("No entry in the DB..adding default values")));
}

TEST_F(MigrateOldDatabase, OldDatabaseWithoutRowGivesDefaults)
{
    // The second case has a row, but for another aroname: the replacement matches 'localaro' with
    // its quotes and turns it into 'remotearo'. Its user name "remote" stays, so the empty name
    // expected below proves that this row was not used.
    struct Case {
        const char *name;
        QString sql;
    } cases[] = {
        {"no table", QStringLiteral("CREATE TABLE Other (x INTEGER);")},
        {"no localaro row", migtest::controllerDetailsTableSql() +
                                migtest::controllerDetailsRowSql(QStringLiteral("remote")).replace(
                                    QStringLiteral("'localaro'"), QStringLiteral("'remotearo'"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A -wal or -shm file left from the previous case would be taken by SQLite as part of the
        // new database of the same name.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(kOldDatabase + QLatin1String(suffix));
        QFile::remove(migtest::recordFilePath());
        ASSERT_TRUE(migtest::runSql(kOldDatabase, c.sql));
        // Both cases write to one log, so without this offset the messages of the first could
        // satisfy the checks of the second.
        const int before = migtest::logMessages().size();
        ASSERT_EQ(0, migration.migrateOldDatabase());
        // The last message is "updated the JSON file" here, where a run without an old database
        // logs "written to JSON file".
        EXPECT_EQ(QString(), missingInOrder(migtest::logMessages().mid(before), {
            QStringLiteral("The JSON file is empty"),
            QStringLiteral("No entry in the DB..adding default values"),
            QStringLiteral("Writing to Metadata in File: /opt/vek/vital/CVEKAroDetails.json"),
            QStringLiteral("updated the JSON file")}));
        HSharedPtr record = migtest::readRecordFile();
        ASSERT_TRUE(record);
        EXPECT_EQ(QString(""), stringMember(record, QStringLiteral("username")));
        EXPECT_EQ(QStringLiteral("localaro"), stringMember(record, QStringLiteral("aroname")));
        EXPECT_TRUE(QFileInfo::exists(kOldDatabase));
    }
}

TEST_F(MigrateOldDatabase, UnreadableRecordCountsAsMissing)
{
    // The file is not empty, but its text is no JSON, and the migration reports it with the same
    // message as a missing record.
    ASSERT_TRUE(migtest::writeRecordFile("not a record at all"));
    ASSERT_EQ(0, migration.migrateOldDatabase());
    EXPECT_TRUE(migtest::logMessages().contains(QStringLiteral("The JSON file is empty")));
    EXPECT_EQ(QStringLiteral("localaro"), stringMember(migtest::readRecordFile(), QStringLiteral("aroname")));
}

// The damaged text may still hold the stored credentials: it is kept aside,
// readable by its owner only, before the new record replaces it.
TEST_F(MigrateOldDatabase, DamagedRecordIsKeptAsideBeforeItIsReplaced)
{
    const QString corrupt = migtest::recordFilePath() + QStringLiteral(".corrupt");
    // The text breaks off inside the password value, so it cannot be parsed although the
    // credentials in it are still legible.
    const QByteArray damaged("{\"aroname\":\"localaro\",\"username\":\"admin\",\"password\":\"9a8b");
    struct Case {
        const char *name;
        bool oldDatabase;
    } cases[] = {{"no old database", false}, {"old database with the row", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(kOldDatabase + QLatin1String(suffix));
        // Without this the copy kept by the first case could pass for the result of the second.
        QFile::remove(corrupt);
        if (c.oldDatabase) {
            ASSERT_TRUE(migtest::runSql(kOldDatabase, migtest::controllerDetailsTableSql() +
                                                          migtest::controllerDetailsRowSql(QStringLiteral("olduser"))));
        }
        ASSERT_TRUE(migtest::writeRecordFile(damaged));
        // The record is made readable by everyone first, so the 0600 found on the kept copy cannot
        // simply have been carried over from the original.
        ASSERT_EQ(0, ::chmod(QFile::encodeName(migtest::recordFilePath()).constData(), 0644));
        ASSERT_EQ(0, migration.migrateOldDatabase());
        EXPECT_EQ(damaged, vektest::readFile(corrupt));
        struct stat st;
        ASSERT_EQ(0, ::stat(QFile::encodeName(corrupt).constData(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777u);
        HSharedPtr record = migtest::readRecordFile();
        ASSERT_TRUE(record);
        // The user name tells the source of the new record: the row when there is an old database,
        // else the defaults.
        EXPECT_EQ(c.oldDatabase ? QStringLiteral("olduser") : QString(""),
                  stringMember(record, QStringLiteral("username")));
    }
    // The pool is reached through instance() and outlives the fixture, so it is cleared for the
    // tests that follow in this process.
    CDBConnectionPool::instance().clear();
}

// An older database that cannot be read is not one without a record: the
// database stays, no default record is written, and the migration answers 1.
TEST_F(MigrateOldDatabase, UnreadableOldDatabaseKeepsEverythingAndAnswersOne)
{
    ASSERT_TRUE(migtest::runSql(kOldDatabase, migtest::controllerDetailsTableSql() +
                                                  migtest::controllerDetailsRowSql(QStringLiteral("olduser"))));
    // The database is valid and holds a usable row before it is damaged, so the failure comes from
    // the damage and not from missing data.
    ASSERT_TRUE(migtest::damageDatabase(kOldDatabase));
    // The reference is read after the damage, so the comparison below shows that the migration did
    // not change a byte.
    const QByteArray damaged = vektest::readFile(kOldDatabase);
    EXPECT_EQ(1, migration.migrateOldDatabase());
    EXPECT_EQ(damaged, vektest::readFile(kOldDatabase));
    EXPECT_FALSE(QFileInfo::exists(migtest::recordFilePath()));
    const QStringList messages = migtest::logMessages();
    EXPECT_TRUE(messages.contains(
        QStringLiteral("Could not read the older database /opt/vek/vital/vek.pdb; it is kept and nothing is migrated")))
        << messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(messages.contains(QStringLiteral("No entry in the DB..adding default values")));
    // After the failure the pool must not go on pointing at the damaged file.
    EXPECT_TRUE(CDBConnectionPool::instance().path().isEmpty());

    // A damaged record file stays in place too.
    ASSERT_TRUE(migtest::writeRecordFile("{\"aroname\":"));
    EXPECT_EQ(1, migration.migrateOldDatabase());
    EXPECT_EQ(QByteArray("{\"aroname\":"), vektest::readFile(migtest::recordFilePath()));
    // A damaged record is set aside when a new one replaces it; here nothing replaces it, so no
    // copy is made.
    EXPECT_FALSE(QFileInfo::exists(migtest::recordFilePath() + QStringLiteral(".corrupt")));
}

// A record file that cannot be rewritten stays exactly as it was.
TEST_F(MigrateOldDatabase, RecordThatCannotBeWrittenStaysAsItWas)
{
    // The version is an old one, so the run has a stamp to write and does reach the failing write.
    const QByteArray text("{\"aroname\":\"localaro\",\"username\":\"admin\",\"vekversionDB\":\"2.5.0.\"}");
    ASSERT_TRUE(migtest::writeRecordFile(text));
    const QByteArray dir = QByteArrayLiteral("/opt/vek/vital");
    // Binding the folder onto itself makes it a mount point that can be read-only by itself.
    // Permission bits would not do, as root may write regardless of them. Where mounting is not
    // permitted the test is skipped.
    if (::mount(dir.constData(), dir.constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount the record directory";
    // Linux ignores MS_RDONLY in the call that creates a bind mount, so it takes this second call
    // to make it read-only.
    ASSERT_EQ(0, ::mount(nullptr, dir.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    // The answer is 0 although the stamp could not be written, whereas an unreadable old database
    // gives 1. EXPECT lets the test go on to the umount even if this check fails.
    EXPECT_EQ(0, migration.migrateOldDatabase());
    ::umount(dir.constData());
    EXPECT_EQ(text, vektest::readFile(migtest::recordFilePath()));
    EXPECT_TRUE(migtest::logMessages().contains(
        QStringLiteral("Could not write the record file /opt/vek/vital/CVEKAroDetails.json")));
}
