// The engine run: what the engine receives (program, directory, arguments,
// key line, root variable), how its ending maps to a result, and the
// watcher's lifecycle around it.
#include "enginefixture.h"

#include "engine/engineconstants.h"

#include <csignal>
#include <cerrno>

using namespace enginetest;

class EngineRun : public EngineRoad
{
};

TEST_F(EngineRun, StageHandsTheEngineItsArgumentsKeyAndRoot)
{
    auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"));
    EXPECT_EQ(runOperation(*adapter, QStringLiteral("Stage")), EngineRunSuccess);
    const QJsonObject run = lastRun();
    EXPECT_EQ(run.value("refusal"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(run.value("operation").toString(), QStringLiteral("stage"));
    // The journal's argv begins with the program path, so three arguments give four entries. The
    // input file comes last, directly after -inputfileenc.
    EXPECT_EQ(texts(run.value("argv").toArray()),
              QStringList({m_engine->program(), QStringLiteral("-overridedb"), QStringLiteral("-inputfileenc"),
                           inputFile(QStringLiteral("Stage"))}));
    EXPECT_EQ(run.value("cwd").toString(), m_engine->programDirectory());
    EXPECT_TRUE(run.value("keyLineWellFormed").toBool());
    EXPECT_EQ(run.value("RUK_ROOT").toString(), kSourceDir);
    // The engine gets one of the two root names, not both. The other has to be absent, which the
    // journal shows as null rather than as an empty text.
    EXPECT_EQ(run.value("KIVRUK_ROOT"), QJsonValue(QJsonValue::Null));

    // The key travels on standard input only: not in the arguments, the
    // input file, the journal or the log.
    ASSERT_EQ(m_lastKey.size(), 32);
    EXPECT_FALSE(vektest::readFile(m_engine->journalPath()).contains(m_lastKey.toLatin1()));
    EXPECT_FALSE(vektest::readFile(inputFile(QStringLiteral("Stage"))).contains(m_lastKey.toLatin1()));
    EXPECT_FALSE(globaltest::logText().contains(m_lastKey));
    // This line prints the whole argument list, so a key passed as an argument would end up in the
    // log.
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("In runKIVRUK(); programName=%1 argList=-overridedb -inputfileenc %2")
                                     .arg(m_engine->program(), inputFile(QStringLiteral("Stage")))),
              1);
}

TEST_F(EngineRun, OlderEngineGetsItsOwnNames)
{
    // Passing false installs the engine with the older names. It comes before checkedAdapter so
    // that the adapter is prepared against this engine and not the one already installed.
    installEngine(false);
    auto adapter = checkedAdapter(QStringLiteral("7.4.0.12"));
    EXPECT_EQ(runOperation(*adapter, QStringLiteral("Stage")), EngineRunSuccess);
    const QJsonObject run = lastRun();
    EXPECT_EQ(run.value("refusal"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(run.value("program").toString(), kEngineDir + QStringLiteral("/x64/kivruk_bin_x64"));
    EXPECT_EQ(run.value("KIVRUK_ROOT").toString(), kSourceDir);
    EXPECT_EQ(run.value("RUK_ROOT"), QJsonValue(QJsonValue::Null));
}

TEST_F(EngineRun, EmptyRootLeavesTheEnvironmentAsItIs)
{
    // The case changes the environment of the test process itself. The value and the fact of being
    // set are kept apart, since qgetenv gives an empty array both for an unset variable and for an
    // empty one.
    const QByteArray saved = qgetenv("RUK_ROOT");
    const bool had = qEnvironmentVariableIsSet("RUK_ROOT");
    auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"));
    // Each row holds the value in the test process, the root handed to runKIVRUK and what the
    // engine must then see. An empty root leaves an inherited value in place, while a given root
    // replaces it.
    struct Case
    {
        const char *inherited; // nullptr: none
        QString given;
        QJsonValue seen;
    } cases[] = {
        {nullptr, QString(), QJsonValue(QJsonValue::Null)},
        {"/inherited/root", QString(), QJsonValue(QStringLiteral("/inherited/root"))},
        {"/inherited/root", QStringLiteral("/given/root"), QJsonValue(QStringLiteral("/given/root"))},
    };
    for (const Case &c : cases) {
        if (c.inherited)
            qputenv("RUK_ROOT", c.inherited);
        else
            qunsetenv("RUK_ROOT");
        // The order matters: the contents are prepared first, writing them encrypted fills in the
        // key, and runKIVRUK has to get the key that belongs to this very file.
        QStringList arguments;
        const QString text = adapter->prepareInputFileContents(QStringLiteral("Deploy"));
        QString key;
        ASSERT_EQ(adapter->writeEncryptedInputFile(text, inputFile(QStringLiteral("Deploy")), key), 0);
        adapter->buildEngineArguments(arguments, inputFile(QStringLiteral("Deploy")), QStringLiteral("Deploy"));
        EXPECT_EQ(adapter->runKIVRUK(arguments, 20000, key, c.given), EngineRunSuccess);
        EXPECT_EQ(lastRun().value("RUK_ROOT"), c.seen) << c.given.toStdString();
    }
    // A variable that was unset at the start is removed again, not set to an empty value, which a
    // child process would see as set.
    if (had)
        qputenv("RUK_ROOT", saved);
    else
        qunsetenv("RUK_ROOT");
}

TEST_F(EngineRun, ExitCodesMapToResults)
{
    // An exit code is one byte here, so a negative code arrives as 256 plus itself: -1 is seen as
    // 255, -2 as 254, -3 as 253 and -4 as 252. Both forms of a pair have to map to the same
    // result.
    const struct
    {
        int exitCode;
        int result;
    } cases[] = {{0, EngineRunSuccess},
                 {1, EngineRunSuccessRebootRequired},
                 {2, EngineRunFailed},
                 {3, EngineRunUpToDate},
                 {252, EngineRunFailed},
                 {253, EngineRunFailedToRunComponent},
                 {254, EngineRunBadParameter},
                 {255, EngineRunGeneralFailure}};
    for (const auto &c : cases) {
        auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"), {{"deploy", QJsonObject{{"exitCode", c.exitCode}}}});
        EXPECT_EQ(runOperation(*adapter, QStringLiteral("Deploy")), c.result) << c.exitCode;
        EXPECT_EQ(lastRun().value("exitCode").toInt(), c.exitCode);
    }
    // The negative forms the engine may report on other platforms.
    CKIVRUKAdapter adapter(kEngineDir, kSourceDir, nullptr, false, true);
    EXPECT_EQ(adapter.validateCommandResponse(-1), EngineRunGeneralFailure);
    EXPECT_EQ(adapter.validateCommandResponse(-2), EngineRunBadParameter);
    EXPECT_EQ(adapter.validateCommandResponse(-3), EngineRunFailedToRunComponent);
    EXPECT_EQ(adapter.validateCommandResponse(-4), EngineRunFailed);
    // Cut down to one byte, 256 would be 0 and read as success, so the mapping has to look at the
    // whole number.
    EXPECT_EQ(adapter.validateCommandResponse(256), EngineRunFailed);
}

TEST_F(EngineRun, EngineEndedBySignalIsAFailure)
{
    // Without the exit status, SIGHUP would read as exit code 1 and SIGQUIT
    // as 3: a finished run.
    const struct
    {
        const char *name;
        int number;
    } cases[] = {{"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV}, {"KILL", SIGKILL}};
    for (const auto &c : cases) {
        auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"), {{"stage", QJsonObject{{"signal", c.name}}}});
        const QString line = QStringLiteral("RUK ended by signal %1").arg(c.number);
        const int before = logLines(LOG_INFO, line);
        EXPECT_EQ(runOperation(*adapter, QStringLiteral("Stage")), EngineRunFailed) << c.name;
        EXPECT_EQ(lastRun().value("signal").toString(), QLatin1String(c.name));
        EXPECT_EQ(logLines(LOG_INFO, line), before + 1) << c.name;
    }
}

TEST_F(EngineRun, ProgramThatCannotStartStillStopsTheWatcher)
{
    auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"));
    // The program is removed only after the adapter was prepared, so the start of the engine is
    // the step that fails.
    QFile::remove(m_engine->program());
    const int before = logLines(LOG_INFO, QStringLiteral("Stopped File Watcher"));
    EXPECT_EQ(runOperation(*adapter, QStringLiteral("Stage")), EngineRunFailed);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Stopped File Watcher")), before + 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("output = [] error = []")), 1);
    EXPECT_TRUE(m_engine->journal().isEmpty());
}

TEST_F(EngineRun, TimeoutKillsTheEngine)
{
    auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"), {{"verify", QJsonObject{{"delayMs", 30000}}}});
    EXPECT_EQ(runOperation(*adapter, QStringLiteral("Verify"), 300), EngineRunFailed);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Timeout occurred = 300 \n")), 1);
    const QList<QJsonObject> starts = m_engine->journal(QStringLiteral("start"));
    ASSERT_EQ(starts.size(), 1);
    // A start entry without an end entry shows that the engine was running and was cut off.
    EXPECT_TRUE(m_engine->journal(QStringLiteral("end")).isEmpty());
    // Nothing of it is left.
    const pid_t pid = static_cast<pid_t>(starts.first().value("pid").toInt());
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody has waited for would still be found, so ESRCH shows that it was also reaped.
    errno = 0;
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(EngineRun, OutputIsLoggedUpToItsFirstNul)
{
    auto adapter = checkedAdapter(QStringLiteral("8.1.0.5"),
                                  {{"deploy", QJsonObject{{"stdout", QStringLiteral("  done\nall") + QChar(0) + "hidden"},
                                                          {"stderr", QStringLiteral("warned ")}}}});
    EXPECT_EQ(runOperation(*adapter, QStringLiteral("Deploy")), EngineRunSuccess);
    // Spaces at both ends are trimmed, the line break inside stays, and the text after the NUL is
    // dropped.
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("output = [done\nall] error = [warned]")), 1);
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("hidden")));
}
