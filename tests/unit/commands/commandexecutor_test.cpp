// The executor base: the hook defaults, the throwing gate and displayMessage
// (console, log level, audit buffer, automode and silent).
#include "commands/commandexecutor.h"

#include "commandtesthelpers.h"

#include <stdexcept>

using commandtest::captureStdout;
using commandtest::logRecordsSince;

namespace {

// The smallest executor: it runs nothing and keeps every default.
class PlainExecutor : public CCommandExecutor
{
public:
    PlainExecutor(bool automode, bool silent) : CCommandExecutor(automode, silent, nullptr) {}
    int execute() override { return 0; }
};

// An executor whose execute consults its gate, as the concrete ones do.
class GatedExecutor : public CCommandExecutor
{
public:
    // Both output flags are off, so a refusal's text reaches the console, where a test can capture
    // it.
    explicit GatedExecutor(bool allow) : CCommandExecutor(false, false, nullptr), m_allow(allow) {}
    int execute() override
    {
        // The call is virtual, so the most derived gate decides. PlainExecutor inherits the base
        // gate, which throws, and would fail here.
        if (!isCommandAllowed())
            return 1;
        ++work;
        return 0;
    }
    bool isCommandAllowed() override
    {
        // The refusal reports itself, so execute only has to turn the false into exit code 1.
        if (!m_allow)
            displayMessage(QStringLiteral("Not now"), true, true, SeverityError, 0);
        return m_allow;
    }
    int work = 0;

private:
    bool m_allow;
};

// Gives each test a started log and a new recorder installed as the health-log instance. The
// fixture shares ownership of the recorder, so a test can read what was sent to it.
class ExecutorBase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        commandtest::startLog();
        health = QSharedPointer<commandtest::RecordingHealthLog>::create();
        CHealthLogClient::setInstance(health);
    }
    QSharedPointer<commandtest::RecordingHealthLog> health;
};

} // namespace

TEST_F(ExecutorBase, DisplayMessage)
{
    struct Case
    {
        const char *name;
        QString message;
        bool simplify, newline, automode, silent;
        int severity, auditCode;
        std::string printed;
        const char *level;  // null: no log record
        QString logged;     // the logged text (logger wrapping undone)
        int auditRecord;    // health-log record code the text is buffered under, 0 none
    };
    // Simplifying trims both ends and folds each inner run of blanks, tabs and newlines into one
    // space, giving "Staging done for two". The console newline is then added by the newline flag,
    // not kept from the input.
    const QString messy = QStringLiteral("  Staging   done\tfor\n two  \n");
    // Severity 0 logs as INFO, 1 as ERROR and 2 as WARN; the values 3 and -1 print but leave
    // neither a log record nor an audit record. The audit code counts for severity 0, where 7 ends
    // up under record 6 and 1 under record 1, while an error or a warning goes under 6 even with
    // code 1. Automode and silent suppress the console but not the log.
    const Case cases[] = {
        {"empty", QString(), true, true, false, false, 0, 0, "", nullptr, QString(), 0},
        {"empty error", QString(), true, true, false, false, 1, 0, "", nullptr, QString(), 0},
        {"simplified", messy, true, true, false, false, 0, 0, "Staging done for two\n", "INFO",
         QStringLiteral("Staging done for two"), 0},
        {"as given", QStringLiteral("  a  b"), false, true, false, false, 0, 0, "  a  b\n", "INFO",
         QStringLiteral("a  b"), 0},
        {"no newline", QStringLiteral("Ready?"), true, false, false, false, 0, 0, "Ready?", "INFO",
         QStringLiteral("Ready?"), 0},
        {"automode", QStringLiteral("auto text"), true, true, true, false, 0, 0, "", "INFO",
         QStringLiteral("auto text"), 0},
        {"silent", QStringLiteral("quiet text"), true, true, false, true, 0, 0, "", "INFO",
         QStringLiteral("quiet text"), 0},
        {"info with audit code 7", QStringLiteral("audited info"), true, true, false, false, 0, 7,
         "audited info\n", "INFO", QStringLiteral("audited info"), 6},
        {"info with audit code 1", QStringLiteral("event info"), true, true, false, false, 0, 1, "event info\n",
         "INFO", QStringLiteral("event info"), 1},
        {"error", QStringLiteral("broken thing"), true, true, false, false, 1, 1, "broken thing\n", "ERROR",
         QStringLiteral("broken thing"), 6},
        {"warning", QStringLiteral("odd thing"), true, true, false, false, 2, 1, "odd thing\n", "WARN",
         QStringLiteral("odd thing"), 6},
        {"severity 3", QStringLiteral("console only"), true, true, false, false, 3, 7, "console only\n", nullptr,
         QString(), 0},
        {"severity -1", QStringLiteral("console too"), true, true, false, false, -1, 0, "console too\n", nullptr,
         QString(), 0},
    };
    for (const Case &c : cases) {
        flushAuditLog(CGlobal::s_logger); // the audit side exists, its buffers empty
        // Clearing comes after the flush, since the flush may itself deliver text left over from
        // the previous case.
        health->records.clear();
        // The log keeps growing across the cases, so each one looks only at the records after its
        // own mark.
        const int mark = commandtest::logRecords().size();
        PlainExecutor executor(c.automode, c.silent);
        const std::string printed = captureStdout(
            [&] { executor.displayMessage(c.message, c.simplify, c.newline, c.severity, c.auditCode); });
        EXPECT_EQ(printed, c.printed) << c.name;
        const QList<commandtest::LogRecord> records = logRecordsSince(mark);
        if (c.level) {
            // Fatal on purpose: the next lines index record 0, which must exist.
            ASSERT_EQ(records.size(), 1) << c.name;
            EXPECT_EQ(records[0].level, QLatin1String(c.level)) << c.name;
            EXPECT_EQ(records[0].message, c.logged) << c.name;
        } else {
            EXPECT_TRUE(records.isEmpty()) << c.name;
        }
        // Buffered audit text has to be flushed before the recorder can be searched for it.
        flushAuditLog(CGlobal::s_logger);
        // The audited cases use texts that simplifying leaves unchanged, so this key equals what
        // was sent. An empty message gives nothing to search for and counts as no record.
        const QByteArray text = c.message.simplified().toUtf8();
        const QList<quint32> codes = text.isEmpty() ? QList<quint32>() : health->codesHolding(text);
        EXPECT_EQ(codes, c.auditRecord ? QList<quint32>{quint32(c.auditRecord)} : QList<quint32>()) << c.name;
    }
}

TEST_F(ExecutorBase, ConsoleShowsControlCharactersEscapedAndTheLogKeepsThem)
{
    PlainExecutor executor(false, false);
    const int mark = commandtest::logRecords().size();
    // The bytes are ESC, which starts the terminal's clear-screen sequence here, and BEL. Printed
    // raw, a file name like this could act on the user's terminal.
    const QString name = QStringLiteral("file\x1b[2Jname\x07.iso");
    const std::string printed = captureStdout([&] { executor.displayMessage(name, false, true, 0, 0); });
    // The doubled backslashes expect four visible characters for each control byte, with
    // upper-case hex digits: ESC becomes \x1B.
    EXPECT_EQ(printed, "file\\x1B[2Jname\\x07.iso\n");
    ASSERT_EQ(logRecordsSince(mark).size(), 1);
    EXPECT_EQ(logRecordsSince(mark)[0].message, name);
}

TEST_F(ExecutorBase, HookDefaultsChangeNothingAndTheGateThrows)
{
    PlainExecutor executor(false, false);
    executor.overrideForResetServerTask(true);
    executor.setParameters(HIntentList{HSharedPtr(new CHIntent())});
    executor.setVerifyAfterReboot(true);
    // The base accepts the true set just above but still answers false; an executor that supports
    // the feature has to override the hooks.
    EXPECT_FALSE(executor.verifyAfterReboot());
    // A try block instead of a plain throw check, because the text of the exception is compared
    // too.
    try {
        executor.isCommandAllowed();
        ADD_FAILURE() << "the base gate must throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "isCommandAllowed() is not implemented");
    }
}

TEST_F(ExecutorBase, RefusingGateStopsTheWorkThroughTheVirtualTable)
{
    for (bool allow : {true, false}) {
        // Held through the base type, as a caller would hold it, so both execute and the gate it
        // consults are reached by virtual dispatch.
        QSharedPointer<CCommandExecutor> executor(new GatedExecutor(allow));
        std::string printed;
        // Neither expected result is -1, so a call that did not run cannot pass unnoticed.
        int result = -1;
        printed = captureStdout([&] { result = executor->execute(); });
        EXPECT_EQ(result, allow ? 0 : 1);
        EXPECT_EQ(static_cast<GatedExecutor *>(executor.data())->work, allow ? 1 : 0);
        EXPECT_EQ(printed, allow ? "" : "Not now\n");
    }
}
