// VERSION: the version text alone or the notice and the product line, on the
// console unless a display flag is set, always in the log; result 0, and
// nothing read or written.
#include "application/versioncommandexecutor.h"

#include "../commands/commandtesthelpers.h"

#include <QDirIterator>

namespace {

const QString kNotice = QStringLiteral("Copyright (C) 2026 Brel. All rights reserved.");
const QString kProductLine = QStringLiteral("Integrated Vektools version 3.0.0.");

class VersionVerb : public ::testing::Test
{
protected:
    // Runs before each test, so the log helpers used below have a started log to read from.
    void SetUp() override { commandtest::startLog(); }
};

// Snapshot of the tree as strings, each a path, a space and the file's bytes in hex. Two equal
// snapshots mean that no file outside tmp appeared, vanished or changed its contents; empty
// directories and timestamps are not covered.
QStringList vitalFiles()
{
    QStringList files;
    QDirIterator it(QStringLiteral("/opt/vek"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.startsWith(QLatin1String("/opt/vek/tmp/")))
            files << path + QLatin1Char(' ') + QString::fromLatin1(vektest::readFile(path).toHex());
    }
    // QDirIterator promises no order, so unsorted lists could differ for the same files.
    files.sort();
    return files;
}

} // namespace

TEST_F(VersionVerb, ConsoleAndLogByFormAndDisplayFlags)
{
    // Either display flag alone empties the console text, while the logged lines depend on
    // shortForm alone: the last row sets both flags and still logs the bare version.
    const struct
    {
        bool shortForm;
        bool automode;
        bool silent;
        const char *console;
        QStringList logged;
    } cases[] = {
        {true, false, false, "3.0.0.\n", {QStringLiteral("3.0.0.")}},
        {false, false, false, "Copyright (C) 2026 Brel. All rights reserved.\nIntegrated Vektools version 3.0.0.\n",
         {kNotice, kProductLine}},
        {false, true, false, "", {kNotice, kProductLine}},
        {false, false, true, "", {kNotice, kProductLine}},
        {true, true, true, "", {QStringLiteral("3.0.0.")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.shortForm << c.automode << c.silent);
        const QStringList before = vitalFiles();
        // No metadata interface at all: the verb reads nothing through it.
        CVersionCommandExecutor version(c.automode, c.silent, nullptr, c.shortForm);
        EXPECT_TRUE(version.isCommandAllowed());
        // Marks the log's length before execute, so the records compared below are those added
        // from here on.
        const int mark = commandtest::logRecords().size();
        // Starts at -1 so that the 0 checked below has to come from execute.
        int result = -1;
        EXPECT_EQ(commandtest::captureStdout([&] { result = version.execute(); }), c.console);
        EXPECT_EQ(result, 0);
        const QList<commandtest::LogRecord> records = commandtest::logRecordsSince(mark);
        EXPECT_EQ(commandtest::messagesOf(records), c.logged);
        for (const commandtest::LogRecord &r : records)
            EXPECT_EQ(r.level, QStringLiteral("INFO"));
        EXPECT_EQ(vitalFiles(), before);
    }
}
