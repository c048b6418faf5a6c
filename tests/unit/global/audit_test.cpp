// Audit log: syslog records, the health-log exchange (initialisation, code and
// field descriptors, code choice, chunking) and the logger's audit buffers.
#include "global/auditlog.h"
#include "global/cglobal.h"
#include "globaltesthelpers.h"
#include "global/healthlogclient.h"
#include "global/logger.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>

#include <vector>

namespace {

// Tests the audit log from two sides: direct calls on CAuditLog, and the logger buffers that feed
// it. A fake health-log client and a recording syslog writer are installed by the Audit fixture
// before an audit object exists, because construction already opens syslog and registers the
// feeder. The fakes keep calls, descriptors and payloads in order, and queued return codes steer
// them into failures. AuditBuffers adds a logger with a fixed clock, so the moment a buffer is
// sent can be worked out in bytes. Run mode, global logger and client instances are process-wide
// state that each test has to leave reset.
const QByteArray kGuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Plays the controller's health log and records what it is asked.
class FakeHealthLog : public CHealthLogClient
{
public:
    struct Record
    {
        quint32 code;
        quint32 handle;
        QByteArray payload;
    };

    // Non-zero means success here, unlike the other calls, where 0 is success. Only a successful
    // opening is counted, so openCount shows whether openings and terminations balance.
    int InitBlackboxLibrary() override
    {
        calls << QStringLiteral("Init");
        if (initResult)
            ++openCount;
        return initResult;
    }
    // The count stops at zero, so a surplus Terminate shows up in calls but not in openCount.
    void TerminateBlackboxLibrary() override
    {
        calls << QStringLiteral("Terminate");
        if (openCount > 0)
            --openCount;
    }
    // Queued results are used up one per call, then classNumber answers again. With {9} queued,
    // the next allocation gives 9 and the one after it 7.
    int AllocateBlackboxClass(const char *className) override
    {
        calls << QStringLiteral("Allocate %1").arg(QString::fromLatin1(className));
        return allocateResults.isEmpty() ? classNumber : allocateResults.takeFirst();
    }
    // The handle is written only on success and counts up from 42, so a second registration is
    // recognisable as 43. The flags are recorded in hexadecimal without a prefix.
    int RegisterBlackboxFeeder(const char *name, int cls, quint32 flags, quint32 size, quint32 *h) override
    {
        calls << QStringLiteral("Register %1 %2 %3 %4").arg(QString::fromLatin1(name)).arg(cls).arg(flags, 0, 16).arg(size);
        const int rc = registerResults.isEmpty() ? 0 : registerResults.takeFirst();
        if (rc == 0)
            *h = nextHandle++;
        return rc;
    }
    int UnregisterBlackboxFeeder(quint32 h) override
    {
        calls << QStringLiteral("Unregister %1").arg(h);
        return unregisterResult;
    }
    // A refused code leaves currentCode as it was, so a record sent afterwards is stored under the
    // code set before it.
    int SetBlackboxFeederCode(quint32 h, quint32 code) override
    {
        calls << QStringLiteral("SetCode %1 %2").arg(h).arg(code);
        if (setCodeResult == 0)
            currentCode = code;
        return setCodeResult;
    }
    int DescribeBlackboxCode(quint32 h, quint32 size, const unsigned char *d) override
    {
        calls << QStringLiteral("DescribeCode %1 %2").arg(h).arg(size);
        codeDescriptors << QByteArray(reinterpret_cast<const char *>(d), int(size));
        return describeCodeResult;
    }
    int DescribeBlackboxField(quint32 h, quint32 size, const unsigned char *d) override
    {
        calls << QStringLiteral("DescribeField %1 %2").arg(h).arg(size);
        fieldDescriptors << QByteArray(reinterpret_cast<const char *>(d), int(size));
        return fieldResults.isEmpty() ? 0 : fieldResults.takeFirst();
    }
    // Oversized data and a zero handle are refused before anything is stored, though the call is
    // still listed. Data that passes is stored even when logResult reports a failure, so records
    // counts attempts, not successes.
    int LogBlackboxData(quint32 h, const unsigned char *data, quint32 size) override
    {
        calls << QStringLiteral("Log %1").arg(size);
        if (size > 976 || h == 0)
            return -1;
        records.append({currentCode, h, QByteArray(reinterpret_cast<const char *>(data), int(size))});
        return logResult;
    }

    QStringList calls;
    int initResult = 1;
    int classNumber = 7;
    // The queued lists hold one-shot answers; the plain result fields apply to each call until a
    // test changes them.
    QList<int> allocateResults;
    QList<int> registerResults;
    quint32 nextHandle = 42;
    int unregisterResult = 0;
    int setCodeResult = 0;
    int describeCodeResult = 0;
    QList<int> fieldResults;
    int logResult = 0;
    int openCount = 0;
    quint32 currentCode = 0;
    QList<QByteArray> codeDescriptors;
    QList<QByteArray> fieldDescriptors;
    QList<Record> records;
};

// Keeps what the audit log hands to syslog. Lines stay after close(), so a test can still check
// them when the audit object is gone.
class RecordingSyslog : public CSyslogWriter
{
public:
    void open(const char *id, int opts, int fac) override
    {
        ident = QByteArray(id);
        options = opts;
        facility = fac;
        isOpen = true;
    }
    void write(int priority, const QByteArray &text) override { lines.append({priority, text}); }
    void close() override { isOpen = false; }

    QByteArray ident;
    int options = 0;
    int facility = 0;
    bool isOpen = false;
    QList<QPair<int, QByteArray>> lines;
};

// Split installation and event payloads.
struct Installation
{
    // Stays -1 when the payload does not have the installation layout, which no expected flag (1,
    // 2 or 3) can match.
    int flag = -1;
    QByteArray guid;
    QByteArray text;
};

// Splits a zero byte, a flag byte, the GUID, a NUL, the text and a final NUL. Four bytes is the
// smallest valid size, with GUID and text both empty.
Installation parseInstallation(const QByteArray &p)
{
    Installation r;
    if (p.size() < 4 || p.at(0) != '\0' || !p.endsWith('\0'))
        return r;
    r.flag = p.at(1);
    // The search starts behind the flag byte and always finds something, because the payload is
    // known to end in NUL. For a 36-byte GUID the separator is at 38; with one byte of text the
    // size is 41, and 41 - 38 - 2 gives a text length of 1.
    const int nul = p.indexOf('\0', 2);
    r.guid = p.mid(2, nul - 2);
    r.text = p.mid(nul + 1, p.size() - nul - 2);
    return r;
}

// Event records have no flag byte: GUID, NUL, text, NUL, which is 38 bytes on top of the text. The
// terminators are added as single characters, since a string literal holding just a NUL would
// append nothing.
QByteArray eventPayload(const QByteArray &text)
{
    return kGuid + '\0' + text + '\0';
}

class Audit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the directory the log files live in.
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp")));
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
        health = QSharedPointer<FakeHealthLog>::create();
        syslogRec = QSharedPointer<RecordingSyslog>::create();
        // Both fakes have to be in place before a CAuditLog is built, as its constructor already
        // calls them.
        CHealthLogClient::setInstance(health);
        CSyslogWriter::setInstance(syslogRec);
    }
    // Undoes the process-wide settings, including the clock that AuditBuffers fixes. The run mode
    // is not reset here, so a test that changes s_serviceMode puts it back itself.
    void TearDown() override
    {
        CGlobal::closeGlobalLogger();
        CHealthLogClient::setInstance({});
        CSyslogWriter::setInstance({});
        CLogger::setClock(nullptr);
    }
    QByteArray logText() const { return vektest::readFile(CGlobal::s_logFile); }
    // The message must run from a separator to the line feed. "InitBlackboxLibrary failed" is
    // therefore not satisfied by a longer message that merely begins with it.
    bool logged(const char *level, const QByteArray &message) const
    {
        return logText().contains("[" + QByteArray(level) + "] :: ") && logText().contains(":: " + message + "\n");
    }
    QList<quint32> recordCodes() const
    {
        QList<quint32> codes;
        for (const auto &r : health->records)
            codes << r.code;
        return codes;
    }

    // The fixture holds its own references, so recorded data stays readable after an audit object
    // is destroyed or another client is installed.
    QSharedPointer<FakeHealthLog> health;
    QSharedPointer<RecordingSyslog> syslogRec;
};

} // namespace

TEST_F(Audit, InitialisationOpensSyslogAndRegistersTheFeeder)
{
    CAuditLog audit;
    EXPECT_TRUE(audit.isReady());
    EXPECT_EQ(audit.destinations(), 3u);
    EXPECT_EQ(syslogRec->ident, QByteArray("auditLog"));
    EXPECT_EQ(syslogRec->options, 0x01 | 0x02 | 0x08); // LOG_PID | LOG_CONS | LOG_NDELAY
    EXPECT_EQ(syslogRec->facility, 17 << 3);           // LOG_LOCAL1
    // The order matters: the class number from Allocate goes into Register. 976 is the record size
    // announced for the feeder and also the limit the fake enforces when data is logged.
    EXPECT_EQ(health->calls, (QStringList{"Init", "Allocate VEK", "Register VEK 7 2000000 976"}));
    EXPECT_EQ(CGlobal::installationGuid(), QString::fromLatin1(kGuid));
}

// Each case breaks one start-up step, then logs an event. The event must still reach syslog, the
// call must report failure, and openings already made must be closed again.
TEST_F(Audit, InitialisationFailuresLeaveItNotReady)
{
    struct Case
    {
        // Labels the case in failure output, as all cases share the same assertions.
        const char *what;
        // An empty function stands for having no client installed at all; the other cases
        // configure a fake first.
        std::function<void(FakeHealthLog &)> setup;
        std::vector<std::pair<const char *, QByteArray>> lines;
    };
    const std::vector<Case> cases = {
        {"no client registered", nullptr,
         {{"INFO", "InitBlackboxLibrary failed"}, {"ERROR", "Initialize blackbox lib failed"}}},
        {"channel not open", [](FakeHealthLog &h) { h.initResult = 0; },
         {{"INFO", "InitBlackboxLibrary failed"}, {"ERROR", "Initialize blackbox lib failed"}}},
        {"class refused", [](FakeHealthLog &h) { h.classNumber = -1; },
         {{"INFO", "AllocateBlackboxClass failed"}, {"ERROR", "KIVVEK Allocation class Failed"}}},
        {"feeder refused", [](FakeHealthLog &h) { h.registerResults = {3, 3}; },
         {{"INFO", "RegisterBlackboxFeeder failed 3"}, {"INFO", "Feeder Registration failed 0"}}},
    };
    for (const Case &c : cases) {
        // A new fake per case keeps queued results and the opening count from carrying over.
        auto fake = QSharedPointer<FakeHealthLog>::create();
        if (c.setup) {
            c.setup(*fake);
            CHealthLogClient::setInstance(fake);
        } else {
            CHealthLogClient::setInstance({});
        }
        {
            // The inner scope destroys the audit object before the opening count is compared.
            // Start-up is attempted twice in it, by the constructor and by the retry in log(),
            // which is why the refused feeder needs two queued results.
            CAuditLog audit;
            EXPECT_FALSE(audit.isReady()) << c.what;
            for (const auto &line : c.lines)
                EXPECT_TRUE(logged(line.first, line.second)) << c.what << ": " << line.second.toStdString();
            // Syslog still gets the event.
            EXPECT_FALSE(audit.log(QStringLiteral("event"), 0, QString(), false, 3)) << c.what;
            EXPECT_TRUE(logged("WARN", "Log to Blackbox failed")) << c.what;
        }
        EXPECT_TRUE(fake->records.isEmpty()) << c.what;
        // Whatever an attempt took is given back.
        EXPECT_EQ(fake->openCount, 0) << c.what;
    }
    // One line per case, although log() starts the health log again: the retry does not repeat the
    // syslog part.
    EXPECT_EQ(syslogRec->lines.size(), int(cases.size()));
}

// Pins the 96-byte layout shared by both descriptors: an 8-byte head, then the name padded with
// zeros.
TEST_F(Audit, DescriptorBlocks)
{
    // The class 0x107 comes out as 07 in the second byte, so only its low eight bits are kept. The
    // arguments 2 and 3 appear at offsets 2 and 4.
    const QByteArray code = CAuditLog::codeDescriptor(0x107, 2, 3, "VEK Information Logs");
    ASSERT_EQ(code.size(), 96);
    const QByteArray head = QByteArray::fromHex("8407020003000100");
    EXPECT_EQ(code.left(8), head);
    EXPECT_EQ(code.mid(8, 20), QByteArray("VEK Information Logs"));
    EXPECT_EQ(code.mid(28), QByteArray(68, '\0'));

    // A field takes its class and code from the code block. Offset 3 holds the field index, and
    // offset 4 joins two values: type 1 in the high half and the 3 from the code block in the low
    // half give 13.
    const QByteArray field = CAuditLog::fieldDescriptor(code, 1, 1, 0, "Event Data");
    ASSERT_EQ(field.size(), 96);
    EXPECT_EQ(field.left(8), QByteArray::fromHex("8C07020113000100"));
    EXPECT_EQ(field.mid(8, 10), QByteArray("Event Data"));
    EXPECT_EQ(field.mid(18), QByteArray(78, '\0'));

    // Different values tell the arguments apart: type 2 with the code's 5 gives 25 at offset 4,
    // and the last number, 2, lands at offset 5.
    const QByteArray flags = CAuditLog::fieldDescriptor(CAuditLog::codeDescriptor(7, 1, 5, "x"), 0, 2, 2, "F");
    EXPECT_EQ(flags.left(8), QByteArray::fromHex("8C07010025020100"));

    // Names are cut at 87 bytes; the last byte stays 0.
    const QByteArray longName(120, 'n');
    const QByteArray cut = CAuditLog::codeDescriptor(1, 1, 5, longName);
    EXPECT_EQ(cut.mid(8, 87), QByteArray(87, 'n'));
    EXPECT_EQ(cut.at(95), '\0');
}

TEST_F(Audit, EachRecordDescribesItsCodeAndFieldsFirst)
{
    CAuditLog audit;
    // Drops the start-up calls, so the list below holds just what one event causes.
    health->calls.clear();
    // The last argument selects the destinations: 1 reaches syslog alone, 2 is used where
    // health-log records are expected, and 3 reaches both.
    ASSERT_TRUE(audit.log(QStringLiteral("Service started"), 0, QString(), false, 3));
    // The code and its fields are described before the code is selected and the data sent. 38 is
    // the event overhead, a 36-byte GUID plus two NULs, and 15 is the length of "Service started".
    EXPECT_EQ(health->calls, (QStringList{"DescribeCode 42 96", "DescribeField 42 96", "DescribeField 42 96",
                                          "SetCode 42 2", QStringLiteral("Log %1").arg(38 + 15)}));
    ASSERT_EQ(health->codeDescriptors.size(), 1);
    EXPECT_EQ(health->codeDescriptors[0], CAuditLog::codeDescriptor(7, 2, 3, "VEK Information Logs"));
    ASSERT_EQ(health->fieldDescriptors.size(), 2);
    EXPECT_EQ(health->fieldDescriptors[0], CAuditLog::fieldDescriptor(health->codeDescriptors[0], 0, 1, 0, "Installation GUID"));
    EXPECT_EQ(health->fieldDescriptors[1], CAuditLog::fieldDescriptor(health->codeDescriptors[0], 1, 1, 0, "Event Data"));

    // Installation codes carry three fields; the code is described again for
    // every record.
    health->calls.clear();
    health->fieldDescriptors.clear();
    ASSERT_TRUE(audit.logText(QStringLiteral("x"), 1));
    ASSERT_TRUE(audit.logText(QStringLiteral("y"), 1));
    EXPECT_EQ(health->calls.count("DescribeCode 42 96"), 2);
    // Two texts of one chunk each, with three fields described per record, make six.
    ASSERT_EQ(health->fieldDescriptors.size(), 6);
    const QByteArray installCode = CAuditLog::codeDescriptor(7, 1, 5, "VEK Component Installation Logs");
    EXPECT_EQ(health->fieldDescriptors[0], CAuditLog::fieldDescriptor(installCode, 0, 2, 2, "Installation Flags"));
    EXPECT_EQ(health->fieldDescriptors[1], CAuditLog::fieldDescriptor(installCode, 1, 1, 0, "Installation GUID"));
    EXPECT_EQ(health->fieldDescriptors[2], CAuditLog::fieldDescriptor(installCode, 2, 1, 0, "Installation Data"));
}

TEST_F(Audit, EventCodeByResult)
{
    // Pairs of result and expected code, where 0 means no health-log record. Negative results give
    // 4, and results from 3 upwards give none but still produce their syslog line.
    const std::vector<std::pair<int, int>> cases = {{0, 2}, {-1, 4}, {-40, 4}, {1, 3}, {2, 2}, {3, 0}, {34, 0}};
    CAuditLog audit;
    for (const auto &c : cases) {
        health->records.clear();
        syslogRec->lines.clear();
        // With the install argument false the component name plays no part, so the message goes
        // out unchanged and no suffix is added.
        audit.log(QStringLiteral("Setting changed"), c.first, QStringLiteral("ignored"), false, 3);
        ASSERT_EQ(syslogRec->lines.size(), 1);
        EXPECT_EQ(syslogRec->lines[0].first, 6); // LOG_INFO
        EXPECT_EQ(syslogRec->lines[0].second, QByteArray("Setting changed"));
        if (c.second == 0) {
            EXPECT_TRUE(health->records.isEmpty()) << c.first;
            continue;
        }
        ASSERT_EQ(health->records.size(), 1) << c.first;
        EXPECT_EQ(health->records[0].code, quint32(c.second)) << c.first;
        EXPECT_EQ(health->records[0].payload, eventPayload("Setting changed")) << c.first;
    }
}

// With the install argument true, one call yields two kinds of record. The component name plus
// result suffix becomes the syslog line and the event, while the message itself travels as the
// text of an installation record.
TEST_F(Audit, InstallResultGoesToSyslogEventAndInstallationRecords)
{
    CAuditLog audit;
    ASSERT_TRUE(audit.log(QStringLiteral("component log text"), 1, QStringLiteral("Component X"), true, 3));
    ASSERT_EQ(syslogRec->lines.size(), 1);
    EXPECT_EQ(syslogRec->lines[0].second, QByteArray("Component X Installation Success, Reboot Required"));
    ASSERT_EQ(health->records.size(), 2);
    // Code 3 follows from result 1. The event is sent before the installation record.
    EXPECT_EQ(health->records[0].code, 3u);
    EXPECT_EQ(health->records[0].payload, eventPayload("Component X Installation Success, Reboot Required"));
    EXPECT_EQ(health->records[1].code, 1u);
    const Installation inst = parseInstallation(health->records[1].payload);
    // A text that fits one chunk is marked 3, the same flag as the last chunk of a longer text.
    EXPECT_EQ(inst.flag, 3);
    EXPECT_EQ(inst.guid, kGuid);
    EXPECT_EQ(inst.text, QByteArray("component log text"));
}

TEST_F(Audit, ResultSuffixes)
{
    // An unlisted result such as 9 gives an empty suffix, so the line is the bare component name.
    const std::vector<std::pair<int, const char *>> cases = {{0, " Installation Success"},
                                                             {-3, " Installation Failed"},
                                                             {1, " Installation Success, Reboot Required"},
                                                             {2, " Installation not needed, Upto Date"},
                                                             {9, ""}};
    CAuditLog audit;
    for (const auto &c : cases) {
        EXPECT_EQ(CAuditLog::resultSuffix(c.first), QString::fromLatin1(c.second));
        syslogRec->lines.clear();
        audit.log(QStringLiteral("m"), c.first, QStringLiteral("Pkg"), true, 1);
        ASSERT_EQ(syslogRec->lines.size(), 1);
        EXPECT_EQ(syslogRec->lines[0].second, QByteArray("Pkg") + c.second);
    }
    // Syslog only: the health log is not touched.
    EXPECT_TRUE(health->records.isEmpty());
}

// A chunk carries at most 935 bytes of text; with zero byte, flag, 36-byte GUID and two NULs the
// record is 975 bytes, within the 976 allowed. Flag 1 marks the first chunk, 2 the middle ones and
// 3 the last or only one.
TEST_F(Audit, TextIsSentInChunks)
{
    struct Case
    {
        int length;
        std::vector<int> sizes;
        std::vector<int> flags;
    };
    // 936 is the first length that needs a second record, and it skips flag 2. Empty text still
    // sends one record, and 2805, exactly three times 935, adds no empty one at the end.
    const std::vector<Case> cases = {
        {2000, {935, 935, 130}, {1, 2, 3}},
        {935, {935}, {3}},
        {936, {935, 1}, {1, 3}},
        {0, {0}, {3}},
        {2805, {935, 935, 935}, {1, 2, 3}},
    };
    CAuditLog audit;
    for (const Case &c : cases) {
        health->records.clear();
        QByteArray text;
        // The alphabet does not divide 935 evenly, so full chunks start at different letters (a,
        // z, y) and a swapped or repeated one would change the joined text.
        for (int i = 0; i < c.length; ++i)
            text.append(char('a' + i % 26));
        ASSERT_TRUE(audit.logText(QString::fromLatin1(text), 1)) << c.length;
        ASSERT_EQ(health->records.size(), int(c.sizes.size())) << c.length;
        QByteArray joined;
        for (int i = 0; i < health->records.size(); ++i) {
            const Installation inst = parseInstallation(health->records[i].payload);
            EXPECT_EQ(inst.text.size(), c.sizes[i]) << c.length << " chunk " << i;
            EXPECT_EQ(inst.flag, c.flags[i]) << c.length << " chunk " << i;
            EXPECT_EQ(inst.guid, kGuid);
            joined += inst.text;
        }
        EXPECT_EQ(joined, text);
    }
    EXPECT_TRUE(logged("INFO", "The return code from Blackbox is: 0"));
}

TEST_F(Audit, NonAsciiTextIsCutOnCharacterBoundaries)
{
    // Two-, three- and four-byte characters: every record stays within the
    // controller's 976 bytes and every chunk is whole UTF-8.
    const QString pieces[] = {QStringLiteral("é"), QStringLiteral("€"), QString::fromUcs4(U"\U0001F600"),
                              QStringLiteral("ab€")};
    CAuditLog audit;
    for (const QString &piece : pieces) {
        health->records.clear();
        const QString text = piece.repeated(1200);
        ASSERT_TRUE(audit.logText(text, 7));
        // More than one record is required, because the flag check below treats the first as an
        // opening chunk, while a single chunk would carry 3.
        ASSERT_GT(health->records.size(), 1);
        QString joined;
        for (int i = 0; i < health->records.size(); ++i) {
            const QByteArray &p = health->records[i].payload;
            EXPECT_LE(p.size(), 976);
            const Installation inst = parseInstallation(p);
            EXPECT_LE(inst.text.size(), 935);
            if (i + 1 < health->records.size()) {
                // Moving a cut back to a character boundary gives up at most three bytes, so each
                // chunk but the last has at least 932. Four-byte characters reach that bound: 233
                // of them fill 932 bytes.
                EXPECT_GT(inst.text.size(), 935 - 4);
            }
            const QString chunk = QString::fromUtf8(inst.text);
            // Decoding replaces a broken sequence with a substitute character, so encoding again
            // would give other bytes than those sent.
            EXPECT_EQ(chunk.toUtf8(), inst.text) << "chunk " << i << " is not whole UTF-8";
            EXPECT_EQ(inst.flag, i == 0 ? 1 : (i == health->records.size() - 1 ? 3 : 2));
            joined += chunk;
        }
        EXPECT_EQ(joined, text);
    }
    // Events are chunked the same way.
    health->records.clear();
    // 600 two-byte characters are 1200 bytes, too many for one record and few enough for two.
    ASSERT_TRUE(audit.log(QStringLiteral("ü").repeated(600), 0, QString(), false, 2));
    ASSERT_EQ(health->records.size(), 2);
    for (const auto &r : health->records)
        EXPECT_LE(r.payload.size(), 976);
}

TEST_F(Audit, SplitChunksKeepsWholeCharacters)
{
    const QByteArray text = QStringLiteral("aé€").toUtf8(); // 1 + 2 + 3 bytes
    // With a limit of 2 the first chunk stops after the one-byte letter, as adding half of the
    // next character would split it. A three-byte character cannot fit at all and is cut by bytes,
    // so the splitting still moves forward.
    EXPECT_EQ(CAuditLog::splitChunks(text, 2), (QVector<QByteArray>{"a", QStringLiteral("é").toUtf8(),
                                                                     QByteArray("\xe2\x82"), QByteArray("\xac")}));
    EXPECT_EQ(CAuditLog::splitChunks(text, 3), (QVector<QByteArray>{QStringLiteral("aé").toUtf8(), QStringLiteral("€").toUtf8()}));
    // Empty input yields one empty chunk rather than none.
    EXPECT_EQ(CAuditLog::splitChunks(QByteArray(), 935), QVector<QByteArray>{QByteArray()});
}

// Selector 7 becomes code 7 in a service run and 6 otherwise; 8 stays 8 in both. Other selectors,
// zero and negative ones included, fall back to 1.
TEST_F(Audit, TextCodeBySelectorAndRunMode)
{
    struct Case
    {
        int selector;
        bool service;
        quint32 code;
    };
    const std::vector<Case> cases = {{1, false, 1}, {7, true, 7}, {7, false, 6}, {8, true, 8},
                                     {8, false, 8}, {3, false, 1}, {0, true, 1}, {-2, false, 1}};
    CAuditLog audit;
    for (const Case &c : cases) {
        // The mode changes after the audit object was built, so the code has to be chosen on each
        // call rather than at construction.
        CGlobal::s_serviceMode = c.service;
        health->records.clear();
        ASSERT_TRUE(audit.logText(QStringLiteral("t"), c.selector));
        ASSERT_EQ(health->records.size(), 1);
        EXPECT_EQ(health->records[0].code, c.code) << c.selector << " service " << c.service;
    }
    // The mode is global and would otherwise carry over into later tests.
    CGlobal::s_serviceMode = false;
}

TEST_F(Audit, FailedCodeDescriptionWritesNothingAndRecovers)
{
    CAuditLog audit;
    // The failure persists, so both the first attempt and the retry inside log() run into it.
    health->describeCodeResult = 3;
    EXPECT_FALSE(audit.log(QStringLiteral("event"), 0, QString(), false, 3));
    EXPECT_TRUE(health->records.isEmpty());
    EXPECT_TRUE(logged("INFO", "DescribeBlackboxCode failed 3"));
    EXPECT_TRUE(logged("WARN", "Describe code failed."));
    EXPECT_TRUE(logged("INFO", "Registering VEK Code Type for success, failed"));
    EXPECT_TRUE(logged("WARN", "Log to Blackbox failed"));
    EXPECT_FALSE(audit.isReady());
    EXPECT_EQ(syslogRec->lines.size(), 1);
    // The retry re-initialised after giving back the first feeder and count.
    EXPECT_EQ(health->calls.count("Init"), 2);
    EXPECT_EQ(health->calls.count("Unregister 42"), 1);
    // The retry opened the channel again, so one opening remains even though the object reports
    // not ready.
    EXPECT_EQ(health->openCount, 1);

    // Once the controller takes descriptions again, the next event goes through.
    health->describeCodeResult = 0;
    // This call has to start again from the not-ready state. An unchanged count of one afterwards
    // shows that the earlier opening was not left to pile up.
    EXPECT_TRUE(audit.log(QStringLiteral("event"), 0, QString(), false, 3));
    EXPECT_EQ(health->records.size(), 1);
    EXPECT_EQ(health->openCount, 1);
}

TEST_F(Audit, CodeRegisteredEarlierIsStillWrittenWhenDescriptionFails)
{
    CAuditLog audit;
    ASSERT_TRUE(audit.logText(QStringLiteral("first"), 1));
    // Selecting the code now fails, but the first text already went through with code 1. The
    // second is therefore still sent and reported as written, and the failure only shows in the
    // log and in isReady().
    health->setCodeResult = 4;
    EXPECT_TRUE(audit.logText(QStringLiteral("second"), 1));
    EXPECT_TRUE(logged("INFO", "SetBlackboxFeederCode failed 4"));
    EXPECT_FALSE(audit.isReady());
    EXPECT_EQ(health->records.size(), 2);
    EXPECT_FALSE(logText().contains("Describe code failed."));
    // Not ready: the next buffer text re-initialises and is not sent.
    EXPECT_FALSE(audit.logText(QStringLiteral("third"), 1));
    EXPECT_EQ(health->records.size(), 2);
    // Selecting a code is not part of start-up, so the object becomes ready although setCodeResult
    // still refuses.
    EXPECT_TRUE(audit.isReady());
}

// A field result of 5 is treated as an invalid handle. Recovery allocates a class and registers a
// feeder without another Init, then repeats the refused field with handle 43.
TEST_F(Audit, InvalidFeederHandleRegistersAgainOnce)
{
    CAuditLog audit;
    // The answers are queued after construction, so start-up got class 7 and handle 42 and only
    // the recovery sees class 9.
    health->fieldResults = {5};
    health->allocateResults = {9};
    health->calls.clear();
    ASSERT_TRUE(audit.log(QStringLiteral("event"), 0, QString(), false, 2));
    EXPECT_TRUE(logged("INFO", "UploadFieldDescriptor: Invalid handle; calling InitFeeders"));
    EXPECT_EQ(health->calls.mid(0, 5), (QStringList{"DescribeCode 42 96", "DescribeField 42 96", "Allocate VEK",
                                                    "Register VEK 9 2000000 976", "DescribeField 43 96"}));
    ASSERT_EQ(health->records.size(), 1);
    EXPECT_EQ(health->records[0].handle, 43u);
    // The repeated field names the new class.
    EXPECT_EQ(uchar(health->fieldDescriptors.at(1).at(1)), 9);
}

TEST_F(Audit, InvalidFeederHandleWithFailedRecovery)
{
    struct Case
    {
        const char *what;
        QList<int> allocate;
        QList<int> reg;
        QList<int> fields;
        // Tells whether the log must contain the field-failure line. A refused feeder during
        // recovery is the one case that ends without it.
        bool failureLine;
    };
    const std::vector<Case> cases = {
        {"class refused", {-1}, {}, {5}, true},
        {"feeder refused", {}, {6}, {5}, false},
        {"still invalid", {}, {}, {5, 5}, true},
        {"other field failure", {}, {}, {8}, true},
    };
    for (const Case &c : cases) {
        // The line check searches the whole file, so each case starts with an empty log; a line
        // from an earlier case would otherwise count for this one.
        CGlobal::closeGlobalLogger();
        QFile::remove(QStringLiteral("/opt/vek/tmp/vek_1.log"));
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
        auto fake = QSharedPointer<FakeHealthLog>::create();
        CHealthLogClient::setInstance(fake);
        // Built before the failures are queued, so start-up succeeds and the queued answers are
        // left for log().
        CAuditLog audit;
        fake->allocateResults = c.allocate;
        fake->registerResults = c.reg;
        fake->fieldResults = c.fields;
        CHealthLogClient::setInstance({}); // the retry inside log() finds no channel
        EXPECT_FALSE(audit.log(QStringLiteral("event"), 0, QString(), false, 2)) << c.what;
        EXPECT_TRUE(fake->records.isEmpty()) << c.what;
        EXPECT_EQ(logText().contains("UploadFieldDescriptor: DescribeBlackboxField failed"), c.failureLine) << c.what;
        EXPECT_TRUE(logged("WARN", "Describe code failed.")) << c.what;
    }
}

TEST_F(Audit, FailedRecordIsReportedAndRetriedOnce)
{
    CAuditLog audit;
    health->logResult = 9;
    EXPECT_FALSE(audit.log(QStringLiteral("event"), 1, QString(), false, 3));
    EXPECT_TRUE(logged("INFO", "Failed to Logged the Message to Blackbox with error code 9"));
    EXPECT_TRUE(logged("INFO", "The return code from Blackbox is: 9"));
    EXPECT_TRUE(logged("WARN", "Log to Blackbox failed"));
    EXPECT_EQ(health->calls.count("Init"), 2);
    // The fake stores refused data too, so the two records are the first attempt and its single
    // retry.
    EXPECT_EQ(health->records.size(), 2);
}

TEST_F(Audit, OnlyTheLastChunkDecides)
{
    // A failing first chunk is only logged.
    struct FirstFails : public FakeHealthLog
    {
        // The base call stores the record first, so a size of one identifies the first chunk,
        // whose failure is then reported as 7.
        int LogBlackboxData(quint32 h, const unsigned char *d, quint32 s) override
        {
            FakeHealthLog::LogBlackboxData(h, d, s);
            return records.size() == 1 ? 7 : 0;
        }
    };
    auto fake = QSharedPointer<FirstFails>::create();
    CHealthLogClient::setInstance(fake);
    CAuditLog audit;
    // 1000 characters split into 935 and 65, and the successful second chunk determines the
    // result.
    EXPECT_TRUE(audit.logText(QString(1000, QLatin1Char('z')), 1));
    EXPECT_EQ(fake->records.size(), 2);
    EXPECT_TRUE(logged("INFO", "The return code from Blackbox is: 7"));
}

TEST_F(Audit, CleanupGivesEverythingBack)
{
    {
        CAuditLog audit;
        ASSERT_TRUE(audit.isReady());
        EXPECT_TRUE(syslogRec->isOpen);
        // Cleared inside the scope, so the list holds just the calls made by the destructor. The
        // feeder is given back before the channel is closed.
        health->calls.clear();
    }
    EXPECT_EQ(health->calls, (QStringList{"Unregister 42", "Terminate"}));
    EXPECT_EQ(health->openCount, 0);
    EXPECT_FALSE(syslogRec->isOpen);
    EXPECT_TRUE(logged("INFO", "In cleanup of AuditLog"));

    // A refused unregistration is logged but must not stop Terminate, or the opening count would
    // stay at one.
    health->unregisterResult = 2;
    {
        CAuditLog audit;
        audit.cleanup();
        EXPECT_FALSE(audit.isReady());
    }
    EXPECT_TRUE(logged("INFO", "UnregisterBlackboxFeeder failed 2"));
    EXPECT_EQ(health->openCount, 0);
}

// Unlike log(), logText() does not send after bringing the health log up again. It returns false,
// so the caller has to keep the text and offer it once more.
TEST_F(Audit, LogTextWhenNotReadyReinitialisesWithoutSending)
{
    health->initResult = 0;
    CAuditLog audit;
    // The channel becomes available only after the constructor has failed, which leaves start-up
    // to the first logText() call.
    health->initResult = 1;
    EXPECT_FALSE(audit.logText(QStringLiteral("buffer"), 7));
    EXPECT_TRUE(health->records.isEmpty());
    EXPECT_TRUE(audit.isReady());
    EXPECT_TRUE(audit.logText(QStringLiteral("buffer"), 7));
    EXPECT_EQ(health->records.size(), 1);
}

// ---- the logger's audit buffers ----

namespace {

// A logger without position text, so record sizes are easy to reckon: a record
// of an INFO message of m characters takes 43 + m bytes; the banner 124.
class AuditBuffers : public Audit
{
protected:
    // The base part goes first so the fakes exist before this logger is used. The fixed clock
    // gives each record the same time stamp, and removing an old file keeps earlier content out.
    void SetUp() override
    {
        Audit::SetUp();
        globaltest::FixedClock::install();
        logger.init();
        QFile::remove(path);
        ASSERT_TRUE(logger.addLogFile(path, QStringLiteral("Buffers")));
    }
    void write(int level, int codeType, int messageLength)
    {
        writeLogEntry(&logger, path, level, "b.cpp", 1, QString(messageLength, QLatin1Char('m')), codeType);
    }
    // Installation records written so far, by code.
    QList<quint32> codes() const { return recordCodes(); }
    // Adds up text bytes only, without GUID, flag and terminators, so the sum compares directly
    // with banner and record sizes. Event records lack the leading zero byte and count as nothing.
    int sentBytes() const
    {
        int n = 0;
        for (const auto &r : health->records)
            n += parseInstallation(r.payload).text.size();
        return n;
    }

    const QString path = QStringLiteral("/opt/vek/tmp/buffers.log");
    CLogger logger{QStringLiteral("Buffers"), false, 3};
};

// The visible text is 64 characters, padded with blanks to 122; two line feeds make it 124.
const QByteArray kBanner = "VEK Version: 3.0.0..KIVTOOLS_SVN_BRANCH.KIVTOOLS_SVN_VERSION.x64"
                           + QByteArray(122 - 64, ' ') + "\n\n";

} // namespace

// Warnings and errors written with code type 0 go to the buffer of type 7, while plain information
// does not. Banner and both records come to 124 + 49 + 51 = 224 bytes, so one record carries them.
TEST_F(AuditBuffers, WarningsAndErrorsJoinTheServiceBuffer)
{
    write(LOG_INFO, 0, 5);   // not buffered
    write(LOG_WARN, 0, 6);   // code type 7
    write(LOG_ERROR, 0, 7);  // code type 7
    write(LOG_INFO, 2, 8);   // event code types are not buffered
    write(LOG_INFO, 5, 8);
    flushAuditLog(&logger);
    ASSERT_EQ(health->records.size(), 1);
    EXPECT_EQ(health->records[0].code, 6u); // command run
    const Installation inst = parseInstallation(health->records[0].payload);
    ASSERT_EQ(kBanner.size(), 124);
    EXPECT_EQ(inst.text, kBanner + "[WARN] :: " + globaltest::kFixedStamp + " :: mmmmmm\n\n" + "[ERROR] :: "
                             + globaltest::kFixedStamp + " :: mmmmmmm\n\n");
    // Sent buffers are emptied.
    flushAuditLog(&logger);
    EXPECT_EQ(health->records.size(), 1);
}

// The buffer is sent only when it grows past 1024 bytes. Nine records of 100 bytes and the banner
// reach 1024 exactly and stay; one more character sends it at once.
TEST_F(AuditBuffers, SizeThresholdSendsAbove1024Bytes)
{
    struct Case
    {
        std::vector<int> messages;
        bool sent;
    };
    // 124 banner + records of 43 + m bytes.
    const std::vector<Case> cases = {
        {{57, 57, 57, 57, 57, 57, 57, 57, 57}, false}, // exactly 1024
        {{57, 57, 57, 57, 57, 57, 57, 57, 58}, true},  // 1025
    };
    for (const Case &c : cases) {
        // The second round also has to get rid of the 1024 bytes the first left unsent; those
        // records are cleared next, and the new buffer begins with a banner again.
        flushAuditLog(&logger); // creates the audit object, empties buffers
        health->records.clear();
        for (int m : c.messages)
            write(LOG_INFO, 1, m);
        EXPECT_EQ(sentBytes(), c.sent ? 1025 : 0) << c.sent;
        if (c.sent) {
            // 1025 bytes split into 935 and 90.
            EXPECT_EQ(codes(), (QList<quint32>{1, 1})); // two chunks
        }
    }
}

TEST_F(AuditBuffers, NoAuditObjectNoSend)
{
    // Without a writeAuditLog or flushAuditLog the logger has no audit object,
    // so a full buffer just grows.
    for (int i = 0; i < 30; ++i)
        write(LOG_INFO, 1, 90);
    EXPECT_TRUE(health->records.isEmpty());
    flushAuditLog(&logger);
    // Each record is 43 + 90 = 133 bytes, giving 4114 in total. Four chunks of 935 hold 3740, so a
    // fifth is needed.
    EXPECT_EQ(sentBytes(), 124 + 30 * 133);
    EXPECT_EQ(health->records.size(), 5);
}

// Type 6 records pass the size limit without being sent; a type 7 record sends them. That record
// is only 44 bytes, so it could not pass 1024 if the two types did not share a buffer.
TEST_F(AuditBuffers, OnDemandRecordsWaitForTheNextServiceRecord)
{
    CGlobal::s_serviceMode = true;
    flushAuditLog(&logger);
    for (int i = 0; i < 20; ++i)
        write(LOG_INFO, 6, 90);
    EXPECT_TRUE(health->records.isEmpty());
    write(LOG_INFO, 7, 1);
    ASSERT_FALSE(health->records.isEmpty());
    EXPECT_EQ(health->records[0].code, 7u); // service run
    CGlobal::s_serviceMode = false;
}

// Buffers go out in a fixed order, 1, then 7 (sent as 6 in a command run), then 8, whatever the
// order of writing. A failed send neither stops the following buffers nor empties its own.
TEST_F(AuditBuffers, FlushOrderAndFailedSendsKeepTheText)
{
    flushAuditLog(&logger);
    write(LOG_INFO, 8, 3);
    write(LOG_WARN, 0, 3);
    write(LOG_INFO, 1, 3);
    health->logResult = 9;
    flushAuditLog(&logger);
    // One record per buffer shows that a failed buffer text is not tried again within the same
    // flush, unlike an event.
    EXPECT_EQ(codes(), (QList<quint32>{1, 6, 8}));
    health->records.clear();
    health->logResult = 0;
    flushAuditLog(&logger);
    EXPECT_EQ(codes(), (QList<quint32>{1, 6, 8}));
    health->records.clear();
    flushAuditLog(&logger);
    EXPECT_TRUE(health->records.isEmpty());
}

TEST_F(AuditBuffers, WriteAuditLogCreatesTheAuditObjectOnce)
{
    writeAuditLog(&logger, QStringLiteral("Service started"), 0, QString(), false, 3);
    writeAuditLog(&logger, QStringLiteral("Service stopped"), 0, QString(), false, 3);
    // A single Init for two events shows that the second call reuses the audit object made by the
    // first.
    EXPECT_EQ(health->calls.count("Init"), 1);
    ASSERT_EQ(syslogRec->lines.size(), 2);
    EXPECT_EQ(syslogRec->lines[1].second, QByteArray("Service stopped"));
    EXPECT_EQ(health->records.size(), 2);
}

// A default-constructed logger and a null one are both accepted and ignored; not even Init is
// called, so no audit object came into being.
TEST_F(AuditBuffers, LoggersWithoutPrivatePartIgnoreAudit)
{
    CLogger bare;
    writeAuditLog(&bare, QStringLiteral("x"), 0, QString(), false, 3);
    flushAuditLog(&bare);
    writeAuditLog(nullptr, QStringLiteral("x"), 0, QString(), false, 3);
    flushAuditLog(nullptr);
    EXPECT_TRUE(syslogRec->lines.isEmpty());
    EXPECT_TRUE(health->calls.isEmpty());
}

TEST_F(AuditBuffers, GlobalLoggerAuditLogsIntoItselfAndEndsWithIt)
{
    // The audit object of the global logger writes its own lines into the same
    // logger while running under its lock.
    writeAuditLog(CGlobal::s_logger, QStringLiteral("Service started"), 0, QString(), false, 3);
    // One warning of 1100 characters passes the 1024-byte limit by itself, so the buffer is sent
    // from within this write.
    VEK_LOG(LOG_WARN, QString(1100, QLatin1Char('w')));
    EXPECT_EQ(health->records.size(), 3); // the event, then buffer 7 in two chunks
    health->calls.clear();
    // Deleting the logger has to end its audit object while the log file can still be written,
    // because the cleanup line must reach that file.
    CGlobal::deleteGlobalLogger();
    EXPECT_EQ(health->calls, (QStringList{"Unregister 42", "Terminate"}));
    EXPECT_TRUE(vektest::readFile(CGlobal::s_logFile).contains("In cleanup of AuditLog"));
}
