// Table layout, schema creation and upgrade, checked on the file itself.
#include "storagefixture.h"

#include <QSet>
#include <sys/stat.h>

using namespace storagetest;

namespace {

// The column definitions of a CREATE TABLE text, in any order.
QSet<QString> columnsOf(const QString &createSql)
{
    // The first parenthesis opens the column list and the last character closes it, which holds
    // because sqliteCli trims its output. Splitting on commas works as long as no type contains
    // one: "(a TEXT, b VARCHAR(6))" gives "a TEXT" and "b VARCHAR(6)". For an empty text the set
    // holds one empty string, so a missing table shows up as missing columns.
    const int open = createSql.indexOf(QLatin1Char('('));
    QString body = createSql.mid(open + 1);
    body.chop(1);
    QSet<QString> columns;
    for (const QString &part : body.split(QLatin1Char(',')))
        columns.insert(part.trimmed());
    return columns;
}

// Gives the CREATE text that SQLite keeps for a table or an index, or an empty string when nothing
// has that name. The name is pasted between single quotes, so it must not contain one.
QString schemaOf(const QString &path, const QString &name)
{
    return sqliteCli(path, QStringLiteral("SELECT sql FROM sqlite_master WHERE name = '%1';").arg(name));
}

// A column is named after its member, then _h_, then a tag for the member's type. The expected set
// also holds five columns, from h_id to update_at, that the CTask constructor does not set itself.
// Comparing sets leaves the column order open.
TEST_F(StoreTest, ClassTableHasOneTypedColumnPerMember)
{
    const QString sql = schemaOf(path, QStringLiteral("CTask"));
    ASSERT_TRUE(sql.startsWith(QStringLiteral("CREATE TABLE CTask ("))) << sql.toStdString();
    const QSet<QString> expected = {
        "h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT",
        "attachable_id_h_LONGLONG INTEGER",
        "attachable_type_h_STRING TEXT",
        "created_at_h_STRING TEXT",
        "update_at_h_STRING TEXT",
        "name_h_STRING TEXT",
        "state_h_STRING TEXT",
        "owner_h_LONGLONG INTEGER",
        "done_h_BOOL VARCHAR(6)",
        "score_h_DOUBLE DOUBLE",
        "tags_h_STRINGLIST TEXT",
        "counts_h_INTLIST TEXT",
        "ratios_h_DOUBLELIST TEXT",
        "flags_h_BOOLLIST TEXT",
        "option_h_HINTENT TEXT",
        "items_h_HINTENTLIST TEXT",
    };
    EXPECT_EQ(columnsOf(sql), expected) << sql.toStdString();
    // No unique key, so no unique index and no NOT NULL.
    EXPECT_FALSE(sql.contains(QStringLiteral("NOT NULL")));
    // An empty answer here means that no object of that name exists.
    EXPECT_TRUE(schemaOf(path, QStringLiteral("CTask_index")).isEmpty());
}

// These are whole-text comparisons, so column order, spacing and the blank before a comma all
// count. A harmless change in how the statements are put together will fail here too.
TEST_F(StoreTest, LinkTableAndItsIndexesAreExactlyAsLaidOut)
{
    EXPECT_EQ(schemaOf(path, QStringLiteral("CTask_polymorphic")),
              QStringLiteral("CREATE TABLE CTask_polymorphic ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,"
                             "parent_id INTEGER NOT NULL,child_id INTEGER NOT NULL,child_type TEXT NOT NULL,"
                             "child_name TEXT NOT NULL)"));
    EXPECT_EQ(schemaOf(path, QStringLiteral("CTask_index_ONE")),
              QStringLiteral("CREATE INDEX CTask_index_ONE ON CTask_polymorphic ( parent_id ,child_name)"));
    EXPECT_EQ(schemaOf(path, QStringLiteral("CTask_index_TWO")),
              QStringLiteral("CREATE INDEX CTask_index_TWO ON CTask_polymorphic ( parent_id )"));
    EXPECT_EQ(schemaOf(path, QStringLiteral("CTask_index_THREE")),
              QStringLiteral("CREATE INDEX CTask_index_THREE ON CTask_polymorphic ( parent_id ,child_id,child_type)"));
}

// CKeyed declares code as its unique key, which changes two things at once: the column gains NOT
// NULL, and an index named after the class with _index appears.
TEST_F(StoreTest, UniqueKeyGivesIndexAndNotNull)
{
    const QString sql = schemaOf(path, QStringLiteral("CKeyed"));
    EXPECT_TRUE(columnsOf(sql).contains(QStringLiteral("code_h_STRING TEXT NOT NULL"))) << sql.toStdString();
    EXPECT_EQ(schemaOf(path, QStringLiteral("CKeyed_index")),
              QStringLiteral("CREATE UNIQUE INDEX CKeyed_index ON CKeyed (code_h_STRING)"));
}

TEST_F(StoreTest, OnlyActiveRecordClassesGetTables)
{
    const QStringList tables = CHIntent::tableNames();
    for (const char *name : {"CTask", "CTask_polymorphic", "CLeaf", "CLeaf_polymorphic", "COption", "CItem",
                             "CPerson", "CKeyed", "sqlite_sequence"})
        EXPECT_TRUE(tables.contains(QLatin1String(name))) << name;
    EXPECT_FALSE(tables.contains(QStringLiteral("CPlainRecord")));
    // Six active record classes give six tables and six link tables; sqlite_sequence, which SQLite
    // adds by itself for AUTOINCREMENT, makes thirteen.
    EXPECT_EQ(tables.size(), 13);
}

// StoreTest has already created the tables in SetUp, so the call below is the second run over the
// same file.
TEST_F(StoreTest, CreatingTwiceChangesNothing)
{
    const QString before = sqliteCli(path, QStringLiteral(".schema"));
    std::string printed = captureStdout([] { CHIntent::createAllTables(); });
    EXPECT_TRUE(printed.empty()) << printed;
    EXPECT_EQ(sqliteCli(path, QStringLiteral(".schema")), before);
    DBConnectionPtr c = CDBConnectionPool::instance().acquire();
    // The answer 2 is what upgradeTable gives for a table that already matches its class.
    EXPECT_EQ(CHIntent::prototype(QStringLiteral("CTask"))->upgradeTable(c), 2);
    CDBConnectionPool::instance().release(c);
}

TEST_F(StoreTest, DatabaseFileIsPrivateAndInWalMode)
{
    struct stat st {};
    ASSERT_EQ(::stat(path.toUtf8().constData(), &st), 0);
    // The mask removes the file type bits and keeps the permission bits, including setuid, setgid
    // and sticky. The result 0600 means that only the owner can read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // WAL mode is recorded in the database file, so a separate process sees it as well.
    EXPECT_EQ(sqliteCli(path, QStringLiteral("PRAGMA journal_mode;")), QStringLiteral("wal"));
}

TEST_F(StoreTest, DropTables)
{
    // An empty list counts as success, since there is nothing that could fail.
    EXPECT_TRUE(CHIntent::dropTables({}));
    EXPECT_TRUE(CHIntent::dropTables({QStringLiteral("CPerson")}));
    EXPECT_FALSE(CHIntent::tableNames().contains(QStringLiteral("CPerson")));
    // Dropping is by table name: the link table of the class stays behind unless it is listed too.
    EXPECT_TRUE(CHIntent::tableNames().contains(QStringLiteral("CPerson_polymorphic")));
    // Starts as true so that the false expected below can only come from dropTables.
    bool dropped = true;
    const std::string printed = captureStdout([&] { dropped = CHIntent::dropTables({QStringLiteral("CNothing")}); });
    EXPECT_FALSE(dropped);
    EXPECT_NE(printed.find("CNothing Error 1 :: no such table: CNothing\n"), std::string::npos) << printed;
}

TEST_F(StoreTest, NamingOfColumnsAndTypes)
{
    CTask task;
    // Each row gives a member, its column name and its SQL type. The last row stands for a member
    // the class does not have, for which both answers are empty.
    const struct
    {
        const char *member;
        const char *column;
        const char *sqlType;
    } cases[] = {
        {"h_id", "h_id_h_LONGLONG", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"owner", "owner_h_LONGLONG", "INTEGER"},
        {"done", "done_h_BOOL", "VARCHAR(6)"},
        {"score", "score_h_DOUBLE", "DOUBLE"},
        {"name", "name_h_STRING", "TEXT"},
        {"option", "option_h_HINTENT", "TEXT"},
        {"tags", "tags_h_STRINGLIST", "TEXT"},
        {"counts", "counts_h_INTLIST", "TEXT"},
        {"ratios", "ratios_h_DOUBLELIST", "TEXT"},
        {"flags", "flags_h_BOOLLIST", "TEXT"},
        {"items", "items_h_HINTENTLIST", "TEXT"},
        {"missing", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(task.columnName(QLatin1String(c.member)), QLatin1String(c.column)) << c.member;
        EXPECT_EQ(task.sqlColumnType(QLatin1String(c.member)), QLatin1String(c.sqlType)) << c.member;
        const QString column = QLatin1String(c.column);
        if (!column.isEmpty()) {
            // Goes back from the column name to the type. For owner_h_LONGLONG the part after _h_
            // is LONGLONG, which is passed as " longlong", so the lookup must cope with a leading
            // blank and with lower case.
            EXPECT_EQ(CHIntent::typeFromTag(QStringLiteral(" ") + column.section(QStringLiteral("_h_"), 1).toLower()),
                      task.memberType(QLatin1String(c.member)))
                << c.member;
        }
    }
    // Zero is the answer for a tag that names no known type.
    EXPECT_EQ(CHIntent::typeFromTag(QStringLiteral("BLOB")), 0);
    // A member of a type without a tag has no column.
    EXPECT_EQ(task.columnName(QStringLiteral("x"), QVariant::fromValue(QByteArray("x"))), QString());
}

TEST_F(StoreTest, QualifiedMemberNames)
{
    QStringList out;
    EXPECT_TRUE(CHIntent::qualifiedMemberNames(QStringLiteral("CPerson"), out));
    // Sorted first because the order of the names is not part of what is checked.
    out.sort();
    EXPECT_EQ(out, (QStringList{"CPerson.alias", "CPerson.attachable_id", "CPerson.attachable_type",
                                "CPerson.created_at", "CPerson.h_id", "CPerson.name", "CPerson.update_at"}));
    // An unregistered name and a registered class without active record both answer false, and
    // only the printed text tells them apart. A failed expectation inside the lambda would have
    // its text captured as well, though the test would still fail.
    std::string printed = captureStdout([&] { EXPECT_FALSE(CHIntent::qualifiedMemberNames("CNone", out)); });
    EXPECT_EQ(printed, "Class CNone not registered or doesn't exist\n");
    printed = captureStdout([&] { EXPECT_FALSE(CHIntent::qualifiedMemberNames("CPlainRecord", out)); });
    EXPECT_EQ(printed, "Class CPlainRecord is not an active record enabled class\n");
}

// A failing statement inside one class's creation rolls that class back and
// leaves the other classes alone.
TEST(SchemaFailure, FailedClassIsRolledBackAndOthersAreCreated)
{
    // Written without the StoreTest fixture, because the blocking table has to be in the file
    // before the pool creates anything, and the fixture's SetUp would create the tables first.
    registerTestClasses();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.pdb"));
    // A table squatting on an index name makes the link index statement fail.
    sqliteCli(path, QStringLiteral("CREATE TABLE CPerson_index_TWO (x);"));
    // SQLite keeps tables and indexes in one namespace, so an index cannot take the name
    // CPerson_index_TWO while a table holds it.
    std::string printed = captureStdout([&] {
        CDBConnectionPool::instance().init(path);
        CHIntent::createAllTables();
    });
    EXPECT_NE(printed.find("Error creating table for class CPerson\n"), std::string::npos) << printed;
    const QStringList tables = CHIntent::tableNames();
    // Neither the class table nor the link table may survive, since a half-built class would look
    // like an existing one at the next start.
    EXPECT_FALSE(tables.contains(QStringLiteral("CPerson")));
    EXPECT_FALSE(tables.contains(QStringLiteral("CPerson_polymorphic")));
    EXPECT_TRUE(tables.contains(QStringLiteral("CTask")));
    // The pool holds no connection stuck inside a transaction.
    DBConnectionPtr c = CDBConnectionPool::instance().acquire();
    // SQLite refuses to begin a transaction inside another one, so a leftover open transaction
    // would make this call fail.
    EXPECT_TRUE(CHIntent(QStringLiteral("x")).transaction(c, true));
    CDBConnectionPool::instance().release(c);
}

// A database written by an older build: fewer columns, a retyped column, a
// row, and no link table.
class UpgradeTest : public ::testing::Test
{
protected:
    // The old file is written by the command-line tool before the pool is pointed at it, so
    // createAllTables finds a CTask table and has to upgrade it. Compared with the class, the
    // table lacks members such as state and tags, stores owner as text and has an extra column,
    // retired.
    void SetUp() override
    {
        registerTestClasses();
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("old.pdb"));
        int rc = 0;
        sqliteCli(path,
                  QStringLiteral(
                      "CREATE TABLE CTask (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
                      "attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, "
                      "update_at_h_STRING TEXT, name_h_STRING TEXT, owner_h_STRING TEXT, retired_h_STRING TEXT);"
                      "INSERT INTO CTask (attachable_id_h_LONGLONG, attachable_type_h_STRING, name_h_STRING, "
                      "owner_h_STRING, retired_h_STRING) VALUES (-1, '', 'old one', '7', 'gone');"),
                  &rc);
        // Without the seeded table the classes would be created from scratch and the tests would
        // no longer exercise an upgrade.
        ASSERT_EQ(rc, 0);
        printed = captureStdout([&] {
            CDBConnectionPool::instance().init(path);
            CHIntent::createAllTables();
        });
    }
    QTemporaryDir dir;
    QString path;
    // Output of the upgrade run, kept so that a test can look for the mismatch report.
    std::string printed;
};

TEST_F(UpgradeTest, MissingMembersBecomeColumnsWithoutDefault)
{
    const QSet<QString> columns = columnsOf(schemaOf(path, QStringLiteral("CTask")));
    for (const char *added : {"state_h_STRING TEXT", "done_h_BOOL VARCHAR(6)", "score_h_DOUBLE DOUBLE",
                              "tags_h_STRINGLIST TEXT", "counts_h_INTLIST TEXT", "option_h_HINTENT TEXT",
                              "items_h_HINTENTLIST TEXT"})
        EXPECT_TRUE(columns.contains(QLatin1String(added))) << added;
    // No column may carry a DEFAULT: SQLite then gives the existing rows NULL in each new column,
    // and the record's own default can apply when they are loaded.
    for (const QString &c : columns)
        EXPECT_FALSE(c.contains(QStringLiteral("DEFAULT"))) << c.toStdString();
    // The removed member keeps its column, and the retyped one is only reported.
    EXPECT_TRUE(columns.contains(QStringLiteral("retired_h_STRING TEXT")));
    EXPECT_TRUE(columns.contains(QStringLiteral("owner_h_STRING TEXT")));
    EXPECT_NE(printed.find("Error CTask data mismatch for variable owner got STRING type from table\n"),
              std::string::npos)
        << printed;
    // The upgrade path commits before the link table would be made.
    EXPECT_FALSE(CHIntent::tableNames().contains(QStringLiteral("CTask_polymorphic")));
    // CLeaf had no table in the old file, so it takes the creation path and does get its link
    // table.
    EXPECT_TRUE(CHIntent::tableNames().contains(QStringLiteral("CLeaf_polymorphic")));
}

// The seeded row has NULL in the added columns. Loading it must leave the values set by the CTask
// constructor in place, such as pending for state and the single entry new for tags, instead of
// turning them into blanks.
TEST_F(UpgradeTest, OldRowsKeepClassDefaultsForNewMembers)
{
    bool ok = false;
    HSharedPtr task = CHIntent::findFirstBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QStringLiteral("old one"));
    // Both checks stop the test, because the lines below go through the pointer.
    ASSERT_TRUE(ok);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getString(QStringLiteral("state"), &ok), QStringLiteral("pending"));
    EXPECT_EQ(task->getStringList(QStringLiteral("tags"), &ok), QStringList{QStringLiteral("new")});
    EXPECT_TRUE(task->getIntList(QStringLiteral("counts"), &ok).isEmpty());
    EXPECT_FALSE(task->getBool(QStringLiteral("done"), &ok));
    HSharedPtr option = task->getHIntent(QStringLiteral("option"), &ok);
    ASSERT_TRUE(option);
    EXPECT_EQ(option->className(), QStringLiteral("COption"));
    // The retyped column is decoded by its stored tag, which the integer
    // member refuses: the member keeps its default and its type.
    EXPECT_EQ(task->getLongLong(QStringLiteral("owner"), &ok), 0);
    EXPECT_EQ(task->memberType(QStringLiteral("owner")), int(QMetaType::LongLong));
}

TEST_F(UpgradeTest, SecondStartAddsNothingMore)
{
    // Taken after SetUp has done the first upgrade. The .schema listing covers the whole file, so
    // a column added twice or a new index on another table would show.
    const QString before = sqliteCli(path, QStringLiteral(".schema"));
    captureStdout([] { CHIntent::createAllTables(); });
    EXPECT_EQ(sqliteCli(path, QStringLiteral(".schema")), before);
}

// A unique key added to a class whose table already holds rows.
TEST(UniqueKeyUpgrade, TableWithRowsGetsTheKeyAndStaysUsable)
{
    // The seeded table has two rows and no code column, so the upgrade must add both the column
    // and its unique index while rows are present.
    registerTestClasses();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.pdb"));
    int rc = 0;
    sqliteCli(path,
              QStringLiteral("CREATE TABLE CKeyed (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
                             "attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, "
                             "created_at_h_STRING TEXT, update_at_h_STRING TEXT, size_h_LONGLONG INTEGER);"
                             "INSERT INTO CKeyed (attachable_id_h_LONGLONG, attachable_type_h_STRING, size_h_LONGLONG) "
                             "VALUES (-1, '', 5), (-1, '', 6);"),
              &rc);
    ASSERT_EQ(rc, 0);
    const std::string printed = captureStdout([&] {
        CDBConnectionPool::instance().init(path);
        CHIntent::createAllTables();
    });
    EXPECT_EQ(printed.find("Error creating table for class CKeyed"), std::string::npos) << printed;
    // Here the column has no NOT NULL, unlike in a freshly created table, since SQLite does not
    // add a NOT NULL column without a non-null default.
    EXPECT_TRUE(columnsOf(schemaOf(path, QStringLiteral("CKeyed"))).contains(QStringLiteral("code_h_STRING TEXT")));
    // The index can be built over the old rows because SQLite treats NULLs in a unique index as
    // distinct; a shared default such as an empty text would make the two rows collide.
    EXPECT_EQ(schemaOf(path, QStringLiteral("CKeyed_index")),
              QStringLiteral("CREATE UNIQUE INDEX CKeyed_index ON CKeyed (code_h_STRING)"));

    // The old rows load with the class default for the new member.
    bool ok = false;
    HSharedPtr old = CHIntent::findFirstBy(QStringLiteral("CKeyed"), &ok, QStringLiteral("size"), QStringLiteral("6"));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->getString(QStringLiteral("code"), &ok), QString(""));
    EXPECT_TRUE(ok);

    // New rows are written, and the key is unique.
    CKeyed first, second;
    first.setString(QStringLiteral("code"), QStringLiteral("A1"));
    second.setString(QStringLiteral("code"), QStringLiteral("A1"));
    // A successful save answers a positive number; the refused duplicate below answers 0.
    EXPECT_GT(first.save(true), 0);
    captureStdout([&] { EXPECT_EQ(second.save(true), 0); });
    // Two old rows and one new row; the duplicate left nothing behind.
    EXPECT_EQ(rowCount(path, QStringLiteral("CKeyed")), 3);
    // There is no fixture TearDown here, so the pool is cleared by hand before the temporary
    // directory goes away at the end of the function.
    CDBConnectionPool::instance().clear();
}

} // namespace
