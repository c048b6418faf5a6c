// Child records and lists: link rows written, updated and removed in cascade.
#include "storagefixture.h"

#include "global/cglobal.h"
#include "hintent/recordstorage.h"

using namespace storagetest;

namespace {

// Dumps a class's link table as one parent|child|type|name line per row. Sorting by type and then
// by id makes the text comparable, with the CItem rows ahead of the COption row.
QString links(const QString &path, const QString &table)
{
    return sqliteCli(path, QStringLiteral("SELECT parent_id, child_id, child_type, child_name FROM %1_polymorphic "
                                          "ORDER BY child_type, child_id;")
                               .arg(table));
}

// A task with an option (which holds a leaf) and two items (one holding a leaf).
class ChildTest : public StoreTest
{
protected:
    // Builds the whole tree in memory and stores it with a single save, so each test starts with
    // one task, one option, two items and two leaves in the database. The option is edited in
    // place because a new task already has one.
    void SetUp() override
    {
        StoreTest::SetUp();
        task.setString(QStringLiteral("name"), QStringLiteral("parent"));
        bool ok = false;
        task.getHIntent(QStringLiteral("option"), &ok)->setString(QStringLiteral("note"), QStringLiteral("opt"));
        CItem first, second;
        first.setString(QStringLiteral("label"), QStringLiteral("first"));
        CLeaf leaf;
        leaf.setString(QStringLiteral("value"), QStringLiteral("deep"));
        first.appendHIntent(QStringLiteral("leaves"), &leaf);
        second.setString(QStringLiteral("label"), QStringLiteral("second"));
        task.appendHIntent(QStringLiteral("items"), &first);
        task.appendHIntent(QStringLiteral("items"), &second);
        // A save answers the row id, which is positive when it worked. Later tests compare against
        // this id to tell an update from a new row.
        taskId = task.save(true);
        ASSERT_GT(taskId, 0);
    }
    CTask task;
    int taskId = 0;
};

TEST_F(ChildTest, InsertWritesChildRowsAndLinks)
{
    EXPECT_EQ(rowCount(path, QStringLiteral("CItem")), 2);
    EXPECT_EQ(rowCount(path, QStringLiteral("COption")), 1);
    EXPECT_EQ(rowCount(path, QStringLiteral("CLeaf")), 2); // the option's leaf and the item's leaf
    // Each class numbers its rows on its own, so item 1 and option 1 both exist. A link therefore
    // identifies its child only by id and type together.
    EXPECT_EQ(links(path, QStringLiteral("CTask")),
              QStringLiteral("%1|1|CItem|items\n%1|2|CItem|items\n%1|1|COption|option").arg(taskId));
    // Which leaf got which row id follows the member order, which is not fixed.
    const QString itemLink = links(path, QStringLiteral("CItem"));
    const QString optionLink = links(path, QStringLiteral("COption"));
    EXPECT_TRUE(itemLink == QLatin1String("1|1|CLeaf|leaves") || itemLink == QLatin1String("1|2|CLeaf|leaves"))
        << itemLink.toStdString();
    EXPECT_TRUE(optionLink == QLatin1String("1|1|CLeaf|leaf") || optionLink == QLatin1String("1|2|CLeaf|leaf"))
        << optionLink.toStdString();
    // Whichever leaf was written first, the two must not share a row.
    EXPECT_NE(itemLink.section(QLatin1Char('|'), 1, 1), optionLink.section(QLatin1Char('|'), 1, 1));
    // Children point back at their parent row.
    EXPECT_EQ(sqliteCli(path, QStringLiteral("SELECT attachable_id_h_LONGLONG, attachable_type_h_STRING FROM CItem "
                                             "ORDER BY h_id_h_LONGLONG;")),
              QStringLiteral("%1|CTask\n%1|CTask").arg(taskId));
}

TEST_F(ChildTest, LoadRebuildsChildrenAndLists)
{
    bool ok = false;
    // Loads from the database through the row's name, so nothing checked below can come from the
    // task still held in memory.
    HSharedPtr loaded = CHIntent::findFirstBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QStringLiteral("parent"));
    ASSERT_TRUE(loaded);
    HSharedPtr option = loaded->getHIntent(QStringLiteral("option"), &ok);
    ASSERT_TRUE(option);
    EXPECT_EQ(option->getString(QStringLiteral("note"), &ok), QStringLiteral("opt"));
    // The stored back reference is loaded as an ordinary member of the child and holds the
    // parent's row id.
    EXPECT_EQ(option->getInt(QStringLiteral("attachable_id"), &ok), taskId);
    QStringList labels;
    for (const HSharedPtr &item : loaded->getHIntentList(QStringLiteral("items"), &ok)) {
        labels.append(item->getString(QStringLiteral("label"), &ok));
        // Only the first item has a leaf, and the items may arrive in either order, so it is
        // picked by its label. Reaching the leaf shows that loading goes down two levels.
        if (item->getString(QStringLiteral("label"), &ok) == QLatin1String("first")) {
            HSharedPtr leaf = item->getHIntentListItem(QStringLiteral("leaves"), 0, &ok);
            ASSERT_TRUE(leaf);
            EXPECT_EQ(leaf->getString(QStringLiteral("value"), &ok), QStringLiteral("deep"));
        }
    }
    labels.sort(); // no order is kept
    EXPECT_EQ(labels, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST_F(ChildTest, ReplacingAChildDeletesTheOldOneWithItsChildren)
{
    // A new option comes with a leaf of its own, which matters for the leaf count at the end.
    COption fresh;
    fresh.setString(QStringLiteral("note"), QStringLiteral("new"));
    task.setHIntent(QStringLiteral("option"), &fresh);
    // The same id coming back means the task's row was updated, not written a second time.
    ASSERT_EQ(task.save(true), taskId);
    // The new option was inserted as row 2 and row 1 is gone, so the old row was not simply
    // overwritten with the new note.
    EXPECT_EQ(sqliteCli(path, QStringLiteral("SELECT h_id_h_LONGLONG, note_h_STRING FROM COption;")),
              QStringLiteral("2|new"));
    // One option link in all, and that one pointing at row 2, together rule out a leftover link to
    // the deleted row 1.
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask_polymorphic"), QStringLiteral("WHERE child_type = 'COption'")), 1);
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask_polymorphic"),
                       QStringLiteral("WHERE child_type = 'COption' AND child_id = 2")),
              1);
    // The old option's leaf went with it; the new option brought its own.
    EXPECT_EQ(sqliteCli(path, QStringLiteral("SELECT parent_id FROM COption_polymorphic;")), QStringLiteral("2"));
    // One leaf belongs to the first item and one to the new option. A count of 3 would mean that
    // the old option's leaf was left behind.
    EXPECT_EQ(rowCount(path, QStringLiteral("CLeaf")), 2);
}

TEST_F(ChildTest, DroppingAListElementDeletesItsRowAndLink)
{
    bool ok = false;
    HIntentList items = task.getHIntentList(QStringLiteral("items"), &ok);
    // Keep only the second item, and edit it.
    items.first()->setString(QStringLiteral("label"), QStringLiteral("ignored"));
    task.removeListItem(QStringLiteral("items"), 0);
    // After the removal the second item has moved up to index 0.
    task.getHIntentListItem(QStringLiteral("items"), 0, &ok)->setString(QStringLiteral("label"), QStringLiteral("edited"));
    ASSERT_EQ(task.save(true), taskId);
    // The kept item still has row id 2, so it was updated in place. Rewriting the whole list would
    // have given it a new id.
    EXPECT_EQ(sqliteCli(path, QStringLiteral("SELECT h_id_h_LONGLONG, label_h_STRING FROM CItem;")),
              QStringLiteral("2|edited"));
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask_polymorphic"), QStringLiteral("WHERE child_type = 'CItem'")), 1);
    // The first item's leaf went too.
    EXPECT_EQ(rowCount(path, QStringLiteral("CItem_polymorphic")), 0);
    // The leaf that remains is the option's.
    EXPECT_EQ(rowCount(path, QStringLiteral("CLeaf")), 1);
}

TEST_F(ChildTest, AStoredRecordOfAnotherParentIsAttached)
{
    CTask other;
    CItem stray;
    stray.setString(QStringLiteral("label"), QStringLiteral("stray"));
    other.appendHIntent(QStringLiteral("items"), &stray);
    const int otherId = other.save(true);
    ASSERT_GT(otherId, 0);
    bool ok = false;
    // Takes the element from the saved task, because this is the record that carries the row id.
    // It is stored already when it is appended to the second task.
    HSharedPtr strayStored = other.getHIntentListItem(QStringLiteral("items"), 0, &ok);
    const int strayId = idOf(*strayStored);

    task.appendHIntent(QStringLiteral("items"), strayStored);
    ASSERT_EQ(task.save(true), taskId);
    // Two items from SetUp plus the stray make 3. A fourth row would mean that the stored record
    // was inserted again instead of being attached.
    EXPECT_EQ(rowCount(path, QStringLiteral("CItem")), 3);
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask_polymorphic"),
                       QStringLiteral("WHERE parent_id = %1 AND child_id = %2").arg(taskId).arg(strayId)),
              1);
    // The child's back reference must follow the link to the new parent, or the two would disagree
    // about who owns the row.
    EXPECT_EQ(sqliteCli(path, QStringLiteral("SELECT attachable_id_h_LONGLONG FROM CItem WHERE h_id_h_LONGLONG = %1;")
                                  .arg(strayId)),
              QString::number(taskId));
}

TEST_F(ChildTest, RemoveCascadesAndResetsIdentities)
{
    // The link tables are checked along with the record tables, since a link left behind would
    // point at a row that no longer exists.
    EXPECT_TRUE(task.remove());
    for (const char *table : {"CTask", "COption", "CItem", "CLeaf", "CTask_polymorphic", "CItem_polymorphic",
                              "COption_polymorphic"})
        EXPECT_EQ(rowCount(path, QLatin1String(table)), 0) << table;
    // The record in memory survives its removal with its values, but its id falls back to -1, and
    // so does the option's. With the old ids a later save would aim at rows that are gone.
    EXPECT_EQ(idOf(task), -1);
    bool ok = false;
    EXPECT_EQ(idOf(*task.getHIntent(QStringLiteral("option"), &ok)), -1);
    EXPECT_EQ(task.getString(QStringLiteral("name"), &ok), QStringLiteral("parent"));
    // Saving it again writes new rows.
    const int again = task.save(true);
    // The new id lies above the old one, so the number of the removed row was not handed out
    // again.
    EXPECT_GT(again, taskId);
    EXPECT_EQ(rowCount(path, QStringLiteral("CItem")), 2);
    EXPECT_EQ(rowCount(path, QStringLiteral("CLeaf")), 2);
}

TEST_F(ChildTest, RemoveAlsoDeletesStoredChildrenNoLongerHeld)
{
    CTask fresh; // holds nothing of the stored children
    // The row id alone ties this object to the stored task. Its children must be found through the
    // link table, as the object in memory knows nothing of them.
    fresh.setLongLong(QStringLiteral("h_id"), taskId);
    EXPECT_TRUE(fresh.remove());
    for (const char *table : {"CTask", "COption", "CItem", "CLeaf", "CTask_polymorphic"})
        EXPECT_EQ(rowCount(path, QLatin1String(table)), 0) << table;
}

TEST_F(ChildTest, RemoveOfANeverStoredRecordIsHarmless)
{
    CTask unsaved;
    // Removing a record that has no row succeeds and must leave the task stored by SetUp
    // untouched.
    EXPECT_TRUE(unsaved.remove());
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask")), 1);
}

TEST_F(ChildTest, RemoveAllLeavesTheParentsLinks)
{
    // The removal works downwards from the items to their leaves but does not look up at the
    // parents. The task's two links to the items therefore stay, although their rows are gone.
    EXPECT_TRUE(CHIntent::removeAll(QStringLiteral("CItem")));
    EXPECT_EQ(rowCount(path, QStringLiteral("CItem")), 0);
    EXPECT_EQ(rowCount(path, QStringLiteral("CLeaf")), 1); // the item's leaf went with it
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask_polymorphic"), QStringLiteral("WHERE child_type = 'CItem'")), 2);
    // A class name that was never registered is refused.
    EXPECT_FALSE(CHIntent::removeAll(QStringLiteral("CNothing")));
}

TEST_F(ChildTest, FetchChildrenFiltersLinks)
{
    DBConnectionPtr c = CDBConnectionPool::instance().acquire();
    // A parent id of 0 or below, or an empty parent type, identifies no stored parent, so the
    // answer is empty.
    EXPECT_TRUE(task.fetchChildren(c, QString(), QStringLiteral("CTask"), 0).isEmpty());
    EXPECT_TRUE(task.fetchChildren(c, QString(), QStringLiteral("CTask"), -1).isEmpty());
    EXPECT_TRUE(task.fetchChildren(c, QString(), QString(), taskId).isEmpty());
    // The map goes from child id to a text of the form type_h_name, for example 1 to
    // COption_h_option. It must allow several values for one key, because ids repeat between
    // classes.
    const QMultiMap<int, QString> all = task.fetchChildren(c, QString(), QStringLiteral("CTask"), taskId);
    EXPECT_EQ(all.size(), 3);
    // Item 1 and option 1 share a row id in different classes.
    EXPECT_EQ(all.values(1).size(), 2);
    EXPECT_TRUE(all.contains(1, QStringLiteral("COption_h_option")));
    EXPECT_TRUE(all.contains(1, QStringLiteral("CItem_h_items")));
    // A child name narrows the answer to that member, while the empty name used above takes them
    // all.
    EXPECT_EQ(task.fetchChildren(c, QStringLiteral("option"), QStringLiteral("CTask"), taskId).size(), 1);
    // The connection goes back to the pool before the command line tool writes to the same
    // database file.
    CDBConnectionPool::instance().release(c);

    // Each row lacks one needed part: a child id above 0, a type or a name. The table then holds
    // six links for the task, but only the original three may be returned.
    sqliteCli(path, QStringLiteral("INSERT INTO CTask_polymorphic (parent_id, child_id, child_type, child_name) VALUES "
                                   "(%1, 0, 'CItem', 'items'), (%1, 5, '', 'items'), (%1, 6, 'CItem', '');")
                        .arg(taskId));
    c = CDBConnectionPool::instance().acquire();
    EXPECT_EQ(task.fetchChildren(c, QString(), QStringLiteral("CTask"), taskId).size(), 3);
    CDBConnectionPool::instance().release(c);
}

// A link row whose child type is not a registered class never reaches SQL as
// a table name.
TEST_F(ChildTest, ForeignChildTypeInALinkIsSkipped)
{
    // Pasted into a statement as a table name, this text would turn a delete for one child into a
    // delete of every CPerson row. The person saved next is there to show that this does not
    // happen.
    sqliteCli(path, QStringLiteral("INSERT INTO CTask_polymorphic (parent_id, child_id, child_type, child_name) VALUES "
                                   "(%1, 1, 'CPerson WHERE 1=1; --', 'items');")
                        .arg(taskId));
    CPerson person;
    person.setString(QStringLiteral("name"), QStringLiteral("bystander"));
    ASSERT_GT(person.save(true), 0);

    bool removed = false;
    // The odd link is reported and passed over, and the removal still succeeds and deletes the
    // proper children.
    const std::string printed = captureStdout([&] { removed = task.remove(); });
    EXPECT_TRUE(removed);
    EXPECT_NE(printed.find("is not a registered class"), std::string::npos) << printed;
    EXPECT_EQ(rowCount(path, QStringLiteral("CPerson")), 1);
    EXPECT_EQ(rowCount(path, QStringLiteral("CItem")), 0);
}

TEST_F(ChildTest, DeletingOneChildKeepsTheSameIdInAnotherClass)
{
    DBConnectionPtr c = CDBConnectionPool::instance().acquire();
    // Child id 1 belongs to an item and to the option alike, so the type has to take part in
    // choosing both the link and the row. The arguments give the child's id, type and member name,
    // then the parent's id and type.
    EXPECT_TRUE(task.deleteStoredChild(c, 1, QStringLiteral("CItem"), QStringLiteral("items"), taskId,
                                       QStringLiteral("CTask")));
    CDBConnectionPool::instance().release(c);
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask_polymorphic"), QStringLiteral("WHERE child_id = 1")), 1);
    EXPECT_EQ(sqliteCli(path, QStringLiteral("SELECT child_type FROM CTask_polymorphic WHERE child_id = 1;")),
              QStringLiteral("COption"));
    EXPECT_EQ(rowCount(path, QStringLiteral("COption")), 1);
    EXPECT_EQ(rowCount(path, QStringLiteral("CLeaf")), 1); // the item's leaf went, the option's stays
}

TEST_F(StoreTest, ValidateForSaveMessages)
{
    const struct
    {
        // Each case gets a fresh task, applies this change to it and then validates it, so no case
        // sees the effect of an earlier one.
        std::function<void(CTask &)> change;
        const char *message; // start of the printed text; empty for a silent refusal
        bool valid;
    } cases[] = {
        {[](CTask &) {}, "", true},
        {[](CTask &t) { t.removeMember(QStringLiteral("name")); }, "Save failed : Original registered members list:\n",
         false},
        {[](CTask &t) {
             // One member goes and another comes, so the number of members stays the same and only
             // the names differ. This gives another message than a member that is merely missing.
             t.removeMember(QStringLiteral("name"));
             t.setString(QStringLiteral("other"), QStringLiteral("x"));
         },
         "Save failed : CTask registered member name type is different from the saving member type\n", false},
        {[](CTask &t) { t.setClassName(QStringLiteral("CUnknown")); },
         "Save failed : class CUnknown is not registered with CHIntent\n", false},
        // A member holding another type than the prototype's still passes.
        {[](CTask &t) {
             t.removeMember(QStringLiteral("owner"));
             t.setString(QStringLiteral("owner"), QStringLiteral("x"));
         },
         "", true},
        {[](CTask &t) {
             // The surplus member sits in the option, not in the task itself. The refusal shows
             // that validation goes down into the children.
             bool ok = false;
             t.getHIntent(QStringLiteral("option"), &ok)->setString(QStringLiteral("extra"), QStringLiteral("x"));
         },
         "Save failed : Original registered members list:\n", false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        CTask task;
        cases[i].change(task);
        // Starts as the opposite of the expected result, so the comparison fails unless the call
        // really sets it.
        bool valid = !cases[i].valid;
        const std::string printed = captureStdout([&] { valid = task.validateForSave(); });
        EXPECT_EQ(valid, cases[i].valid) << i;
        // rfind with position 0 only finds a match at the very start, so this is a prefix test. An
        // empty prefix matches any text, which is why silent cases are checked once more below.
        EXPECT_EQ(printed.rfind(cases[i].message, 0), 0u) << i << ": " << printed;
        if (!*cases[i].message) {
            EXPECT_TRUE(printed.empty()) << i;
        }
    }
}

TEST_F(StoreTest, CopyMembersLeavesIdentityAlone)
{
    CTask source, target;
    // 2 to the power of 40 does not fit into 32 bits, so a copy that went through a plain int
    // would lose it.
    source.setLongLong(QStringLiteral("owner"), Q_INT64_C(1) << 40);
    source.setLongLong(QStringLiteral("h_id"), 12);
    source.setString(QStringLiteral("name"), QStringLiteral("copied"));
    source.setString(QStringLiteral("x__attr"), QStringLiteral("skip"));
    bool ok = false;
    source.getHIntent(QStringLiteral("option"), &ok)->setLongLong(QStringLiteral("h_id"), 4);
    target.setLongLong(QStringLiteral("h_id"), 99);
    // The name and owner must arrive, while the target keeps its own row id of 99 and does not
    // receive x__attr. Copying the id would make a later save of the target write to the source's
    // row.
    EXPECT_TRUE(source.copyMembersTo(&target, {QStringLiteral("state")}));
    EXPECT_EQ(target.getLongLong(QStringLiteral("owner"), &ok), Q_INT64_C(1) << 40);
    EXPECT_EQ(target.getString(QStringLiteral("name"), &ok), QStringLiteral("copied"));
    EXPECT_EQ(idOf(target), 99);
    EXPECT_FALSE(target.hasMember(QStringLiteral("x__attr")));
    // The rule for ids holds for nested records too: the source's option has id 4, but the
    // target's stays without a row.
    EXPECT_EQ(idOf(*target.getHIntent(QStringLiteral("option"), &ok)), -1);
    // A null on either side gives false.
    EXPECT_FALSE(CHIntent::copyMembers(nullptr, &target, {}));
    EXPECT_FALSE(source.copyMembersTo(nullptr, {}));
}

TEST_F(ChildTest, ResetChildIdentities)
{
    // Works on the record and everything below it, down to the leaves inside the items. With no
    // ids left, the save at the end inserts new rows instead of updating the old ones.
    CHIntent::resetChildIdentities(&task);
    bool ok = false;
    EXPECT_EQ(idOf(task), -1);
    for (const HSharedPtr &item : task.getHIntentList(QStringLiteral("items"), &ok)) {
        EXPECT_EQ(idOf(*item), -1);
        for (const HSharedPtr &leaf : item->getHIntentList(QStringLiteral("leaves"), &ok))
            EXPECT_EQ(idOf(*leaf), -1);
    }
    EXPECT_GT(task.save(true), taskId);
}

} // namespace

namespace {

TEST_F(StoreTest, ListWithAForeignElementIsRefused)
{
    CTask task;
    CItem item;
    CHIntent impostor(QStringLiteral("CItem")); // right name, wrong kind of object, no members
    task.appendHIntent(QStringLiteral("items"), &item);
    // The proper item goes in first and sets the type that the rest of the list is measured
    // against, so the fault is reported at index 1.
    task.appendHIntent(QStringLiteral("items"), &impostor);
    // A refused save answers 0, so the variable starts with a value that cannot be mistaken for
    // it.
    int saved = -1;
    const std::string printed = captureStdout([&] { saved = task.save(true); });
    EXPECT_EQ(saved, 0);
    EXPECT_NE(printed.find("Save failed : HIntent array items has mismatched objects. Array start with = "),
              std::string::npos)
        << printed;
    // The message shows the C++ type name as GCC and Clang encode it, with the length in front: 8
    // for CHIntent. Comparing the registered class names would not have told the two objects
    // apart.
    EXPECT_NE(printed.find("got one 8CHIntent at index 1\n"), std::string::npos) << printed;
    // The list is checked before anything is written, or the refusal is undone completely: not
    // even the parent's row may remain.
    EXPECT_EQ(rowCount(path, QStringLiteral("CTask")), 0);
}

// A record class whose rows may hold rows of their own class.
class CNode : public CHIntentInheritor
{
    HINTENT_CLASS(CNode)
    CNode() : CHIntentInheritor(QStringLiteral("CNode"))
    {
        setString(QStringLiteral("name"), QStringLiteral(""));
        // The list must start empty. A node created here would run this same constructor and
        // create another one, without end.
        setHIntentList(QStringLiteral("kids"), HIntentList());
        enableActiveRecord();
    }
    CNode(const CNode &) = default;
};

// Link rows read from a database file: a row linked to itself, two rows
// linked to each other, and a chain far deeper than any record.
class LinkCycleTest : public StoreTest
{
protected:
    void SetUp() override
    {
        // Registered ahead of the base SetUp, because the inserts below already need the tables of
        // CNode.
        CHIntent::registerClass(QStringLiteral("CNode"), HSharedPtr(new CNode));
        StoreTest::SetUp();
        // The folder has to exist before the logger starts in it. The tests read the log to see
        // why a link was not followed.
        QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
        int rc = 1;
        // Rows 1 to 3 hold the cycles: 1 links to itself, while 2 and 3 link to each other. The
        // chain runs from row 10 to row 100009, with 99999 links for 100000 rows, so the last one
        // has no child. Keeping the cycles below id 10 lets the tests count the two groups apart.
        sqliteCli(path,
                  QStringLiteral(
                      "INSERT INTO CNode (h_id_h_LONGLONG, attachable_id_h_LONGLONG, attachable_type_h_STRING, "
                      "name_h_STRING, kids_h_HINTENTLIST) VALUES (1, -1, '', 'self', 'CNode'), (2, -1, '', 'ping', "
                      "'CNode'), (3, 2, 'CNode', 'pong', 'CNode');"
                      "INSERT INTO CNode_polymorphic (parent_id, child_id, child_type, child_name) VALUES "
                      "(1, 1, 'CNode', 'kids'), (2, 3, 'CNode', 'kids'), (3, 2, 'CNode', 'kids');"
                      // 100000 rows from 10 on, each linked to the next.
                      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 100009) "
                      "INSERT INTO CNode (h_id_h_LONGLONG, attachable_id_h_LONGLONG, attachable_type_h_STRING, "
                      "name_h_STRING, kids_h_HINTENTLIST) SELECT i, -1, '', 'chain' || i, 'CNode' FROM n;"
                      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 100008) "
                      "INSERT INTO CNode_polymorphic (parent_id, child_id, child_type, child_name) "
                      "SELECT i, i + 1, 'CNode', 'kids' FROM n;"),
                  &rc);
        ASSERT_EQ(rc, 0);
    }
    // Answers the first node with this name, loaded together with everything its links lead to, so
    // cycles and depth are already dealt with when it returns.
    HSharedPtr find(const char *name)
    {
        bool ok = false;
        HSharedPtr found = CHIntent::findFirstBy(QStringLiteral("CNode"), &ok, QStringLiteral("name"),
                                                 QLatin1String(name));
        EXPECT_TRUE(ok) << name;
        return found;
    }
    static int kids(const HSharedPtr &node)
    {
        bool ok = false;
        // A missing node gives -1, so it cannot pass for a node without children.
        return node ? node->getHIntentList(QStringLiteral("kids"), &ok).size() : -1;
    }
    static QByteArray log() { return vektest::readFile(CGlobal::s_logFile); }
};

TEST_F(LinkCycleTest, ARowMetAgainBelowItselfIsNotLoadedAgain)
{
    HSharedPtr self = find("self");
    ASSERT_TRUE(self);
    // The row itself loads, but the link leading back to it adds no child.
    EXPECT_EQ(kids(self), 0);
    EXPECT_TRUE(log().contains("The stored links of CNode row 1 form a cycle; it is not loaded again"));

    HSharedPtr ping = find("ping");
    ASSERT_TRUE(ping);
    // The link from ping to pong is good and must be followed. Only the one from pong back to ping
    // closes the cycle, so the cut comes one level further down.
    ASSERT_EQ(kids(ping), 1);
    bool ok = false;
    HSharedPtr pong = ping->getHIntentListItem(QStringLiteral("kids"), 0, &ok);
    EXPECT_EQ(pong->getString(QStringLiteral("name"), &ok), QStringLiteral("pong"));
    EXPECT_EQ(kids(pong), 0);

    // A chain deeper than the limit is cut there.
    HSharedPtr chain = find("chain10");
    ASSERT_TRUE(chain);
    // The count starts at 1 for the top node and grows with each child followed, so it is the
    // number of nodes loaded. With a limit of 3, two children would be followed and the depth
    // would end at 3.
    int depth = 1;
    for (HSharedPtr node = chain; kids(node) == 1; ++depth)
        node = node->getHIntentListItem(QStringLiteral("kids"), 0, &ok);
    EXPECT_EQ(depth, recordstorage::LinkPath::kMaxLinkDepth);
    EXPECT_TRUE(log().contains("nest deeper than 1000 levels"));
}

TEST_F(LinkCycleTest, RemovalFollowsNoLinkBackUpItsPath)
{
    EXPECT_TRUE(CHIntent::removeWhere(QStringLiteral("CNode"), QStringLiteral("name"), QStringLiteral("self")));
    // Removing ping takes pong along as its child. The link from pong back to ping meets a row
    // already on the path and must not start the removal over again.
    EXPECT_TRUE(CHIntent::removeWhere(QStringLiteral("CNode"), QStringLiteral("name"), QStringLiteral("ping")));
    // Only self and ping were named, so an empty range below 10 shows that pong was deleted as
    // well.
    EXPECT_EQ(rowCount(path, QStringLiteral("CNode"), QStringLiteral("WHERE h_id_h_LONGLONG < 10")), 0);
    EXPECT_EQ(rowCount(path, QStringLiteral("CNode_polymorphic"), QStringLiteral("WHERE parent_id < 10")), 0);
    EXPECT_TRUE(log().contains("it is not deleted again"));

    // A removal that cannot follow the whole chain changes nothing.
    captureStdout([&] {
        // Loading cuts a chain that is too deep, but a removal must fail as a whole. Deleting just
        // the part within reach would leave the remaining rows without their parents.
        EXPECT_FALSE(CHIntent::removeWhere(QStringLiteral("CNode"), QStringLiteral("name"), QStringLiteral("chain10")));
    });
    // The cycles were removed above, so exactly the untouched chain is left.
    EXPECT_EQ(rowCount(path, QStringLiteral("CNode")), 100000);

    // A loaded record linked to itself is removed with its link.
    sqliteCli(path, QStringLiteral("INSERT INTO CNode (h_id_h_LONGLONG, attachable_id_h_LONGLONG, "
                                   "attachable_type_h_STRING, name_h_STRING, kids_h_HINTENTLIST) VALUES (4, -1, '', "
                                   "'again', 'CNode'); INSERT INTO CNode_polymorphic (parent_id, child_id, child_type, "
                                   "child_name) VALUES (4, 4, 'CNode', 'kids');"));
    // This goes through a loaded object, not through a search by name as above. The object holds
    // no child after loading, since its only link was the cycle, yet that stored link must still
    // be deleted with the row.
    HSharedPtr again = find("again");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->remove());
    EXPECT_EQ(rowCount(path, QStringLiteral("CNode"), QStringLiteral("WHERE h_id_h_LONGLONG = 4")), 0);
    EXPECT_EQ(rowCount(path, QStringLiteral("CNode_polymorphic"), QStringLiteral("WHERE parent_id = 4")), 0);
}

} // namespace
