// Logger: record layout, header block, main-file choice and rotation, the
// global logger's life and concurrent writers.
#include "global/cglobal.h"
#include "globaltesthelpers.h"
#include "global/logger.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

using globaltest::FixedClock;
using globaltest::kFixedStamp;

namespace {

// Bytes in a header line, its line feed not counted. A block has five such lines, so with line
// feeds it takes 5 * 124 = 620 bytes as long as no text is wider.
const int kHeaderWidth = 123;

// A logger with one registered file in a fresh directory under /opt/vek/tmp.
class LoggerFile : public ::testing::Test
{
protected:
    // The clock has to be fixed before the file is registered, because registration writes the
    // header and the header carries a stamp. The old file goes first since registering an existing
    // file appends to it, and headerSize would then cover more than one block.
    void SetUp() override
    {
        FixedClock::install();
        QDir().mkpath(dir);
        path = dir + QStringLiteral("/records.log");
        QFile::remove(path);
        logger.init();
        ASSERT_TRUE(logger.addLogFile(path, QStringLiteral("Test Log")));
        headerSize = vektest::readFile(path).size();
    }
    // The clock is static in CLogger and outlives this logger, so it goes back to the system time
    // for the tests that follow.
    void TearDown() override { CLogger::setClock(nullptr); }

    // Everything written after the header block.
    QByteArray records() const { return vektest::readFile(path).mid(headerSize); }

    // The directory is not emptied between tests, so a test that registers a second file here
    // removes that file first.
    const QString dir = QStringLiteral("/opt/vek/tmp/loggertest");
    QString path;
    // The arguments are the name, whether records carry the source position, and the style. Debug
    // records stay off until setDebugEnabled(true).
    CLogger logger{QStringLiteral("Global"), true, 3};
    int headerSize = 0;
};

} // namespace

// Levels 0 to 3 have a bracketed tag. Numbers on either side, such as -1 and 4, give the bare word
// UNKNOWN instead of failing.
TEST(LoggerLevels, TagsAndUnknown)
{
    const std::vector<std::pair<int, const char *>> cases = {
        {0, "[INFO]"}, {1, "[WARN]"}, {2, "[ERROR]"}, {3, "[DEBUG]"}, {4, "UNKNOWN"}, {5, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto &c : cases)
        EXPECT_EQ(levelTag(c.first), QString::fromLatin1(c.second)) << c.first;
}

// 14:07 becomes 02:07 pm, midnight becomes 12:00 am and 12:30 stays 12:30 pm. Fields are padded
// with zeros, so 4 ms reads 004; other tests here rely on that when they cut stamps at fixed
// positions.
TEST(LoggerTimestamp, TwelveHourClockWithLowerCaseMarker)
{
    const std::vector<std::pair<QDateTime, const char *>> cases = {
        {QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 4)), "Mar-05-2024 02:07:09:004 pm"},
        {QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0, 0)), "Jan-01-2024 12:00:00:000 am"},
        {QDateTime(QDate(2024, 12, 31), QTime(12, 30, 59, 999)), "Dec-31-2024 12:30:59:999 pm"},
        {QDateTime(QDate(2023, 9, 9), QTime(11, 59, 1, 10)), "Sep-09-2023 11:59:01:010 am"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CLogger::formatTimestamp(c.first), QString::fromLatin1(c.second));
}

TEST_F(LoggerFile, RecordLayoutNamesLevelTimeAndPosition)
{
    writeLogEntry(&logger, path, LOG_INFO, QByteArray("/work/src/example"), 42, QStringLiteral("Service stopped"), 0);
    EXPECT_EQ(records(), QByteArray("[INFO] :: ") + kFixedStamp + " :: [example:42] :: Service stopped\n\n");
}

// A level without a tag is still written, with UNKNOWN in place of the tag, rather than dropped.
TEST_F(LoggerFile, LevelsAndUnknownTagInRecords)
{
    writeLogEntry(&logger, path, LOG_WARN, "a/w.cpp", 1, "w", 0);
    writeLogEntry(&logger, path, LOG_ERROR, "a/e.cpp", 2, "e", 0);
    writeLogEntry(&logger, path, 5, "a/u.cpp", 3, "u", 0);
    const QByteArray s = kFixedStamp;
    EXPECT_EQ(records(), "[WARN] :: " + s + " :: [w.cpp:1] :: w\n\n" + "[ERROR] :: " + s + " :: [e.cpp:2] :: e\n\n"
                             + "UNKNOWN :: " + s + " :: [u.cpp:3] :: u\n\n");
}

// A message is split at line feeds, then into pieces of at most 100 characters. Each piece is
// trimmed and ended with a line feed, and one more line feed closes the record. An empty message
// is one empty piece, which gives two line feeds; "tail\n" is two pieces, which gives three.
TEST_F(LoggerFile, MessagePieces)
{
    const QString line250 = QString(250, QLatin1Char('x'));
    // Exactly one piece long, with a blank at both ends: trimming leaves 98 letters. The text
    // appended to it in the case below starts a second piece, whose own leading blanks go as well.
    QString spaced = QString(100, QLatin1Char('y'));
    spaced[0] = QLatin1Char(' ');
    spaced[99] = QLatin1Char(' ');
    struct Case
    {
        QString message;
        QByteArray body;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("a\n\nb"), "a\n\nb\n\n"},
        {QString(), "\n\n"},
        {QStringLiteral("  padded  "), "padded\n\n"},
        {line250, QByteArray(100, 'x') + "\n" + QByteArray(100, 'x') + "\n" + QByteArray(50, 'x') + "\n\n"},
        // Each 100-character piece is trimmed on its own.
        {spaced + QStringLiteral("  z"), QByteArray(98, 'y') + "\nz\n\n"},
        {QStringLiteral("tail\n"), "tail\n\n\n"},
        {QStringLiteral("Grüße"), "Grüße\n\n"},
    };
    const QByteArray prefix = QByteArray("[INFO] :: ") + kFixedStamp + " :: [m.cpp:7] :: ";
    for (const Case &c : cases) {
        // Cutting the file back to its header lets each case be compared alone. The file stays
        // registered meanwhile, so the next record has to land at the new end of the file.
        QFile::resize(path, headerSize);
        writeLogEntry(&logger, path, LOG_INFO, "m.cpp", 7, c.message, 0);
        EXPECT_EQ(records(), prefix + c.body) << c.message.toStdString();
    }
}

TEST_F(LoggerFile, LongLineNeverSplitsACharacterPair)
{
    // 99 letters, then a character outside the basic plane: the pair moves to
    // the next piece whole.
    const QString text = QString(99, QLatin1Char('a')) + QString::fromUcs4(U"\U0001F600") + QStringLiteral("b");
    // The character beyond the basic plane takes two UTF-16 units, at positions 99 and 100. A
    // plain cut after 100 units would part them, so the first piece ends after 99 letters and the
    // second holds the pair and the b.
    writeLogEntry(&logger, path, LOG_INFO, "m.cpp", 7, text, 0);
    const QByteArray expected = QByteArray(99, 'a') + "\n" + QString::fromUcs4(U"\U0001F600b").toUtf8() + "\n\n";
    EXPECT_TRUE(records().endsWith(expected)) << records().toStdString();
}

// Debug output is off in a new logger. The last check also shows that a record refused while it
// was off is not kept back and written later, because the file's first record is the one logged
// after the switch.
TEST_F(LoggerFile, DebugRecordsNeedTheSwitch)
{
    writeLogEntry(&logger, path, LOG_DEBUG, "d.cpp", 1, "hidden", 0);
    EXPECT_TRUE(records().isEmpty());
    EXPECT_FALSE(logger.isDebugEnabled());
    logger.setDebugEnabled(true);
    writeLogEntry(&logger, path, LOG_DEBUG, "d.cpp", 1, "shown", 0);
    EXPECT_TRUE(records().startsWith("[DEBUG] :: ")) << records().toStdString();
}

// Without the position the whole bracketed field and its separator go, so the message follows the
// stamp directly.
TEST_F(LoggerFile, WithoutPositionSwitchTheSourceIsLeftOut)
{
    CLogger plain(QStringLiteral("Plain"), false, 3);
    plain.init();
    const QString other = dir + QStringLiteral("/plain.log");
    QFile::remove(other);
    ASSERT_TRUE(plain.addLogFile(other, QStringLiteral("Plain")));
    // This file has its own header, so its size is measured here instead of using headerSize.
    const int header = vektest::readFile(other).size();
    writeLogEntry(&plain, other, LOG_INFO, "x/y.cpp", 9, "no position", 0);
    EXPECT_EQ(vektest::readFile(other).mid(header), QByteArray("[INFO] :: ") + kFixedStamp + " :: no position\n\n");
}

TEST_F(LoggerFile, DroppedRecords)
{
    // A null logger is accepted and the record is dropped, so callers need no check of their own.
    writeLogEntry(nullptr, path, LOG_ERROR, "x.cpp", 1, "null logger", 0);
    writeLogEntry(&logger, dir + QStringLiteral("/unregistered.log"), LOG_ERROR, "x.cpp", 1, "nowhere", 0);
    // The path is matched by its exact text.
    writeLogEntry(&logger, dir + QStringLiteral("//records.log"), LOG_ERROR, "x.cpp", 1, "nowhere", 0);
    EXPECT_TRUE(records().isEmpty());
    // Writing to a path that was not registered must not create the file either.
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/unregistered.log")));

    // Without init() a logger has its default name but refuses to register files.
    CLogger uninitialised;
    EXPECT_EQ(uninitialised.name(), QStringLiteral("General"));
    EXPECT_FALSE(uninitialised.addLogFile(dir + QStringLiteral("/u.log"), QStringLiteral("U")));
    // The path is registered with the fixture's logger, but registrations belong to one logger, so
    // this one drops the record.
    writeLogEntry(&uninitialised, path, LOG_ERROR, "x.cpp", 1, "no private part", 0);
    EXPECT_TRUE(records().isEmpty());
}

TEST_F(LoggerFile, RegistrationRefusals)
{
    // The second registration of a path fails and writes no second header.
    EXPECT_FALSE(logger.addLogFile(path, QStringLiteral("Again")));
    EXPECT_EQ(vektest::readFile(path).size(), headerSize);
    EXPECT_FALSE(logger.addLogFile(QString(), QStringLiteral("Empty")));
    // Registration does not create missing folders. It reports the failure, and later records for
    // that path are dropped.
    EXPECT_FALSE(logger.addLogFile(QStringLiteral("/opt/vek/tmp/missing-dir/x.log"), QStringLiteral("Missing")));
    writeLogEntry(&logger, QStringLiteral("/opt/vek/tmp/missing-dir/x.log"), LOG_INFO, "x.cpp", 1, "dropped", 0);

    // Removal ends the logging to this path but leaves the file and its content on disk, which is
    // why a later registration finds one header already there.
    logger.removeLogFile(path);
    writeLogEntry(&logger, path, LOG_INFO, "x.cpp", 1, "after removal", 0);
    EXPECT_TRUE(records().isEmpty());
    // A removed path can be registered again; the file is continued.
    EXPECT_TRUE(logger.addLogFile(path, QStringLiteral("Again")));
    // Header lines are padded to a fixed width, so both blocks are alike in size.
    EXPECT_EQ(vektest::readFile(path).size(), 2 * headerSize);
}

TEST_F(LoggerFile, HeaderBlock)
{
    // The split yields one element more than there are line feeds, so five complete lines give six
    // elements.
    const QList<QByteArray> lines = vektest::readFile(path).split('\n');
    ASSERT_EQ(lines.size(), 6); // five lines and the empty rest after the last line feed
    const QByteArray stars(kHeaderWidth, '*');
    // Builds an expected header line: the text with its left margin is filled with blanks to 122
    // bytes, and the closing star makes 123.
    auto boxed = [](const QByteArray &text) {
        QByteArray l = "*          " + text;
        return l + QByteArray(kHeaderWidth - 1 - l.size(), ' ') + "*";
    };
    EXPECT_EQ(lines[0], stars);
    EXPECT_EQ(lines[1], boxed("Test Log"));
    EXPECT_EQ(lines[2], boxed(kFixedStamp));
    EXPECT_EQ(lines[3], boxed("VEK Version: 3.0.0..KIVTOOLS_SVN_BRANCH.KIVTOOLS_SVN_VERSION.x64"));
    EXPECT_EQ(lines[4], stars);
    EXPECT_TRUE(lines[5].isEmpty());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i].size(), kHeaderWidth) << i;
}

// A title of 150 characters is already wider than the header, so no blanks are added and the
// closing star follows at once. That line is longer than kHeaderWidth, and the title stays
// complete.
TEST_F(LoggerFile, HeaderPaddingNeverCutsALongTitle)
{
    const QString title = QString(150, QLatin1Char('t'));
    const QString other = dir + QStringLiteral("/long.log");
    QFile::remove(other);
    ASSERT_TRUE(logger.addLogFile(other, title));
    const QList<QByteArray> lines = vektest::readFile(other).split('\n');
    EXPECT_EQ(lines[1], "*          " + title.toUtf8() + "*");
}

// A second logger opens the same file while the first still has it registered. The earlier bytes
// must stay as they were, with one more header block behind them.
TEST_F(LoggerFile, ExistingFileIsContinued)
{
    writeLogEntry(&logger, path, LOG_INFO, "x.cpp", 1, "first", 0);
    const QByteArray before = vektest::readFile(path);
    CLogger second(QStringLiteral("Second"), true, 3);
    second.init();
    ASSERT_TRUE(second.addLogFile(path, QStringLiteral("Test Log")));
    const QByteArray after = vektest::readFile(path);
    EXPECT_TRUE(after.startsWith(before));
    EXPECT_EQ(after.size(), before.size() + headerSize);
}

// For styles 1 and 2 the exact layout is left open: the checks ask for the level tag and for both
// message lines, each ended by its line feed.
TEST(LoggerStyles, OtherStylesStillCarryTheMessage)
{
    FixedClock::install();
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    for (int style : {1, 2}) {
        const QString path = QStringLiteral("/opt/vek/tmp/style%1.log").arg(style);
        CLogger logger(QStringLiteral("S"), true, style);
        logger.init();
        ASSERT_TRUE(logger.addLogFile(path, QStringLiteral("S")));
        writeLogEntry(&logger, path, LOG_WARN, "s.cpp", 3, QStringLiteral("first\nsecond"), 0);
        const QByteArray text = vektest::readFile(path);
        EXPECT_TRUE(text.contains("[WARN]")) << style;
        EXPECT_TRUE(text.contains("first\n")) << style;
        EXPECT_TRUE(text.contains("second\n")) << style;
    }
    CLogger::setClock(nullptr);
}

// There are two columns, 0 and 1, with default widths 33 and 90. Any other index tried here reads
// as 0, and setting it is ignored without touching its neighbours. None of this needs init().
TEST(LoggerSettings, ColumnWidthsAndStyle)
{
    CLogger logger;
    EXPECT_EQ(logger.columnWidth(0), 33);
    EXPECT_EQ(logger.columnWidth(1), 90);
    EXPECT_EQ(logger.columnWidth(2), 0);
    logger.setColumnWidth(2, 50);
    logger.setColumnWidth(-1, 50);
    EXPECT_EQ(logger.columnWidth(2), 0);
    EXPECT_EQ(logger.columnWidth(0), 33);
    logger.setColumnWidth(1, 40);
    EXPECT_EQ(logger.columnWidth(1), 40);
    EXPECT_EQ(logger.style(), 3);
    EXPECT_TRUE(logger.showPosition());
}

TEST(LoggerClock, DefaultClockIsTheSystemTime)
{
    CLogger::setClock(nullptr);
    // One second of slack on either side keeps the comparison from depending on how finely the
    // clock is read.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const QDateTime t = CLogger::now();
    EXPECT_GE(t, before);
    EXPECT_LE(t, QDateTime::currentDateTime().addSecs(1));

    // The record stamp of the system clock is local time in the record format
    // (compared to the second; retried across a second boundary).
    bool same = false;
    // The two stamps are taken one after the other, so a second may end between them; a new
    // attempt then compares a fresh pair. The first 20 characters reach to the seconds, as in
    // "Mar-05-2024 02:07:09", and the last 3 are the blank and the am or pm marker. The
    // milliseconds between them are left out.
    for (int attempt = 0; attempt < 3 && !same; ++attempt) {
        const QString expected = CLogger::formatTimestamp(QDateTime::currentDateTime());
        const QString stamp = CLogger::currentTimestamp();
        same = stamp.left(20) == expected.left(20) && stamp.right(3) == expected.right(3);
    }
    EXPECT_TRUE(same);
}

// Within one second the stamps of the system clock still follow the
// milliseconds, on every thread.
TEST(LoggerClock, SystemStampsFollowTheMilliseconds)
{
    CLogger::setClock(nullptr);
    // A stamp ends in three digits, a blank and the marker, as in "004 pm", so the milliseconds
    // begin six characters before the end.
    const auto millisecondsOf = [](const QString &stamp) { return stamp.mid(stamp.size() - 6, 3); };
    bool moved = false;
    for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
        const QString first = CLogger::currentTimestamp();
        // The pause is long enough that two stamps within the same second must differ in their
        // milliseconds.
        QThread::msleep(15);
        QString later;
        // Joining at once puts this stamp between first and last in time and makes the string
        // readable here without a lock.
        std::thread([&later] { later = CLogger::currentTimestamp(); }).join();
        const QString last = CLogger::currentTimestamp();
        // Retried when a second ended in between.
        if (first.left(20) != last.left(20))
            continue;
        // The millisecond fields have three digits with leading zeros, so comparing them as text
        // orders them as numbers.
        EXPECT_NE(millisecondsOf(first), millisecondsOf(last)) << qPrintable(first) << " " << qPrintable(last);
        EXPECT_EQ(later.left(20), first.left(20));
        EXPECT_GE(millisecondsOf(later), millisecondsOf(first));
        EXPECT_LE(millisecondsOf(later), millisecondsOf(last));
        // Set only after a full comparison. If a second ended in all five attempts, moved stays
        // false and the test fails instead of passing unchecked.
        moved = true;
    }
    EXPECT_TRUE(moved);
}

// ---- choosing the main log file ----

namespace {

// Gives the tests an empty directory and helpers to fill it with files of chosen names and sizes.
// The size limit that decides about rotation is 9999999 bytes.
class LogRotation : public ::testing::Test
{
protected:
    // Removes and recreates the whole directory, so tests that run several cases call it again by
    // hand to start each case empty.
    void SetUp() override
    {
        QDir(dir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir));
    }
    // Resizing sets the length without writing data, so files past the limit cost little. The
    // content does not matter here, because the choice depends on name, kind and size.
    void make(const QString &name, qint64 size)
    {
        QFile f(dir + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    }
    // The list is sorted as text, so expected lists must be in that order too.
    QStringList names() const { return QDir(dir).entryList(QDir::Files, QDir::Name); }
    QString at(const QString &name) const { return dir + QLatin1Char('/') + name; }

    const QString dir = QStringLiteral("/opt/vek/tmp/rotation");
};

} // namespace

// With 10000000 bytes vek_3.log is one byte past the limit, so number 4 is chosen. The full file
// is kept and the lower numbers are deleted. The call returns the new name but does not create the
// file, so vek_4.log is not in the listing.
TEST_F(LogRotation, FullFileStartsTheNextNumberAndOlderFilesGo)
{
    make("vek_1.log", 100);
    make("vek_2.log", 100);
    make("vek_3.log", 10000000);
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_4.log"));
    EXPECT_EQ(names(), QStringList{"vek_3.log"});
}

// The main file passes the limit in the middle of a run: the next record
// already goes to the next number, the full file stays, older ones go, and
// the records keep coming under the registered name.
TEST_F(LogRotation, AFileThatFillsDuringARunMovesOnToTheNextNumber)
{
    make("vek_1.log", 100);
    // 999 bytes below the limit: the 620 bytes of the header still fit, and the record of 1500
    // letters then takes the file past it.
    make("vek_2.log", 9999000);
    const QString main = CGlobal::nextLogFileName(dir, "vek");
    ASSERT_EQ(main, at("vek_2.log"));
    CLogger logger(QStringLiteral("Global"), true, 3);
    logger.init();
    ASSERT_TRUE(logger.addLogFile(main, QStringLiteral("VEK Log")));
    // Rotation during a run has to be switched on for a registered path. The second argument is
    // the name prefix from which the following file names are formed.
    logger.rotateWhenFull(main, "vek");
    writeLogEntry(&logger, main, LOG_INFO, __FILE__, __LINE__, QString(1500, QLatin1Char('a')), 0);
    // The move is already done when the call that crossed the limit returns: vek_1.log is gone and
    // vek_3.log exists before another record comes.
    EXPECT_EQ(names(), (QStringList{"vek_2.log", "vek_3.log"}));
    // The caller goes on using the first name, and the logger sends the record to the current
    // file.
    writeLogEntry(&logger, main, LOG_INFO, __FILE__, __LINE__, QStringLiteral("after the move"), 0);
    const QByteArray full = vektest::readFile(at("vek_2.log"));
    const QByteArray next = vektest::readFile(at("vek_3.log"));
    EXPECT_GT(full.size(), 9999999);
    EXPECT_FALSE(full.contains("after the move"));
    EXPECT_TRUE(next.startsWith(QByteArray(kHeaderWidth, '*') + '\n')) << next.left(200).constData();
    EXPECT_TRUE(next.contains("after the move")) << next.constData();
}

// A size of exactly 9999999 bytes is still continued, and without a rotation no older file is
// deleted.
TEST_F(LogRotation, FileAtTheLimitIsContinued)
{
    make("vek_1.log", 100);
    make("vek_2.log", 100);
    make("vek_3.log", 9999999);
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_3.log"));
    EXPECT_EQ(names(), (QStringList{"vek_1.log", "vek_2.log", "vek_3.log"}));
}

// As text vek_9.log would come after vek_10.log. Here 10 counts as the highest number, so the next
// is 11 and the file with number 9 is deleted as older.
TEST_F(LogRotation, NumbersCompareAsNumbers)
{
    make("vek_9.log", 10);
    make("vek_10.log", 10000000);
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_11.log"));
    EXPECT_EQ(names(), QStringList{"vek_10.log"});
}

// File numbers may exceed 32 and 64 bits. 18446744073709551615 is the largest unsigned 64-bit
// value, and in such a type adding one would wrap to 0. A carry may add a digit, and leading zeros
// are not kept: 0009 is followed by 10.
TEST_F(LogRotation, NumbersBeyondAnyIntegerStillRotate)
{
    const struct
    {
        const char *full;
        const char *next;
    } cases[] = {
        {"vek_4294967295.log", "vek_4294967296.log"},
        {"vek_4294967296.log", "vek_4294967297.log"},
        {"vek_18446744073709551615.log", "vek_18446744073709551616.log"},
        {"vek_99999999999999999999999999.log", "vek_100000000000000000000000000.log"},
        {"vek_0009.log", "vek_10.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.full);
        SetUp();
        // An older file in each case, to show that the large number is also recognised as the
        // higher one when files are deleted.
        make("vek_7.log", 100);
        make(c.full, 10000000);
        EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at(c.next));
        EXPECT_EQ(names(), QStringList{c.full});
        // The next start continues the new file instead of the full one.
        make(c.next, 100);
        EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at(c.next));
    }
}

TEST_F(LogRotation, OnlyTheExactNameFormIsContinuedOrDeleted)
{
    make("vek_1.log.loG", 100);
    make("VEK_2.log", 100);
    make("vek_3.LOG", 100);
    make("vek_4.log~", 100);
    make("xvek_5.log", 100);
    make("vek_\u0661.log", 100); // a digit, but not one of ours
    make("vek_6.log", 10000000);
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_7.log"));
    EXPECT_EQ(names().size(), 7);
    EXPECT_TRUE(names().contains("vek_1.log.loG"));

    // The earlier call only returned this name, so the file is made here, already full. That makes
    // vek_6.log an older file, and it is the one that goes: eight files become seven.
    make("vek_7.log", 10000000);
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_8.log"));
    EXPECT_FALSE(names().contains("vek_6.log"));
    EXPECT_EQ(names().size(), 7); // only our older file went
}

TEST_F(LogRotation, FirstFileCases)
{
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_1.log"));
    // This file is past the limit, but its name has no number, so it takes no part and numbering
    // still starts at 1.
    make("vek_x.log", 10000000);
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_1.log"));
    make("other_5.log", 10);
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_1.log"));
    // A directory that does not exist counts as one without log files and gives the first name.
    EXPECT_EQ(CGlobal::nextLogFileName(dir + "/absent", "vekservice"), at("absent/vekservice_1.log"));
}

// The underscore must follow the prefix directly, so vekservice_2.log does not belong to the
// prefix vek. Rotating one series leaves the other alone.
TEST_F(LogRotation, ServiceAndCommandFilesAreKeptApart)
{
    make("vek_4.log", 10000000);
    make("vekservice_2.log", 100);
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vekservice"), at("vekservice_2.log"));
    EXPECT_EQ(CGlobal::nextLogFileName(dir, "vek"), at("vek_5.log"));
    // A single full file is rotated without deleting anything else.
    EXPECT_EQ(names(), (QStringList{"vek_4.log", "vekservice_2.log"}));
}

// A link, a FIFO or a folder at a log file's name is never written to nor
// waited on: the log goes on past its number, each such entry said once on
// standard error, and nothing of it (or behind it) changes.
TEST_F(LogRotation, EntriesOfAnotherKindArePassedOver)
{
    enum Kind { Regular, Full, Fifo, Link, Folder };
    struct Entry
    {
        const char *name;
        Kind kind;
    };
    // skipped is the number of lines expected on standard error. In the last case vek_3.log is
    // full, so number 4 is chosen and vek_2.log is deleted, while the FIFO at number 1 is reported
    // and stays.
    const struct
    {
        const char *what;
        std::vector<Entry> entries;
        const char *chosen;
        int skipped;
    } cases[] = {
        {"a FIFO at the first name", {{"vek_1.log", Fifo}}, "vek_2.log", 1},
        {"a link at the first name", {{"vek_1.log", Link}}, "vek_2.log", 1},
        {"a folder at the first name", {{"vek_1.log", Folder}}, "vek_2.log", 1},
        {"a FIFO above the current file", {{"vek_2.log", Regular}, {"vek_3.log", Fifo}}, "vek_4.log", 1},
        {"a link below the current file", {{"vek_3.log", Link}, {"vek_5.log", Regular}}, "vek_5.log", 1},
        {"a full file and a FIFO below it", {{"vek_1.log", Fifo}, {"vek_2.log", Regular}, {"vek_3.log", Full}},
         "vek_4.log", 1},
    };
    // The link target lies outside the rotation directory, so SetUp() does not remove it. It is
    // written afresh for each case and read at the end to show that nothing went through the link.
    const QString victim = QStringLiteral("/opt/vek/tmp/rotation-victim");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ASSERT_TRUE(globaltest::writeText(victim, "keep me"));
        for (const Entry &e : c.entries) {
            const QString path = at(QLatin1String(e.name));
            switch (e.kind) {
            case Regular: make(QLatin1String(e.name), 100); break;
            case Full: make(QLatin1String(e.name), 10000000); break;
            case Fifo: ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0); break;
            case Link: ASSERT_TRUE(QFile::link(victim, path)); break;
            case Folder: ASSERT_TRUE(QDir().mkpath(path)); break;
            }
        }
        // QDir::System is needed for the listing to include FIFOs, which would otherwise be
        // missing both before and after.
        const QStringList before = QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        testing::internal::CaptureStderr();
        const QString chosen = CGlobal::nextLogFileName(dir, "vek");
        const QString said = QString::fromStdString(testing::internal::GetCapturedStderr());
        EXPECT_EQ(chosen, at(QLatin1String(c.chosen)));
        EXPECT_EQ(said.count(QLatin1Char('\n')), c.skipped) << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral(": it is not a regular file"))) << said.toStdString();
        for (const Entry &e : c.entries) {
            if (e.kind != Regular && e.kind != Full) {
                EXPECT_TRUE(said.contains(at(QLatin1String(e.name)))) << e.name;
            }
        }
        // Only a rotation past a full file removes older regular files.
        QStringList kept = before;
        for (const Entry &e : c.entries) {
            // Builds the expected rest: in a case with a full file the regular files below it are
            // deleted. That applies to vek_2.log in the last case; in the others the directory
            // must stay unchanged.
            if (e.kind == Regular && QLatin1String(c.chosen) != QLatin1String(e.name)
                && std::any_of(c.entries.begin(), c.entries.end(), [](const Entry &x) { return x.kind == Full; }))
                kept.removeAll(QLatin1String(e.name));
        }
        EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), kept);
        EXPECT_EQ(vektest::readFile(victim), QByteArray("keep me"));
    }
}

// Registering a file opens neither a link nor a FIFO (which would block the
// first record until a reader came), nor anything else that is no regular
// file; each refusal is one line on standard error.
TEST_F(LoggerFile, ALinkOrAFifoIsNotRegistered)
{
    const QString victim = dir + QStringLiteral("/victim");
    ASSERT_TRUE(globaltest::writeText(victim, "keep me"));
    const QString link = dir + QStringLiteral("/link.log");
    const QString fifo = dir + QStringLiteral("/fifo.log");
    const QString folder = dir + QStringLiteral("/folder.log");
    // Making a link or a FIFO fails when the name is taken, so leftovers of an earlier run go
    // first.
    QFile::remove(link);
    QFile::remove(fifo);
    ASSERT_TRUE(QFile::link(victim, link));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString &path : {link, fifo, folder}) {
        SCOPED_TRACE(path.toStdString());
        // Captured per path, so the whole text can be compared and a second line for the same
        // refusal would fail the test.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(logger.addLogFile(path, QStringLiteral("Planted")));
        const QString said = QString::fromStdString(testing::internal::GetCapturedStderr());
        EXPECT_EQ(said, QStringLiteral("vek: not logging to %1: it is not a regular file\n").arg(path));
        // This call must return. Opening the FIFO for writing would wait here, because nobody
        // reads from it.
        writeLogEntry(&logger, path, LOG_INFO, "x.cpp", 1, "dropped", 0);
    }
    EXPECT_EQ(vektest::readFile(victim), QByteArray("keep me"));
    QFile::remove(link);
    QFile::remove(fifo);
    QDir(folder).removeRecursively();
}

TEST_F(LogRotation, RelativeDirectoryGivesAnAbsolutePath)
{
    // The relative directory is resolved against the working directory at the time of the call.
    // The result is absolute and stays valid if the working directory changes later.
    ASSERT_TRUE(QDir::setCurrent(dir));
    const QString chosen = CGlobal::nextLogFileName(QStringLiteral("."), "vek");
    EXPECT_TRUE(QFileInfo(chosen).isAbsolute());
    EXPECT_EQ(QFileInfo(chosen).fileName(), QStringLiteral("vek_1.log"));
}

// ---- the global logger ----

TEST(GlobalLogger, Life)
{
    FixedClock::install();
    // The directory must exist before the logger is made, because registering the main file does
    // not create it.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp")));
    ASSERT_EQ(CGlobal::s_logger, nullptr);
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    ASSERT_NE(CGlobal::s_logger, nullptr);
    EXPECT_EQ(CGlobal::s_logger->name(), QStringLiteral("Global"));
    EXPECT_EQ(CGlobal::s_logDir.absolutePath(), QStringLiteral("/opt/vek/tmp"));
    EXPECT_EQ(CGlobal::s_tempDir.absolutePath(), QStringLiteral("/opt/vek/tmp"));
    EXPECT_EQ(CGlobal::s_logFile, QStringLiteral("/opt/vek/tmp/vek_1.log"));

    // The same pointer afterwards shows that the second call kept the existing logger instead of
    // replacing it.
    CLogger *first = CGlobal::s_logger;
    CGlobal::initGlobalLogger(QStringLiteral("vek")); // already there: nothing changes
    EXPECT_EQ(CGlobal::s_logger, first);

    VEK_LOG(LOG_INFO, QStringLiteral("hello"));
    const QByteArray text = vektest::readFile(CGlobal::s_logFile);
    EXPECT_TRUE(text.contains("VEK Log"));
    // VEK_LOG adds the name and line of the calling source file by itself.
    EXPECT_TRUE(text.contains(QByteArray("[INFO] :: ") + kFixedStamp + " :: [logger_test.cpp:"));
    EXPECT_TRUE(text.endsWith("] :: hello\n\n"));

    // Deleting clears the pointer but leaves s_logFile set, so the path can still be read
    // afterwards.
    CGlobal::deleteGlobalLogger();
    EXPECT_EQ(CGlobal::s_logger, nullptr);
    EXPECT_EQ(CGlobal::s_logFile, QStringLiteral("/opt/vek/tmp/vek_1.log"));
    VEK_LOG(LOG_ERROR, QStringLiteral("nobody listens")); // no logger: dropped

    // Re-creation continues the file with a second header block.
    CGlobal::initGlobalLogger(QStringLiteral("vek"));
    const QByteArray again = vektest::readFile(CGlobal::s_logFile);
    EXPECT_EQ(again.count("VEK Log"), 2);
    EXPECT_FALSE(again.contains("nobody listens"));
    CGlobal::closeGlobalLogger();
    EXPECT_EQ(CGlobal::s_logger, nullptr);
    // Closing again without a logger must do nothing.
    CGlobal::closeGlobalLogger();
    CLogger::setClock(nullptr);
}

// VEK_LOG writes to the main file alone. A further file registered with the global logger gets its
// header and then stays without records until one is written to its path.
TEST(GlobalLogger, DatabaseLogGetsOnlyItsHeader)
{
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp")));
    CGlobal::ensureGlobalLogger(QStringLiteral("vekservice"));
    const QString db = CGlobal::s_logDir.absoluteFilePath(QStringLiteral("database.log"));
    ASSERT_TRUE(CGlobal::s_logger->addLogFile(db, QStringLiteral("Database Log")));
    VEK_LOG(LOG_INFO, QStringLiteral("main only"));
    EXPECT_FALSE(vektest::readFile(db).contains("main only"));
    EXPECT_TRUE(vektest::readFile(db).contains("Database Log"));
    EXPECT_TRUE(CGlobal::s_logFile.endsWith(QStringLiteral("/vekservice_1.log")));
    CGlobal::closeGlobalLogger();
}

TEST(GlobalLogger, MissingLogDirectoryRunsWithoutALog)
{
    // /opt/vek/tmp is not created: nothing is written and nothing fails.
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    // The logger object exists even though its file could not be registered, so VEK_LOG goes
    // through the usual path and the record is dropped there.
    ASSERT_NE(CGlobal::s_logger, nullptr);
    VEK_LOG(LOG_ERROR, QStringLiteral("lost"));
    EXPECT_FALSE(QFileInfo::exists(CGlobal::s_logFile));
    CGlobal::closeGlobalLogger();
}

// The inner block closes the file before the logger looks at its size. The new file exists
// afterwards because registration writes the header, whereas choosing a name alone creates
// nothing.
TEST(GlobalLogger, RecreationRotatesAFullFile)
{
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp")));
    {
        QFile f(QStringLiteral("/opt/vek/tmp/vekservice_1.log"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(10000000));
    }
    CGlobal::ensureGlobalLogger(QStringLiteral("vekservice"));
    EXPECT_EQ(CGlobal::s_logFile, QStringLiteral("/opt/vek/tmp/vekservice_2.log"));
    EXPECT_TRUE(QFileInfo::exists(CGlobal::s_logFile));
    // A lone full file is kept.
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/vekservice_1.log")));
    CGlobal::closeGlobalLogger();
}

// ---- two writers ----

TEST(LoggerThreads, RecordsFromTwoThreadsStayWhole)
{
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp")));
    const QString path = QStringLiteral("/opt/vek/tmp/threads.log");
    CLogger logger(QStringLiteral("T"), true, 3);
    logger.init();
    ASSERT_TRUE(logger.addLogFile(path, QStringLiteral("T")));
    const int perThread = 20000;
    // Both start at the same moment, so their records overlap for the whole run.
    std::atomic<int> waiting{2};
    // Each writer counts waiting down once and then yields until it reaches 0, so neither starts
    // before the other is ready. The name is captured by value because the returned function
    // outlives the parameter who; the rest are locals of the test.
    auto writer = [&logger, &path, &waiting](const QString &who) {
        return [&logger, &path, &waiting, who] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                writeLogEntry(&logger, path, LOG_WARN, "t.cpp", i, who + QString::number(i), 0);
        };
    };
    vektest::runConcurrently({writer(QStringLiteral("alpha")), writer(QStringLiteral("beta"))});

    const QString text = QString::fromUtf8(vektest::readFile(path));
    // Anchored at both ends, so a line with parts of two records, or with a piece missing, does
    // not match.
    const QRegularExpression record(QStringLiteral(
        "^\\[WARN\\] :: \\w{3}-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3} [ap]m :: \\[t\\.cpp:\\d+\\] :: (alpha|beta)\\d+$"));
    int alpha = 0;
    int beta = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 5; i < lines.size(); i += 2) {
        if (lines[i].isEmpty() && i == lines.size() - 1)
            break;
        const QRegularExpressionMatch m = record.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        ASSERT_TRUE(lines[i + 1].isEmpty());
        (m.captured(1) == QLatin1String("alpha") ? alpha : beta)++;
    }
    // 20000 from each side means that no record was lost, which matching the lines alone would not
    // show.
    EXPECT_EQ(alpha, perThread);
    EXPECT_EQ(beta, perThread);
}
