// The attribute record: member types, getters and their failure values,
// setters that keep types, child records, copies and the class registry.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QSequentialIterable>

#include <functional>

#include "hintent/chintent.h"

namespace {

// Checks CHIntent records by building one, changing it and reading back values, ok flags, type
// tags and parent pointers. Two small record classes with constructor defaults serve the registry,
// clone and id-reset cases, while sampleRecord supplies a ready mix of member types for the
// getter, copy and clear cases. The class registry and the storage hooks sit behind static calls
// and outlive a single test, so the registry test first asserts that its class name is still free
// and the storage test puts the earlier hooks back.
class CTestRecord : public CHIntentInheritor
{
public:
    CTestRecord() : CHIntentInheritor(QStringLiteral("CTestRecord"))
    {
        // This default is read back from an instance made by name, which shows that the registered
        // prototype's members reach the new record.
        setString("Mode", "autostage");
        setLongLong("Interval", 60);
        // Being active matters for the id-reset case: resetIds puts h_id back to -1 on an active
        // child and leaves an inactive one untouched.
        enableActiveRecord();
    }
    HINTENT_CLASS(CTestRecord)
};

// Differs from CTestRecord in type and in its single Bool member, so a dynamic_cast or a read of
// Other tells which prototype an instance came from.
class COtherRecord : public CHIntentInheritor
{
public:
    COtherRecord() : CHIntentInheritor(QStringLiteral("COtherRecord")) { setBool("Other", true); }
    HINTENT_CLASS(COtherRecord)
};

// The member names and values are the keys and expected results of the tag table and the scalar
// getter table, so a change here has to be matched there. The list lengths count too: the append
// cases expect the first added element at index 2 of sl, il and bl, and at index 1 of dl.
CHIntent sampleRecord()
{
    CHIntent r("Sample");
    r.setLongLong("ll", 5);
    r.setBool("b", true);
    r.setDouble("d", 2.5);
    // Seven significant digits: formatting with the usual six would give 1.23457e+06, while the
    // getter table expects 1234567.
    r.setDouble("wide double", 1234567.0);
    r.setString("s", "text");
    r.setString("num", "42");
    r.setString("abc", "abc");
    r.setStringList("sl", {"a", "b"});
    // A list of exactly one string is a case of its own: getString delivers its element, but gives
    // empty text for the two strings in sl, with ok true both times.
    r.setStringList("one", {"only"});
    r.setIntList("il", {1, 2});
    r.setDoubleList("dl", {1.5});
    r.setBoolList("bl", {true, false});
    // The local child may go out of scope, because setHIntent stores a clone and not this object.
    CHIntent child("Child");
    r.setHIntent("h", &child);
    r.setHIntentList("hl", HIntentList{HSharedPtr(new CHIntent("Item"))});
    return r;
}

TEST(CHIntentRecord, DefaultAndActiveRecordState)
{
    CHIntent r;
    EXPECT_EQ(r.className(), "CHIntent");
    EXPECT_EQ(r.memberCount(), 0);
    EXPECT_EQ(r.parent(), nullptr);
    EXPECT_FALSE(r.isActiveRecord());
    r.enableActiveRecord();
    EXPECT_TRUE(r.isActiveRecord());
    QStringList names = r.memberNames();
    // Sorting keeps the comparison independent of the order in which memberNames returns the
    // names.
    names.sort();
    EXPECT_EQ(names, QStringList({"attachable_id", "attachable_type", "created_at", "h_id", "update_at"}));
    bool ok = false;
    // Here -1 is a stored starting value, not a failure: ok is true, and a failed getLongLong
    // gives -3276890 instead.
    EXPECT_EQ(r.getLongLong("h_id", &ok), -1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.getLongLong("attachable_id", &ok), -1);
    EXPECT_EQ(r.getString("attachable_type", &ok), "");
    EXPECT_EQ(r.getString("created_at", &ok), "");
    EXPECT_EQ(r.getString("update_at", &ok), "");
    EXPECT_EQ(r.memberTag("h_id"), "LONGLONG");
    EXPECT_EQ(r.memberTag("created_at"), "STRING");
}

// The standard members are the ones an active record carries, and only
// those: a name of the same length or letters is a member like any other.
TEST(CHIntentRecord, StandardMembersAreExactlyTheActiveRecordOnes)
{
    CHIntent r;
    r.enableActiveRecord();
    for (const QString &name : r.memberNames())
        EXPECT_TRUE(CHIntent::isStandardMember(name)) << qPrintable(name);
    // The loop shows that the record's members are all standard names; equal counts then rule out
    // a standard name that the record lacks.
    EXPECT_EQ(CHIntent::standardMemberNames().size(), r.memberCount());
    // Near misses that a check by length, prefix or case-blind comparison would let through: Size
    // is as long as h_id, update_on as long as update_at, and h_ID differs only in case.
    for (const char *name : {"h_ID", "Size", "update_on", "created_by", "attachable_ix", "attachable_Type", "",
                             "h_id ", "created_at_"})
        EXPECT_FALSE(CHIntent::isStandardMember(QString::fromLatin1(name))) << name;
}

TEST(CHIntentRecord, TypeTagsOfEveryMemberType)
{
    const CHIntent r = sampleRecord();
    const struct { const char *member; const char *tag; } cases[] = {
        {"ll", "LONGLONG"}, {"b", "BOOL"}, {"d", "DOUBLE"}, {"s", "STRING"}, {"h", "HINTENT"},
        {"sl", "STRINGLIST"}, {"il", "INTLIST"}, {"dl", "DOUBLELIST"}, {"bl", "BOOLLIST"},
        {"hl", "HINTENTLIST"}, {"missing", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(r.memberTag(c.member), QString(c.tag)) << c.member;
    // A missing member has type id 0 and an empty tag, so neither can be mistaken for a real type.
    EXPECT_EQ(r.memberType("missing"), 0);
    // QMetaType::type looks a type up by its registered name, so the list and pointer types must
    // be registered under exactly these spellings to give the same ids.
    EXPECT_EQ(QMetaType::type("HSharedPtr"), CHIntent::hSharedPtrTypeId());
    EXPECT_EQ(QMetaType::type("HIntentList"), CHIntent::hIntentListTypeId());
    EXPECT_EQ(QMetaType::type("IntList"), CHIntent::intListTypeId());
    EXPECT_EQ(QMetaType::type("DoubleList"), CHIntent::doubleListTypeId());
    EXPECT_EQ(QMetaType::type("BoolList"), CHIntent::boolListTypeId());
}

TEST(CHIntentRecord, ListMembersAreSequentiallyIterable)
{
    const CHIntent r = sampleRecord();
    for (const char *name : {"il", "dl", "bl", "hl"}) {
        const QVariant v = r.memberValue(name);
        // This has to hold before the iteration below, since a variant that cannot be converted
        // would just yield an empty sequence.
        ASSERT_TRUE(v.canConvert<QVariantList>()) << name;
        EXPECT_GT(v.value<QSequentialIterable>().size(), 0) << name;
    }
}

// Every scalar getter against every member type: value, ok flag, and the
// failure values when the member cannot be delivered.
TEST(CHIntentRecord, ScalarGetterTable)
{
    const CHIntent r = sampleRecord();
    // Each getter has an expected ok flag beside its expected value, because the value returned on
    // failure is part of what callers may rely on.
    struct Case
    {
        const char *member;
        bool llOk;
        qint64 ll;
        bool bOk;
        bool b;
        bool dOk;
        double d;
        bool sOk;
        const char *s;
    };
    // An ok of true means that the member's type can be delivered, not that its text parsed:
    // "text" reads as 0 with ok true. Reading a double as an integer rounds, so 2.5 gives 3. List
    // and child members fail for the numeric and bool getters with -3276890, false and -65335.0;
    // getString fails on them too, except for string lists.
    const Case cases[] = {
        {"ll", true, 5, true, true, true, 5.0, true, "5"},
        {"b", true, 1, true, true, true, 1.0, true, "true"},
        {"d", true, 3, true, true, true, 2.5, true, "2.5"},
        {"wide double", true, 1234567, true, true, true, 1234567.0, true, "1234567"},
        {"s", true, 0, true, true, true, 0.0, true, "text"},
        {"num", true, 42, true, true, true, 42.0, true, "42"},
        {"abc", true, 0, true, true, true, 0.0, true, "abc"},
        {"sl", false, -3276890, false, false, false, -65335.0, true, ""},
        {"one", false, -3276890, false, false, false, -65335.0, true, "only"},
        {"il", false, -3276890, false, false, false, -65335.0, false, ""},
        {"dl", false, -3276890, false, false, false, -65335.0, false, ""},
        {"bl", false, -3276890, false, false, false, -65335.0, false, ""},
        {"h", false, -3276890, false, false, false, -65335.0, false, ""},
        {"hl", false, -3276890, false, false, false, -65335.0, false, ""},
        {"missing", false, -3276890, false, false, false, -65335.0, false, ""},
    };
    for (const Case &c : cases) {
        // The flag starts as the opposite of the expected result, so a getter that never writes it
        // fails the check.
        bool ok = !c.llOk;
        EXPECT_EQ(r.getLongLong(c.member, &ok), c.ll) << c.member;
        EXPECT_EQ(ok, c.llOk) << c.member;
        ok = !c.llOk;
        // getInt shares the expectations of getLongLong, failure value included; all the numbers
        // in the table fit an int, so the cast loses nothing.
        EXPECT_EQ(r.getInt(c.member, &ok), static_cast<int>(c.ll)) << c.member;
        EXPECT_EQ(ok, c.llOk) << c.member;
        ok = !c.bOk;
        EXPECT_EQ(r.getBool(c.member, &ok), c.b) << c.member;
        EXPECT_EQ(ok, c.bOk) << c.member;
        ok = !c.dOk;
        EXPECT_DOUBLE_EQ(r.getDouble(c.member, &ok), c.d) << c.member;
        EXPECT_EQ(ok, c.dOk) << c.member;
        ok = !c.sOk;
        EXPECT_EQ(r.getString(c.member, &ok), QString(c.s)) << c.member;
        EXPECT_EQ(ok, c.sOk) << c.member;
    }
}

TEST(CHIntentRecord, StringToBoolAndIntWidth)
{
    CHIntent r;
    // Only empty text, "0" and "false" in whatever case read as false; other text such as "abc"
    // reads as true, and ok is true throughout.
    const struct { const char *text; bool value; } texts[] = {
        {"", false}, {"0", false}, {"false", false}, {"FaLsE", false}, {"1", true}, {"yes", true}, {"abc", true},
    };
    for (const auto &t : texts) {
        r.setString("s", QString(t.text));
        bool ok = false;
        EXPECT_EQ(r.getBool("s", &ok), t.value) << t.text;
        EXPECT_TRUE(ok);
    }
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1. getInt returns those bits with ok still
    // true, which means a caller who may meet large values has to use getLongLong.
    r.setLongLong("wide", 4294967297LL);
    bool ok = false;
    EXPECT_EQ(r.getInt("wide", &ok), 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.getLongLong("wide", &ok), 4294967297LL);
    r.setInt("neg", -7);
    EXPECT_EQ(r.getLongLong("neg", &ok), -7);
}

TEST(CHIntentRecord, ListGettersTakeOnlyTheirOwnType)
{
    const CHIntent r = sampleRecord();
    bool ok = true;
    // A single string is not wrapped into a list here, although getString does accept a string
    // list; the leniency runs one way only.
    EXPECT_TRUE(r.getStringList("s", &ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.getStringList("sl", &ok), QStringList({"a", "b"}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.getBoolList("bl", &ok), BoolList({true, false}));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(r.getIntList("dl", &ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(r.getDoubleList("il", &ok).isEmpty());
    EXPECT_FALSE(ok);
    // A child and a list of children do not stand in for each other, in either direction.
    EXPECT_TRUE(r.getHIntentList("h", &ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.getHIntentList("hl", &ok).size(), 1);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(r.getHIntent("hl", &ok).isNull());
    EXPECT_FALSE(ok);
}

// A setter on an existing member of another type: only the integer/double
// pair converts; everything else is refused and the member stays as it was.
TEST(CHIntentRecord, SettersNeverChangeAMembersType)
{
    // A row seeds the member "m", tries one setter on it, and states the setter's result together
    // with the tag and value that must remain afterwards.
    struct Case
    {
        const char *name;
        std::function<void(CHIntent &)> seed;
        std::function<bool(CHIntent &)> set;
        bool result;
        const char *tag;
        // An invalid QVariant means that the value is not compared, as in the row that holds a
        // child and the one where no member exists.
        QVariant expected;
    };
    // Writing a double to an integer member truncates toward zero, so 2.9 becomes 2 and -2.9
    // becomes -2, whereas reading a double through getLongLong rounds. The tag shows that the
    // member keeps its type: 7 written to a double is stored as 7.0. The value 5000000000 does not
    // fit 32 bits, so it would expose a detour through int.
    const Case cases[] = {
        {"string on longlong", [](CHIntent &r) { r.setLongLong("m", 3); },
         [](CHIntent &r) { return r.setString("m", "x"); }, false, "LONGLONG", QVariant(qint64(3))},
        {"int on double", [](CHIntent &r) { r.setDouble("m", 1.5); },
         [](CHIntent &r) { return r.setInt("m", 7); }, true, "DOUBLE", QVariant(7.0)},
        {"longlong on double", [](CHIntent &r) { r.setDouble("m", 1.5); },
         [](CHIntent &r) { return r.setLongLong("m", 5000000000LL); }, true, "DOUBLE", QVariant(5000000000.0)},
        {"double on longlong", [](CHIntent &r) { r.setLongLong("m", 1); },
         [](CHIntent &r) { return r.setDouble("m", 2.9); }, true, "LONGLONG", QVariant(qint64(2))},
        {"negative double on longlong", [](CHIntent &r) { r.setLongLong("m", 1); },
         [](CHIntent &r) { return r.setDouble("m", -2.9); }, true, "LONGLONG", QVariant(qint64(-2))},
        {"bool on string", [](CHIntent &r) { r.setString("m", "s"); },
         [](CHIntent &r) { return r.setBool("m", true); }, false, "STRING", QVariant(QString("s"))},
        {"string list on string", [](CHIntent &r) { r.setString("m", "s"); },
         [](CHIntent &r) { return r.setStringList("m", {"a"}); }, false, "STRING", QVariant(QString("s"))},
        {"int list on bool list", [](CHIntent &r) { r.setBoolList("m", {true}); },
         [](CHIntent &r) { return r.setIntList("m", {1}); }, false, "BOOLLIST", QVariant::fromValue(BoolList{true})},
        {"child on string", [](CHIntent &r) { r.setString("m", "s"); },
         [](CHIntent &r) { CHIntent c; return r.setHIntent("m", &c); }, false, "STRING", QVariant(QString("s"))},
        {"child list on child", [](CHIntent &r) { CHIntent c; r.setHIntent("m", &c); },
         [](CHIntent &r) { return r.setHIntentList("m", HIntentList()); }, false, "HINTENT", QVariant()},
        {"same type replaces", [](CHIntent &r) { r.setString("m", "old"); },
         [](CHIntent &r) { return r.setString("m", "new"); }, true, "STRING", QVariant(QString("new"))},
        {"new member", [](CHIntent &) {}, [](CHIntent &r) { return r.setBool("m", false); }, true, "BOOL",
         QVariant(false)},
        {"empty name", [](CHIntent &) {}, [](CHIntent &r) { return r.setString("", "x"); }, false, "", QVariant()},
    };
    for (const Case &c : cases) {
        CHIntent r;
        c.seed(r);
        EXPECT_EQ(c.set(r), c.result) << c.name;
        // QVariant can compare numbers of different types as equal, so this tag check is what pins
        // the type; the value check below could not do it alone.
        EXPECT_EQ(r.memberTag("m"), QString(c.tag)) << c.name;
        if (c.expected.isValid()) {
            EXPECT_EQ(r.memberValue("m"), c.expected) << c.name;
        }
    }
    CHIntent r;
    r.setString("", "x");
    EXPECT_FALSE(r.hasMember(""));
    EXPECT_EQ(r.memberCount(), 0);
}

TEST(CHIntentRecord, TextSettersReadUtf8)
{
    CHIntent r;
    // The escapes spell two characters of two bytes each. Read as Latin-1 they would become four
    // characters, and the comparison below would fail.
    r.setString("c", "gr\xc3\xbc\xc3\x9f");
    r.setString("std", std::string("\xe2\x82\xac"));
    bool ok = false;
    // The expected literals hold non-ASCII characters, so this source file has to stay in UTF-8
    // for them to match.
    EXPECT_EQ(r.getString("c", &ok), QString::fromUtf8("grüß"));
    EXPECT_EQ(r.getString("std", &ok), QString::fromUtf8("€"));
}

TEST(CHIntentRecord, ListSizeRemoveAndElements)
{
    CHIntent r = sampleRecord();
    // An empty list has size 0, which must stay distinct from the -1 given for a missing member or
    // one that is no list.
    r.setStringList("empty", {});
    EXPECT_EQ(r.listSize("ll"), -1);
    EXPECT_EQ(r.listSize("missing"), -1);
    EXPECT_EQ(r.listSize("empty"), 0);
    EXPECT_EQ(r.listSize("hl"), 1);
    EXPECT_FALSE(r.removeMember("missing"));
    EXPECT_TRUE(r.removeMember("ll"));
    EXPECT_FALSE(r.hasMember("ll"));

    EXPECT_TRUE(r.appendString("sl", "c"));
    EXPECT_TRUE(r.appendInt("il", 3));
    EXPECT_TRUE(r.appendDouble("dl", 2.5));
    EXPECT_TRUE(r.appendBool("bl", true));
    EXPECT_FALSE(r.appendString("il", "x"));
    // Appending never creates the member: the call fails and leaves no trace, so a list has to be
    // set first, even if empty.
    EXPECT_FALSE(r.appendInt("nothere", 1));
    EXPECT_FALSE(r.hasMember("nothere"));
    bool ok = false;
    EXPECT_EQ(r.getStringListItem("sl", 2, &ok), "c");
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.getIntListItem("il", 2, &ok), 3);
    EXPECT_EQ(r.getDoubleListItem("dl", 1, &ok), 2.5);
    EXPECT_TRUE(r.getBoolListItem("bl", 2, &ok));
    // After the append the list holds three strings at indexes 0 to 2, so 3 is the first index out
    // of range.
    EXPECT_EQ(r.getStringListItem("sl", 3, &ok), "");
    EXPECT_FALSE(ok);
    // The failure value for an integer list item is -32768, not the -3276890 of getInt, so code
    // that compares against one cannot be reused for the other.
    EXPECT_EQ(r.getIntListItem("il", -1, &ok), -32768);
    EXPECT_FALSE(ok);
    // A list of the wrong type gives the same failure value as a bad index.
    EXPECT_EQ(r.getDoubleListItem("sl", 0, &ok), -65335.0);
    EXPECT_FALSE(r.getBoolListItem("missing", 0, &ok));
    EXPECT_FALSE(ok);
}

TEST(CHIntentChildren, SettersStoreClonesGettersShare)
{
    CHIntent parent("P");
    CHIntent child("C");
    child.setString("v", "one");
    ASSERT_TRUE(parent.setHIntent("child", &child));
    // Changes the caller's object after it was stored; the parent must still read "one", because
    // it holds a clone taken at the time of the call.
    child.setString("v", "changed");
    bool ok = false;
    HSharedPtr stored = parent.getHIntent("child", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(stored->getString("v", &ok), "one");
    EXPECT_EQ(stored->parent(), &parent);
    // The getter hands out the stored object itself, so this write is visible through the parent,
    // in contrast to the setter's clone.
    stored->setString("v", "through getter");
    EXPECT_EQ(parent.getHIntent("child", &ok)->getString("v", &ok), "through getter");

    EXPECT_FALSE(parent.setHIntent("", &child));
    EXPECT_FALSE(parent.setHIntent("x", static_cast<const CHIntent *>(nullptr)));
}

TEST(CHIntentChildren, ResetIdsOnlyOnTheClone)
{
    CTestRecord child;
    child.setLongLong("h_id", 7);
    CHIntent parent;
    // The ids are reset on the stored clone, after which the source child must still hold 7.
    ASSERT_TRUE(parent.setHIntent("reset", &child, true));
    ASSERT_TRUE(parent.setHIntent("kept", &child, false));
    bool ok = false;
    EXPECT_EQ(parent.getHIntent("reset", &ok)->getLongLong("h_id", &ok), -1);
    EXPECT_EQ(parent.getHIntent("kept", &ok)->getLongLong("h_id", &ok), 7);
    EXPECT_EQ(child.getLongLong("h_id", &ok), 7);
    // The clone keeps its record class.
    EXPECT_NE(dynamic_cast<CTestRecord *>(parent.getHIntent("reset", &ok).data()), nullptr);

    // A plain child is not active, so resetIds leaves it alone.
    CHIntent plain;
    // On a plain record h_id is an ordinary member that happens to bear that name, so its 9 has to
    // survive.
    plain.setLongLong("h_id", 9);
    parent.setHIntent("plain", &plain, true);
    EXPECT_EQ(parent.getHIntent("plain", &ok)->getLongLong("h_id", &ok), 9);
}

TEST(CHIntentChildren, ListsDropNullsAndAppendNeedsTheMember)
{
    CHIntent parent;
    HSharedPtr a(new CHIntent("A"));
    HSharedPtr b(new CHIntent("B"));
    // Of three entries the null one is dropped and the others keep their order, leaving A at 0 and
    // B at 1; the call still succeeds.
    ASSERT_TRUE(parent.setHIntentList("list", HIntentList{a, HSharedPtr(), b}));
    bool ok = false;
    HIntentList stored = parent.getHIntentList("list", &ok);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0]->className(), "A");
    EXPECT_EQ(stored[1]->className(), "B");
    EXPECT_NE(stored[0].data(), a.data());
    EXPECT_EQ(stored[1]->parent(), &parent);

    EXPECT_FALSE(parent.appendHIntent("nolist", a));
    EXPECT_FALSE(parent.hasMember("nolist"));
    // A null is skipped inside a list that is being set, but appending one on its own is a
    // failure.
    EXPECT_FALSE(parent.appendHIntent("list", HSharedPtr()));
    // The same record may be added again: the list does not look for duplicates and grows from two
    // entries to three.
    EXPECT_TRUE(parent.appendHIntent("list", a));
    EXPECT_EQ(parent.listSize("list"), 3);
    EXPECT_EQ(parent.getHIntentListItem("list", 2, &ok)->className(), "A");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(parent.getHIntentListItem("list", 3, &ok).isNull());
    EXPECT_FALSE(ok);
}

TEST(CHIntentChildren, PathLookup)
{
    CHIntent leaf("Leaf");
    leaf.setString("v", "deep");
    CHIntent mid("Mid");
    // The tree is built from the leaf upwards because each setHIntent clones what the child holds
    // at that moment; filling leaf after this line would not reach root.
    mid.setHIntent("leaf", &leaf);
    CHIntent root;
    root.setHIntent("mid", &mid);
    root.setString("text", "x");
    bool ok = false;
    HSharedPtr found = root.getHIntentByPath({"mid", "leaf"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getString("v", &ok), "deep");
    // The path leads to the same object as the chained getters, so a change made through it alters
    // the tree.
    EXPECT_EQ(found.data(), root.getHIntent("mid", &ok)->getHIntent("leaf", &ok).data());
    // An empty path gives null and not the record it starts from; a missing step or a step onto a
    // member that is no child gives null as well.
    EXPECT_TRUE(root.getHIntentByPath({}).isNull());
    EXPECT_TRUE(root.getHIntentByPath({"mid", "missing"}).isNull());
    EXPECT_TRUE(root.getHIntentByPath({"text"}).isNull());
}

TEST(CHIntentChildren, CopiesAreDeep)
{
    CHIntent source = sampleRecord();
    source.enableActiveRecord();
    source.setLongLong("h_id", 12);
    CHIntent copy(source);
    bool ok = false;
    EXPECT_EQ(copy.className(), "Sample");
    EXPECT_TRUE(copy.isActiveRecord());
    EXPECT_EQ(copy.getLongLong("h_id", &ok), 12);
    HSharedPtr sourceChild = source.getHIntent("h", &ok);
    HSharedPtr copyChild = copy.getHIntent("h", &ok);
    ASSERT_TRUE(copyChild);
    EXPECT_NE(copyChild.data(), sourceChild.data());
    // Cloned children have to point at the copy. If they kept the source as parent, they would
    // refer to a record that can be destroyed before them.
    EXPECT_EQ(copyChild->parent(), &copy);
    EXPECT_EQ(sourceChild->parent(), &source);
    copyChild->setString("changed", "yes");
    EXPECT_FALSE(sourceChild->hasMember("changed"));
    EXPECT_EQ(copy.getHIntentListItem("hl", 0, &ok)->parent(), &copy);
    EXPECT_NE(copy.getHIntentListItem("hl", 0, &ok).data(), source.getHIntentListItem("hl", 0, &ok).data());

    CHIntent assigned("Other");
    assigned.setString("gone", "x");
    assigned = source;
    // Assignment replaces the whole content and does not merge, so a member that exists only in
    // the target disappears.
    EXPECT_FALSE(assigned.hasMember("gone"));
    EXPECT_EQ(assigned.className(), "Sample");
    EXPECT_EQ(assigned.getHIntent("h", &ok)->parent(), &assigned);

    // Assigning a record its own child must not pull the ground from under it.
    CHIntent holder;
    CHIntent inner("Inner");
    inner.setString("v", "kept");
    holder.setHIntent("inner", &inner);
    // The temporary shared pointer lives until the end of the statement and keeps the child alive
    // while holder gives up its old members.
    holder = *holder.getHIntent("inner", &ok);
    EXPECT_EQ(holder.className(), "Inner");
    EXPECT_EQ(holder.getString("v", &ok), "kept");
}

TEST(CHIntentChildren, ClearKeepsActiveRecordAndReleasesChildren)
{
    CHIntent r = sampleRecord();
    r.enableActiveRecord();
    bool ok = false;
    // The held pointer keeps the child alive beyond clear(), which is what makes the parent check
    // at the end possible.
    HSharedPtr held = r.getHIntent("h", &ok);
    r.clear();
    EXPECT_EQ(r.memberCount(), 0);
    // Clearing empties the class name too; it does not fall back to the default "CHIntent".
    EXPECT_EQ(r.className(), "");
    EXPECT_EQ(r.parent(), nullptr);
    // The active state survives although the five standard members are gone, so being active does
    // not prove that h_id is present.
    EXPECT_TRUE(r.isActiveRecord());
    // A child handed out earlier no longer points at its former holder.
    EXPECT_EQ(held->parent(), nullptr);
}

TEST(CHIntentConversions, MemberToList)
{
    CHIntent r;
    r.setString("s", "x");
    r.setLongLong("ll", 4);
    r.setDouble("d", 0.5);
    r.setBool("b", true);
    CHIntent child("Child");
    r.setHIntent("h", &child);
    EXPECT_TRUE(r.convertMemberToList("s"));
    bool ok = false;
    EXPECT_EQ(r.getStringList("s", &ok), QStringList{"x"});
    // The member is a list by now, and a second conversion is refused instead of nesting or
    // repeating it.
    EXPECT_FALSE(r.convertMemberToList("s"));
    // An integer member turns into an IntList, so 4 becomes {4} and is read with getIntList from
    // then on.
    EXPECT_TRUE(r.convertMemberToList("ll"));
    EXPECT_EQ(r.getIntList("ll", &ok), IntList{4});
    EXPECT_TRUE(r.convertMemberToList("d"));
    EXPECT_EQ(r.getDoubleList("d", &ok), DoubleList{0.5});
    EXPECT_TRUE(r.convertMemberToList("b"));
    EXPECT_EQ(r.getBoolList("b", &ok), BoolList{true});
    EXPECT_TRUE(r.convertMemberToList("h"));
    HIntentList list = r.getHIntentList("h", &ok);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]->className(), "Child");
    // The parent of a child moved into a list is still the record, since a list is no record of
    // its own.
    EXPECT_EQ(list[0]->parent(), &r);
    EXPECT_FALSE(r.convertMemberToList("missing"));
}

TEST(CHIntentConversions, MemberType)
{
    CHIntent r;
    r.setString("s", "12");
    r.setBool("b", true);
    r.setStringList("sl", {"1"});
    EXPECT_TRUE(r.convertMemberType("s", QMetaType::LongLong));
    EXPECT_EQ(r.memberTag("s"), "LONGLONG");
    bool ok = false;
    EXPECT_EQ(r.getLongLong("s", &ok), 12);
    EXPECT_TRUE(r.convertMemberType("b", QMetaType::QString));
    EXPECT_EQ(r.memberValue("b"), QVariant(QString("true")));
    // Converting to the type a member already has counts as success, unlike convertMemberToList on
    // a list.
    EXPECT_TRUE(r.convertMemberType("b", QMetaType::QString));
    // A string list is refused even with a single element, although getString can read such a list
    // as text.
    EXPECT_FALSE(r.convertMemberType("sl", QMetaType::QString));
    EXPECT_FALSE(r.convertMemberType("missing", QMetaType::Bool));
}

TEST(CHIntentRegistry, FirstPrototypeStays)
{
    // Registrations last for the whole process, so a test that registers CTestRecord earlier would
    // break this check.
    EXPECT_FALSE(CHIntent::isClassRegistered("CTestRecord"));
    EXPECT_TRUE(CHIntent::prototype("CTestRecord").isNull());
    CHIntent::registerClass("CTestRecord", HSharedPtr(new CTestRecord()));
    // The second prototype under a taken name is ignored without an error; the cast below shows
    // that instances still come from the first.
    CHIntent::registerClass("CTestRecord", HSharedPtr(new COtherRecord()));
    EXPECT_TRUE(CHIntent::isClassRegistered("CTestRecord"));
    // The caller owns the instance that createInstance returns, hence the scoped pointer.
    QScopedPointer<CHIntent> made(CHIntent::createInstance("CTestRecord", false));
    ASSERT_TRUE(made);
    EXPECT_NE(dynamic_cast<CTestRecord *>(made.data()), nullptr);
    EXPECT_EQ(made->className(), "CTestRecord");
    bool ok = false;
    EXPECT_EQ(made->getString("Mode", &ok), "autostage");

    // Registered under another name: the instance takes the registered name.
    CHIntent::registerClass("Alias", HSharedPtr(new COtherRecord()));
    QScopedPointer<CHIntent> alias(CHIntent::createInstance("Alias", false));
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->className(), "Alias");
    EXPECT_NE(dynamic_cast<COtherRecord *>(alias.data()), nullptr);

    // The second argument decides what an unknown name yields: true gives a plain record bearing
    // that name with no members, false gives a null pointer.
    QScopedPointer<CHIntent> plain(CHIntent::createInstance("Unknown", true));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->className(), "Unknown");
    EXPECT_EQ(plain->memberCount(), 0);
    EXPECT_EQ(CHIntent::createInstance("Unknown", false), nullptr);
}

TEST(CHIntentRegistry, StaticRegistrarAndCloneKeepClass)
{
    // Being static, the registrar is built once, when control first reaches this line, and
    // registers the class for the tests that follow too.
    static CHIntentRegistrar<COtherRecord> registrar("COtherRecord");
    ASSERT_TRUE(CHIntent::isClassRegistered("COtherRecord"));
    COtherRecord r;
    r.setString("extra", "e");
    // clone() keeps both the derived class and members added later, while create() below gives a
    // new record with only the constructor's defaults. The caller owns both results.
    QScopedPointer<CHIntent> copy(r.clone());
    EXPECT_NE(dynamic_cast<COtherRecord *>(copy.data()), nullptr);
    bool ok = false;
    EXPECT_EQ(copy->getString("extra", &ok), "e");
    QScopedPointer<CHIntent> fresh(r.create());
    EXPECT_FALSE(fresh->hasMember("extra"));
    EXPECT_TRUE(fresh->getBool("Other", &ok));
}

TEST(CHIntentRecord, StorageFailsWithoutBackendAndUsesHooks)
{
    // The hooks are shared by all records, so they are saved here and restored at the end; leaving
    // them changed would affect later tests. Only EXPECT checks stand in between, so a failed one
    // does not skip the restoring.
    CHIntentStorage saved = CHIntent::storage();
    CHIntent::setStorage(CHIntentStorage());
    CHIntent r;
    EXPECT_EQ(r.save(true), 0);
    EXPECT_EQ(r.insert(-1, QString()), 0);
    EXPECT_FALSE(r.remove());
    CHIntentStorage hooks;
    // The hook's return value comes back unchanged from save(), and the two different numbers
    // prove that the write flag is passed on.
    hooks.save = [](CHIntent &, bool write) { return write ? 11 : 12; };
    CHIntent::setStorage(hooks);
    EXPECT_EQ(r.save(true), 11);
    EXPECT_EQ(r.save(false), 12);
    CHIntent::setStorage(saved);
}

TEST(CHIntentRecord, NumberTextAndTimeStamp)
{
    // The text is as short as an exact round trip allows: 0.1 stays "0.1", but 0.1 + 0.2 needs all
    // 17 digits. The rows also mark where the exponent form begins: 0.0001 and 9007199254740992
    // are written out, while 0.00001 and 1e16 use an exponent. Negative zero loses its sign.
    const struct { double value; const char *text; } cases[] = {
        {0.1, "0.1"}, {5.0, "5"}, {1234567.0, "1234567"}, {0.00001, "1e-05"}, {3.14159265, "3.14159265"},
        {1500000.0, "1500000"}, {-2.5, "-2.5"}, {123456.0, "123456"}, {0.0001, "0.0001"}, {1e100, "1e+100"},
        {1234567890123.0, "1234567890123"}, {-1234567890123.0, "-1234567890123"},
        {9007199254740992.0, "9007199254740992"}, {1e16, "1e+16"}, {0.1 + 0.2, "0.30000000000000004"},
        {123456789012.5, "123456789012.5"}, {-0.0, "0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CHIntent::numberText(c.value), QString(c.text)) << c.text;
        // Every text reads back as the very same double.
        EXPECT_EQ(QString(c.text).toDouble(), c.value) << c.text;
    }
    const QString stamp = CHIntent::timeStamp();
    // The hour runs from 01 to 12 with a lower-case am or pm, so 00 and 13 do not match, and a
    // colon, not a dot, precedes the milliseconds.
    EXPECT_TRUE(QRegularExpression("^[A-Z][a-z]{2}-\\d\\d-\\d{4} (0[1-9]|1[0-2]):\\d\\d:\\d\\d:\\d{3} (am|pm)$")
                    .match(stamp)
                    .hasMatch())
        << stamp.toStdString();
}

} // namespace
