// Gathering the engine's logs with the stand-in's script, in the engine
// directory and beside the executable: which script runs with what, the kept
// name, the move into the agent's logs directory, the prune and the failures.
#include "enginefixture.h"

#include <QCoreApplication>

using namespace enginetest;

namespace {

const QString kLogsDir = QStringLiteral("/opt/vek/tmp/logs");

QString appDirectory()
{
    return QCoreApplication::applicationDirPath();
}

bool setAge(const QString &path, int seconds)
{
    return vektest::ageFile(path, seconds);
}

} // namespace

class GatherLogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        // Saved after initTempDirectory has set it, because one case points it at a missing
        // directory and TearDown has to restore the working value.
        m_savedTempDir = CGlobal::s_tempDir;
        // The fixture installs a script into the executable's directory and deletes files there,
        // so this call has to come before the first such change.
        const std::string overlay = vektest::FakeEngine::privateExecutableDirectory();
        ASSERT_EQ(overlay, std::string());
        QDir(kEngineDir).removeRecursively();
        m_engine = std::make_unique<vektest::FakeEngine>(kEngineDir);
        ASSERT_TRUE(m_engine->installed());
        ASSERT_TRUE(vektest::FakeEngine::installGatherScript(appDirectory()));
        QDir(kLogsDir).removeRecursively();
        // A mode left in the environment would change what the script does in a case that expects
        // a plain run.
        qunsetenv("FAKERUK_GATHERLOGS");
    }
    void TearDown() override
    {
        qunsetenv("FAKERUK_GATHERLOGS");
        QFile::remove(appDirectory() + QStringLiteral("/gatherlogs.sh"));
        // When no move is asked for, the archive stays beside the executable. The pattern leaves
        // the caller's prefix open, so archives of any operation are caught.
        for (const QString &name : QDir(appDirectory()).entryList({QStringLiteral("*Logs_*")}, QDir::Files))
            QFile::remove(appDirectory() + QLatin1Char('/') + name);
        CGlobal::s_tempDir = m_savedTempDir;
        m_engine.reset();
        QDir(kLogsDir).removeRecursively();
    }
    // The script's journal line of the last gathering.
    QJsonObject lastGathering()
    {
        const QList<QJsonObject> lines = m_engine->journal(QStringLiteral("gatherlogs"));
        // Without a journal line this gives an empty object, so later lookups yield empty values
        // instead of reading past the end of a list.
        return lines.isEmpty() ? QJsonObject() : lines.last();
    }
    QStringList gatheredArguments()
    {
        QStringList argv;
        for (const QJsonValue &v : lastGathering().value("argv").toArray())
            argv << v.toString();
        // The first entry is the script's own path. Dropping it leaves just what the adapter
        // passed, so a row without arguments compares with an empty list.
        if (!argv.isEmpty())
            argv.removeFirst();
        return argv;
    }

    SavedWaits m_waits;
    QDir m_savedTempDir;
    std::unique_ptr<vektest::FakeEngine> m_engine;
};

TEST_F(GatherLogs, CallersChooseScriptAndArguments)
{
    // The adapter is expected to pass the path with links resolved. The directory has to exist at
    // this point, since canonicalPath gives an empty text for a missing one.
    const QString debug = QDir(QStringLiteral("/opt/vek/tmp")).canonicalPath() + QStringLiteral("/ruk");
    // The preference only matters when both scripts exist: the verify row prefers the engine's
    // script but has just the agent's, and that one runs. The flag debugDir adds the --debuglogdir
    // pair, and vekLogs puts -veklogs after it.
    struct Case
    {
        const char *caller;
        bool prefer, copy, vekLogs, debugDir;
        bool engineScript, appScript;
        QString ranIn; // "" when nothing runs
        QStringList arguments;
    } cases[] = {
        {"deploy", true, true, false, true, true, true, kEngineDir, {"--debuglogdir", debug}},
        {"stage, engine not preferred", false, true, false, false, true, true, appDirectory(), {}},
        {"verify, only the agent's script", true, true, false, false, false, true, appDirectory(), {}},
        {"log upload", false, false, true, true, true, true, appDirectory(), {"--debuglogdir", debug, "-veklogs"}},
        {"no script", true, true, false, false, false, false, QString(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.caller);
        // Both scripts are installed or removed for each row, because the row before may have left
        // a different set.
        if (c.engineScript)
            ASSERT_TRUE(vektest::FakeEngine::installGatherScript(kEngineDir));
        else
            QFile::remove(kEngineDir + QStringLiteral("/gatherlogs.sh"));
        if (c.appScript)
            ASSERT_TRUE(vektest::FakeEngine::installGatherScript(appDirectory()));
        else
            QFile::remove(appDirectory() + QStringLiteral("/gatherlogs.sh"));
        m_engine->clearJournal();
        // The marker shows whether the output argument was touched; when no script is found it has
        // to stay as it was.
        QString logsFile = QStringLiteral("unchanged");
        const bool gathered =
            CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Deploy"), c.prefer, c.copy, kEngineDir, logsFile, c.vekLogs,
                                             c.debugDir);
        EXPECT_EQ(gathered, !c.ranIn.isEmpty());
        if (c.ranIn.isEmpty()) {
            EXPECT_TRUE(m_engine->journal().isEmpty());
            EXPECT_EQ(logsFile, QStringLiteral("unchanged"));
            EXPECT_GE(logLines(LOG_WARN, QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist \n")), 1);
            continue;
        }
        EXPECT_EQ(lastGathering().value("cwd").toString(), c.ranIn);
        EXPECT_EQ(lastGathering().value("argv").toArray().at(0).toString(), c.ranIn + QStringLiteral("/gatherlogs.sh"));
        EXPECT_EQ(gatheredArguments(), c.arguments);
        // The returned path names the directory the script ran in, even when the archive has been
        // moved away from there. The checks below therefore take only its file name to look in the
        // logs directory.
        EXPECT_TRUE(logsFile.startsWith(c.ranIn + QStringLiteral("/Deploy_RUK_VEK_Logs_localhost_")))
            << logsFile.toStdString();
        const QString name = QFileInfo(logsFile).fileName();
        EXPECT_EQ(QFile::exists(kLogsDir + QLatin1Char('/') + name), c.copy);
        // The archive is moved, not duplicated, so it exists in exactly one of the two places.
        EXPECT_EQ(QFile::exists(logsFile), !c.copy);
    }
}

TEST_F(GatherLogs, MissingTempDirectoryPassesTheEngineDirectory)
{
    // No such directory exists, so the adapter has no temp path to pass and falls back to a ruk
    // folder under the engine directory.
    CGlobal::s_tempDir = QDir(QStringLiteral("/opt/vek/missing"));
    QString logsFile;
    EXPECT_TRUE(CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Stage"), true, false, kEngineDir, logsFile, false, true));
    EXPECT_EQ(gatheredArguments(), QStringList({QStringLiteral("--debuglogdir"), kEngineDir + QStringLiteral("/ruk")}));
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("TEMP path is empty passing %1 as debuglogdir to gatherlog").arg(kEngineDir)),
              1);
}

TEST_F(GatherLogs, MoveKeepsTheSixNewestWhateverThePrefix)
{
    ASSERT_TRUE(QDir().mkpath(kLogsDir));
    // Seven kept archives of earlier runs, oldest first; other names stay.
    const QStringList earlier = {"Stage_RUK_VEK_Logs_localhost_1.tar.gz", "Verify_RUK_VEK_Logs_localhost_2.zip",
                                 "Deploy_RUK_VEK_Logs_localhost_3.tar.gz", "Upload_RUK_VEK_Logs_localhost_4.tar.gz",
                                 "Stage_RUK_VEK_Logs_localhost_5.tar.gz", "Deploy_RUK_VEK_Logs_localhost_6.zip",
                                 "Verify_RUK_VEK_Logs_localhost_7.tar.gz"};
    for (int i = 0; i < earlier.size(); ++i) {
        const QString path = kLogsDir + QLatin1Char('/') + earlier.at(i);
        ASSERT_TRUE(vektest::writeFile(path, "old"));
        // Ages run from 1000 seconds for the first name down to 940 for the seventh. The
        // ten-second steps leave no ties in the order of removal.
        ASSERT_TRUE(setAge(path, 1000 - i * 10));
    }
    ASSERT_TRUE(vektest::writeFile(kLogsDir + QStringLiteral("/vek.log"), "log"));
    // At 5000 seconds this is the oldest file of all, so it would be the first to go if the prune
    // looked at more than archives.
    ASSERT_TRUE(setAge(kLogsDir + QStringLiteral("/vek.log"), 5000));
    QString logsFile;
    EXPECT_TRUE(CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Deploy"), true, true, kEngineDir, logsFile, false, false));
    QStringList left = QDir(kLogsDir).entryList(QDir::Files, QDir::Name);
    // Seven earlier archives and the new one make eight, and six are kept. The two oldest go,
    // which leaves five of the earlier ones plus the new file.
    QStringList expected = earlier.mid(2);
    expected << QFileInfo(logsFile).fileName() << QStringLiteral("vek.log");
    // The new archive's name is known only after the run, so the list is sorted once it is in; the
    // directory listing is in name order too.
    expected.sort();
    EXPECT_EQ(left, expected);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Gatherlogs copied to /opt/vek/tmp/logs directory successfully\n")), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Logs file name: %1").arg(logsFile)), 1);
}

TEST_F(GatherLogs, SameKeptNameFailsTheMoveNotTheGathering)
{
    ASSERT_TRUE(QDir().mkpath(kLogsDir));
    // A kept archive left in the engine directory whose twin is already in
    // the logs directory.
    const QString left = QStringLiteral("Deploy_RUK_VEK_Logs_localhost_zz.tar.gz");
    // The two files of the same name differ in content, so the check below can tell whether the
    // kept one was overwritten.
    ASSERT_TRUE(vektest::writeFile(kEngineDir + QLatin1Char('/') + left, "engine"));
    ASSERT_TRUE(vektest::writeFile(kLogsDir + QLatin1Char('/') + left, "kept"));
    for (int i = 0; i < 7; ++i) {
        const QString path = kLogsDir + QStringLiteral("/Stage_RUK_VEK_Logs_localhost_%1.tar.gz").arg(i);
        ASSERT_TRUE(vektest::writeFile(path, "old"));
        ASSERT_TRUE(setAge(path, 1000 - i));
    }
    // An age of one second makes the twin newer than the seven others, so the prune takes those
    // first and the twin is still there to be compared.
    ASSERT_TRUE(setAge(kLogsDir + QLatin1Char('/') + left, 1));
    QString logsFile;
    // A failed move is logged as an error, but the gathering itself still reports success.
    EXPECT_TRUE(CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Deploy"), true, true, kEngineDir, logsFile, false, false));
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Gatherlogs copy failed\n")), 1);
    EXPECT_EQ(vektest::readFile(kLogsDir + QLatin1Char('/') + left), QByteArray("kept"));
    // The prune ran all the same.
    EXPECT_EQ(QDir(kLogsDir).entryList(QDir::Files).size(), 6);
}

TEST_F(GatherLogs, ScriptMisbehaviours)
{
    // The hang row lasts until this timeout, so half a second keeps the case short while the other
    // modes still have time to finish.
    CKIVRUKAdapter::s_gatherLogsTimeoutMs = 500;
    // The move is asked for in every row, yet the zip archive and the one with the older name are
    // only renamed and stay in the engine directory. The other modes fail and leave the output
    // argument alone.
    struct Case
    {
        const char *mode;
        bool gathered;
        const char *kept;   // the kept name's start, when gathered
        bool moved;
        const char *warning; // when not gathered
    } cases[] = {
        {"zip", true, "Verify_RUK_VEK_Logs_localhost_", false, nullptr},
        {"old", true, "Verify_KIVRUK_Logs_localhost_", false, nullptr},
        {"noname", false, nullptr, false, "Error while locating logs file \n"},
        {"slash", false, nullptr, false, "Error while locating logs file \n"},
        {"hang", false, nullptr, false, "Error while running gatherlogs process"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // The script inherits the mode through the environment, so it has to be set before the
        // gathering starts.
        qputenv("FAKERUK_GATHERLOGS", c.mode);
        QString logsFile = QStringLiteral("unchanged");
        // The noname and slash rows expect the same warning, so the second can only be told by the
        // count going up.
        const int before = c.warning ? logLines(LOG_WARN, QLatin1String(c.warning)) : 0;
        EXPECT_EQ(CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Verify"), true, true, kEngineDir, logsFile, false,
                                                   false),
                  c.gathered);
        if (!c.gathered) {
            EXPECT_EQ(logsFile, QStringLiteral("unchanged"));
            EXPECT_EQ(logLines(LOG_WARN, QLatin1String(c.warning)), before + 1);
            continue;
        }
        EXPECT_TRUE(logsFile.startsWith(kEngineDir + QLatin1Char('/') + QLatin1String(c.kept))) << logsFile.toStdString();
        EXPECT_TRUE(QFile::exists(logsFile)) << "renamed, not moved";
        EXPECT_FALSE(QFile::exists(kLogsDir + QLatin1Char('/') + QFileInfo(logsFile).fileName()));
    }
    // Nothing left outside the engine directory by the slash name.
    EXPECT_TRUE(QDir(QStringLiteral("/var/tmp")).entryList({QStringLiteral("*.tar.gz")}, QDir::Files).isEmpty());
}
