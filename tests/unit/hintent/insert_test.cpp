// Row insert, update and load: cell encodings, identity members, rollback.
#include "storagefixture.h"

using namespace storagetest;

namespace {

// Reads one column of a CTask row through sqliteCli instead of a record, so the stored text is
// checked without relying on the record's own decoding. The column text goes into the SQL as it
// stands, which lets a caller pass an expression such as typeof(owner_h_LONGLONG).
QString cell(const QString &path, const QString &column, int id)
{
    return sqliteCli(path, QStringLiteral("SELECT %1 FROM CTask WHERE h_id_h_LONGLONG = %2;").arg(column).arg(id));
}

// A column is named after its member, then _h_ and the type tag, so the member done is stored in
// done_h_BOOL. The expected texts below are a storage format: changing one makes existing rows
// unreadable for other programs.
TEST_F(StoreTest, CellsAreEncodedAsOtherProgramsReadThem)
{
    CTask task;
    bool ok = false;
    // The quote and the statement behind it must land in the cell as plain characters. Text pasted
    // into the SQL unescaped would end the literal early.
    task.setString(QStringLiteral("name"), QStringLiteral("x'); DROP TABLE CTask; --"));
    task.setBool(QStringLiteral("done"), true);
    // 1 << 40 is 1099511627776, which does not fit in 32 bits, so narrowing anywhere on the way to
    // the cell would show.
    task.setLongLong(QStringLiteral("owner"), Q_INT64_C(1) << 40);
    task.setDouble(QStringLiteral("score"), 3.14159265);
    task.setStringList(QStringLiteral("tags"), {QStringLiteral("a"), QStringLiteral("b c")});
    task.setIntList(QStringLiteral("counts"), {1, -2, Q_INT64_C(1) << 40});
    // Six significant digits would turn 3.14159265 into 3.14159 and 1234567 into 1.23457e+06, so
    // these values show whether list elements are written with enough digits.
    task.setDoubleList(QStringLiteral("ratios"), {3.14159265, 1234567.0, 0.00001});
    task.setBoolList(QStringLiteral("flags"), {true, false, true});
    CItem item;
    task.appendHIntent(QStringLiteral("items"), &item);
    const int id = task.save(true);
    ASSERT_GT(id, 0);
    EXPECT_EQ(idOf(task), id);

    // The typeof rows check how SQLite stored a value, which the printed text alone cannot tell:
    // an empty text and NULL can print alike, but typeof gives "text" for the first and "null" for
    // the second.
    const struct
    {
        const char *column;
        const char *text;
    } cases[] = {
        {"name_h_STRING", "x'); DROP TABLE CTask; --"},
        {"done_h_BOOL", "TRUE"},
        {"owner_h_LONGLONG", "1099511627776"},
        {"typeof(owner_h_LONGLONG)", "integer"},
        {"score_h_DOUBLE", "3.14159265"},
        {"tags_h_STRINGLIST", "a|$|b c"},
        {"counts_h_INTLIST", "1|$|-2|$|1099511627776"},
        {"ratios_h_DOUBLELIST", "3.14159265|$|1234567|$|1e-05"},
        {"flags_h_BOOLLIST", "1|$|0|$|1"},
        {"option_h_HINTENT", "COption"},
        {"items_h_HINTENTLIST", "CItem"},
        {"attachable_id_h_LONGLONG", "-1"},
        {"attachable_type_h_STRING", ""},
        {"typeof(attachable_type_h_STRING)", "text"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cell(path, QLatin1String(c.column), id), QLatin1String(c.text)) << c.column;
    // The test never sets created_at and has no fixed value to compare with, so only its presence
    // is checked.
    EXPECT_FALSE(cell(path, QStringLiteral("created_at_h_STRING"), id).isEmpty());

    // The record now carries its row id, so this save has to overwrite the same row. The emptied
    // child list must clear its cell rather than leave the earlier CItem there.
    task.setBool(QStringLiteral("done"), false);
    task.setHIntentList(QStringLiteral("items"), HIntentList());
    EXPECT_EQ(task.save(true), id);
    EXPECT_EQ(cell(path, QStringLiteral("done_h_BOOL"), id), QStringLiteral("FALSE"));
    EXPECT_EQ(cell(path, QStringLiteral("items_h_HINTENTLIST"), id), QString());
    EXPECT_EQ(task.getString(QStringLiteral("attachable_type"), &ok), QString());
}

TEST_F(StoreTest, LoadDecodesEveryCell)
{
    CTask task;
    task.setString(QStringLiteral("name"), QStringLiteral("\u00e9t\u00e9 'quoted'"));
    task.setLongLong(QStringLiteral("owner"), -5);
    task.setDouble(QStringLiteral("score"), 3.14159265);
    task.setDoubleList(QStringLiteral("ratios"), {3.14159265});
    task.setIntList(QStringLiteral("counts"), {4, 5});
    task.setBoolList(QStringLiteral("flags"), {false, true});
    const int id = task.save(true);
    ASSERT_GT(id, 0);

    CTask loaded;
    // With h_id set, save(false) reads that row into the record and returns its id. Without an id
    // the same call returns 0.
    loaded.setLongLong(QStringLiteral("h_id"), id);
    EXPECT_EQ(loaded.save(false), id);
    bool ok = false;
    EXPECT_EQ(loaded.getString(QStringLiteral("name"), &ok), QStringLiteral("\u00e9t\u00e9 'quoted'"));
    EXPECT_EQ(loaded.getLongLong(QStringLiteral("owner"), &ok), -5);
    EXPECT_DOUBLE_EQ(loaded.getDouble(QStringLiteral("score"), &ok), 3.14159265); // full value
    EXPECT_EQ(loaded.getDoubleList(QStringLiteral("ratios"), &ok), DoubleList{3.14159265}); // every digit kept
    EXPECT_EQ(loaded.getIntList(QStringLiteral("counts"), &ok), (IntList{4, 5}));
    EXPECT_EQ(loaded.getBoolList(QStringLiteral("flags"), &ok), (BoolList{false, true}));
    // This test never sets tags, so the expected list is the one a CTask brings along itself.
    EXPECT_EQ(loaded.getStringList(QStringLiteral("tags"), &ok), QStringList{QStringLiteral("new")});
    EXPECT_EQ(loaded.getString(QStringLiteral("created_at"), &ok), task.getString(QStringLiteral("created_at"), &ok));
}

TEST_F(StoreTest, ListAndBoolCellEdgeCases)
{
    CTask task;
    // A list holding one empty text and a list holding nothing both give an empty cell, so the
    // difference is lost and the load returns an empty list.
    task.setStringList(QStringLiteral("tags"), {QString()});
    const int id = task.save(true);
    ASSERT_GT(id, 0);
    EXPECT_EQ(cell(path, QStringLiteral("tags_h_STRINGLIST"), id), QString());
    // Written past the record, because save itself only produces the upper case spelling.
    sqliteCli(path, QStringLiteral("UPDATE CTask SET done_h_BOOL = 'true' WHERE h_id_h_LONGLONG = %1;").arg(id));

    CTask loaded;
    loaded.setLongLong(QStringLiteral("h_id"), id);
    // Starting from true makes the check below meaningful: a load that skipped the cell would
    // leave true behind.
    loaded.setBool(QStringLiteral("done"), true);
    ASSERT_EQ(loaded.save(false), id);
    bool ok = false;
    EXPECT_TRUE(loaded.getStringList(QStringLiteral("tags"), &ok).isEmpty());
    EXPECT_FALSE(loaded.getBool(QStringLiteral("done"), &ok)); // only "TRUE" is true

    // The separator is not escaped inside an element. The two elements are joined to a|$|b|$| and
    // split again into a, b and a trailing empty text, three elements in place of two.
    task.setStringList(QStringLiteral("tags"), {QStringLiteral("a|$|b"), QStringLiteral("")});
    ASSERT_EQ(task.save(true), id);
    ASSERT_EQ(loaded.save(false), id);
    EXPECT_EQ(loaded.getStringList(QStringLiteral("tags"), &ok),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("")}));
}

// With neither a row id nor the write flag there is nothing to read and nothing to store, so the
// call returns 0, prints nothing and leaves the id at -1.
TEST_F(StoreTest, SaveWithoutWriteOnAnUnsavedRecordDoesNothing)
{
    CTask task;
    std::string printed = captureStdout([&] { EXPECT_EQ(task.save(false), 0); });
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask")), 0);
    EXPECT_EQ(idOf(task), -1);
}

// insert on a record that already has a row id must end as an update: the same id comes back, the
// row count stays at 1 and the cell holds the new name.
TEST_F(StoreTest, InsertOfAStoredRecordUpdatesIt)
{
    CTask task;
    const int id = task.insert(-1, QString());
    ASSERT_GT(id, 0);
    task.setString(QStringLiteral("name"), QStringLiteral("renamed"));
    EXPECT_EQ(task.insert(-1, QString()), id);
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask")), 1);
    EXPECT_EQ(cell(path, QStringLiteral("name_h_STRING"), id), QStringLiteral("renamed"));
}

TEST_F(StoreTest, LoadingAMissingRowLeavesTheRecordAlone)
{
    CTask task;
    // No row has this id, since the test stores nothing. The failed load returns 0 and must not
    // reset the members already set.
    task.setLongLong(QStringLiteral("h_id"), 42);
    task.setString(QStringLiteral("name"), QStringLiteral("kept"));
    EXPECT_EQ(task.save(false), 0);
    bool ok = false;
    EXPECT_EQ(task.getString(QStringLiteral("name"), &ok), QStringLiteral("kept"));
}

TEST_F(StoreTest, RefusedRecordsAreNotWritten)
{
    CHIntent stranger(QStringLiteral("CStranger"));
    stranger.enableActiveRecord();
    std::string printed = captureStdout([&] { EXPECT_EQ(stranger.save(true), 0); });
    EXPECT_EQ(printed, "Save failed : class CStranger is not registered with CHIntent\n");

    CTask extra;
    extra.setString(QStringLiteral("surplus"), QStringLiteral("x"));
    printed = captureStdout([&] { EXPECT_EQ(extra.save(true), 0); });
    // rfind with start position 0 can only match at the very beginning, so this is a "starts with"
    // check. The member list that follows the heading is left open.
    EXPECT_EQ(printed.rfind("Save failed : Original registered members list:\n", 0), 0u) << printed;
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask")), 0);
}

// A member named "id" is written by an insert and never by an update.
class CWithId : public CHIntentInheritor
{
    HINTENT_CLASS(CWithId)
    CWithId() : CHIntentInheritor(QStringLiteral("CWithId"))
    {
        // This member gets its own column, id_h_LONGLONG, apart from the row id in
        // h_id_h_LONGLONG.
        setLongLong(QStringLiteral("id"), 1);
        enableActiveRecord();
    }
    CWithId(const CWithId &) = default;
};

TEST(RowIdMember, IdIsInsertedButNeverUpdated)
{
    CHIntent::registerClass(QStringLiteral("CWithId"), HSharedPtr(new CWithId));
    QTemporaryDir dir;
    const QString path = openStore(dir);
    CWithId record;
    const int rowId = record.save(true);
    ASSERT_GT(rowId, 0);
    // The cell must keep the 1 from the insert although the member now holds 9 and the update
    // succeeds.
    record.setLongLong(QStringLiteral("id"), 9);
    EXPECT_EQ(record.save(true), rowId);
    // No WHERE is needed for a single row. A second row would add another line to the output and
    // fail the comparison.
    EXPECT_EQ(sqliteCli(path, QStringLiteral("SELECT id_h_LONGLONG FROM CWithId;")), QStringLiteral("1"));
}

// Member names that differ only in underscores, and one that reads like the
// row id without them, each keep their own cell.
class CLookAlike : public CHIntentInheritor
{
    HINTENT_CLASS(CLookAlike)
    CLookAlike() : CHIntentInheritor(QStringLiteral("CLookAlike"))
    {
        // Were underscores dropped when cells are matched to members, a_b would fall together with
        // ab, and hid with the row id h_id.
        setString(QStringLiteral("a_b"), QStringLiteral(""));
        setString(QStringLiteral("ab"), QStringLiteral(""));
        setLongLong(QStringLiteral("hid"), 0);
        enableActiveRecord();
    }
    CLookAlike(const CLookAlike &) = default;
};

TEST(RowParameters, LookAlikeMembersKeepTheirOwnCells)
{
    CHIntent::registerClass(QStringLiteral("CLookAlike"), HSharedPtr(new CLookAlike));
    QTemporaryDir dir;
    const QString path = openStore(dir);
    // Reads the row id beside the three members, so a swapped text and a moved row both show up in
    // one comparison.
    const QString select = QStringLiteral("SELECT h_id_h_LONGLONG, a_b_h_STRING, ab_h_STRING, hid_h_LONGLONG FROM CLookAlike;");

    CLookAlike record;
    record.setString(QStringLiteral("a_b"), QStringLiteral("first"));
    record.setString(QStringLiteral("ab"), QStringLiteral("second"));
    record.setLongLong(QStringLiteral("hid"), 77);
    const int rowId = record.save(true);
    ASSERT_GT(rowId, 0);
    EXPECT_EQ(sqliteCli(path, select), QStringLiteral("%1|first|second|77").arg(rowId));

    // An update must neither mix the two texts nor move the row to id 78.
    record.setString(QStringLiteral("ab"), QStringLiteral("changed"));
    record.setLongLong(QStringLiteral("hid"), 78);
    EXPECT_EQ(record.save(true), rowId);
    EXPECT_EQ(sqliteCli(path, select), QStringLiteral("%1|first|changed|78").arg(rowId));

    CLookAlike loaded;
    loaded.setLongLong(QStringLiteral("h_id"), rowId);
    EXPECT_EQ(loaded.save(false), rowId);
    bool ok = false;
    EXPECT_EQ(loaded.getString(QStringLiteral("a_b"), &ok), QStringLiteral("first"));
    EXPECT_EQ(loaded.getString(QStringLiteral("ab"), &ok), QStringLiteral("changed"));
    EXPECT_EQ(loaded.getLongLong(QStringLiteral("hid"), &ok), 78);
    // The pool outlives this test while dir is deleted at its end, so connections into that folder
    // are dropped first.
    CDBConnectionPool::instance().clear();
}

// The insert of a record whose child cannot be written rolls back everything
// and hands back the ids it gave out, so the next save inserts again.
TEST_F(StoreTest, RolledBackInsertResetsTheIdsItHandedOut)
{
    CTask task;
    task.setString(QStringLiteral("name"), QStringLiteral("first try"));
    CItem item;
    task.appendHIntent(QStringLiteral("items"), &item);
    // Only the child's table goes away. The tables of the task and its option still accept rows,
    // and those rows would stay behind without a rollback.
    ASSERT_TRUE(CHIntent::dropTables({QStringLiteral("CItem")}));

    std::string printed = captureStdout([&] { EXPECT_EQ(task.save(true), 0); });
    EXPECT_NE(printed.find("no such table: CItem"), std::string::npos) << printed;
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask")), 0);
    EXPECT_EQ(rowCount(path, QStringLiteral("COption")), 0);
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask_polymorphic")), 0);
    EXPECT_EQ(idOf(task), -1);
    bool ok = false;
    // The nested record must lose its id too. With the id kept, the next save would treat it as
    // stored and update a row that no longer exists.
    EXPECT_EQ(idOf(*task.getHIntent(QStringLiteral("option"), &ok)), -1);

    // Brings the CItem table back. The output is captured only to keep it out of the test log.
    captureStdout([] { CHIntent::createAllTables(); });
    const int id = task.save(true);
    ASSERT_GT(id, 0);
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask")), 1);
    EXPECT_EQ(rowCount(path, QStringLiteral("CItem")), 1);
    // Two links, one for the option and one for the item.
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask_polymorphic")), 2);
    // The pooled connection is not left inside a transaction.
    DBConnectionPtr c = CDBConnectionPool::instance().acquire();
    // SQLite refuses to begin a transaction inside an open one, so a successful start shows that
    // the earlier rollback was completed. The rollback below closes this one before the connection
    // goes back to the pool.
    EXPECT_TRUE(task.transaction(c, true));
    EXPECT_TRUE(task.rollback(c));
    CDBConnectionPool::instance().release(c);
}

TEST_F(StoreTest, NoDatabaseMeansNothingIsWritten)
{
    // An emptied pool leaves save without a database. It must report that, return 0 and give out
    // no id.
    CDBConnectionPool::instance().clear();
    CTask task;
    std::string printed = captureStdout([&] { EXPECT_EQ(task.save(true), 0); });
    EXPECT_NE(printed.find("ERROR :: Database not yet initialized"), std::string::npos);
    EXPECT_EQ(idOf(task), -1);
}

TEST_F(StoreTest, RemoveListItem)
{
    CTask task;
    task.setIntList(QStringLiteral("counts"), {1, 2, 3});
    CItem a, b;
    a.setString(QStringLiteral("label"), QStringLiteral("a"));
    b.setString(QStringLiteral("label"), QStringLiteral("b"));
    task.appendHIntent(QStringLiteral("items"), &a);
    task.appendHIntent(QStringLiteral("items"), &b);
    bool ok = false;
    // Kept from before the removal, so the check below can compare identity: after item 0 is
    // removed, the very same object must have moved from index 1 to index 0.
    HSharedPtr second = task.getHIntentListItem(QStringLiteral("items"), 1, &ok);
    EXPECT_TRUE(task.removeListItem(QStringLiteral("counts"), 1));
    EXPECT_EQ(task.getIntList(QStringLiteral("counts"), &ok), (IntList{1, 3}));
    EXPECT_TRUE(task.removeListItem(QStringLiteral("items"), 0));
    EXPECT_EQ(task.getHIntentListItem(QStringLiteral("items"), 0, &ok), second);
    // One item is left, so index 1 is just past the end. A negative index, a member that is not a
    // list and an unknown member are refused in the same way.
    EXPECT_FALSE(task.removeListItem(QStringLiteral("items"), 1));
    EXPECT_FALSE(task.removeListItem(QStringLiteral("counts"), -1));
    EXPECT_FALSE(task.removeListItem(QStringLiteral("name"), 0));
    EXPECT_FALSE(task.removeListItem(QStringLiteral("missing"), 0));
}

} // namespace
