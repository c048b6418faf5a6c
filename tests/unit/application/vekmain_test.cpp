// The program entry in-process: exit statuses of the outcome table, the
// installer lock rule, exceptions of the command run, the crypto library
// missing, the masked argument line.
#include "appfixture.h"
#include "recordingcreator.h"

#include "../commands/commandtesthelpers.h"

#include <unistd.h>

#include "application/vekmain.h"

namespace vektest {
bool casesBuildCoreApplication()
{
    return true;
}
} // namespace vektest

namespace {

const QString kLock = QStringLiteral("/tmp/installer.lock");

class VekMain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        globaltest::useFakebin();
        m_path = qgetenv("PATH");
        globaltest::useFakebin();
    }
    void TearDown() override
    {
        QFile::remove(kLock);
        setExecutorCreator(ExecutorCreator());
        CGlobal::s_gatherLogsOnExit = false;
        CGlobal::s_esxi70 = false;
        qputenv("PATH", m_path);
        // runVek closes the logger at its end; the next case opens its own.
        globaltest::startLog();
    }
    int run(const QStringList &words, std::string *console = nullptr)
    {
        std::vector<QByteArray> storage{QByteArrayLiteral("/opt/vek/bin/vek")};
        for (const QString &w : words)
            storage.push_back(w.toLocal8Bit());
        std::vector<char *> pointers;
        for (QByteArray &b : storage)
            pointers.push_back(b.data());
        pointers.push_back(nullptr);
        int status = -1;
        const std::string out =
            commandtest::captureStdout([&]() { status = runVek(int(storage.size()), pointers.data()); });
        if (console)
            *console = out;
        return status;
    }
    QByteArray m_path;
};

TEST_F(VekMain, OutcomeTable)
{
    const struct
    {
        QStringList words;
        int status;
        std::string console;
    } cases[] = {
        {{"-version"}, 0, ""},
        {{"-nosuchverb"}, 1,
         "Command or parameter(s) is invalid or out-of-range. Use vek /help to get available commands and syntax.\n"},
        {{"/waitforupgrade"}, 1, ""},
        {{"-MIGRATEDB"}, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        std::string console;
        EXPECT_EQ(run(c.words, &console), c.status);
        if (!c.console.empty())
            EXPECT_EQ(console, c.console);
        globaltest::startLog();
    }
}

TEST_F(VekMain, AnUnsupportedServerOnlyPrintsTheRefusal)
{
    globaltest::useSystemPathOnly();
    globaltest::useFakebin(QStringLiteral("nopci"));
    std::string console;
    EXPECT_EQ(run({"-version"}, &console), 1);
    EXPECT_EQ(console, "VEK is not supported on pre-Lyn10(Lyn9/Lyn8) systems.\n");
}

TEST_F(VekMain, InstallerLockCountsOnlyAsARootOwnedRegularFile)
{
    const std::string busy = "VEK installation is in progress, please retry the command later.\n";
    const struct
    {
        const char *kind;
        QStringList words;
        int status;
        bool busyShown;
    } cases[] = {
        {"file", {"-version"}, 1, true},
        {"file", {"-installer", "-version"}, 0, false},
        {"link", {"-version"}, 0, false},
        {"directory", {"-version"}, 0, false},
        {"otheruser", {"-version"}, 0, false},
        {"none", {"-version"}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        QFile::remove(kLock);
        QDir(kLock).removeRecursively();
        const QString kind = QLatin1String(c.kind);
        if (kind == QLatin1String("file") || kind == QLatin1String("otheruser"))
            ASSERT_TRUE(vektest::writeFile(kLock, QByteArray()));
        if (kind == QLatin1String("otheruser"))
            ASSERT_EQ(::chown(kLock.toLocal8Bit().constData(), 65534, 65534), 0);
        if (kind == QLatin1String("link")) {
            ASSERT_TRUE(vektest::writeFile(QStringLiteral("/tmp/lock-target"), QByteArray()));
            ASSERT_TRUE(QFile::link(QStringLiteral("/tmp/lock-target"), kLock));
        }
        if (kind == QLatin1String("directory"))
            ASSERT_TRUE(QDir().mkpath(kLock));
        std::string console;
        EXPECT_EQ(run(c.words, &console), c.status);
        EXPECT_EQ(console.find(busy) != std::string::npos, c.busyShown) << console;
        globaltest::startLog();
    }
    QDir(kLock).removeRecursively();
    QFile::remove(QStringLiteral("/tmp/lock-target"));
}

TEST_F(VekMain, ExceptionsOfTheCommandRun)
{
    const struct
    {
        std::function<void()> thrower;
        std::string console;
        QString logLine;
    } cases[] = {
        {[]() { throw std::runtime_error("boom"); }, "boom\n", QStringLiteral("Application error: boom")},
        {[]() { throw 7; }, "Unknown application error\n", QStringLiteral("Unknown application error")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.console);
        apptest::RecordingCreator creator;
        creator.answer(true, 0, c.thrower);
        std::string console;
        globaltest::startLog();
        const QString logFile = CGlobal::s_logFile;
        EXPECT_EQ(run({"-version"}, &console), 1);
        // The text alone, as the last line (the old-database migration may
        // print its own lines before).
        ASSERT_GE(console.size(), c.console.size());
        EXPECT_EQ(console.substr(console.size() - c.console.size()), c.console);
        EXPECT_TRUE(console.size() == c.console.size() || console[console.size() - c.console.size() - 1] == '\n');
        EXPECT_TRUE(QString::fromUtf8(vektest::readFile(logFile)).contains(c.logLine) ||
                    globaltest::logText().contains(c.logLine));
    }
}

TEST_F(VekMain, ArgumentLineMasksPasswords)
{
    const struct
    {
        QString in;
        QString out;
    } cases[] = {
        {"-set AROUSERNAME=u AROPASSWORD=s3cret", "-set AROUSERNAME=u AROPASSWORD=<********>"},
        {"-import dbpassword=abc x=1", "-import dbpassword=<********> x=1"},
        {"-status", "-status"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(maskArgumentsForLog(c.in), c.out) << c.in.toStdString();
}

} // namespace
