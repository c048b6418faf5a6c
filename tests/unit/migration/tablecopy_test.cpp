// Table copy between record databases: rows with their child rows read into
// records shaped after the table, and records written with their link rows.
#include <gtest/gtest.h>

#include <QDir>

#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "hintent/dbconnectionpool.h"
#include "migration/migrationsequence.h"
#include "migrationtesthelpers.h"

using migtest::stringMember;

namespace {

// The source is the database rows are read from, the target the one records are written to.
// Several tests create the same tables here with a plain CREATE TABLE, which fails on a table that
// already exists, so a test has to start without the tables of an earlier one.
const QString kSource = QStringLiteral("/opt/vek/vital/source.pdb");
const QString kTarget = QStringLiteral("/opt/vek/vital/target.pdb");

// The five columns both test tables begin with. A column name is the member name, then _h_, then
// the type of the member. The INSERT statements that name no columns fill them by position: in
// VALUES (5, 1, 'MigParent', '', '', 'second') the row key is 5, the parent is row 1 of MigParent,
// both times are empty and only the sixth value is the table's own.
QString standardColumns()
{
    return QStringLiteral("h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, attachable_id_h_LONGLONG INTEGER, "
                          "attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING TEXT");
}

// A link row ties a parent row to one child row: child_type names the child's table and child_name
// the list member it belongs to. These columns carry no type suffix. The running h_id keeps the
// order in which link rows were written, which the insert test sorts by.
QString linkTable(const QString &className)
{
    return QStringLiteral("CREATE TABLE %1_polymorphic ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,parent_id INTEGER "
                          "NOT NULL,child_id INTEGER NOT NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL);\n")
        .arg(className);
}

// The parent has one column for each member type the tests copy, the child only a label. countType
// changes just the suffix of the count column: STRING gives count_h_STRING, still declared
// INTEGER, which lets a test show that the suffix and not the SQL type decides the member type.
QString parentTables(const QString &countType = QStringLiteral("LONGLONG"))
{
    return QStringLiteral("CREATE TABLE MigParent (%1, title_h_STRING TEXT, count_h_%2 INTEGER, ratio_h_DOUBLE "
                          "DOUBLE, flag_h_BOOL VARCHAR(6), tags_h_STRINGLIST TEXT, nums_h_INTLIST TEXT, "
                          "vals_h_DOUBLELIST TEXT, bits_h_BOOLLIST TEXT, items_h_HINTENTLIST TEXT);\n")
               .arg(standardColumns(), countType) +
           linkTable(QStringLiteral("MigParent")) +
           QStringLiteral("CREATE TABLE MigChild (%1, label_h_STRING TEXT);\n").arg(standardColumns()) +
           linkTable(QStringLiteral("MigChild"));
}

// A table no migration step should touch. Tests with SQL text inside names or values read x back
// at the end: had the embedded DROP TABLE run, the SELECT would no longer give 42.
QString victimTable()
{
    return QStringLiteral("CREATE TABLE Victim (x INTEGER); INSERT INTO Victim VALUES (42);\n");
}

// Reads a database through the test helper instead of the migration code, so the result is checked
// independently. Columns come back joined by a bar and rows by a newline; trimming takes off the
// final newline so that expected strings can leave it out. A failing statement marks the test as
// failed and shows its SQL, but the test goes on.
QString query(const QString &database, const QString &sql)
{
    QString out;
    EXPECT_TRUE(migtest::runSql(database, sql, &out)) << sql.toStdString();
    return out.trimmed();
}

// Serves both for the prototypes registered in SetUp and for the records the tests fill in and
// insert.
HSharedPtr activeRecord(const QString &className)
{
    HSharedPtr record(new CHIntent(className));
    record->enableActiveRecord();
    return record;
}

// The tests fill a database by SQL, point the shared connection pool at it with usePool, run the
// migration and then check records or read tables back. Steps that take a connection get it from
// connection(); the whole-table read and saveRecords are called without one and need only the pool
// to be set up.
class TableCopy : public ::testing::Test
{
protected:
    // SQLite creates a missing database file but not its directory, so the path comes first. Both
    // classes must be registered because insertRecord gives 0 for a record whose class is not,
    // even when a table of that name exists.
    void SetUp() override
    {
        QDir().mkpath(QStringLiteral("/opt/vek/vital"));
        migtest::startLogger();
        CHIntent::registerClass(QStringLiteral("MigParent"), activeRecord(QStringLiteral("MigParent")));
        CHIntent::registerClass(QStringLiteral("MigChild"), activeRecord(QStringLiteral("MigChild")));
    }
    // The pool outlives the fixture, so it is emptied here; googletest also calls this after a
    // failed ASSERT has ended the test body early.
    void TearDown() override { CDBConnectionPool::instance().clear(); }

    void usePool(const QString &database) { CDBConnectionPool::instance().init(database); }
    // Acquires on the first call and hands out the same connection until it is released. Calls
    // that belong to one transaction depend on this: a begin on one connection and a rollback on
    // another would not act on the same transaction.
    CMigrationSequence::Connection connection()
    {
        if (!m_connection)
            m_connection = CDBConnectionPool::instance().acquire();
        return m_connection;
    }
    // Clearing the member makes a second call do nothing and lets a later connection() acquire
    // afresh. Tests call this once the migration steps are done, before they read the tables
    // through query.
    void releaseConnection()
    {
        if (m_connection)
            CDBConnectionPool::instance().release(m_connection);
        m_connection.clear();
    }

    CMigrationSequence migration;
    CMigrationSequence::Connection m_connection;
};

} // namespace

TEST_F(TableCopy, ReadsControllerDetailsRows)
{
    // The replace is chained to the second row's SQL only, so the first row keeps 'TRUE' and the
    // second gets 'true'. This pair shows that the text of a BOOL column is compared with regard
    // to case.
    ASSERT_TRUE(migtest::runSql(kSource, migtest::controllerDetailsTableSql() +
                                             migtest::controllerDetailsRowSql(QStringLiteral("first")) +
                                             migtest::controllerDetailsRowSql(QStringLiteral("second"))
                                                 .replace(QStringLiteral("'TRUE'"), QStringLiteral("'true'"))));
    usePool(kSource);
    HIntentList records;
    EXPECT_TRUE(migration.readControllerDetailsTable(records));
    ASSERT_EQ(2, records.size());
    EXPECT_EQ(QStringLiteral("CVEKAroDetails"), records.at(0)->className());
    EXPECT_EQ(QStringLiteral("first"), stringMember(records.at(0), QStringLiteral("username")));
    EXPECT_EQ(QStringLiteral("second"), stringMember(records.at(1), QStringLiteral("username")));
    bool ok = false;
    EXPECT_EQ(1, records.at(0)->getLongLong(QStringLiteral("h_id"), &ok));
    EXPECT_TRUE(records.at(0)->getBool(QStringLiteral("isread"), &ok));
    EXPECT_FALSE(records.at(1)->getBool(QStringLiteral("isread"), &ok)) << "only TRUE in capitals reads as true";
    // A successful read leaves the table's schema in the cache, which the missing and refused
    // tables in the tests below do not.
    EXPECT_TRUE(migration.cachedSchema(QStringLiteral("CVEKAroDetails")));
}

// A missing table is no failure for the caller: the read still returns true, gives no records and
// only logs an error. An empty table differs from it in that its schema is cached.
TEST_F(TableCopy, MissingOrEmptyTableGivesNoRecords)
{
    ASSERT_TRUE(migtest::runSql(kSource, QStringLiteral("CREATE TABLE Other (x INTEGER);")));
    usePool(kSource);
    HIntentList records;
    EXPECT_TRUE(migration.readControllerDetailsTable(records));
    EXPECT_TRUE(records.isEmpty());
    EXPECT_TRUE(migtest::logMessages().contains(QStringLiteral("ERROR :: Table CVEKAroDetails does not exist.")));
    EXPECT_FALSE(migration.cachedSchema(QStringLiteral("CVEKAroDetails")));

    // The table appears only now, and the same migration object finds it on the next call, so an
    // earlier miss must not be remembered.
    ASSERT_TRUE(migtest::runSql(kSource, migtest::controllerDetailsTableSql()));
    EXPECT_TRUE(migration.readControllerDetailsTable(records));
    EXPECT_TRUE(records.isEmpty());
    EXPECT_TRUE(migration.cachedSchema(QStringLiteral("CVEKAroDetails")));
}

TEST_F(TableCopy, ReadsEveryColumnTypeAndChildRows)
{
    // Elements of a list column are separated by |$|, so '1|$|-2' reads as 1 and -2. A BOOL column
    // holds TRUE or FALSE, while a BOOLLIST holds 1 and 0. The items column holds just the class
    // of the children; which rows they are stands in the link table. Child 5 is inserted before
    // child 4, so the expected order, first and then second, is that of the link rows and row
    // keys, not of insertion.
    ASSERT_TRUE(migtest::runSql(kSource, parentTables() + QStringLiteral(
        "INSERT INTO MigParent VALUES (1, -1, '', '', '', 'parent', 7, 0.25, 'TRUE', 'a|$|b', '1|$|-2', "
        "'0.5|$|3', '1|$|0', 'MigChild');\n"
        "INSERT INTO MigParent VALUES (2, -1, '', '', '', 'empty lists', 0, 0, 'FALSE', '', '', '', '', '');\n"
        "INSERT INTO MigChild VALUES (5, 1, 'MigParent', '', '', 'second');\n"
        "INSERT INTO MigChild VALUES (4, 1, 'MigParent', '', '', 'first');\n"
        "INSERT INTO MigParent_polymorphic (parent_id,child_id,child_type,child_name) VALUES (1, 4, 'MigChild', 'items');\n"
        "INSERT INTO MigParent_polymorphic (parent_id,child_id,child_type,child_name) VALUES (1, 5, 'MigChild', 'items');\n")));
    usePool(kSource);
    // readTable is handed only the parent's schema, so the child's is put into the cache before
    // the parent rows and their links are read.
    ASSERT_TRUE(migration.cacheTableSchema(QStringLiteral("MigChild"), connection()));
    HSharedPtr schema = migration.buildTableSchema(QStringLiteral("MigParent"), connection());
    ASSERT_TRUE(schema);
    // The class name is set on the schema by the caller, before readTable shapes records after it.
    schema->setClassName(QStringLiteral("MigParent"));
    HIntentList records;
    migration.readTable(QStringLiteral("MigParent"), schema, connection(), records);
    ASSERT_EQ(2, records.size());

    bool ok = false;
    const HSharedPtr parent = records.at(0);
    EXPECT_EQ(QStringLiteral("parent"), stringMember(parent, QStringLiteral("title")));
    EXPECT_EQ(7, parent->getLongLong(QStringLiteral("count"), &ok));
    EXPECT_DOUBLE_EQ(0.25, parent->getDouble(QStringLiteral("ratio"), &ok));
    EXPECT_TRUE(parent->getBool(QStringLiteral("flag"), &ok));
    EXPECT_EQ((QStringList{QStringLiteral("a"), QStringLiteral("b")}), parent->getStringList(QStringLiteral("tags"), &ok));
    EXPECT_EQ((IntList{1, -2}), parent->getIntList(QStringLiteral("nums"), &ok));
    EXPECT_EQ((DoubleList{0.5, 3.0}), parent->getDoubleList(QStringLiteral("vals"), &ok));
    EXPECT_EQ((BoolList{true, false}), parent->getBoolList(QStringLiteral("bits"), &ok));
    // The link rows name child 4 and then child 5, whose labels are first and second.
    const HIntentList items = parent->getHIntentList(QStringLiteral("items"), &ok);
    ASSERT_EQ(2, items.size());
    EXPECT_EQ(QStringLiteral("first"), stringMember(items.at(0), QStringLiteral("label")));
    EXPECT_EQ(QStringLiteral("second"), stringMember(items.at(1), QStringLiteral("label")));

    // Empty text must become a list without elements. A plain split of an empty string would give
    // one empty element instead, so the second row guards that case; ok shows that the member
    // exists with its list type although it holds nothing.
    const HSharedPtr empty = records.at(1);
    EXPECT_TRUE(empty->getStringList(QStringLiteral("tags"), &ok).isEmpty());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(empty->getIntList(QStringLiteral("nums"), &ok).isEmpty());
    EXPECT_TRUE(empty->getHIntentList(QStringLiteral("items"), &ok).isEmpty());
    releaseConnection();
}

TEST_F(TableCopy, SavesRecordsIntoTargetDatabase)
{
    // The user name contains a quote and a closing bracket. Pasted unescaped into an INSERT it
    // would end the value list and run the DROP TABLE on the target, where the Victim table is
    // waiting; the test expects it to arrive as plain text.
    ASSERT_TRUE(migtest::runSql(kSource, migtest::controllerDetailsTableSql() +
                                             migtest::controllerDetailsRowSql(QStringLiteral("x'); DROP TABLE Victim;--"))));
    ASSERT_TRUE(migtest::runSql(kTarget, migtest::controllerDetailsTableSql() + victimTable()));
    usePool(kSource);
    // Reads straight into the migration's own record list, the one saveRecords writes out.
    ASSERT_TRUE(migration.readControllerDetailsTable(migration.records()));
    ASSERT_EQ(1, migration.records().size());
    // The records are in memory by now, so the source connections can go before the same pool is
    // pointed at the target.
    CDBConnectionPool::instance().clear();

    usePool(kTarget);
    EXPECT_TRUE(migration.saveRecords());
    // The row has no parent, which shows as -1 in the attachable id and an empty attachable type
    // between the two bars.
    EXPECT_EQ(QStringLiteral("x'); DROP TABLE Victim;--|localaro|c1f2e3|-1||TRUE"),
              query(kTarget, QStringLiteral("SELECT username_h_STRING, aroname_h_STRING, password_h_STRING, "
                                            "attachable_id_h_LONGLONG, attachable_type_h_STRING, isread_h_BOOL "
                                            "FROM CVEKAroDetails;")));
    // In LIKE an underscore stands for exactly one character, so the pattern asks for a dash, 20,
    // two more characters and a space, as in 05-03-2031 10:00. It checks the shape of the time,
    // with the year last, and not its value.
    EXPECT_EQ(QStringLiteral("1"), query(kTarget, QStringLiteral("SELECT count(*) FROM CVEKAroDetails WHERE "
                                                                 "created_at_h_STRING LIKE '%-20__ %';")));
    EXPECT_EQ(QStringLiteral("42"), query(kTarget, QStringLiteral("SELECT x FROM Victim;")));
    EXPECT_TRUE(migtest::logMessages().contains(QStringLiteral("Successfully transfered and saved data for CVEKAroDetails")));
}

// Records are saved one by one in list order. The one before the failure stays in the database,
// and the one after it is not attempted.
TEST_F(TableCopy, SaveStopsAtFirstFailingRecord)
{
    ASSERT_TRUE(migtest::runSql(kTarget, parentTables()));
    usePool(kTarget);
    HSharedPtr good = activeRecord(QStringLiteral("MigChild"));
    good->setString(QStringLiteral("label"), QStringLiteral("good"));
    HSharedPtr unknown = activeRecord(QStringLiteral("NotRegistered"));
    HSharedPtr after = activeRecord(QStringLiteral("MigChild"));
    after->setString(QStringLiteral("label"), QStringLiteral("after"));
    migration.setRecords({good, unknown, after});
    EXPECT_FALSE(migration.saveRecords());
    // group_concat joins all labels into one text, so the result would be good,after had the third
    // record been written too.
    EXPECT_EQ(QStringLiteral("good"), query(kTarget, QStringLiteral("SELECT group_concat(label_h_STRING) FROM MigChild;")));
    EXPECT_TRUE(migtest::logMessages().contains(QStringLiteral("ERROR :: to save data for NotRegistered")));

    // Setting an empty list replaces the earlier records, and saving nothing counts as success.
    migration.setRecords({});
    EXPECT_TRUE(migration.saveRecords());
}

TEST_F(TableCopy, InsertWritesChildRowsAndLinkRowsInListOrder)
{
    ASSERT_TRUE(migtest::runSql(kTarget, parentTables()));
    usePool(kTarget);
    HSharedPtr parent = activeRecord(QStringLiteral("MigParent"));
    parent->setString(QStringLiteral("title"), QStringLiteral("p"));
    HIntentList children;
    for (const char *label : {"x", "y"}) {
        HSharedPtr child = activeRecord(QStringLiteral("MigChild"));
        child->setString(QStringLiteral("label"), QString::fromLatin1(label));
        children << child;
    }
    parent->setHIntentList(QStringLiteral("items"), children, true);
    HSharedPtr converted = migration.convertToTableSchema(parent, connection());
    ASSERT_TRUE(converted);
    // insertRecord gives 0 when a child already has a row key such as 7, as the rollback test
    // below shows, so the children's identities are reset before the insert.
    CHIntent::resetChildIdentities(converted.data());
    // The parent itself belongs to no other record, hence -1 and an empty class name. The result
    // is the key of the new row, above 0; a refused or failed insert gives 0.
    const qint64 id = migration.insertRecord(converted, connection(), -1, QString());
    ASSERT_GT(id, 0);
    releaseConnection();

    // The class name is stored once, although the list has two children of that class.
    EXPECT_EQ(QStringLiteral("p|MigChild"), query(kTarget, QStringLiteral("SELECT title_h_STRING, "
                                                                          "items_h_HINTENTLIST FROM MigParent;")));
    // One arg call fills both places marked %1. Each child row points back to its parent by key
    // and class, besides the link row.
    EXPECT_EQ(QStringLiteral("x|%1|MigParent\ny|%1|MigParent").arg(id),
              query(kTarget, QStringLiteral("SELECT label_h_STRING, attachable_id_h_LONGLONG, "
                                            "attachable_type_h_STRING FROM MigChild ORDER BY h_id_h_LONGLONG;")));
    // The join finds each child through the link row's child_id, and sorting by the link table's
    // h_id shows that links were written in list order, x before y.
    EXPECT_EQ(QStringLiteral("%1|MigChild|items|x\n%1|MigChild|items|y").arg(id),
              query(kTarget, QStringLiteral("SELECT l.parent_id, l.child_type, l.child_name, c.label_h_STRING FROM "
                                            "MigParent_polymorphic l JOIN MigChild c ON c.h_id_h_LONGLONG = "
                                            "l.child_id ORDER BY l.h_id;")));
}

// A copied number list keeps every digit of its numbers.
TEST_F(TableCopy, InsertKeepsNumberListsExact)
{
    ASSERT_TRUE(migtest::runSql(kTarget, parentTables()));
    usePool(kTarget);
    HSharedPtr parent = activeRecord(QStringLiteral("MigParent"));
    // 0.1 + 0.2 needs 17 digits and the second value 13. Number formatting with the usual six
    // digits would store 0.3 and 1.23457e+12, which do not read back as the same numbers.
    const DoubleList values{0.1 + 0.2, 1234567890123.0, 3.14159265, 1e-05};
    parent->setDoubleList(QStringLiteral("vals"), values);
    HSharedPtr converted = migration.convertToTableSchema(parent, connection());
    ASSERT_TRUE(converted);
    ASSERT_GT(migration.insertRecord(converted, connection(), -1, QString()), 0);
    releaseConnection();
    // Each number is written in the shortest form that reads back unchanged: a whole number has no
    // decimal point, and a very small one keeps its exponent.
    EXPECT_EQ(QStringLiteral("0.30000000000000004|$|1234567890123|$|3.14159265|$|1e-05"),
              query(kTarget, QStringLiteral("SELECT vals_h_DOUBLELIST FROM MigParent;")));
}

// The fresh child stands before the stored one in the list, so the refusal has to undo whatever
// was already written for the parent and the first child. The zeros for parent, child and link
// table show that the insert is all or nothing.
TEST_F(TableCopy, StoredChildMakesWholeInsertRollBack)
{
    ASSERT_TRUE(migtest::runSql(kTarget, parentTables()));
    usePool(kTarget);
    HSharedPtr parent = migration.convertToTableSchema(activeRecord(QStringLiteral("MigParent")), connection());
    ASSERT_TRUE(parent);
    HSharedPtr fresh = migration.convertToTableSchema(activeRecord(QStringLiteral("MigChild")), connection());
    HSharedPtr stored = migration.convertToTableSchema(activeRecord(QStringLiteral("MigChild")), connection());
    ASSERT_TRUE(fresh && stored);
    // A positive h_id marks the child as a row that already exists; a new controller-details
    // record, for comparison, has -1.
    stored->setLongLong(QStringLiteral("h_id"), 7);
    parent->setHIntentList(QStringLiteral("items"), {fresh, stored}, false);
    EXPECT_EQ(0, migration.insertRecord(parent, connection(), -1, QString()));
    releaseConnection();
    EXPECT_EQ(QStringLiteral("0|0|0"),
              query(kTarget, QStringLiteral("SELECT (SELECT count(*) FROM MigParent), (SELECT count(*) FROM "
                                            "MigChild), (SELECT count(*) FROM MigParent_polymorphic);")));
}

// The converted record gets the members of the target table, not those of the source. Members
// without a column are dropped, and columns without a member are filled with an empty value of
// their type.
TEST_F(TableCopy, ConversionFollowsTargetColumnTypes)
{
    ASSERT_TRUE(migtest::runSql(kTarget, parentTables(QStringLiteral("STRING"))));
    usePool(kTarget);
    HSharedPtr source = activeRecord(QStringLiteral("MigParent"));
    // The source holds the number 9 while the target column is named as a string. The value is not
    // turned into "9": with differing types the member takes the target type and its empty
    // default.
    source->setLongLong(QStringLiteral("count"), 9);
    source->setString(QStringLiteral("title"), QStringLiteral("t"));
    source->setString(QStringLiteral("notInTable"), QStringLiteral("dropped"));
    HSharedPtr converted = migration.convertToTableSchema(source, connection());
    ASSERT_TRUE(converted);
    releaseConnection();
    bool ok = false;
    EXPECT_EQ(QMetaType::QString, converted->memberType(QStringLiteral("count")));
    EXPECT_EQ(QString(""), converted->getString(QStringLiteral("count"), &ok));
    EXPECT_EQ(QStringLiteral("t"), stringMember(converted, QStringLiteral("title")));
    EXPECT_FALSE(converted->hasMember(QStringLiteral("notInTable")));
    EXPECT_TRUE(converted->getStringList(QStringLiteral("tags"), &ok).isEmpty());
    EXPECT_TRUE(ok);
}

TEST_F(TableCopy, StatementHelpersAndColumnNames)
{
    ASSERT_TRUE(migtest::runSql(kTarget, victimTable()));
    usePool(kTarget);
    // The flag chooses the action: true begins a transaction, false commits it. The DELETE in
    // between succeeds, and the rollback brings the row back, which the later 42 confirms.
    EXPECT_TRUE(migration.beginOrCommitTransaction(connection(), true));
    EXPECT_TRUE(migration.executeStatement(connection(), QStringLiteral("DELETE FROM Victim"), false));
    EXPECT_TRUE(migration.rollbackTransaction(connection()));
    // An empty statement is reported as a failure, just like one that the database rejects.
    EXPECT_FALSE(migration.executeStatement(connection(), QString(), false));
    EXPECT_FALSE(migration.executeStatement(connection(), QStringLiteral("DELETE FROM NoSuchTable"), false));
    EXPECT_FALSE(migration.beginOrCommitTransaction(connection(), false)) << "no transaction to commit";
    releaseConnection();
    EXPECT_EQ(QStringLiteral("42"), query(kTarget, QStringLiteral("SELECT x FROM Victim;")));

    // The column name comes from the member's name and type alone, so no table is needed. Both
    // lists are empty here: the type is that of the member, not one found by looking at elements.
    // An unknown member gives an empty name.
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("aroname"), QStringLiteral("localaro"));
    record->setStringList(QStringLiteral("list"), {});
    record->setHIntentList(QStringLiteral("kids"), {});
    EXPECT_EQ(QStringLiteral("aroname_h_STRING"), migration.columnName(record, QStringLiteral("aroname")));
    EXPECT_EQ(QStringLiteral("list_h_STRINGLIST"), migration.columnName(record, QStringLiteral("list")));
    EXPECT_EQ(QStringLiteral("kids_h_HINTENTLIST"), migration.columnName(record, QStringLiteral("kids")));
    EXPECT_EQ(QString(), migration.columnName(record, QStringLiteral("missing")));

    // A second migration object has read nothing yet and must give the same name, so the result
    // may not depend on what an object did before.
    CMigrationSequence second;
    EXPECT_EQ(migration.columnName(record, QStringLiteral("kids")), second.columnName(record, QStringLiteral("kids")));
}

// ---- names from a database never change what a statement does ----

TEST_F(TableCopy, HostileColumnNameRefusesTable)
{
    // In double quotes SQLite accepts any text as a column name. This one ends in _h_STRING, so a
    // look at the suffix alone would accept it, yet placed unquoted in a column list it would
    // close the list and add a DROP TABLE.
    ASSERT_TRUE(migtest::runSql(kSource, QStringLiteral(
        "CREATE TABLE CVEKAroDetails (%1, aroname_h_STRING TEXT, "
        "\"x_h_STRING) VALUES(1); DROP TABLE Victim; --_h_STRING\" TEXT);\n"
        "INSERT INTO CVEKAroDetails (aroname_h_STRING) VALUES ('localaro');\n").arg(standardColumns()) + victimTable()));
    usePool(kSource);
    HIntentList records;
    // As with a missing table, the call returns true without records. One bad column refuses the
    // whole table, including its well-formed aroname column.
    EXPECT_TRUE(migration.readControllerDetailsTable(records));
    EXPECT_TRUE(records.isEmpty());
    EXPECT_FALSE(migration.cachedSchema(QStringLiteral("CVEKAroDetails")));
    EXPECT_TRUE(migtest::logMessages().contains(
        QStringLiteral("ERROR :: Table CVEKAroDetails has a column with an unusable name; refused.")));
    CDBConnectionPool::instance().clear();
    EXPECT_EQ(QStringLiteral("42"), query(kSource, QStringLiteral("SELECT x FROM Victim;")));
}

TEST_F(TableCopy, HostileLinkRowsAreRefused)
{
    // All four link rows point from parent 1 to child 4 and differ only in their names. The first
    // has SQL text in child_type, the second names SQLite's own schema table, the third has SQL
    // text in child_name, where the doubled quote stands for a single one, and the last is well
    // formed.
    ASSERT_TRUE(migtest::runSql(kSource, parentTables() + victimTable() + QStringLiteral(
        "INSERT INTO MigParent (h_id_h_LONGLONG, title_h_STRING, items_h_HINTENTLIST) VALUES (1, 'p', 'MigChild');\n"
        "INSERT INTO MigChild VALUES (4, 1, 'MigParent', '', '', 'kept');\n"
        "INSERT INTO MigParent_polymorphic (parent_id,child_id,child_type,child_name) VALUES "
        "(1, 4, 'MigChild WHERE 1; DROP TABLE Victim; --', 'items');\n"
        "INSERT INTO MigParent_polymorphic (parent_id,child_id,child_type,child_name) VALUES "
        "(1, 4, 'sqlite_master', 'items');\n"
        "INSERT INTO MigParent_polymorphic (parent_id,child_id,child_type,child_name) VALUES "
        "(1, 4, 'MigChild', 'items''); DROP TABLE Victim; --');\n"
        "INSERT INTO MigParent_polymorphic (parent_id,child_id,child_type,child_name) VALUES "
        "(1, 4, 'MigChild', 'items');\n")));
    usePool(kSource);
    ASSERT_TRUE(migration.cacheTableSchema(QStringLiteral("MigChild"), connection()));
    // sqlite_master is a plain name and can be read in every SQLite database, so a check of the
    // characters alone would let it through; it has to be refused by name.
    EXPECT_FALSE(migration.cacheTableSchema(QStringLiteral("sqlite_master"), connection()));
    EXPECT_FALSE(migration.cacheTableSchema(QStringLiteral("MigChild; DROP TABLE Victim"), connection()));
    HSharedPtr schema = migration.buildTableSchema(QStringLiteral("MigParent"), connection());
    ASSERT_TRUE(schema);
    schema->setClassName(QStringLiteral("MigParent"));
    HIntentList records;
    migration.readTable(QStringLiteral("MigParent"), schema, connection(), records);
    releaseConnection();
    ASSERT_EQ(1, records.size());
    bool ok = false;
    const HIntentList items = records.at(0)->getHIntentList(QStringLiteral("items"), &ok);
    // Had the other rows been followed, child 4 could have shown up more than once, so the size
    // matters as much as the label.
    ASSERT_EQ(1, items.size()) << "only the well-formed link row is followed";
    EXPECT_EQ(QStringLiteral("kept"), stringMember(items.at(0), QStringLiteral("label")));
    const int refusals = migtest::logMessages().count(
        QStringLiteral("ERROR :: Link row of MigParent with an unusable child name refused."));
    // One message for each refused link row: three of the four.
    EXPECT_EQ(3, refusals);
    CDBConnectionPool::instance().clear();
    EXPECT_EQ(QStringLiteral("42"), query(kSource, QStringLiteral("SELECT x FROM Victim;")));
}

TEST_F(TableCopy, InsertRefusesUnregisteredClassesAndOddMemberNames)
{
    ASSERT_TRUE(migtest::runSql(kTarget, parentTables() + victimTable()));
    usePool(kTarget);
    // A table named Victim does exist in the target. What refuses the record is that its class is
    // not registered.
    HSharedPtr unregistered = activeRecord(QStringLiteral("Victim"));
    EXPECT_EQ(0, migration.insertRecord(unregistered, connection(), -1, QString()));
    HSharedPtr oddClass = activeRecord(QStringLiteral("MigChild (x) VALUES (1); DROP TABLE Victim; --"));
    EXPECT_EQ(0, migration.insertRecord(oddClass, connection(), -1, QString()));
    // Here the class is registered and has a table, so only the member name can cause the refusal.
    // Used as a column name it would close the column list and supply its own values.
    HSharedPtr oddMember = activeRecord(QStringLiteral("MigChild"));
    oddMember->setString(QStringLiteral("label_h_STRING) VALUES ('a'); DROP TABLE Victim; --"), QStringLiteral("v"));
    EXPECT_EQ(0, migration.insertRecord(oddMember, connection(), -1, QString()));
    releaseConnection();
    EXPECT_EQ(QStringLiteral("42"), query(kTarget, QStringLiteral("SELECT x FROM Victim;")));
    // None of the three refusals may leave a partly written row behind.
    EXPECT_EQ(QStringLiteral("0"), query(kTarget, QStringLiteral("SELECT count(*) FROM MigChild;")));
}
