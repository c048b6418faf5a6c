// The program entry in-process: exit statuses of the outcome table, the
// installer lock rule, exceptions of the command run, the crypto library
// missing, the masked argument line.
#include "appfixture.h"
#include "recordingcreator.h"

#include "../commands/commandtesthelpers.h"

#include <QJsonArray>

#include <csignal>
#include <unistd.h>

#include "application/vekmain.h"
#include "namespaces/enginelogs.h"
#include "global/opensslloader.h"
#include "namespaces/nyrinterface.h"

namespace {

const QString kLock = QStringLiteral("/tmp/installer.lock");

// runVek over "/opt/vek/bin/vek" and the words; its exit status.
int runMain(const QStringList &words, std::string *console = nullptr)
{
    // Owns the bytes that argv points into, so it has to outlive the call to runVek. The pointers
    // are collected once the list is complete, and data() gives a writable buffer even for the
    // literal.
    std::vector<QByteArray> storage{QByteArrayLiteral("/opt/vek/bin/vek")};
    for (const QString &w : words)
        storage.push_back(w.toLocal8Bit());
    std::vector<char *> pointers;
    for (QByteArray &b : storage)
        pointers.push_back(b.data());
    // argv ends with a null pointer as the C++ standard requires; the count passed to runVek comes
    // from storage and leaves it out.
    pointers.push_back(nullptr);
    int status = -1;
    const std::string out =
        commandtest::captureStdout([&]() { status = runVek(int(storage.size()), pointers.data()); });
    if (console)
        *console = out;
    return status;
}

// Sets an environment variable for its lifetime (null: unset).
class ScopedEnv
{
public:
    // Whether the variable existed is remembered separately, because qgetenv gives an empty value
    // both for an unset and for an empty variable, and the destructor has to restore the right one
    // of the two.
    ScopedEnv(const char *name, const char *value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_old = qgetenv(name);
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // The pointer is kept, not the text, so the name has to outlive the object; the tests pass
    // string literals.
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// The update engine's log gathering: an archive of a few bytes.
struct ArchiveEngine : CEngineLogs
{
    QString archive = QStringLiteral("/opt/vek/tmp/stagingdirectory/gatherlogs.zip");
    bool isRUKDebrandedVersion(const QString &) override { return true; }
    bool gatherEngineLogs(const QString &, int, int, const QString &, QString &path, int, bool) override
    {
        // The directory may not exist yet, and the archive must really be on disk, since the
        // caller gets just its path and a true result.
        QDir().mkpath(QFileInfo(archive).path());
        vektest::writeFile(archive, QByteArray(100, 'z'));
        path = archive;
        return true;
    }
};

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
        m_savedSleep = CNYRAdapter::s_retrySleep;
        // Replaces the pause between controller retries, so a run that cannot reach a controller
        // fails without real delays.
        CNYRAdapter::s_retrySleep = apptest::noRetryWait;
    }
    void TearDown() override
    {
        // A lock left behind would make later runs end with 1 before they reach their command. The
        // static flags and the executor creator are reset for the same reason: they outlive the
        // fixture.
        QFile::remove(kLock);
        setExecutorCreator(ExecutorCreator());
        CGlobal::s_gatherLogsOnExit = false;
        CGlobal::s_esxi70 = false;
        qputenv("PATH", m_path);
        CNYRAdapter::s_retrySleep = m_savedSleep;
        // runVek closes the logger at its end; the next case opens its own.
        globaltest::startLog();
    }
    int run(const QStringList &words, std::string *console = nullptr) { return runMain(words, console); }
    QByteArray m_path;
    void (*m_savedSleep)(int) = nullptr;
};

TEST_F(VekMain, OutcomeTable)
{
    const struct
    {
        QStringList words;
        int status;
        // Empty means that the output is not compared, not that nothing may be printed.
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
        if (!c.console.empty()) {
            EXPECT_EQ(console, c.console);
        }
        // The run has closed the logger, so the next row needs a new one.
        globaltest::startLog();
    }
}

// The ends before the command run: which of them log the argument line,
// and none runs the command.
TEST_F(VekMain, EarlyEndsBeforeTheCommandRun)
{
    // "x/WaitForUpgrade2" and "x-migratedb" show that these words are found inside an argument and
    // without regard to case. With the lock present, -status ends before its argument line is
    // logged, while the migratedb word still gets its line. Just -version reaches the command run.
    const struct
    {
        QStringList words;
        bool lock;
        int status;
        bool argumentLine;
    } cases[] = {
        {{"/waitforupgrade"}, false, 1, false},
        {{"x/WaitForUpgrade2"}, false, 1, false},
        {{"-status"}, true, 1, false},
        {{"-MIGRATEDB"}, false, 1, true},
        {{"x-migratedb"}, true, 1, true},
        {{"-version"}, false, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString() + (c.lock ? " with the lock" : ""));
        if (c.lock) {
            ASSERT_TRUE(vektest::writeFile(kLock, QByteArray()));
        }
        // Created anew for each row, so its list of requests starts empty and the count below
        // belongs to this run alone.
        apptest::RecordingCreator creator;
        // The log is emptied too, which is why the counts below are compared as plain numbers and
        // not as differences.
        globaltest::startEmptyLog();
        EXPECT_EQ(run(c.words), c.status);
        // Removed straight after the run, so the next row starts without a lock unless it asks for
        // one.
        QFile::remove(kLock);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Arguments=") + c.words.value(0)),
                  c.argumentLine ? 1 : 0);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Executing OnDemand mode command")),
                  c.status == 0 ? 1 : 0);
        // In this table status 0 belongs to the one row that runs a command, so it can stand for
        // the expected number of requests and of OnDemand lines.
        EXPECT_EQ(creator.requests.size(), c.status == 0 ? 1u : 0u);
    }
}

TEST_F(VekMain, AnUnsupportedServerOnlyPrintsTheRefusal)
{
    // The usual fake programs have to leave PATH first, or they would still be found beside the
    // "nopci" set.
    globaltest::useSystemPathOnly();
    globaltest::useFakebin(QStringLiteral("nopci"));
    // No logger yet: the refusal comes before the log is opened.
    CGlobal::deleteGlobalLogger();
    const QStringList logsBefore = QDir(QStringLiteral("/opt/vek/tmp")).entryList({QStringLiteral("*.log")});
    std::string console;
    EXPECT_EQ(run({"-version"}, &console), 1);
    EXPECT_EQ(console, "VEK is not supported on pre-Lyn10(Lyn9/Lyn8) systems.\n");
    // Checked in two ways: no logger object may exist after the run, and the list of log files
    // must be the same as before it.
    EXPECT_EQ(CGlobal::s_logger, nullptr);
    EXPECT_EQ(QDir(QStringLiteral("/opt/vek/tmp")).entryList({QStringLiteral("*.log")}), logsBefore);
}

TEST_F(VekMain, InstallerLockCountsOnlyAsARootOwnedRegularFile)
{
    const std::string busy = "VEK installation is in progress, please retry the command later.\n";
    const struct
    {
        // Names what is put at the lock path. "otheruser" is a regular file with a foreign owner,
        // and "none" leaves the path empty.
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
        // QFile::remove takes away a file or the link itself, but not a directory, so both calls
        // are needed to clear whatever the row before left there.
        QFile::remove(kLock);
        QDir(kLock).removeRecursively();
        const QString kind = QLatin1String(c.kind);
        if (kind == QLatin1String("file") || kind == QLatin1String("otheruser")) {
            ASSERT_TRUE(vektest::writeFile(kLock, QByteArray()));
        }
        if (kind == QLatin1String("otheruser")) {
            // Giving the file to another user needs root, which is also what makes the plain
            // "file" row root-owned.
            ASSERT_EQ(::chown(kLock.toLocal8Bit().constData(), 65534, 65534), 0);
        }
        if (kind == QLatin1String("link")) {
            // The target is itself a plain file of the same owner as in the "file" row. A check
            // that followed the link would accept it, so this row shows that the link itself is
            // judged.
            ASSERT_TRUE(vektest::writeFile(QStringLiteral("/tmp/lock-target"), QByteArray()));
            ASSERT_TRUE(QFile::link(QStringLiteral("/tmp/lock-target"), kLock));
        }
        if (kind == QLatin1String("directory")) {
            ASSERT_TRUE(QDir().mkpath(kLock));
        }
        std::string console;
        EXPECT_EQ(run(c.words, &console), c.status);
        // Searched for as a part of the output, because a run that goes on may print lines of its
        // own.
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
        // The second row throws an int, which is no std::exception, so it reaches a handler that
        // has no message to show and falls back to the fixed text.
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
        // The recorded executor is set to answer 0, so the status 1 expected below can come from
        // the exception alone.
        creator.answer(true, 0, c.thrower);
        std::string console;
        globaltest::startLog();
        // Noted before the run, which closes the logger; the log line is then accepted from this
        // file or from the current log.
        const QString logFile = CGlobal::s_logFile;
        EXPECT_EQ(run({"-version"}, &console), 1);
        // The text alone, as the last line (the old-database migration may
        // print its own lines before).
        ASSERT_GE(console.size(), c.console.size());
        EXPECT_EQ(console.substr(console.size() - c.console.size()), c.console);
        // The character before the text must be a line end, so that it stands on a line of its
        // own. For "boom\n", five characters, that is the sixth from the end. If the text is the
        // whole output there is no such character, and the first half of the condition applies.
        EXPECT_TRUE(console.size() == c.console.size() || console[console.size() - c.console.size() - 1] == '\n');
        EXPECT_TRUE(QString::fromUtf8(vektest::readFile(logFile)).contains(c.logLine) ||
                    globaltest::logText().contains(c.logLine));
    }
}

TEST_F(VekMain, ArgumentLineMasksPasswords)
{
    // Values of six and three characters both become the same eight asterisks, so the log does not
    // show the length of a password. The name is matched inside AROPASSWORD and dbpassword in
    // either case, the user name stays readable, and the masking stops at the space before x=1.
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

TEST_F(VekMain, CommandResultsGiveTheExitStatus)
{
    const struct
    {
        int result;
        int status;
    } cases[] = {{0, 0}, {34, 0}, {1, 1}, {28, 1}, {15, 1}, {33, 1}, {35, 1}};
    // Results 0 and 34 count as success and the others become 1, so the result itself is not
    // passed on: 28 gives 1. The neighbours 33 and 35 pin the exception to exactly 34.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        apptest::RecordingCreator creator;
        creator.answer(true, c.result);
        globaltest::startLog();
        EXPECT_EQ(run({"-version"}), c.status);
        // Confirms that the command was executed once. Otherwise a status of 1 could come from an
        // end before the command run.
        ASSERT_EQ(creator.runs.size(), 1u);
    }
}

TEST_F(VekMain, EnvironmentFlagsGiveOfflineAndMiniIso)
{
    // Just the value "1" switches a flag on: "yes", "2", "0" and "abc" count as off. When both are
    // "1" the mini ISO flag wins and the command is created as not offline; it becomes offline
    // after the command, as the second log line says.
    const struct
    {
        const char *halcyx;
        const char *miniIso;
        bool offline;
        bool miniIsoOn;
    } cases[] = {
        {nullptr, nullptr, false, false},
        {"1", nullptr, true, false},
        {"1", "1", false, true},
        {nullptr, "1", false, true},
        {"yes", nullptr, false, false},
        {"2", "0", false, false},
        {"1", "abc", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("HALCYX=") + (c.halcyx ? c.halcyx : "(unset)") +
                     " MINISOHALCYX=" + (c.miniIso ? c.miniIso : "(unset)"));
        // Both variables are set or cleared for each row and restored at its end, so neither a row
        // before nor the caller's environment can decide the outcome.
        ScopedEnv halcyx("HALCYX", c.halcyx);
        ScopedEnv miniIso("MINISOHALCYX", c.miniIso);
        apptest::RecordingCreator creator;
        globaltest::startEmptyLog();
        EXPECT_EQ(run({"-version"}), 0);
        ASSERT_EQ(creator.requests.size(), 1u);
        EXPECT_EQ(creator.requests[0].offline, c.offline);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("MINISOHALCYX flag is enabled")),
                  c.miniIsoOn ? 1 : 0);
        EXPECT_EQ(globaltest::countLogLines(
                      LOG_INFO, QStringLiteral("Setting operation mode to offline after command completion in MINI ISO")),
                  c.miniIsoOn ? 1 : 0);
    }
}

// The entry over the simulated controller: the service runs, the crypto
// library that cannot be found.
class VekMainOverController : public apptest::AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // runVek builds its own application object.
        m_app.reset();
        m_path = qgetenv("PATH");
        globaltest::useFakebin();
        // The stop request is a process-wide flag; one left from an earlier test would end a
        // service run before its first pass.
        CKIVTOOLSApplication::resetStopRequested();
    }
    void TearDown() override
    {
        CKIVTOOLSApplication::setWaitHooks({}, {});
        CKIVTOOLSApplication::resetStopRequested();
        // A service run leaves its signal handlers in place for the whole process, so the defaults
        // are put back for the tests that follow.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGUSR1, SIG_DFL);
        QFile::remove(kPidFile);
        setExecutorCreator(ExecutorCreator());
        qputenv("PATH", m_path);
        AppTest::TearDown();
        globaltest::startLog();
    }
    // registerAgent needs an application object; runVek must find none.
    int registerWithOwnApplication()
    {
        // Registers the agent with a temporary application object and destroys it before
        // returning, since Qt allows one at a time. The returned journal position lets
        // lastServiceState() look at later writes alone.
        m_app = std::make_unique<CKIVTOOLSApplication>(m_argc, apptest::programArguments(m_argc), false, true, false);
        const int from = registerAgent();
        m_app.reset();
        return from;
    }
    // The case's run without a logger of its own: runVek opens the one of
    // its run; its file's name after the run.
    QString runWithItsOwnLog(const QStringList &words, int &status, std::string *console = nullptr)
    {
        // With no logger and an empty file name, the name returned after the run can come from the
        // run itself and not from the fixture.
        CGlobal::deleteGlobalLogger();
        CGlobal::s_logFile.clear();
        status = runMain(words, console);
        return CGlobal::s_logFile;
    }

    const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");
    QByteArray m_path;
};

TEST_F(VekMainOverController, FirstArgumentChoosesServiceRunAndStartUpCheck)
{
    const QString check = QStringLiteral("Mode value could not be retrieved. Setting the value to autostage.");
    // No argument at all is a service start with the start-up check. An empty string is still an
    // argument, so it starts the service without the check. "/svc" is found inside the first
    // argument without regard to case, and a following -status does not turn the start into a
    // command run.
    const struct
    {
        QStringList words;
        const char *esxiVersion;
        bool startUpCheck;
    } cases[] = {
        {{}, "7.0.3", true},
        {{}, "7.0.0", false}, // ESXi 7.0.0 skips the check
        {{""}, "7.0.3", false},
        {{"/svc"}, "7.0.3", false},
        {{"xx/SVCyy"}, "7.0.3", false},
        {{"xx/SVCyy", "-status"}, "7.0.3", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("[" + c.words.join("][").toStdString() + "] ESXi " + c.esxiVersion);
        ScopedEnv esxi("VEK_FAKE_ESXI_VERSION", c.esxiVersion);
        // Without the root record the check says so in the log.
        CRecordFile::remove(QStringLiteral("CVEKData"));
        // Stopped before the first pass: the run only starts and ends.
        CKIVTOOLSApplication::killSignalHandler(SIGTERM);
        int status = -1;
        const QString log = runWithItsOwnLog(c.words, status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(QFileInfo(log).fileName().startsWith(QLatin1String("vekservice_"))) << log.toStdString();
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("VEK: startOnLinuxAsService")), 1);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Service stopped")), 1);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, check), c.startUpCheck ? 1 : 0);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Executing OnDemand mode command")), 0);
        EXPECT_FALSE(QFile::exists(kPidFile));
        // The flag is derived from the version the fake host reports. It is static, so it is
        // cleared on the next line before the row that follows reports another version.
        EXPECT_EQ(CGlobal::s_esxi70, QLatin1String(c.esxiVersion) == QLatin1String("7.0.0"));
        CGlobal::s_esxi70 = false;
        QFile::remove(log);
        CKIVTOOLSApplication::resetStopRequested();
    }
}

TEST_F(VekMainOverController, ALoopEndedByAnExceptionRemovesThePidFileAndEndsWithOne)
{
    const int from = registerWithOwnApplication();
    bool pidSeen = false;
    // The second hook runs during the service's wait, once the loop is under way. It notes the pid
    // file first and then throws, so the test can tell a file that was removed from one that never
    // existed.
    CKIVTOOLSApplication::setWaitHooks([](int) {},
                                       [&]() {
                                           pidSeen = QFile::exists(kPidFile);
                                           throw std::runtime_error("boom");
                                       });
    int status = -1;
    runWithItsOwnLog({"/svc"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(pidSeen);
    EXPECT_FALSE(QFile::exists(kPidFile));
    // The state is published even though the loop ended by an exception, while the "Service
    // stopped" line of a normal end must be missing.
    EXPECT_EQ(lastServiceState(from), "Stopped");
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Application error: boom")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Service stopped")), 0);
}

TEST_F(VekMainOverController, CryptoLibraryNotFoundEndsWithOneAndGathersLogsWhenOffline)
{
    const std::string text = "Error While loading OpenSSL library";
    const QString emptyDir = QStringLiteral("/opt/vek/tmp/no-crypto-here");
    ASSERT_TRUE(QDir().mkpath(emptyDir));
    ArchiveEngine engine;
    // The registration keeps a pointer to this local object, so it is withdrawn at the end of the
    // test before the object goes out of scope.
    CEngineLogs::setRegistered(&engine);
    CGlobal::setErrorLogGatherer(&CNYRInterface::gatherErrorLogs);
    // The loader fills its table once per process: this case empties it and
    // puts it back.
    const COpenSslEntryPoints loaded = g_openSsl;
    const struct
    {
        const char *halcyx;
        bool gathered;
    } cases[] = {{nullptr, false}, {"1", true}}; // in this order: the store starts empty
    for (const auto &c : cases) {
        SCOPED_TRACE(c.halcyx ? "HALCYX=1" : "HALCYX unset");
        ScopedEnv halcyx("HALCYX", c.halcyx);
        // With an empty table the loader has to search again, and the one directory it is given
        // holds no library, so loading fails although the process had it before.
        g_openSsl = COpenSslEntryPoints();
        setCryptoLibraryDirectories({emptyDir});
        apptest::RecordingCreator creator;
        globaltest::startEmptyLog();
        std::string console;
        const int status = runMain({"-version"}, &console);
        // The directories and the table are restored right after the run and before the checks, so
        // what follows, such as the call to the simulator, works with the loaded library again.
        setCryptoLibraryDirectories({});
        g_openSsl = loaded;
        EXPECT_EQ(status, 1);
        EXPECT_EQ(console, text + "\n");
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QString::fromStdString(text)), 1);
        EXPECT_TRUE(creator.requests.empty());
        // The flag is raised in both rows, but the archive reaches the store just when HALCYX is
        // 1. It has to be cleared by hand, or the second row would find it set already.
        EXPECT_TRUE(CGlobal::s_gatherLogsOnExit);
        CGlobal::s_gatherLogsOnExit = false;
        // Lists the keys of the simulator's "tmp" store. The hundred-byte archive shows up as a
        // first chunk together with a chunk count, and both must be absent in the first row.
        const QJsonObject dump = m_sim->control({{"action", "blob_dump"}, {"namespace", "tmp"}});
        QStringList keys;
        for (const QJsonValue &v : dump.value("objects").toArray())
            keys << v.toObject().value("key").toString();
        EXPECT_EQ(keys.contains(QStringLiteral("FWU_KIVRUKDETAILLOG_NCHUNKS")), c.gathered)
            << QJsonDocument(dump).toJson().toStdString();
        EXPECT_EQ(keys.contains(QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK0")), c.gathered);
    }
    CGlobal::setErrorLogGatherer(nullptr);
    CEngineLogs::setRegistered(nullptr);
}

// On demand with a self-update flagged and the provider current, a start
// without arguments becomes a command run of "/svc", which the parser
// refuses.
TEST_F(VekMainOverController, StartUpCheckTurnsAServiceStartIntoARefusedCommandRun)
{
    // This object has to live until the mode, the self-update flag and the provider document are
    // in place; it is destroyed just before runVek builds its own.
    m_app = std::make_unique<CKIVTOOLSApplication>(m_argc, apptest::programArguments(m_argc), false, true, false);
    registerAgent();
    ASSERT_EQ(metadata()->setString(QStringLiteral("KIVVEK"), QStringLiteral("Mode"), QStringLiteral("OnDemand")), 0);
    ASSERT_EQ(metadata()->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), true), 0);
    // The provider the controller shows is this version's.
    changeControllerDoc(apptest::kRootPath, {{"@odata.type", "#KivVek.v3_0_0.KivVek"}});
    m_app.reset();
    // Should it run the service after all, the first wait ends it.
    CKIVTOOLSApplication::setWaitHooks([](int) {}, []() { CKIVTOOLSApplication::killSignalHandler(SIGTERM); });
    int status = -1;
    std::string console;
    const QString log = runWithItsOwnLog({}, status, &console);
    EXPECT_EQ(status, 1);
    // Takes the last line of the output. The search starts at size - 2 to skip the closing line
    // end and finds the one before it. If there is none, rfind gives npos, adding 1 wraps to 0,
    // and the whole output is compared.
    EXPECT_EQ(console.substr(console.rfind('\n', console.size() - 2) + 1),
              "Command or parameter(s) is invalid or out-of-range. Use vek /help to get available commands and "
              "syntax.\n");
    // Status 1 alone could also come from a failed service run, so the two log lines show which
    // way the start went: one command run and no service start.
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Executing OnDemand mode command")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("VEK: startOnLinuxAsService")), 0);
    QFile::remove(log);
}

} // namespace
