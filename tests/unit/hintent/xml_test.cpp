// XML forms of records: the plain form the update-engine reports use, and
// the typed form.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "testhelpers.h"

#include <sys/stat.h>

namespace {

// Checks how CHIntent records are read from and written to XML. fromXml takes the shape from the
// elements alone, so scalars come back as text and a repeated name becomes a list. fromTypedXml
// takes class and types from the CType, Name and Type attributes. fromRegisteredXml reads the
// plain layout but fills prototypes given to registerClass, whose default members decide the
// types, which is why those tests register their class first. The file tests work under
// /opt/vek/tmp, and two of them also look for refusals in the global log.
class CXmlRecord : public CHIntentInheritor
{
public:
    // The kind of each default matters more than its value: when this object serves as a
    // prototype, a plain text is converted to the kind found here.
    CXmlRecord() : CHIntentInheritor(QStringLiteral("CXmlRecord"))
    {
        setLongLong("Count", 1);
        setBool("Flag", false);
        // A fractional default makes the member a double, so a document text of "2" must still
        // read as DOUBLE and not as a whole number.
        setDouble("Ratio", 0.5);
        // Empty, yet typed: a prototype can tell the reader that Ids holds integers without adding
        // any entry that would show up in a result.
        setIntList("Ids", {});
        setBoolList("Bits", {});
    }
    HINTENT_CLASS(CXmlRecord)
};

// Defaults of every kind that a document can name again: a child record, a
// text and three lists with entries.
class CXmlHolder : public CHIntentInheritor
{
public:
    // The defaults are deliberately not empty where possible, so that a reader which appended to
    // them instead of replacing them would give visibly longer lists.
    CXmlHolder() : CHIntentInheritor(QStringLiteral("CXmlHolder"))
    {
        CHIntent part(QStringLiteral("Part"));
        part.setString("v", "default");
        setHIntent("Part", &part);
        // A shared pointer deletes what it holds, so the list gets a heap clone and not the
        // address of the local record.
        setHIntentList("Parts", HIntentList{HSharedPtr(part.clone())});
        setString("Status", "");
        setStringList("Tags", {"d"});
        setIntList("Ids", {7});
        setBool("Flag", false);
    }
    HINTENT_CLASS(CXmlHolder)
};

// An update-engine style combined report.
const char kReport[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<KivRukReport version=\"2.1\">\n"
    "  <Summary>\n"
    "    <Status>Success</Status>\n"
    "    <RebootRequired>true</RebootRequired>\n"
    "    <Duration>12.5</Duration>\n"
    "  </Summary>\n"
    "  <Component id=\"101\">\n"
    "    <Name>NIC firmware &amp; driver</Name>\n"
    "    <Version value=\"9.1\" revision=\"A\">current</Version>\n"
    "    <Result>Installed</Result>\n"
    "    <Message>first</Message>\n"
    "    <Message>second</Message>\n"
    "  </Component>\n"
    "  <Component id=\"102\">\n"
    "    <Name><![CDATA[<BIOS> ]]]]><![CDATA[> update]]></Name>\n"
    "    <Version value=\"2.0\" revision=\"B\"/>\n"
    "    <Result>Failed</Result>\n"
    "  </Component>\n"
    "</KivRukReport>\n";

TEST(CHIntentXmlRead, UpdateEngineReport)
{
    // The root element gives the class name of the record, and its attributes become members with
    // the suffix "__attr".
    HSharedPtr report = CHIntent::fromXml(QString::fromUtf8(kReport));
    ASSERT_TRUE(report);
    bool ok = false;
    EXPECT_EQ(report->className(), "KivRukReport");
    EXPECT_EQ(report->getString("version__attr", &ok), "2.1");
    HSharedPtr summary = report->getHIntent("Summary", &ok);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->getString("Status", &ok), "Success");
    EXPECT_TRUE(summary->getBool("RebootRequired", &ok));
    EXPECT_DOUBLE_EQ(summary->getDouble("Duration", &ok), 12.5);
    EXPECT_FALSE(summary->hasMember("Summary__value")); // no attributes: formatting text is dropped

    // Two sibling elements share the name Component, so the member is a list of records. With one
    // sibling it would be a single record, as Summary is above.
    HIntentList components = report->getHIntentList("Component", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(components.size(), 2);
    EXPECT_EQ(components[0]->className(), "Component");
    EXPECT_EQ(components[0]->getInt("id__attr", &ok), 101);
    EXPECT_EQ(components[0]->getString("Name", &ok), "NIC firmware & driver");
    // Repeated leaves collect into one text list in document order.
    EXPECT_EQ(components[0]->getStringList("Message", &ok), QStringList({"first", "second"}));
    HSharedPtr version = components[0]->getHIntentByPath({"Version"});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->getString("value__attr", &ok), "9.1");
    EXPECT_EQ(version->getString("revision__attr", &ok), "A");
    // An element with both attributes and text becomes a record, and the text goes into a member
    // named after the element with the suffix "__value".
    EXPECT_EQ(version->getString("Version__value", &ok), "current");
    // The source splits "]]>" over two CDATA sections, because that sequence would end one. The
    // pieces "<BIOS> ]]" and "> update" must join without a gap.
    EXPECT_EQ(components[1]->getString("Name", &ok), "<BIOS> ]]> update");
    EXPECT_FALSE(components[1]->getHIntent("Version", &ok)->hasMember("Version__value"));
    // The component has attributes, so its formatting whitespace is kept.
    EXPECT_TRUE(components[0]->hasMember("Component__value"));
    // Child records point back to the record that holds them, here the root.
    EXPECT_EQ(components[0]->parent(), report.data());
}

TEST(CHIntentXmlRead, ReportBackToXmlAndAgain)
{
    HSharedPtr report = CHIntent::fromXml(QString::fromUtf8(kReport));
    ASSERT_TRUE(report);
    // true selects the plain form, which fromXml can read again; the typed form is asked for with
    // false.
    const QString written = report->toXml(true);
    HSharedPtr again = CHIntent::fromXml(written);
    ASSERT_TRUE(again) << written.toStdString();
    bool ok = false;
    EXPECT_EQ(again->className(), "KivRukReport");
    EXPECT_EQ(again->getString("version__attr", &ok), "2.1");
    HIntentList components = again->getHIntentList("Component", &ok);
    ASSERT_EQ(components.size(), 2);
    // Components are told apart by their id attribute and not by position, so the test does not
    // depend on the order in which they are written.
    for (const HSharedPtr &c : components) {
        const QString id = c->getString("id__attr", &ok);
        if (id == "101") {
            EXPECT_EQ(c->getStringList("Message", &ok), QStringList({"first", "second"}));
            EXPECT_EQ(c->getString("Name", &ok), "NIC firmware & driver");
            EXPECT_EQ(c->getHIntent("Version", &ok)->getString("revision__attr", &ok), "A");
        } else {
            EXPECT_EQ(id, "102");
            EXPECT_EQ(c->getString("Name", &ok), "<BIOS> ]]> update");
        }
    }
    EXPECT_EQ(again->getHIntent("Summary", &ok)->getString("Status", &ok), "Success");
}

TEST(CHIntentXmlRead, ElementShapes)
{
    // One row is one small document and one member to look at: its name, the tag of its kind and
    // its value.
    struct Case
    {
        const char *name;
        const char *xml;
        const char *rootClass;
        const char *member;
        const char *tag;
        QVariant value;
    };
    // A leaf root has no record of its own, so it becomes a member of a record called "anonymous".
    // In the whitespace row the text before <c> is a line feed and two spaces and the text after
    // it a line feed, which join to "\n  \n". In "leaf then record" the second v adds an empty
    // text, since "b" belongs to w and not to v.
    const Case cases[] = {
        {"leaf root", "<status>OK</status>", "anonymous", "status", "STRING", QVariant(QString("OK"))},
        {"two leaves", "<r><v>1</v><v>2</v></r>", "r", "v", "STRINGLIST", QVariant(QStringList{"1", "2"})},
        {"one leaf", "<r><v>1</v></r>", "r", "v", "STRING", QVariant(QString("1"))},
        {"empty leaf", "<r><v/></r>", "r", "v", "STRING", QVariant(QString(""))},
        {"untrimmed leaf", "<r><v>  x </v></r>", "r", "v", "STRING", QVariant(QString("  x "))},
        {"root attribute", "<r a=\"1\"/>", "r", "a__attr", "STRING", QVariant(QString("1"))},
        {"root attribute and text", "<r a=\"1\">t</r>", "r", "r__value", "STRING", QVariant(QString("t"))},
        {"whitespace with attribute", "<r a=\"1\">\n  <c>x</c>\n</r>", "r", "r__value", "STRING",
         QVariant(QString("\n  \n"))},
        {"leaf then record keeps texts", "<r><v>a</v><v><w>b</w></v></r>", "r", "v", "STRINGLIST",
         QVariant(QStringList{"a", ""})},
        {"child named like parent", "<a><a>x</a><b>y</b></a>", "a", "b", "STRING", QVariant(QString("y"))},
        {"comment before root", "<!-- generated --><r><v>1</v></r>", "r", "v", "STRING", QVariant(QString("1"))},
        {"declared encoding", "<?xml version=\"1.0\"?><r><v>&#233;</v></r>", "r", "v", "STRING",
         QVariant(QString::fromUtf8("é"))},
    };
    for (const Case &c : cases) {
        HSharedPtr r = CHIntent::fromXml(QString::fromUtf8(c.xml));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->className(), QString(c.rootClass)) << c.name;
        // The tag is checked besides the value because it shows the difference between one text
        // and a list with one text.
        EXPECT_EQ(r->memberTag(c.member), QString(c.tag)) << c.name;
        EXPECT_EQ(r->memberValue(c.member), c.value) << c.name;
    }
    // The table looks at one member per document. This second read checks that the child a, named
    // like its parent, is kept as well as b.
    HSharedPtr same = CHIntent::fromXml("<a><a>x</a><b>y</b></a>");
    ASSERT_TRUE(same);
    bool ok = false;
    EXPECT_EQ(same->getString("a", &ok), "x");
}

TEST(CHIntentXmlRead, RecordsBecomeListsWhenRepeated)
{
    // A single child record is not a list. Code that expects a list can call convertMemberToList,
    // which wraps the one record, so the size is then 1.
    HSharedPtr one = CHIntent::fromXml("<m><Component><F>a</F></Component></m>");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->memberTag("Component"), "HINTENT");
    EXPECT_TRUE(one->convertMemberToList("Component"));
    bool ok = false;
    EXPECT_EQ(one->getHIntentList("Component", &ok).size(), 1);

    HSharedPtr three = CHIntent::fromXml(
        "<m><Component><F>a</F></Component><Component><F>b</F></Component><Component><F>c</F></Component></m>");
    ASSERT_TRUE(three);
    HIntentList list = three->getHIntentList("Component", &ok);
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[2]->getString("F", &ok), "c");
    // Every entry must point to the root, including the first, which was read before the reader
    // could know that the name would repeat.
    for (const HSharedPtr &c : list)
        EXPECT_EQ(c->parent(), three.data());

    // A leaf after a record under the same name leaves the one-record list.
    HSharedPtr mixed = CHIntent::fromXml("<m><c><x>1</x></c><c>text</c></m>");
    // The table above has the opposite order, leaf and then record, and ends as STRINGLIST. In
    // both orders the kind of the first element decides the kind of the list.
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->memberTag("c"), "HINTENTLIST");
    EXPECT_EQ(mixed->listSize("c"), 1);
}

TEST(CHIntentXmlRead, UnreadableDocuments)
{
    // Each of these must give a null record and not a partly filled one, even where a complete
    // element such as <v>1</v> comes before the error.
    const char *const cases[] = {
        "",
        "<r><v>1</v>",                 // breaks off
        "<r><v>1</w></r>",             // mismatched tags
        "<r>1</r><s/>",                // two roots
        "not xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<r a=\"1\" a=\"2\"/>",
    };
    for (const char *xml : cases)
        EXPECT_TRUE(CHIntent::fromXml(QString::fromUtf8(xml)).isNull()) << xml;
    // An empty path and a missing file end like a malformed document: with a null record.
    EXPECT_TRUE(CHIntent::fromXmlFile(QString()).isNull());
    EXPECT_TRUE(CHIntent::fromXmlFile("/opt/vek/tmp/missing.xml").isNull());
}

// Elements nested `levels` deep, alternating two names, around a text leaf.
QString nestedPlain(int levels)
{
    QString open, close;
    // The leaf is itself one level, so there is one wrapper fewer than levels. nestedPlain(3)
    // gives <a><b><leaf>x</leaf></b></a>.
    for (int i = 0; i < levels - 1; ++i) {
        const QString name = (i % 2) ? QStringLiteral("b") : QStringLiteral("a");
        open += QLatin1Char('<') + name + QLatin1Char('>');
        // Closing tags are put in front, so they end up in the reverse order of the opening ones
        // and the document stays well formed.
        close.prepend(QStringLiteral("</") + name + QLatin1Char('>'));
    }
    return open + QStringLiteral("<leaf>x</leaf>") + close;
}

// Typed records nested `levels` deep through a child-record member.
QString nestedTyped(int levels)
{
    QString open, close;
    // The innermost record closes itself and counts as a level, so levels counts records. The
    // Member elements between them come on top: 3 records are 5 nested elements.
    for (int i = 0; i < levels - 1; ++i) {
        open += QStringLiteral("<CHIntent CType=\"Node\"><Member Name=\"child\" Type=\"CHIntent\">");
        close.prepend(QStringLiteral("</Member></CHIntent>"));
    }
    return open + QStringLiteral("<CHIntent CType=\"Node\"/>") + close;
}

// A hostile document nested far deeper than any report must neither exhaust
// the stack nor read as a record; one at the documented limit still reads.
TEST(CHIntentXmlRead, NestingDepthIsLimited)
{
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    // The refusal is looked up in the log file further down, so the logger has to be set up before
    // the first read.
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    const QString deepPlain = nestedPlain(40000);
    const QString deepTyped = nestedTyped(40000);
    const QString path = QStringLiteral("/opt/vek/tmp/deep.xml");
    // The same deep text is also stored as a file, so that the limit is checked on the file path
    // as well as on the string readers.
    ASSERT_TRUE(vektest::writeFile(path, deepPlain.toUtf8()));
    EXPECT_TRUE(CHIntent::fromXml(deepPlain).isNull());
    EXPECT_TRUE(CHIntent::fromXmlFile(path).isNull());
    EXPECT_TRUE(CHIntent::fromRegisteredXml(deepPlain).isNull());
    EXPECT_TRUE(CHIntent::fromTypedXml(deepTyped).isNull());
    // One level above the limit must already fail; together with the accepted document below, this
    // pins the limit to the exact level.
    EXPECT_TRUE(CHIntent::fromXml(nestedPlain(CHIntent::kMaxXmlDepth + 1)).isNull());
    const QByteArray log = vektest::readFile(CGlobal::s_logFile);
    EXPECT_TRUE(log.contains("XML document refused: its elements nest deeper than 1000 levels")) << log.constData();

    HSharedPtr plain = CHIntent::fromXml(nestedPlain(CHIntent::kMaxXmlDepth));
    ASSERT_TRUE(plain);
    // The wrappers start with index 0, which is even, so the outermost element is an "a".
    EXPECT_EQ(plain->className(), QStringLiteral("a"));
    ASSERT_TRUE(CHIntent::fromRegisteredXml(nestedPlain(CHIntent::kMaxXmlDepth)));
    // This document has nearly twice as many nested elements as records, since a Member stands
    // between two records. That it still reads shows that the typed limit counts records.
    HSharedPtr typed = CHIntent::fromTypedXml(nestedTyped(CHIntent::kMaxXmlDepth));
    ASSERT_TRUE(typed);
    // Starts at 1 for the root. The loop steps into "child" until the innermost record, which has
    // none, gives null, so the count equals the number of records read.
    int levels = 1;
    bool ok = false;
    for (HSharedPtr r = typed; (r = r->getHIntent(QStringLiteral("child"), &ok));)
        ++levels;
    EXPECT_EQ(levels, CHIntent::kMaxXmlDepth);
    QFile::remove(path);
}

// A report file above the size bound is refused unread with one ERROR line,
// one at the bound still reads; a link or a FIFO at the name is not read.
TEST(CHIntentXmlRead, FileSizeIsBoundedAndOnlyRegularFilesAreRead)
{
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    const QString path = QStringLiteral("/opt/vek/tmp/big.xml");
    // The padding goes into a comment after the root element, so the size grows while the record
    // in the document stays the same.
    const QByteArray head = "<r><v>1</v></r><!--";
    const QByteArray tail = "-->";
    // Gives a document of exactly size bytes. Head has 19 bytes and tail 3, so a size of 16777216
    // needs 16777194 filler bytes.
    const auto padded = [&](qint64 size) { return head + QByteArray(int(size - head.size() - tail.size()), 'x') + tail; };
    ASSERT_TRUE(vektest::writeFile(path, padded(CHIntent::kMaxXmlFileBytes)));
    EXPECT_TRUE(CHIntent::fromXmlFile(path));
    // One byte more than the file that was just accepted, so the bound itself is inside the
    // allowed range.
    ASSERT_TRUE(vektest::writeFile(path, padded(CHIntent::kMaxXmlFileBytes + 1)));
    EXPECT_TRUE(CHIntent::fromXmlFile(path).isNull());
    const QByteArray log = vektest::readFile(CGlobal::s_logFile);
    EXPECT_TRUE(log.contains("XML file /opt/vek/tmp/big.xml refused: it is larger than 16777216 bytes"));

    const QString small = QStringLiteral("/opt/vek/tmp/small.xml");
    const QString link = QStringLiteral("/opt/vek/tmp/link.xml");
    const QString fifo = QStringLiteral("/opt/vek/tmp/fifo.xml");
    ASSERT_TRUE(vektest::writeFile(small, "<r><v>1</v></r>"));
    // Leftovers of a run that broke off must go first: creating a link or a FIFO fails when the
    // name already exists.
    QFile::remove(link);
    QFile::remove(fifo);
    // The link leads to a file that reads well on its own, as checked below, so a null result can
    // only come from its being a link.
    ASSERT_TRUE(QFile::link(small, link));
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
    // reader that opened it in the plain way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
    EXPECT_TRUE(CHIntent::fromXmlFile(small));
    EXPECT_TRUE(CHIntent::fromXmlFile(link).isNull());
    EXPECT_TRUE(CHIntent::fromXmlFile(fifo).isNull());
    for (const QString &p : {path, small, link, fifo})
        QFile::remove(p);
}

TEST(CHIntentXmlRead, FileWithCarriageReturnsAndDeclaredEncoding)
{
    ASSERT_TRUE(QDir().mkpath("/opt/vek/tmp"));
    const QString path = "/opt/vek/tmp/report.xml";
    // The byte E9 is é in ISO-8859-1 but is not valid UTF-8 before "<", so the right text comes
    // out only if the declared encoding is followed.
    QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<r>\r\n<v>caf\xe9</v>\r\n<w>a\r\nb</w></r>\r\n";
    ASSERT_TRUE(vektest::writeFile(path, latin1));
    HSharedPtr r = CHIntent::fromXmlFile(path);
    ASSERT_TRUE(r);
    bool ok = false;
    EXPECT_EQ(r->getString("v", &ok), QString::fromUtf8("café"));
    // XML parsers turn a carriage return with line feed into a single line feed, so the text loses
    // its "\r" although the file contains it.
    EXPECT_EQ(r->getString("w", &ok), "a\nb");
}

TEST(CHIntentXmlWrite, PlainLayout)
{
    CHIntent empty("ComponentMap");
    // Turning on the active record must not bring extra elements into the plain form; the record
    // still counts as empty.
    empty.enableActiveRecord();
    // The plain form starts with a line feed and has no XML declaration. A record without members
    // is one self-closing element.
    EXPECT_EQ(empty.toXml(true), "\n<ComponentMap/>");

    CHIntent map("ComponentMap");
    CHIntent component("Component");
    component.setString("ComponentFile", "fw.bin");
    map.setHIntentList("Component", HIntentList{HSharedPtr(component.clone())});
    // Nesting adds two spaces per level, and a list adds no element of its own: its records stand
    // directly under the parent.
    EXPECT_EQ(map.toXml(true),
              "\n<ComponentMap>\n  <Component>\n    <ComponentFile>fw.bin</ComponentFile>\n  </Component>\n"
              "</ComponentMap>");

    CHIntent scalars("R");
    scalars.setBool("b", true);
    EXPECT_EQ(scalars.toXml(true), "\n<R>\n  <b>true</b>\n</R>");
    // The member is removed before the next one is set, so each expected string holds one member
    // and does not depend on member order.
    scalars.removeMember("b");
    scalars.setDouble("d", 3.14159265);
    // All the decimals must appear; a default format with six significant digits would give
    // 3.14159.
    EXPECT_EQ(scalars.toXml(true), "\n<R>\n  <d>3.14159265</d>\n</R>");
    scalars.removeMember("d");
    scalars.setString("s", "");
    // An empty text keeps its opening and closing tag, unlike an empty record, which closes
    // itself.
    EXPECT_EQ(scalars.toXml(true), "\n<R>\n  <s></s>\n</R>");
    scalars.removeMember("s");
    scalars.setStringList("l", {"a]]>b"});
    // A text with "]]>" is written as CDATA, split between "]]" and ">". The sections hold "a]]"
    // and ">b", so neither contains the sequence that would end it early.
    EXPECT_EQ(scalars.toXml(true), "\n<R>\n  <l><![CDATA[a]]]]><![CDATA[>b]]></l>\n</R>");
    scalars.removeMember("l");
    // The suffixes that the reader adds work in reverse here: id__attr becomes the attribute id,
    // and R__value becomes the text of R, written without line feeds or indentation that would
    // change it.
    scalars.setString("id__attr", "7 & \"8\"");
    scalars.setString("R__value", "<text>");
    EXPECT_EQ(scalars.toXml(true), "\n<R id=\"7 &amp; &quot;8&quot;\">&lt;text&gt;</R>");
}

TEST(CHIntentXmlWrite, PlainRoundTripKeepsStructureNotTypes)
{
    CHIntent map("ComponentMap");
    map.setLongLong("Count", 2);
    // Must come out as "1500000", without an exponent or a decimal part.
    map.setDouble("Big", 1500000.0);
    map.setBoolList("Flags", {true, false});
    // A list with one entry writes one element, which looks just like a single text, so it comes
    // back as STRING.
    map.setStringList("Single", {"only"});
    // An empty list writes no element at all, so the member is gone after the round trip.
    map.setStringList("Empty", {});
    HIntentList components;
    for (const char *file : {"a.bin", "b.rpm"}) {
        HSharedPtr c(new CHIntent("Component"));
        c->setString("ComponentFile", file);
        c->setString("ComponentName", QString("name of ") + file);
        components.append(c);
    }
    map.setHIntentList("Component", components);
    HSharedPtr back = CHIntent::fromXml(map.toXml(true));
    ASSERT_TRUE(back);
    bool ok = false;
    EXPECT_EQ(back->memberTag("Count"), "STRING");
    // The member is stored as text now, but the numeric getter converts it, so callers can still
    // read the number.
    EXPECT_EQ(back->getLongLong("Count", &ok), 2);
    EXPECT_EQ(back->getString("Big", &ok), "1500000");
    EXPECT_EQ(back->getStringList("Flags", &ok), QStringList({"true", "false"}));
    EXPECT_EQ(back->memberTag("Single"), "STRING");
    EXPECT_FALSE(back->hasMember("Empty"));
    HIntentList list = back->getHIntentList("Component", &ok);
    ASSERT_EQ(list.size(), 2);
    QStringList files;
    for (const HSharedPtr &c : list) {
        EXPECT_EQ(c->className(), "Component");
        files << c->getString("ComponentFile", &ok);
    }
    // Sorted before the comparison, so the test does not demand an order of the records.
    files.sort();
    EXPECT_EQ(files, QStringList({"a.bin", "b.rpm"}));
}

TEST(CHIntentXmlTyped, RoundTripKeepsClassAndTypes)
{
    // Registering the class is what lets the typed reader build a CXmlRecord from the class name;
    // the cast further down depends on it.
    CHIntent::registerClass("CXmlRecord", HSharedPtr(new CXmlRecord()));
    CXmlRecord r;
    r.enableActiveRecord();
    r.setLongLong("h_id", 4);
    r.setLongLong("Count", -9);
    r.setBool("Flag", true);
    r.setDouble("Ratio", 3.14159265);
    // Holds the end mark of CDATA as well as markup characters, so a writer that handles only one
    // of them damages the text.
    r.setString("Text", "a]]>b & <c>");
    r.setStringList("Names", {"x", ""});
    // 5000000000 does not fit into 32 bits, so narrowing anywhere on the way would show.
    r.setIntList("Ids", {1, 5000000000LL});
    r.setDoubleList("Doubles", {0.25, 1e-7});
    r.setBoolList("Bits", {false, true});
    CHIntent child("Child");
    child.setString("v", "c");
    r.setHIntent("One", &child);
    r.setHIntentList("Many", HIntentList{HSharedPtr(child.clone()), HSharedPtr(child.clone())});
    r.setString("x__attr", "attr");

    const QString xml = r.toXml(false);
    // The typed form writes booleans with a capital letter, the plain form in lower case. The
    // typed reader takes both.
    EXPECT_TRUE(xml.contains("<Member Name=\"Flag\" Type=\"Bool\">True</Member>")) << xml.toStdString();
    HSharedPtr back = CHIntent::fromTypedXml(xml);
    ASSERT_TRUE(back) << xml.toStdString();
    EXPECT_NE(dynamic_cast<CXmlRecord *>(back.data()), nullptr);
    EXPECT_EQ(back->className(), "CXmlRecord");
    bool ok = false;
    EXPECT_EQ(back->getLongLong("h_id", &ok), 4);
    EXPECT_EQ(back->getLongLong("Count", &ok), -9);
    EXPECT_TRUE(back->getBool("Flag", &ok));
    // Compared exactly and not within a tolerance, so the written number must have enough digits
    // to give the same double again.
    EXPECT_EQ(back->getDouble("Ratio", &ok), 3.14159265);
    EXPECT_EQ(back->getString("Text", &ok), "a]]>b & <c>");
    EXPECT_EQ(back->getStringList("Names", &ok), QStringList({"x", ""}));
    EXPECT_EQ(back->getIntList("Ids", &ok), IntList({1, 5000000000LL}));
    EXPECT_EQ(back->getDoubleList("Doubles", &ok), DoubleList({0.25, 1e-7}));
    EXPECT_EQ(back->getBoolList("Bits", &ok), BoolList({false, true}));
    EXPECT_EQ(back->getHIntent("One", &ok)->getString("v", &ok), "c");
    EXPECT_EQ(back->getHIntent("One", &ok)->className(), "Child");
    EXPECT_EQ(back->listSize("Many"), 2);
    EXPECT_EQ(back->getString("x__attr", &ok), "attr");
    // Equal counts catch a member that was dropped or added without being named in the checks
    // above.
    EXPECT_EQ(back->memberCount(), r.memberCount());
}

TEST(CHIntentXmlTyped, ReaderRules)
{
    // Shows what the typed reader forgives: a number that does not parse and an unknown type drop
    // just that member, an unknown wrapper element is looked through, and list entries of the
    // wrong element name are skipped. Entry names match in either case, so the list gives 1 and 2.
    HSharedPtr r = CHIntent::fromTypedXml(
        "<CHIntent CType=\"Plain\">"
        "<Member Name=\"a\" Type=\"Bool\">true</Member>"
        "<Member Name=\"b\" Type=\"Bool\">2</Member>"
        "<Member Name=\"c\" Type=\"Bool\">no</Member>"
        "<Member Name=\"n\" Type=\"LongLong\">x</Member>"
        "<Member Name=\"u\" Type=\"Unknown\">dropped</Member>"
        "<Wrapper><Member Name=\"w\" Type=\"String\">inside</Member></Wrapper>"
        "<Member Name=\"l\" Type=\"IntList\"><qlonglong>1</qlonglong><string>no</string><QLONGLONG>2</QLONGLONG></Member>"
        "</CHIntent>");
    ASSERT_TRUE(r);
    bool ok = false;
    EXPECT_EQ(r->className(), "Plain");
    EXPECT_TRUE(r->getBool("a", &ok));
    // The text "2" counts as true, so a boolean is not limited to the words true and false; "no"
    // below reads as false.
    EXPECT_TRUE(r->getBool("b", &ok));
    EXPECT_FALSE(r->getBool("c", &ok));
    EXPECT_FALSE(r->hasMember("n"));
    EXPECT_FALSE(r->hasMember("u"));
    EXPECT_EQ(r->getString("w", &ok), "inside");
    EXPECT_EQ(r->getIntList("l", &ok), IntList({1, 2}));

    EXPECT_TRUE(CHIntent::fromTypedXml("  \n ").isNull());
    // A class name of "NULL" stands for no record, so the member inside it is lost too.
    EXPECT_TRUE(CHIntent::fromTypedXml("<CHIntent CType=\"NULL\"><Member Name=\"a\" Type=\"Bool\">1</Member></CHIntent>")
                    .isNull());
    // An element inside a text member is a structural error and refuses the whole document, unlike
    // the bad values above, which cost one member.
    EXPECT_TRUE(CHIntent::fromTypedXml("<CHIntent CType=\"X\"><Member Name=\"a\" Type=\"String\"><b/></Member></CHIntent>")
                    .isNull());
    // Without CType the reader gives an empty record whose class name is "NULL", and not the null
    // pointer that an explicit "NULL" gives.
    HSharedPtr noType = CHIntent::fromTypedXml("<CHIntent/>");
    ASSERT_TRUE(noType);
    EXPECT_EQ(noType->className(), "NULL");
}

TEST(CHIntentXmlRegistered, PrototypesConvertTexts)
{
    CHIntent::registerClass("CXmlRecord", HSharedPtr(new CXmlRecord()));
    // The inner element is matched to the prototype by its name. Doc has no prototype in this test
    // and is read as an ordinary record around it.
    HSharedPtr r = CHIntent::fromRegisteredXml(
        "<Doc><CXmlRecord><Count>12</Count><Flag>true</Flag><Ratio>2</Ratio><Ids>3</Ids><Ids>x</Ids>"
        "<Bits>1</Bits><Name>n</Name></CXmlRecord></Doc>");
    ASSERT_TRUE(r);
    bool ok = false;
    HSharedPtr rec = r->getHIntent("CXmlRecord", &ok);
    ASSERT_TRUE(rec);
    EXPECT_NE(dynamic_cast<CXmlRecord *>(rec.data()), nullptr);
    EXPECT_EQ(rec->memberTag("Count"), "LONGLONG");
    EXPECT_EQ(rec->getLongLong("Count", &ok), 12);
    EXPECT_TRUE(rec->getBool("Flag", &ok));
    EXPECT_EQ(rec->memberTag("Ratio"), "DOUBLE");
    EXPECT_EQ(rec->getDouble("Ratio", &ok), 2.0);
    // The text "x" is not a number and is skipped without spoiling the list, so 3 remains.
    EXPECT_EQ(rec->getIntList("Ids", &ok), IntList({3}));
    // One element is enough for a list here, because the prototype says that Bits is a list;
    // fromXml would make it a single text.
    EXPECT_EQ(rec->getBoolList("Bits", &ok), BoolList({true}));
    // Name is not among the defaults, so there is no kind to convert it to and it stays text.
    EXPECT_EQ(rec->getString("Name", &ok), "n");

    HSharedPtr leaf = CHIntent::fromRegisteredXml("<status>OK</status>");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->className(), "anonymous");
    EXPECT_TRUE(CHIntent::fromRegisteredXml("<a><b></a>").isNull());
}

TEST(CHIntentXmlRegistered, DocumentReplacesDefaultsInsteadOfAddingToThem)
{
    CHIntent::registerClass("CXmlHolder", HSharedPtr(new CXmlHolder()));
    // Each row names one member after the read. The first rows replace a default, the last three
    // leave it out of the document and expect it unchanged.
    const struct {
        const char *name;
        const char *xml;
        const char *member;
        const char *tag;
        QVariant value; // texts for a list of records: each child's "v"
    } cases[] = {
        {"one child", "<CXmlHolder><Part><v>1</v></Part></CXmlHolder>", "Part", "HINTENT", QStringList{"1"}},
        {"two children", "<CXmlHolder><Part><v>1</v></Part><Part><v>2</v></Part></CXmlHolder>", "Part",
         "HINTENTLIST", QStringList{"1", "2"}},
        {"child list", "<CXmlHolder><Parts><v>3</v></Parts></CXmlHolder>", "Parts", "HINTENTLIST", QStringList{"3"}},
        {"text", "<CXmlHolder><Status>up</Status></CXmlHolder>", "Status", "STRING", QString("up")},
        {"text twice", "<CXmlHolder><Status>a</Status><Status>b</Status></CXmlHolder>", "Status", "STRINGLIST",
         QStringList{"a", "b"}},
        {"text list", "<CXmlHolder><Tags>a</Tags></CXmlHolder>", "Tags", "STRINGLIST", QStringList{"a"}},
        {"number list", "<CXmlHolder><Ids>3</Ids><Ids>4</Ids></CXmlHolder>", "Ids", "INTLIST",
         QVariant::fromValue(IntList{3, 4})},
        {"scalar", "<CXmlHolder><Flag>true</Flag></CXmlHolder>", "Flag", "BOOL", QVariant(true)},
        // What the document does not name keeps its default.
        {"default child kept", "<CXmlHolder><Flag>1</Flag></CXmlHolder>", "Part", "HINTENT",
         QStringList{"default"}},
        {"default list kept", "<CXmlHolder><Flag>1</Flag></CXmlHolder>", "Ids", "INTLIST",
         QVariant::fromValue(IntList{7})},
        {"default text kept", "<CXmlHolder><Flag>1</Flag></CXmlHolder>", "Status", "STRING", QString("")},
    };
    for (const auto &c : cases) {
        // Adds the row name to every failure in this pass, including those that do not print it
        // themselves.
        SCOPED_TRACE(c.name);
        HSharedPtr r = CHIntent::fromRegisteredXml(c.xml);
        ASSERT_TRUE(r);
        EXPECT_NE(dynamic_cast<CXmlHolder *>(r.data()), nullptr);
        EXPECT_EQ(r->memberTag(c.member), QString(c.tag));
        bool ok = false;
        const QString tag = QString(c.tag);
        if (tag == "HINTENT" || tag == "HINTENTLIST") {
            // A single record is put into a list of one, so both shapes go through the same
            // comparison.
            HIntentList children = tag == "HINTENT" ? HIntentList{r->getHIntent(c.member, &ok)}
                                                    : r->getHIntentList(c.member, &ok);
            QStringList texts;
            for (const HSharedPtr &child : children)
                texts << (child ? child->getString("v", &ok) : QString("<null>"));
            // For "two children" this expects 1 and 2. If the default child had stayed, "default"
            // would be there as well.
            EXPECT_EQ(texts, c.value.toStringList());
        } else {
            EXPECT_EQ(r->memberValue(c.member), c.value);
        }
    }

    // A record written and read again stays as it was, round after round.
    CXmlHolder holder;
    // The written form names the defaults again, so reading it fills a prototype that already
    // holds the same entries.
    HSharedPtr r = CHIntent::fromRegisteredXml(holder.toXml(true));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(r);
        bool ok = false;
        EXPECT_EQ(r->memberTag("Part"), "HINTENT");
        EXPECT_EQ(r->memberTag("Parts"), "HINTENTLIST"); // a list default stays a list
        EXPECT_EQ(r->getStringList("Tags", &ok), QStringList({"d"}));
        EXPECT_EQ(r->getIntList("Ids", &ok), IntList({7}));
        EXPECT_EQ(r->getString("Status", &ok), "");
        // Each round reads what the previous one wrote. If entries were added to the defaults,
        // Tags would already be {"d", "d"} after the first read and grow further with each round.
        r = CHIntent::fromRegisteredXml(r->toXml(true));
    }
}

} // namespace
