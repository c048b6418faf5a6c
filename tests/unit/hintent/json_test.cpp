// JSON form of records and the record files under /opt/vek/vital/.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <json/json.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "testhelpers.h"

namespace {

// The tests work on this real folder: they create it, delete it with its contents and even replace
// it with a link. They need the rights to do so, and the folder must hold nothing worth keeping.
const QString kVital = QStringLiteral("/opt/vek/vital");

// Registered further down as the class for a JSON key of the same name. Its defaults cover a text,
// an integer and a double, so reading can be checked against each member type.
class CRebootRecord : public CHIntentInheritor
{
public:
    CRebootRecord() : CHIntentInheritor(QStringLiteral("CRebootRecord"))
    {
        setString("Action", "IfNeeded");
        setLongLong("Delay", 60);
        setDouble("Ratio", 0.5);
        enableActiveRecord();
    }
    HINTENT_CLASS(CRebootRecord)
};

// One member in, its JSON text, and what comes back from that text.
struct RoundTrip
{
    // Only a label, printed when the case fails.
    const char *name;
    QVariant value; // set through the matching setter
    const char *json;
    // The type tag expected after reading. JSON text does not carry the tag, so it can differ from
    // the type that was written.
    const char *backTag;
    QVariant back;
};

// Picks the setter from the type id held in the QVariant. The list types get their ids at run
// time, so they cannot be switch labels. A value of a type with no branch sets nothing: a plain
// int is not LongLong, which is why the table wraps its integers in qint64.
void setByType(CHIntent &r, const QString &name, const QVariant &v)
{
    const int t = v.userType();
    if (t == QMetaType::Bool)
        r.setBool(name, v.toBool());
    else if (t == QMetaType::LongLong)
        r.setLongLong(name, v.toLongLong());
    else if (t == QMetaType::Double)
        r.setDouble(name, v.toDouble());
    else if (t == QMetaType::QString)
        r.setString(name, v.toString());
    else if (t == QMetaType::QStringList)
        r.setStringList(name, v.toStringList());
    else if (t == CHIntent::intListTypeId())
        r.setIntList(name, v.value<IntList>());
    else if (t == CHIntent::doubleListTypeId())
        r.setDoubleList(name, v.value<DoubleList>());
    else if (t == CHIntent::boolListTypeId())
        r.setBoolList(name, v.value<BoolList>());
    else if (t == CHIntent::hIntentListTypeId())
        r.setHIntentList(name, v.value<HIntentList>());
}

// Each row is written, compared with its exact text, read back and compared again by tag and
// value. The last two columns record where a round trip changes the type: 5.0 is written as 5 and
// returns as an integer, and a bool list returns as a list of texts.
TEST(CHIntentJson, RoundTripTypeTable)
{
    // Whole numbers return as LONGLONG while they fit in 32 bits: 4000000000 is below 4294967296
    // and stays an integer, while 5000000000 is above and becomes a double. On the writing side
    // 9007199254740994 is still spelled out, while 1e16 takes the exponent form. The text NULL
    // becomes a JSON null and returns as lower case null. An empty list has no element to show its
    // type, so it returns as STRINGLIST.
    const RoundTrip cases[] = {
        {"bool", QVariant(true), "{\"m\":true}", "BOOL", QVariant(true)},
        {"small int", QVariant(qint64(-42)), "{\"m\":-42}", "LONGLONG", QVariant(qint64(-42))},
        {"unsigned 32 bit", QVariant(qint64(4000000000LL)), "{\"m\":4000000000}", "LONGLONG",
         QVariant(qint64(4000000000LL))},
        {"wide int", QVariant(qint64(5000000000LL)), "{\"m\":5000000000}", "DOUBLE", QVariant(5000000000.0)},
        {"integral double", QVariant(5.0), "{\"m\":5}", "LONGLONG", QVariant(qint64(5))},
        {"fraction", QVariant(0.1), "{\"m\":0.1}", "DOUBLE", QVariant(0.1)},
        {"seven digits", QVariant(1234567.0), "{\"m\":1234567}", "LONGLONG", QVariant(qint64(1234567))},
        {"wide whole double", QVariant(1234567890123.0), "{\"m\":1234567890123}", "DOUBLE",
         QVariant(1234567890123.0)},
        {"2 to the 53", QVariant(9007199254740992.0), "{\"m\":9007199254740992}", "DOUBLE",
         QVariant(9007199254740992.0)},
        {"seventeen digits", QVariant(0.1 + 0.2), "{\"m\":0.30000000000000004}", "DOUBLE", QVariant(0.1 + 0.2)},
        {"wide fraction", QVariant(123456789012.5), "{\"m\":123456789012.5}", "DOUBLE", QVariant(123456789012.5)},
        {"negative zero", QVariant(-0.0), "{\"m\":0}", "LONGLONG", QVariant(qint64(0))},
        {"negative wide whole double", QVariant(-1234567890123.0), "{\"m\":-1234567890123}", "DOUBLE",
         QVariant(-1234567890123.0)},
        {"whole beyond 2 to the 53", QVariant(9007199254740994.0), "{\"m\":9007199254740994}", "DOUBLE",
         QVariant(9007199254740994.0)},
        {"ten to the 16", QVariant(1e16), "{\"m\":1e+16}", "DOUBLE", QVariant(1e16)},
        {"beyond 2 to the 53", QVariant(1e300), "{\"m\":1e+300}", "DOUBLE", QVariant(1e300)},
        {"small double", QVariant(0.00001), "{\"m\":1e-05}", "DOUBLE", QVariant(0.00001)},
        {"text", QVariant(QString("plain")), "{\"m\":\"plain\"}", "STRING", QVariant(QString("plain"))},
        {"null text", QVariant(QString("NULL")), "{\"m\":null}", "STRING", QVariant(QString("null"))},
        {"quote and line feed", QVariant(QString("a\"b\nc")), "{\"m\":\"a\\\"b\\nc\"}", "STRING",
         QVariant(QString("a\"b\nc"))},
        {"string list", QVariant(QStringList{"x", "y"}), "{\"m\":[\"x\",\"y\"]}", "STRINGLIST",
         QVariant(QStringList{"x", "y"})},
        {"bool list", QVariant::fromValue(BoolList{true, false}), "{\"m\":[true,false]}", "STRINGLIST",
         QVariant(QStringList{"true", "false"})},
        {"int list", QVariant::fromValue(IntList{1, -2}), "{\"m\":[1,-2]}", "INTLIST",
         QVariant::fromValue(IntList{1, -2})},
        {"double list", QVariant::fromValue(DoubleList{0.5, 2.0}), "{\"m\":[0.5,2]}", "DOUBLELIST",
         QVariant::fromValue(DoubleList{0.5, 2.0})},
        {"exact double list", QVariant::fromValue(DoubleList{0.1 + 0.2, 3.14159265}),
         "{\"m\":[0.30000000000000004,3.14159265]}", "DOUBLELIST",
         QVariant::fromValue(DoubleList{0.1 + 0.2, 3.14159265})},
        {"empty child list", QVariant::fromValue(HIntentList()), "{\"m\":[]}", "STRINGLIST", QVariant(QStringList())},
    };
    for (const RoundTrip &c : cases) {
        // A fresh record for each case, so that m is its only member and the whole text can be
        // compared.
        CHIntent r;
        setByType(r, "m", c.value);
        const QString json = r.toJson();
        EXPECT_EQ(json, QString(c.json)) << c.name;
        HSharedPtr back = CHIntent::fromJson(json);
        // Stops the test here, because the lines below dereference the record.
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->className(), "anonymous");
        EXPECT_EQ(back->memberTag("m"), QString(c.backTag)) << c.name;
        const QVariant got = back->memberValue("m");
        // Numbers come back exactly, not merely close.
        EXPECT_EQ(got, c.back) << c.name;
    }
}

TEST(CHIntentJson, StandardMembersAndChildren)
{
    CHIntent r("Root");
    // Members that come with enableActiveRecord must not reach the JSON text, hence the empty
    // object.
    r.enableActiveRecord();
    EXPECT_EQ(r.toJson(), "{}");

    CHIntent empty("Empty");
    empty.enableActiveRecord();
    // A child without members of its own is still written, as an empty object under its key.
    r.setHIntent("child", &empty);
    EXPECT_EQ(r.toJson(), "{\"child\":{}}");

    CHIntent item("Item");
    item.setString("k", "v");
    // Removed so that the next comparison sees the list alone.
    r.removeMember("child");
    // Each slot gets its own heap copy, because HSharedPtr deletes what it holds. Handing it the
    // address of the local item would delete an object on the stack.
    r.setHIntentList("Items", HIntentList{HSharedPtr(item.clone()), HSharedPtr(item.clone())});
    EXPECT_EQ(r.toJson(), "{\"Items\":[{\"k\":\"v\"},{\"k\":\"v\"}]}");
    HSharedPtr back = CHIntent::fromJson(r.toJson());
    ASSERT_TRUE(back);
    bool ok = false;
    HIntentList items = back->getHIntentList("Items", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(items.size(), 2);
    // The text holds no class names, so elements are named after the key of their array: Items,
    // not the Item they were written from.
    EXPECT_EQ(items[0]->className(), "Items");
    EXPECT_EQ(items[1]->getString("k", &ok), "v");
    // Children read from JSON point back at the record that holds them.
    EXPECT_EQ(items[0]->parent(), back.data());
}

TEST(CHIntentJson, EscapingCoversEveryControlCharacter)
{
    QString text = QStringLiteral("\\ \" / \t\r\n\b\f é");
    text += QChar(0x01);
    text += QChar(0x1f);
    // The text goes on after the NUL, so a writer that stops at a zero byte would lose the word
    // behind it.
    text += QChar(0x00);
    text += QStringLiteral("end");
    EXPECT_EQ(CHIntent::escapeJsonText(text),
              QStringLiteral("\\\\ \\\" / \\t\\r\\n\\b\\f é\\u0001\\u001f\\u0000end"));

    // Names are escaped too, so neither part can break out of its string.
    CHIntent r;
    // Unescaped, this name would close its own string and add a second member called injected. The
    // member count and the hasMember check below would both notice.
    r.setString("evil\",\"injected\":\"1", "x\"}, {\"y");
    r.setString("ctl", text);
    const QString json = r.toJson();
    HSharedPtr back = CHIntent::fromJson(json);
    ASSERT_TRUE(back) << json.toStdString();
    EXPECT_EQ(back->memberCount(), 2);
    EXPECT_FALSE(back->hasMember("injected"));
    bool ok = false;
    EXPECT_EQ(back->getString("evil\",\"injected\":\"1", &ok), "x\"}, {\"y");
    EXPECT_EQ(back->getString("ctl", &ok), text);
}

// The UTF-8 text is what the files hold: every character, wherever it falls
// in a text of any length, reads back through an independent JSON reader as
// itself. A surrogate without its partner becomes "?", as QString::toUtf8
// makes it.
TEST(CHIntentJson, Utf8TextReadsBackForEveryCharacterAndPlace)
{
    // The unit is a QString rather than a QChar because the surrogate pair takes two UTF-16 units.
    const struct { const char *name; QString unit; } characters[] = {
        {"quote", QStringLiteral("\"")},
        {"backslash", QStringLiteral("\\")},
        {"line feed", QStringLiteral("\n")},
        {"unit separator", QString(QChar(0x1f))},
        {"nul", QString(QChar(0))},
        {"delete", QString(QChar(0x7f))},
        {"two-byte", QString::fromUtf8("\xc3\xbc")},
        {"three-byte", QString::fromUtf8("\xe2\x82\xac")},
        {"surrogate pair", QString::fromUtf8("\xf0\x9f\x98\x80")},
    };
    for (const auto &c : characters) {
        // Lengths 1 to 20 with every position give 210 texts for each character, 1890 in all. A
        // writer that copies plain stretches in blocks gets the special character at the start,
        // inside and at the end of a block.
        for (int length = 1; length <= 20; ++length) {
            for (int at = 0; at < length; ++at) {
                QString text(length, QLatin1Char('a'));
                // Swaps one filler for the character. For the surrogate pair the text grows by one
                // unit, so length counts the places before the swap.
                text.replace(at, 1, c.unit);
                CHIntent r;
                r.setString(text, text); // names and values alike
                const QByteArray utf8 = r.toJsonUtf8();
                Json::Value root;
                std::string errors;
                // Reading through fromJson instead could hide a mistake that writer and reader
                // share.
                std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
                ASSERT_TRUE(reader->parse(utf8.constData(), utf8.constData() + utf8.size(), &root, &errors))
                    << c.name << " at " << at << " of " << length;
                const QByteArray expected = text.toUtf8();
                // One member exactly, so a name that was cut or split cannot pass unnoticed.
                ASSERT_EQ(root.size(), 1u);
                EXPECT_EQ(QByteArray::fromStdString(root.getMemberNames().front()), expected) << c.name << at;
                // std::string and QByteArray both carry their length, so the nul case compares the
                // whole text and not just the part before the zero byte.
                EXPECT_EQ(QByteArray::fromStdString(root[expected.toStdString()].asString()), expected)
                    << c.name << " at " << at << " of " << length;
                // The QString form and the UTF-8 form must stay the same document.
                EXPECT_EQ(r.toJson(), QString::fromUtf8(utf8));
            }
        }
    }

    QString lone = QStringLiteral("abcdefghij");
    lone[2] = QChar(0xd800); // high surrogate with no low one after it
    lone[9] = QChar(0xdc00); // low surrogate on its own
    CHIntent r;
    r.setString("m", lone);
    // Each lone surrogate gives exactly one question mark, so ten units remain ten characters and
    // the neighbours d and i are untouched.
    EXPECT_EQ(r.toJsonUtf8(), QByteArray("{\"m\":\"ab?defghi?\"}"));
}

TEST(CHIntentJson, WrittenIntoAUsedBufferTheBufferHoldsTheTextAlone)
{
    CHIntent small("Small");
    small.setString("A", "b");
    CHIntent large("Large");
    large.setString("Text", QString(10000, QLatin1Char('x')));

    // A buffer that held a longer text, one that held nothing, and one whose
    // bytes are shared with a copy the caller still holds.
    QByteArray used = large.toJsonUtf8();
    // The longer text must be gone, not just overwritten at its start: ten thousand characters
    // were in this buffer before.
    small.writeJsonUtf8(used);
    EXPECT_EQ(used, small.toJsonUtf8());
    // The line above compares two results of the same writer, so the literal is needed to pin down
    // the content itself.
    EXPECT_EQ(used, QByteArray("{\"A\":\"b\"}"));

    QByteArray empty;
    large.writeJsonUtf8(empty);
    EXPECT_EQ(empty, large.toJsonUtf8());

    // QByteArray shares its bytes between copies until one of them is changed. A writer that fills
    // the buffer without detaching first would also change the copy.
    QByteArray shared = QByteArray("keep me");
    const QByteArray copy = shared;
    large.writeJsonUtf8(shared);
    EXPECT_EQ(shared, large.toJsonUtf8());
    EXPECT_EQ(copy, QByteArray("keep me"));
}

TEST(CHIntentJson, NonFiniteDoublesKeepTheDocumentReadable)
{
    CHIntent r;
    r.setDouble("inf", std::numeric_limits<double>::infinity());
    r.setDoubleList("list", {std::nan(""), 1.5});
    // JSON has no spelling for infinity or NaN, and printing them as they are would break the
    // whole document. The test asks only that the text can be read and the member is there, and
    // leaves its value open.
    HSharedPtr back = CHIntent::fromJson(r.toJson());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->hasMember("inf"));
}

// A null result covers broken text as well as valid JSON that gives no record, such as an array, a
// number or the empty object.
TEST(CHIntentJson, ReaderRejects)
{
    const struct { const char *name; const char *text; } cases[] = {
        {"empty text", ""},
        {"empty object", "{}"},
        {"array root", "[1,2]"},
        {"number root", "5"},
        {"broken off", "{\"a\":1,\"b\":"},
        {"trailing bytes", "{\"a\":1}xyz"},
        {"second object", "{\"a\":1}{\"b\":2}"},
        {"not json", "this is not json"},
    };
    // Each thread reuses one reader: a refused text leaves nothing behind
    // for the next document.
    for (const auto &c : cases) {
        EXPECT_TRUE(CHIntent::fromJson(QString(c.text)).isNull()) << c.name;
        const HSharedPtr next = CHIntent::fromJsonUtf8("{\"after\":2}");
        ASSERT_TRUE(next) << c.name;
        // Some refused texts begin with a valid member, such as a in the trailing bytes case. A
        // count of 1 shows that nothing of it was carried over.
        EXPECT_EQ(next->memberCount(), 1) << c.name;
    }

    // Comments are accepted, both the block form before the root and the line form inside the
    // object.
    HSharedPtr commented = CHIntent::fromJson("/* note */ {\"a\": 1 // trailing\n}");
    ASSERT_TRUE(commented);
    bool ok = false;
    EXPECT_EQ(commented->getLongLong("a", &ok), 1);

    Json::Value emptyObject(Json::objectValue);
    // The empty object is treated differently here: fromJson refuses the text {}, while
    // fromJsonValue turns the parsed empty object into a record without members. A null value
    // still gives no record.
    HSharedPtr fromValue = CHIntent::fromJsonValue(emptyObject);
    ASSERT_TRUE(fromValue);
    EXPECT_EQ(fromValue->memberCount(), 0);
    EXPECT_EQ(fromValue->className(), "anonymous");
    EXPECT_TRUE(CHIntent::fromJsonValue(Json::Value()).isNull());
}

// The JSON reader stops at its own nesting limit (1000), so records built
// from JSON are never deeper than that: a hostile document is refused, one
// just inside the limit is read and written back.
TEST(CHIntentJson, NestingDepthIsLimited)
{
    // Wraps the number 1 in the given count of objects, so nested(2) is {"c":{"c":1}}.
    auto nested = [](int levels) {
        QString text;
        for (int i = 0; i < levels; ++i)
            text += QStringLiteral("{\"c\":");
        text += QStringLiteral("1");
        for (int i = 0; i < levels; ++i)
            text += QLatin1Char('}');
        return text;
    };
    EXPECT_TRUE(CHIntent::fromJson(nested(100000)).isNull());
    // The same depth made of arrays, since a limit that counted objects alone would let this
    // through.
    EXPECT_TRUE(CHIntent::fromJson(QString(100000, QLatin1Char('[')) + QLatin1Char('1') + QString(100000, QLatin1Char(']'))).isNull());
    HSharedPtr record = CHIntent::fromJson(nested(900));
    ASSERT_TRUE(record);
    // Writing has to manage the same depth as reading, and has to give back the identical text.
    EXPECT_EQ(record->toJson(), nested(900));
}

TEST(CHIntentJson, ThreadsParseAtTheSameTime)
{
    std::vector<std::thread> threads;
    // Shared by the four threads, hence atomic. It is declared outside the loop and read only
    // after all of them have been joined.
    std::atomic<int> wrong{0};
    // The lambda takes t by value because the loop goes on changing it, while wrong is taken by
    // reference so that all threads count into one place.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread has its own range of numbers: thread 0 uses 0 to 1999 and thread 3
                // uses 30000 to 31999. A result that came from another thread's document would
                // therefore have the wrong value.
                const QByteArray text = QByteArray("{\"n\":") + QByteArray::number(t * 10000 + i) + "}";
                // Every seventh text loses its closing brace, so refused and accepted documents
                // alternate on a thread while the others are parsing.
                const HSharedPtr r = CHIntent::fromJsonUtf8(i % 7 ? text : text.left(text.size() - 1));
                bool ok = false;
                // A whole text must give its own number and a cut one must give no record.
                // Anything else counts as wrong.
                if (i % 7 ? (!r || r->getLongLong("n", &ok) != t * 10000 + i) : !r.isNull())
                    ++wrong;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CHIntentJson, ArraysOfMixedElements)
{
    HSharedPtr r = CHIntent::fromJson(
        "{\"strings\":[{\"a\":1},\"x\",\"y\"],\"objects\":[{\"a\":1},{\"a\":2},\"z\"],"
        "\"mixed\":[true,null,\"s\"],\"nested\":[[1],[2]],\"numbers\":[1,2.5]}");
    ASSERT_TRUE(r);
    bool ok = false;
    EXPECT_EQ(r->getStringList("strings", &ok), QStringList({"x", "y"}));
    HIntentList objects = r->getHIntentList("objects", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(objects.size(), 2);
    EXPECT_EQ(objects[1]->getLongLong("a", &ok), 2);
    EXPECT_EQ(r->getStringList("mixed", &ok), QStringList({"true", "", "s"}));
    EXPECT_EQ(r->getStringList("nested", &ok), QStringList());
    EXPECT_EQ(r->getDoubleList("numbers", &ok), DoubleList({1.0, 2.5}));
}

TEST(CHIntentJson, NestedObjectsTakeTheirKeyAsClass)
{
    // Has to come before the parse, because the reader looks up the key among the registered
    // classes.
    CHIntent::registerClass("CRebootRecord", HSharedPtr(new CRebootRecord()));
    HSharedPtr r = CHIntent::fromJson(
        "{\"RebootOptions\":{\"Action\":\"Never\"},\"CRebootRecord\":{\"Action\":\"Always\",\"Delay\":2.7,"
        "\"Ratio\":3,\"Extra\":true}}");
    ASSERT_TRUE(r);
    bool ok = false;
    HSharedPtr plain = r->getHIntent("RebootOptions", &ok);
    ASSERT_TRUE(plain);
    // No class is registered under this key, so a plain record takes the key as its class name and
    // holds only what the text gave it.
    EXPECT_EQ(plain->className(), "RebootOptions");
    EXPECT_EQ(plain->memberCount(), 1);
    HSharedPtr registered = r->getHIntent("CRebootRecord", &ok);
    ASSERT_TRUE(registered);
    // The object must really be of the registered C++ type, not merely carry its name.
    EXPECT_NE(dynamic_cast<CRebootRecord *>(registered.data()), nullptr);
    EXPECT_EQ(registered->getString("Action", &ok), "Always");
    // Defaults keep their types: the double converts into the integer member
    // and the integer into the double member.
    EXPECT_EQ(registered->memberTag("Delay"), "LONGLONG");
    // 2.7 is cut to 2, not rounded to 3.
    EXPECT_EQ(registered->getLongLong("Delay", &ok), 2);
    EXPECT_EQ(registered->memberTag("Ratio"), "DOUBLE");
    EXPECT_EQ(registered->getDouble("Ratio", &ok), 3.0);
    // Extra is not among the defaults of the class and is added all the same.
    EXPECT_TRUE(registered->getBool("Extra", &ok));

    // A value of another type than the default is dropped, the default stays.
    HSharedPtr mismatch = CHIntent::fromJson("{\"CRebootRecord\":{\"Delay\":\"soon\"}}");
    ASSERT_TRUE(mismatch);
    // The 60 comes from the constructor of CRebootRecord.
    EXPECT_EQ(mismatch->getHIntent("CRebootRecord", &ok)->getLongLong("Delay", &ok), 60);
}

TEST(CHIntentRecordFile, WrittenAndReadBackByteForByte)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    ASSERT_TRUE(QDir().mkpath("/opt/vek/tmp"));
    // Done before the save, because the log file is read below for the line that saving writes.
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    // The class name differs from the file name used below: the file is named by the argument of
    // saveToJsonFile, not by the record.
    CHIntent r("SomethingElse");
    r.enableActiveRecord();
    r.setString("Mode", QString::fromUtf8("autodeploy – ü"));
    r.setLongLong("Interval", 1440);
    r.setBool("Enabled", false);
    r.setDouble("Wide", 5000000000.0);
    bool ok = false;
    EXPECT_TRUE(CHIntent::saveToJsonFile(HSharedPtr(new CHIntent(r)), "CVEKData", &ok));
    EXPECT_TRUE(ok);
    const QByteArray bytes = vektest::readFile(kVital + "/CVEKData.json");
    // The file is exactly the JSON text, with no byte order mark in front and no line feed at the
    // end.
    EXPECT_EQ(bytes, r.toJson().toUtf8());
    EXPECT_FALSE(bytes.startsWith("\xef\xbb\xbf"));
    EXPECT_FALSE(bytes.endsWith('\n'));
    EXPECT_TRUE(vektest::readFile(CGlobal::s_logFile).contains("Writing to Metadata in File: /opt/vek/vital/CVEKData.json"));

    HSharedPtr back = CHIntent::loadFromJsonFile("CVEKData", &ok);
    ASSERT_TRUE(back);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back->className(), "anonymous");
    // Only the four members set above come back; what enableActiveRecord brings along was never
    // written.
    EXPECT_EQ(back->memberCount(), 4);
    EXPECT_EQ(back->getString("Mode", &ok), QString::fromUtf8("autodeploy – ü"));
    EXPECT_EQ(back->getLongLong("Interval", &ok), 1440);
    EXPECT_EQ(back->memberTag("Wide"), "DOUBLE"); // written as 5e+09
    EXPECT_EQ(back->getDouble("Wide", &ok), 5000000000.0);
    // Saving what was read gives the same record again.
    EXPECT_TRUE(CHIntent::saveToJsonFile(back, "Second", &ok));
    HSharedPtr again = CHIntent::loadFromJsonFile("Second", &ok);
    ASSERT_TRUE(again);
    // Compared as parsed values, so the order of the members does not matter.
    EXPECT_EQ(vektest::parsedJson(again->toJson()), vektest::parsedJson(back->toJson()));

    // No temporary files are left beside the record files.
    QStringList entries = QDir(kVital).entryList(QDir::Files);
    entries.sort();
    // This lists the whole folder, so the test passes only if no other record file was there
    // before. Tests that run earlier must remove what they save.
    EXPECT_EQ(entries, QStringList({"CVEKData.json", "Second.json"}));
}

TEST(CHIntentRecordFile, SavesOfShrinkingRecordsHoldOnlyTheirOwnText)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    // One thread's saves share a buffer: a smaller record saved after a
    // larger one (also over its own larger file) must not carry the end of
    // the earlier text.
    CHIntent r("Shrinking");
    // The sizes go down, then up past the first one, then to nothing. The 5 after the 2000 shows
    // leftovers of a longer text, and the 0 checks an empty value after the largest.
    for (const int size : {30000, 2000, 5, 40000, 0}) {
        r.setString("Text", QString(size, QLatin1Char('y')));
        bool ok = false;
        EXPECT_TRUE(CHIntent::saveToJsonFile(r, "Shrinking", &ok));
        EXPECT_TRUE(ok);
        EXPECT_EQ(vektest::readFile(kVital + "/Shrinking.json"), r.toJsonUtf8()) << size;
        // A buffer grown past what is kept between saves is given back, and
        // the next save still writes whole.
        CHIntent other("Other");
        // A short record under another name, saved between the larger ones, so the buffer changes
        // owner as well as size.
        other.setLongLong("N", size);
        EXPECT_TRUE(CHIntent::saveToJsonFile(other, "Other", &ok));
        EXPECT_EQ(vektest::readFile(kVital + "/Other.json"), other.toJsonUtf8()) << size;
    }
    CHIntent huge("Huge");
    // 2 << 20 is 2097152 characters, far more than the other texts in this test.
    huge.setString("Text", QString(2 << 20, QLatin1Char('z')));
    bool ok = false;
    EXPECT_TRUE(CHIntent::saveToJsonFile(huge, "Huge", &ok));
    // Only the size is compared, so a failure does not print two million characters.
    EXPECT_EQ(QFileInfo(kVital + "/Huge.json").size(), huge.toJsonUtf8().size());
    EXPECT_TRUE(CHIntent::saveToJsonFile(r, "Shrinking", &ok));
    EXPECT_EQ(vektest::readFile(kVital + "/Shrinking.json"), r.toJsonUtf8());
    // Leaves the folder without the files of this test.
    for (const char *name : {"Shrinking", "Other", "Huge"})
        EXPECT_TRUE(CHIntent::deleteJsonFile(name));
}

// The flag and the record answer different questions. ok is true once content was read, even if it
// cannot be parsed: NotJson gives true and no record. A missing or empty file gives false.
TEST(CHIntentRecordFile, LoadOutcomes)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    // EmptyObject gives a record with no members, although fromJson refuses the same text. White
    // space after the object is accepted, while a second object is not.
    const struct { const char *name; const char *content; bool exists; bool ok; bool record; int members; } cases[] = {
        {"Missing", nullptr, false, false, false, 0},
        {"Empty", "", true, false, false, 0},
        {"EmptyObject", "{}", true, true, true, 0},
        {"NotJson", "garbage", true, true, false, 0},
        {"Array", "[{\"a\":1}]", true, true, false, 0},
        {"Truncated", "{\"a\":1,\"b\":\"unfinished", true, true, false, 0},
        {"Trailing", "{\"a\":1}\n{\"a\":2}", true, true, false, 0},
        {"TrailingSpace", "{\"a\":1}\n  ", true, true, true, 1},
    };
    for (const auto &c : cases) {
        if (c.exists) {
            ASSERT_TRUE(vektest::writeFile(kVital + "/" + c.name + ".json", QByteArray(c.content)));
        }
        // Starts as the opposite of what is expected, so a load that never sets the flag fails the
        // case.
        bool ok = !c.ok;
        HSharedPtr r = CHIntent::loadFromJsonFile(c.name, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(!r.isNull(), c.record) << c.name;
        if (r) {
            EXPECT_EQ(r->memberCount(), c.members) << c.name;
        }
    }
}

TEST(CHIntentRecordFile, SaveFailsWithoutDirectoryAndKeepsOldContentOnFailure)
{
    // Takes away the folder with everything in it, so the first save has nowhere to write.
    QDir(kVital).removeRecursively();
    // Starts as true, so the check below shows that the failed save really set it.
    bool ok = true;
    CHIntent r;
    r.setString("a", "b");
    EXPECT_FALSE(CHIntent::saveToJsonFile(HSharedPtr(new CHIntent(r)), "CVEKData", &ok));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(QDir(kVital).exists()); // the directory is not created

    // A directory where the file should be: the save fails, nothing changes.
    ASSERT_TRUE(QDir().mkpath(kVital + "/Blocked.json"));
    EXPECT_FALSE(CHIntent::saveToJsonFile(HSharedPtr(new CHIntent(r)), "Blocked", &ok));
    EXPECT_FALSE(ok);
    // The directory must survive: a save that cleared the target before writing would have removed
    // it.
    EXPECT_TRUE(QFileInfo(kVital + "/Blocked.json").isDir());

    // Class names name one file inside the directory only.
    EXPECT_FALSE(CHIntent::saveToJsonFile(HSharedPtr(new CHIntent(r)), "../escape", &ok));
    EXPECT_FALSE(ok);
    // One level up from the record folder is where ../escape would have led.
    EXPECT_FALSE(QFile::exists("/opt/vek/escape.json"));
}

// A link planted in place of the record folder is refused even when it
// points at a folder that would pass as the agent's own (root's, closed to
// others): the records would be written and read wherever it points.
TEST(CHIntentRecordFile, RecordFolderThatIsALinkIsRefused)
{
    const QString elsewhere = QStringLiteral("/opt/vek/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
    ASSERT_TRUE(vektest::writeFile(elsewhere + "/Planted.json", QByteArray("{\"a\":1}")));
    // symlink fails if the name is taken, so the real folder has to go first.
    QDir(kVital).removeRecursively();
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(kVital).constData()), 0);

    CHIntent r;
    r.setString("a", "b");
    bool ok = true;
    EXPECT_FALSE(CHIntent::saveToJsonFile(r, "CVEKData", &ok));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(QFileInfo::exists(elsewhere + "/CVEKData.json"));
    // Planted.json does exist behind the link, so a null result means that the folder was refused
    // and not that the file was missing.
    EXPECT_TRUE(CHIntent::loadFromJsonFile("Planted", &ok).isNull());
    EXPECT_FALSE(ok);
    // Hidden files are listed too, so a temporary file left behind by the refused save would also
    // be found.
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList{"Planted.json"});

    ::unlink(QFile::encodeName(kVital).constData());
    // The link itself is already gone, so this removes the folder it pointed at. A real record
    // folder is then put back for the tests that follow.
    QDir(elsewhere).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(kVital));
}

TEST(CHIntentRecordFile, Delete)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    // Success means that the file is not there afterwards, so deleting one that was never written
    // also returns true.
    EXPECT_TRUE(CHIntent::deleteJsonFile("NeverWritten"));
    CHIntent r;
    r.setString("a", "b");
    bool ok = false;
    ASSERT_TRUE(CHIntent::saveToJsonFile(HSharedPtr(new CHIntent(r)), "Gone", &ok));
    EXPECT_TRUE(QFile::exists(kVital + "/Gone.json"));
    EXPECT_TRUE(CHIntent::deleteJsonFile("Gone"));
    EXPECT_FALSE(QFile::exists(kVital + "/Gone.json"));
    // Only the flag matters here: after the delete, a load reports the same failure as for a file
    // that never existed.
    CHIntent::loadFromJsonFile("Gone", &ok);
    EXPECT_FALSE(ok);
}

} // namespace
