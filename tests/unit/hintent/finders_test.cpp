// Finders, counting, existence tests and the general query.
#include "storagefixture.h"

using namespace storagetest;

namespace {

// Collects one member from each record and keeps the list's order, so comparing the result checks
// the sorting as well as the matches.
QStringList names(const HIntentList &list, const QString &member = QStringLiteral("name"))
{
    QStringList out;
    bool ok = false;
    for (const HSharedPtr &r : list)
        out.append(r->getString(member, &ok));
    return out;
}

// Stores five tasks and two persons. The tests rely on the ids following the order of saving:
// alpha is 1, beta 2, gamma 3, it's 4 and x y 5, with Al 1 and Bo 2 among the persons. Adding or
// moving rows changes many of the expected values.
class FinderTest : public StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // Two rows are special: it's carries a quote that SQL has to escape, and x y has a space
        // and the same text in name and state, which a comparison of the two members can find.
        const struct
        {
            const char *name;
            const char *state;
            qint64 owner;
        } rows[] = {
            {"alpha", "open", 1}, {"beta", "open", 2}, {"gamma", "open", 1}, {"it's", "closed", 3}, {"x y", "x y", 2},
        };
        for (const auto &r : rows) {
            // A new object for each pass makes each save insert a row of its own.
            CTask task;
            task.setString(QStringLiteral("name"), QLatin1String(r.name));
            task.setString(QStringLiteral("state"), QLatin1String(r.state));
            task.setLongLong(QStringLiteral("owner"), r.owner);
            ASSERT_GT(task.save(true), 0);
        }
        for (const char *n : {"Al", "Bo"}) {
            CPerson person;
            person.setString(QStringLiteral("name"), QLatin1String(n));
            ASSERT_GT(person.save(true), 0);
        }
    }
};

TEST_F(FinderTest, FindFirstByLoadsTheWholeRecord)
{
    bool ok = false;
    HSharedPtr found = CHIntent::findFirstBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QStringLiteral("gamma"));
    ASSERT_TRUE(found);
    EXPECT_TRUE(ok);
    EXPECT_EQ(found->className(), QStringLiteral("CTask"));
    EXPECT_EQ(idOf(*found), 3);
    EXPECT_EQ(found->getLongLong(QStringLiteral("owner"), &ok), 1);
    // The child record is loaded along with the plain members.
    EXPECT_TRUE(found->getHIntent(QStringLiteral("option"), &ok));

    // Finding nothing is not an error: the pointer is null but ok stays true. A false ok is kept
    // for queries that could not be carried out.
    found = CHIntent::findFirstBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QStringLiteral("delta"));
    EXPECT_FALSE(found);
    EXPECT_TRUE(ok);
}

TEST_F(FinderTest, QuotesInValuesStayInsideTheLiteral)
{
    bool ok = false;
    HSharedPtr found = CHIntent::findFirstBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QStringLiteral("it's"));
    ASSERT_TRUE(found);
    EXPECT_EQ(idOf(*found), 4);
    // These values matter when pasted into SQL without escaping. The first would turn the
    // condition into name = 'x' OR '1'='1' and match all five tasks; escaped, it is just a name
    // that no task has.
    for (const char *attack : {"x' OR '1'='1", "x' OR 1=1 --", "'; DELETE FROM CTask; --"}) {
        HIntentList all = CHIntent::findBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QLatin1String(attack), 0,
                                           9999, QString(), true);
        EXPECT_TRUE(ok) << attack;
        EXPECT_TRUE(all.isEmpty()) << attack;
        EXPECT_FALSE(CHIntent::existsBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QLatin1String(attack)));
        EXPECT_TRUE(ok);
        // The same text now goes through the condition parser, where braces mark a value, so this
        // path has to escape it as well.
        HSharedPtr one = CHIntent::findFirstWhere(QStringLiteral("CTask"), &ok,
                                                  QStringLiteral("name = {%1}").arg(QLatin1String(attack)));
        EXPECT_FALSE(one) << attack;
        EXPECT_TRUE(ok) << attack;
    }
    // All five tasks are still there, so the DELETE inside the third value was treated as text.
    EXPECT_EQ(CHIntent::count(QStringLiteral("CTask")), 5);
}

TEST_F(FinderTest, OffsetLimitAndOrder)
{
    bool ok = false;
    const QString cls = QStringLiteral("CTask");
    const QString attr = QStringLiteral("state");
    const QString open = QStringLiteral("open");
    // The open tasks are alpha, beta and gamma. The offset is applied before the limit: 0 and 2
    // give the first two, 1 and 2 skip alpha and give the other two.
    EXPECT_EQ(names(CHIntent::findBy(cls, &ok, attr, open, 0, 2, QStringLiteral("h_id"), true)),
              (QStringList{"alpha", "beta"}));
    EXPECT_EQ(names(CHIntent::findBy(cls, &ok, attr, open, 1, 2, QStringLiteral("h_id"), true)),
              (QStringList{"beta", "gamma"}));
    EXPECT_EQ(names(CHIntent::findBy(cls, &ok, attr, open, 0, 9999, QStringLiteral("h_id"), false)),
              (QStringList{"gamma", "beta", "alpha"}));
    // An order member that the class doesn't have is no error. Sorting falls back to h_id and
    // keeps the requested direction, here descending.
    EXPECT_EQ(names(CHIntent::findBy(cls, &ok, attr, open, 0, 9999, QStringLiteral("nosuch"), false)),
              (QStringList{"gamma", "beta", "alpha"}));
    EXPECT_EQ(names(CHIntent::findBy(cls, &ok, attr, open, 0, 9999, QString(), true)),
              (QStringList{"alpha", "beta", "gamma"}));
    EXPECT_EQ(names(CHIntent::findBy(cls, &ok, attr, open, 0, 9999, QStringLiteral("owner"), true)).first(),
              QStringLiteral("alpha"));
    // Offset 3 leaves two of the five tasks, so a limit of 10 simply returns what there is.
    EXPECT_EQ(names(CHIntent::findAll(cls, &ok, 3, 10, QStringLiteral("h_id"), true)), (QStringList{"it's", "x y"}));
    EXPECT_TRUE(ok);
    HSharedPtr first = CHIntent::findFirst(cls, &ok);
    ASSERT_TRUE(first);
    EXPECT_EQ(idOf(*first), 1);
}

TEST_F(FinderTest, FindByAllMatchesEveryKnownPair)
{
    bool ok = false;
    const QString cls = QStringLiteral("CTask");
    // The unknown name is skipped together with its value, so the remaining names and values stay
    // paired: state is open and owner is 1.
    EXPECT_EQ(names(CHIntent::findByAll(cls, &ok, {"state", "nosuch", "owner"}, {"open", "x", "1"}, 0, 9999, "h_id", true)),
              (QStringList{"alpha", "gamma"}));
    EXPECT_TRUE(ok);
    // With no known name left there would be no condition at all. The call fails instead of
    // returning the whole table.
    EXPECT_TRUE(CHIntent::findByAll(cls, &ok, {"nosuch"}, {"x"}, 0, 9999, "h_id", true).isEmpty());
    EXPECT_FALSE(ok);
    // Two names but one value can't be paired, so the call is refused rather than run with the
    // pairs that do match.
    EXPECT_TRUE(CHIntent::findByAll(cls, &ok, {"state", "owner"}, {"open"}, 0, 9999, "h_id", true).isEmpty());
    EXPECT_FALSE(ok);
    HSharedPtr one = CHIntent::findFirstByAll(cls, &ok, {"state", "owner"}, {"open", "2"});
    ASSERT_TRUE(one);
    EXPECT_EQ(idOf(*one), 2);
    EXPECT_TRUE(CHIntent::existsByAll(cls, &ok, {"state", "owner"}, {"closed", "3"}));
    EXPECT_TRUE(ok);
}

TEST_F(FinderTest, FindWhereConditions)
{
    bool ok = false;
    const QString cls = QStringLiteral("CTask");
    // Text in braces is a value and a bare word is a member name, so name = state compares two
    // columns and finds x y. In the third case the open tasks with owner 1 are alpha and gamma,
    // and the pattern b% adds beta. The last three cases fail on an unknown name or an unfinished
    // condition.
    const struct
    {
        const char *condition;
        QStringList expected;
        bool ok;
    } cases[] = {
        {"name = {x y}", {"x y"}, true},
        {"name = state", {"x y"}, true},
        {"state = {open} AND (owner = {1} OR name like {b%})", {"alpha", "beta", "gamma"}, true},
        {"(state = {open} AND owner = {1}) OR name = {it's}", {"alpha", "gamma", "it's"}, true},
        {"owner >= {2} and state != {open}", {"it's", "x y"}, true},
        {"nosuch = {x}", {}, false},
        {"name = nosuch", {}, false},
        {"name = {x} AND", {}, false},
    };
    for (const auto &c : cases) {
        HIntentList found;
        // Conditions that can't be parsed print a message. It is captured to keep it out of the
        // test output and isn't compared here.
        captureStdout([&] {
            found = CHIntent::findWhere(cls, &ok, QLatin1String(c.condition), 0, 9999, QStringLiteral("h_id"), true);
        });
        EXPECT_EQ(names(found), c.expected) << c.condition;
        EXPECT_EQ(ok, c.ok) << c.condition;
    }
    // The closing brace is missing. The message quotes the condition up to and including the
    // opening brace, which shows where parsing stopped.
    const std::string printed = captureStdout([&] {
        EXPECT_FALSE(CHIntent::findFirstWhere(cls, &ok, QStringLiteral("name = {x")));
    });
    EXPECT_EQ(printed, "Error parsing ident/value at name = {\n");
    EXPECT_FALSE(ok);
}

TEST_F(FinderTest, CountAndExists)
{
    EXPECT_EQ(CHIntent::count(QStringLiteral("CTask")), 5);
    // A known class without rows counts 0, while an unknown or empty class name gives -1, so
    // callers must test for a negative count before using it.
    EXPECT_EQ(CHIntent::count(QStringLiteral("CItem")), 0);
    EXPECT_EQ(CHIntent::count(QStringLiteral("CNothing")), -1);
    EXPECT_EQ(CHIntent::count(QString()), -1);
    bool ok = false;
    EXPECT_TRUE(CHIntent::existsBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QStringLiteral("beta")));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(CHIntent::existsBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QStringLiteral("zeta")));
    EXPECT_TRUE(ok);
}

TEST_F(FinderTest, UnmetNeedsRunNothing)
{
    // ok is set to true before each call, so the false that follows must have been written by that
    // call and not left over from the one before.
    bool ok = true;
    EXPECT_FALSE(CHIntent::findFirstBy(QStringLiteral("CNothing"), &ok, QStringLiteral("name"), QStringLiteral("a")));
    EXPECT_FALSE(ok);
    ok = true;
    EXPECT_FALSE(CHIntent::findFirstBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QString()));
    EXPECT_FALSE(ok);
    ok = true;
    // An empty condition doesn't mean all rows here: the call fails and returns nothing.
    EXPECT_TRUE(CHIntent::findWhere(QStringLiteral("CTask"), &ok, QString(), 0, 1, QString(), true).isEmpty());
    EXPECT_FALSE(ok);
    ok = true;
    // The result alone can't tell a missing row from a request that wasn't run. Both are false,
    // and ok makes the difference.
    EXPECT_FALSE(CHIntent::existsBy(QStringLiteral("CTask"), &ok, QStringLiteral("nosuch"), QStringLiteral("a")));
    EXPECT_FALSE(ok);
}

TEST_F(FinderTest, NoDatabaseOpen)
{
    // Drops the path and the idle connections, so the finders get a connection that isn't open.
    CDBConnectionPool::instance().clear();
    bool ok = true;
    captureStdout([&] {
        EXPECT_FALSE(CHIntent::findFirstBy(QStringLiteral("CTask"), &ok, QStringLiteral("name"), QStringLiteral("alpha")));
    });
    EXPECT_FALSE(ok);
    captureStdout([&] { EXPECT_EQ(CHIntent::count(QStringLiteral("CTask")), -1); });
}

TEST_F(FinderTest, MissingTableFailsTheFinder)
{
    // Only the table goes; the class is still known. The finder therefore gets as far as running
    // its SQL, and the error comes from SQLite.
    ASSERT_TRUE(CHIntent::dropTables({QStringLiteral("CPerson")}));
    bool ok = true;
    const std::string printed = captureStdout([&] {
        EXPECT_TRUE(CHIntent::findAll(QStringLiteral("CPerson"), &ok, 0, 10, QString(), true).isEmpty());
    });
    EXPECT_FALSE(ok);
    // Two messages are expected for the one failure, with different wording. They are searched for
    // separately, so other output around them doesn't matter.
    EXPECT_NE(printed.find("Error while executing the statement  1 :: no such table: CPerson\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find(" Error 1 :: no such table: CPerson\n"), std::string::npos) << printed;
}

TEST_F(FinderTest, RemoveWhere)
{
    // No matching row gives false, just like the unknown class on the next line, so false doesn't
    // by itself mean an error.
    EXPECT_FALSE(CHIntent::removeWhere(QStringLiteral("CTask"), QStringLiteral("name"), QStringLiteral("zeta")));
    EXPECT_FALSE(CHIntent::removeWhere(QStringLiteral("CNothing"), QStringLiteral("name"), QStringLiteral("alpha")));
    // Three of the five tasks are open, which leaves it's and x y.
    EXPECT_TRUE(CHIntent::removeWhere(QStringLiteral("CTask"), QStringLiteral("state"), QStringLiteral("open")));
    EXPECT_EQ(CHIntent::count(QStringLiteral("CTask")), 2);
    EXPECT_EQ(CHIntent::count(QStringLiteral("COption")), 2); // their options went too
    // Both pairs must match: closed and 3 fit only it's, so x y stays.
    EXPECT_TRUE(CHIntent::removeWhere(QStringLiteral("CTask"), QStringList{"state", "owner"}, QStringList{"closed", "3"}));
    EXPECT_EQ(CHIntent::count(QStringLiteral("CTask")), 1);
}

// Built on StoreTest instead of FinderTest, so Al and Bo are not in the table and the bulk rows
// get the ids from 1 to 10001.
TEST_F(StoreTest, RemoveWhereTakesAtMost9999RowsAtATime)
{
    int rc = 1;
    // The recursive query counts from 1 to 10001 and inserts a row for each number in a single
    // statement, which avoids 10001 separate saves. It bypasses the classes, so it must use the
    // real column names, made of member, _h_ and type.
    sqliteCli(path,
              QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
                             "INSERT INTO CPerson (attachable_id_h_LONGLONG, attachable_type_h_STRING, name_h_STRING) "
                             "SELECT -1, '', 'bulk' FROM n;"),
              &rc);
    ASSERT_EQ(rc, 0);
    // True means that rows were removed, not that none are left: 10001 rows less 9999 leave the
    // two with the highest ids. To remove everything, a caller has to repeat the call.
    EXPECT_TRUE(CHIntent::removeWhere(QStringLiteral("CPerson"), QStringLiteral("name"), QStringLiteral("bulk")));
    EXPECT_EQ(sqliteCli(path, QStringLiteral("SELECT group_concat(h_id_h_LONGLONG) FROM CPerson;")),
              QStringLiteral("10000,10001"));
    EXPECT_TRUE(CHIntent::removeWhere(QStringLiteral("CPerson"), QStringLiteral("name"), QStringLiteral("bulk")));
    EXPECT_EQ(CHIntent::count(QStringLiteral("CPerson")), 0);
}

TEST_F(FinderTest, QueryJoinsClassesNamedInTheCondition)
{
    // Give tasks 1 and 3 the owner Al (row 1).
    bool ok = false;
    // CPerson isn't selected, yet naming it in the condition is enough to join it. The n in
    // parentheses is an alias for the name in the result. Al has h_id 1, so the tasks with owner 1
    // match. The last argument, -1, sets no limit.
    HIntentList rows = CHIntent::query({QStringLiteral("CTask.name(n)")}, &ok,
                                       QStringLiteral("CTask.owner = CPerson.h_id AND CPerson.name = {Al}"), QString(),
                                       false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 2);
    QStringList found = names(rows, QStringLiteral("n"));
    // The query asks for no order, so the names are sorted before they are compared.
    found.sort();
    EXPECT_EQ(found, (QStringList{"alpha", "gamma"}));
    for (const HSharedPtr &r : rows) {
        // Result rows are general records holding just the selected members under their aliases,
        // not CTask objects.
        EXPECT_EQ(r->className(), QStringLiteral("CHIntent"));
        EXPECT_EQ(r->memberNames(), QStringList{QStringLiteral("n")});
    }
}

TEST_F(FinderTest, QuerySelectsAllMembersAndChildren)
{
    bool ok = false;
    HIntentList rows = CHIntent::query({QStringLiteral("CTask.*")}, &ok, QStringLiteral("CTask.name = {beta}"), QString(),
                                       false, 0, 10);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 1);
    QStringList members = rows.first()->memberNames();
    // Taken from a new CTask instead of a written list, so the test follows when members are added
    // to the class.
    QStringList expected = CTask().memberNames();
    members.sort();
    expected.sort();
    EXPECT_EQ(members, expected);
    EXPECT_EQ(rows.first()->getLongLong(QStringLiteral("owner"), &ok), 2);
    EXPECT_EQ(idOf(*rows.first()), 2);
    // The star also brings in the child record. One option was saved with each task, so the option
    // of the second task has id 2.
    HSharedPtr option = rows.first()->getHIntent(QStringLiteral("option"), &ok);
    ASSERT_TRUE(option);
    EXPECT_EQ(option->className(), QStringLiteral("COption"));
    EXPECT_EQ(idOf(*option), 2);
}

TEST_F(FinderTest, QueryWithoutConditionGroupingAndLimits)
{
    bool ok = false;
    // Grouping by state turns the five tasks into three rows, one each for open, closed and x y.
    HIntentList rows = CHIntent::query({QStringLiteral("CTask.state"), QStringLiteral("CTask.owner")}, &ok, QString(),
                                       QStringLiteral("CTask.state"), true, 0, -1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(rows.size(), 3);
    // Offset 1 skips Al, and the limit of 5 is larger than what remains.
    rows = CHIntent::query({QStringLiteral("CPerson.name")}, &ok, QString(), QString(), false, 1, 5);
    ASSERT_TRUE(ok);
    EXPECT_EQ(names(rows), QStringList{QStringLiteral("Bo")});
}

TEST_F(FinderTest, QueryRefusesUnknownNames)
{
    // Each case gives a selection, a condition and the exact output. A member without a class and
    // an empty selection fail silently; unknown classes, unknown members and bad aliases are named
    // in a message. In the case n)x) only the last parenthesis ends the alias, leaving n)x to be
    // refused. The alias a_h_b is refused because it contains _h_, the mark between member and
    // type in column names.
    const struct
    {
        QStringList select;
        const char *condition;
        const char *printed;
    } cases[] = {
        {{"CTask.nosuch"}, "", "Variable nosuch not found in class CTask\n"},
        {{"CNone.name"}, "", "Class CNone not registered or doesn't exist\n"},
        {{"CPlainRecord.x"}, "", "Class CPlainRecord is not an active record enabled class\n"},
        {{"name"}, "", ""},
        {{"CTask.name"}, "CTask.name = {a} OR CNone.x = {1}", "Class CNone not registered or doesn't exist\n"},
        {{"CTask.name"}, "name = {a}", ""},
        {{}, "", ""},
        // An alias is a plain name: nothing of it may reach the SQL otherwise.
        {{"CPerson.name(n,(SELECT/**/alias_h_STRING/**/FROM/**/CPerson/**/LIMIT/**/1)/**/AS/**/z)"}, "",
         "Alias n,(SELECT/**/alias_h_STRING/**/FROM/**/CPerson/**/LIMIT/**/1)/**/AS/**/z of CPerson.name is not a "
         "plain name\n"},
        {{"CPerson.name(n)x)"}, "", "Alias n)x of CPerson.name is not a plain name\n"},
        {{"CPerson.name(a_h_b)"}, "", "Alias a_h_b of CPerson.name is not a plain name\n"},
        {{"CPerson.name(1n)"}, "", "Alias 1n of CPerson.name is not a plain name\n"},
    };
    for (const auto &c : cases) {
        bool ok = true;
        HIntentList rows;
        const std::string printed = captureStdout(
            [&] { rows = CHIntent::query(c.select, &ok, QLatin1String(c.condition), QString(), false, 0, -1); });
        EXPECT_FALSE(ok) << c.condition;
        EXPECT_TRUE(rows.isEmpty());
        // The whole output is compared, so an extra message fails the case too. Several cases
        // share an empty condition, so the selection is printed to identify the failing one.
        EXPECT_EQ(printed, c.printed) << c.select.join(",").toStdString();
    }
}

} // namespace

namespace {

// The token separator inside a braced value belongs to the value.
TEST_F(StoreTest, BracedValueMayHoldTheTokenSeparator)
{
    CTask task;
    task.setString(QStringLiteral("name"), QStringLiteral("a|$|b c"));
    const int id = task.save(true);
    ASSERT_GT(id, 0);
    bool ok = false;
    // The value also contains a space. If the parser split the text at either place, the condition
    // would no longer hold the stored name and the task would not be found.
    HSharedPtr found = CHIntent::findFirstWhere(QStringLiteral("CTask"), &ok, QStringLiteral("name = {a|$|b c}"));
    ASSERT_TRUE(found);
    EXPECT_EQ(idOf(*found), id);
}

} // namespace
