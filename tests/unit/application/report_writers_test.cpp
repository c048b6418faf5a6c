// The report's line writers and output target: the exact line format, the
// separator, file mode, a results path that is not a plain file, and the
// one-pass filling of registry placeholders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "../commands/commandtesthelpers.h"
#include "../global/globaltesthelpers.h"
#include "application/report.h"
#include "global/messageids.h"
#include "hintent/chintent.h"
#include "testhelpers.h"

namespace {

// Builds CReport objects with a null first argument and compares what they print, or write below
// this directory, byte for byte with expected strings. A case stores values in the report's
// settings or passes them to the writers, then captures the console or reads the file back. The
// log started in SetUp lets the refusal case count error lines. Filling placeholders needs no
// report object, and the last test leaves the fixture aside to hold the built registry against the
// message names in the code.
const QString kDir = QStringLiteral("/opt/vek/tmp/reportwriters");

class ReportWritersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        // Leftovers of an interrupted run have to go first: symlink and mkfifo fail when their
        // name exists, and the mode check needs fresh.txt to be created anew.
        QDir(kDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kDir));
    }
    void TearDown() override { QDir(kDir).removeRecursively(); }
};

std::string dots(int n)
{
    return std::string(n, '.');
}
std::string blanks(int n)
{
    return std::string(n, ' ');
}

TEST_F(ReportWritersTest, LabelValueLinesKeepTheirFillAndCutNothing)
{
    const std::string fifty(50, 'v');
    const std::string fortyFiveLabel(45, 'L');
    // A label is filled with dots to 40 columns, then comes ": ", then the value filled with
    // blanks to 40. "Task Status" has 11 characters and gets 29 dots; "Staged" has 6 and gets 34
    // blanks. The 45-character label and the 50-character value pass the width, so they stay whole
    // and get no fill.
    struct Case
    {
        const char *label;
        std::string value;
        std::string expected;
    } cases[] = {
        {"Task Status", "Staged", "Task Status" + dots(29) + ": " + "Staged" + blanks(34)},
        {"Deploy Type", "", "Deploy Type" + dots(29) + ": " + blanks(40)},
        {"Task Status", fifty, "Task Status" + dots(29) + ": " + fifty},
        {fortyFiveLabel.c_str(), "x", fortyFiveLabel + ": x" + blanks(39)},
        {"", "", dots(40) + ": " + blanks(40)},
    };
    for (const Case &c : cases) {
        // A new report for each row keeps a value stored under "Task Status" from reaching the
        // next row. writeField gets only the label and finds the value in settingsValues.
        CReport report(nullptr, QString(), false);
        report.settingsValues()->setString(QString::fromLatin1(c.label), QString::fromStdString(c.value));
        EXPECT_EQ(commandtest::captureStdout([&] { report.writeField(QString::fromLatin1(c.label)); }),
                  c.expected + "\n")
            << c.label;
    }
}

TEST_F(ReportWritersTest, MissingFieldPrintsEmptyAndKeyValueWritesSeparatorFirst)
{
    CReport report(nullptr, QString(), false);
    // Nothing is stored under this label, so the value prints as empty and still takes its 40
    // blanks.
    EXPECT_EQ(commandtest::captureStdout([&] { report.writeField(QStringLiteral("Rewrite")); }),
              "Rewrite" + dots(33) + ": " + blanks(40) + "\n");
    // The third argument of writeKeyValue asks for the separator line; the second call omits it
    // and gets none.
    EXPECT_EQ(commandtest::captureStdout([&] {
                  report.writeKeyValue(QStringLiteral("ComponentCount"), QStringLiteral("2"), true);
                  report.writeKeyValue(QStringLiteral("NodeStatus"), QStringLiteral("OK"));
              }),
              "--------------------\nComponentCount" + dots(26) + ": 2" + blanks(39) + "\nNodeStatus" + dots(30) +
                  ": OK" + blanks(38) + "\n");
    // A text with line breaks is written unchanged plus the one line end.
    EXPECT_EQ(commandtest::captureStdout([&] { report.writeLine(QStringLiteral("\nHeading\n")); }), "\nHeading\n\n");
}

TEST_F(ReportWritersTest, FileModeWritesUtf8LinesAndNothingOnTheConsole)
{
    const QString path = kDir + QStringLiteral("/results.txt");
    // Old content makes appending visible: it would stand before the new lines in the full
    // comparison below.
    ASSERT_TRUE(vektest::writeFile(path, "an older, longer report that must go away\n"));
    std::string console = commandtest::captureStdout([&] {
        // The report ends with the lambda, so the file is read back only after the object is gone.
        CReport report(nullptr, path, true);
        EXPECT_TRUE(report.isFileOpen());
        // The literal is split because a hex escape takes every hex digit that follows, and the
        // "e" would become part of \x9f.
        report.writeLine(QString::fromUtf8("Stra\xc3\x9f" "e"));
        report.writeKeyValue(QStringLiteral("K"), QStringLiteral("v"), true);
    });
    EXPECT_EQ(console, "");
    EXPECT_EQ(vektest::readFile(path),
              QByteArray("Stra\xc3\x9f" "e\n--------------------\nK") + QByteArray(39, '.') + ": v" +
                  QByteArray(39, ' ') + "\n");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // A new file gets 0644 (the replaced one keeps its own mode).
    const QString fresh = kDir + QStringLiteral("/fresh.txt");
    { CReport report(nullptr, fresh, true); }
    ASSERT_EQ(::stat(QFile::encodeName(fresh).constData(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The process mask still applies: 022 leaves 0644, while 077 would leave 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(ReportWritersTest, ResultsPathThatIsNoPlainFileIsRefusedWithOneErrorLine)
{
    const QString target = kDir + QStringLiteral("/target.txt");
    ASSERT_TRUE(vektest::writeFile(target, "keep me\n"));
    const QString link = kDir + QStringLiteral("/link.txt");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    const QString fifo = kDir + QStringLiteral("/fifo");
    // A blocking open of a FIFO for writing waits for a reader. There is none here, so a report
    // that simply opened the path would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString missingDir = kDir + QStringLiteral("/no/such/dir/r.txt");

    for (const QString &path : {link, fifo, kDir, missingDir}) {
        // Counting before and after makes the check independent of what the log already holds. The
        // two writes after the failed open must not add further error lines.
        const int before = globaltest::countLogLines(2, QStringLiteral("Failed to open %1 for writing").arg(path));
        std::string console = commandtest::captureStdout([&] {
            CReport report(nullptr, path, true);
            EXPECT_FALSE(report.isFileOpen());
            // Without an open file the lines are dropped; they do not fall back to the console.
            report.writeLine(QStringLiteral("dropped"));
            report.writeKeyValue(QStringLiteral("a"), QStringLiteral("b"), true);
        });
        EXPECT_EQ(console, "") << path.toStdString();
        EXPECT_EQ(globaltest::countLogLines(2, QStringLiteral("Failed to open %1 for writing").arg(path)), before + 1)
            << path.toStdString();
    }
    // Following the link would have overwritten its target, and replacing it would have left a
    // plain file in its place.
    EXPECT_EQ(vektest::readFile(target), QByteArray("keep me\n"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}

TEST_F(ReportWritersTest, PlaceholdersAreFilledInOnePass)
{
    struct Case
    {
        const char *text;
        // A marker takes all its digits: "%12" is one marker and gives "t twelve", not "t2
        // twelve". A percent sign without a digit is plain text, and markers left without an
        // argument stay as written.
        QStringList args;
        const char *expected;
    } cases[] = {
        {"Component %1 failed. Retry.", {"a.rpm"}, "Component a.rpm failed. Retry."},
        // An argument's own "%2" is never scanned again.
        {"A %1 B %2", {"%2x", "b"}, "A %2x B b"},
        {"Deploying %1, %2 of %3. ", {"c", "d", "e"}, "Deploying c, d of e. "},
        // The lowest number left takes the next argument, wherever it stands.
        {"%3 then %1", {"one", "three"}, "three then one"},
        {"%1 and %1 again", {"x"}, "x and x again"},
        // More arguments than markers, fewer arguments than markers.
        {"only %1", {"a", "b", "c"}, "only a"},
        {"%1 %2 %3", {"a"}, "a %2 %3"},
        {"no markers, 100% sure", {"a"}, "no markers, 100% sure"},
        {"%12 twelve", {"t"}, "t twelve"},
        {"", {"a"}, ""},
    };
    // Chained QString::arg calls would not pass the second row: "%2x" put in first would be
    // scanned again, giving "A bx B b".
    for (const Case &c : cases)
        EXPECT_EQ(CReport::fillPlaceholders(QString::fromLatin1(c.text), c.args).toStdString(), c.expected)
            << c.text;
}

// The agent's own registry as built: every message name has its entry,
// with the two texts the report reads.
TEST(AgentRegistry, HoldsEveryMessageName)
{
    const QByteArray text = vektest::readFile(QStringLiteral(VEK_BINARY_DIR "/data/VEKRegistryEN_Redfish.json"));
    const HSharedPtr document = CHIntent::fromJson(QString::fromUtf8(text));
    ASSERT_TRUE(document);
    bool ok = false;
    const HSharedPtr messages = document->getHIntent(QStringLiteral("Messages"), &ok);
    ASSERT_TRUE(messages);
    int names = 0;
    // Codes without a name are gaps and are skipped. The upper bound has to grow if message codes
    // go past 200.
    for (int code = 0; code <= 200; ++code) {
        const QString name = messageIdName(code);
        if (name.isEmpty())
            continue;
        ++names;
        const HSharedPtr entry = messages->getHIntent(name, &ok);
        // Fatal, because the next two checks dereference the entry.
        ASSERT_TRUE(entry) << name.toStdString();
        EXPECT_TRUE(entry->hasMember(QStringLiteral("Message"))) << name.toStdString();
        EXPECT_TRUE(entry->hasMember(QStringLiteral("Resolution"))) << name.toStdString();
    }
    // Keeps the test from passing on nothing, as it would if messageIdName returned empty names
    // throughout.
    EXPECT_GT(names, 50);
}

} // namespace
