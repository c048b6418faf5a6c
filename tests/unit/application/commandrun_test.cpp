// The one-shot command run over the simulated controller with the recording
// creator: parse failures, groups and skip words, the update-mode decision
// and the flags handed to the factory, the log gathering flag.
#include "appfixture.h"
#include "recordingcreator.h"

#include "../commands/commandtesthelpers.h"

#include <QJsonArray>
#include <QProcess>

#include <vector>

namespace {

using apptest::AppTest;

// Records every request; the command's own id gets the scripted answer,
// the preparation's own requests (backups, mode reset) are refused.
class RecordingCreator
{
public:
    // Installs a lambda that holds `this`, so the object must stay where it is for as long as the
    // creator is in place. Unlike the shared recorder of the same name, which this class hides
    // inside the namespace, it answers by command id and not in the order of the requests.
    RecordingCreator()
    {
        setExecutorCreator([this](const CExecutorRequest &request, QSharedPointer<CCommandExecutor> &executor) {
            // Recorded before any decision, so refused requests are in the list too. After
            // answer(4, true) a request for id 6 is kept here and refused, while one for id 4 goes
            // on to get its executor.
            requests.push_back(request);
            if (request.kind != CExecutorRequest::FactoryCommand || request.commandId != m_id || !m_built)
                return false;
            commandRequests.push_back(request);
            // The stub is given a pointer to this object's `runs`, so the creator has to outlive
            // the executors it hands out.
            executor.reset(new apptest::StubExecutor(request.commandId, m_result, &runs, m_onRun));
            return true;
        });
    }
    // Puts a default-constructed creator back. Otherwise the installed lambda would still refer to
    // this object after its end, and the next request would go through a dangling pointer.
    ~RecordingCreator() { setExecutorCreator(ExecutorCreator()); }
    // Holds one answer at a time: a second call replaces the first. `onRun` is passed on to the
    // stub, which lets a test act or throw while the command is executing.
    void answer(int id, bool built, int result = 0, std::function<void()> onRun = {})
    {
        m_id = id;
        m_built = built;
        m_result = result;
        m_onRun = std::move(onRun);
        if (!built)
            m_refusedId = id;
    }
    // The requests for the command itself.
    std::vector<CExecutorRequest> forCommand() const
    {
        std::vector<CExecutorRequest> out;
        for (const CExecutorRequest &r : requests)
            if (r.kind == CExecutorRequest::FactoryCommand && r.commandId == m_id)
                out.push_back(r);
        return out;
    }
    std::vector<CExecutorRequest> requests;
    // Only the requests that were answered with an executor.
    std::vector<CExecutorRequest> commandRequests;
    std::vector<apptest::StubRun> runs;

private:
    // No command here has the id -1, so until answer() names one, every request is refused.
    int m_id = -1;
    bool m_built = true;
    int m_result = 0;
    int m_refusedId = -1;
    std::function<void()> m_onRun;
};

const std::string kInvalid =
    "Command or parameter(s) is invalid or out-of-range. Use vek /help to get available commands and syntax.\n";

const QString kRecoveryFile = QStringLiteral("/usr/local/vek/vek_recovery.dat");

// A test builds the application over its words with useArguments(), calls run(), and then looks at
// the result, the console text, the log, the recorded requests and the number of ended sessions.
// The creator has to be in place before run(), and fixture flags such as m_offline before
// useArguments(), which hands them to the constructor.
class CommandRun : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        CKIVTOOLSApplication::setSessionEndObserver([this]() { ++m_sessionEnds; });
    }
    void TearDown() override
    {
        // The observer holds `this` and is removed first, so that a session ending later in the
        // teardown no longer reaches the fixture. The recovery file and the two static flags would
        // outlive the test as well and change how the next one behaves.
        CKIVTOOLSApplication::setSessionEndObserver({});
        QFile::remove(kRecoveryFile);
        CGlobal::s_esxi70 = false;
        CGlobal::s_gatherLogsOnExit = false;
        AppTest::TearDown();
    }
    void seedQueue(const QJsonArray &items)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"), {{"task_queue", items}}));
    }
    // The requests for SET mode=autostage, the preparation's mode reset.
    static int modeResets(const std::vector<CExecutorRequest> &requests)
    {
        int n = 0;
        for (const CExecutorRequest &r : requests)
            n += r.kind == CExecutorRequest::FactoryCommand && r.commandId == 6 &&
                 apptest::RecordingCreator::parameterTexts(r).join(' ').compare(QLatin1String("mode=autostage"),
                                                                                Qt::CaseInsensitive) == 0;
        return n;
    }
    // Rebuilds the application over the given words (program path first).
    void useArguments(const QStringList &words)
    {
        // The application goes first, because it was built over the words and pointers that the
        // next two lines clear.
        m_app.reset();
        m_storage.clear();
        m_pointers.clear();
        m_storage.push_back(QByteArrayLiteral("/opt/vek/bin/vek"));
        for (const QString &w : words)
            m_storage.push_back(w.toLocal8Bit());
        // The pointers are taken once all words are stored, so the vector no longer grows and
        // moves its elements. Calling data() on a non-const QByteArray also gives writable bytes
        // that are not shared with another array.
        for (QByteArray &b : m_storage)
            m_pointers.push_back(b.data());
        // An argument vector ends with a null pointer that is not counted: "-status" gives two
        // words, three pointers and a count of 2.
        m_pointers.push_back(nullptr);
        m_runArgc = int(m_storage.size());
        m_app = std::make_unique<CKIVTOOLSApplication>(m_runArgc, m_pointers.data(), m_offline, m_redfish, m_miniIso);
        // Set again after each construction, so that the new application works with the test's
        // program directory.
        CGlobal::s_appDir = QDir(apptest::kProgramDir);
    }
    // Runs the command with its standard output captured. The text goes to `console` if the caller
    // wants it and is dropped otherwise, which keeps it out of the test's own output.
    int run(std::string *console = nullptr)
    {
        int result = -1;
        const std::string out = commandtest::captureStdout([&]() { result = m_app->executeOnDemandCommand(); });
        if (console)
            *console = out;
        return result;
    }
    // Gives the first code whose line is in the log, or -1 when the update mode was not
    // determined. Tests that expect different codes from case to case must start an empty log for
    // each.
    int detectedCode()
    {
        for (int code : {1, 84, 85, 86, 87, 88, 89, 90})
            if (logLines(LOG_INFO, QStringLiteral("Mode of update is detected as %1.").arg(code)) > 0)
                return code;
        return -1;
    }

    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
    // Kept in the fixture with the words and pointers, so that the argument count lives as long as
    // the application built over it.
    int m_runArgc = 0;
    bool m_miniIso = false;
    int m_sessionEnds = 0;
};

TEST_F(CommandRun, CommandLinesThatDoNotParse)
{
    // With the flag set, "-START", "/Register" and "-stop" are forbidden whatever their case or
    // prefix, and "-stop" is found even behind a word that is no command. The same line without
    // the flag gives the ordinary message for invalid input, as does an unknown word that comes
    // with no forbidden one.
    const struct
    {
        QStringList words;
        bool esxi70;
        std::string console;
    } cases[] = {
        {{"--silent"}, false, kInvalid},
        {{"-nosuchverb"}, false, kInvalid},
        {{"-START"}, true, "Command not allowed.\n"},
        {{"/Register", "x"}, true, "Command not allowed.\n"},
        {{"-nosuchverb", "-stop"}, true, "Command not allowed.\n"},
        {{"-nosuchverb", "-stop"}, false, kInvalid},
        {{"-nosuchverb"}, true, kInvalid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        CGlobal::s_esxi70 = c.esxi70;
        RecordingCreator creator;
        useArguments(c.words);
        std::string console;
        EXPECT_EQ(run(&console), 1);
        EXPECT_EQ(console, c.console);
        // A line that does not parse ends before the factory is asked. The missing "Object
        // creation failed" line shows that the result 1 is not that of a refused executor.
        EXPECT_TRUE(creator.requests.empty());
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Object creation failed for command command")), 0);
    }
}

TEST_F(CommandRun, RefusedExecutorsGiveOneOrTwentyEight)
{
    registerAgent();
    // The same refusal gives 28 for plain "-status", which goes through the update-mode
    // preparation, and 1 for "-status serversettings" and "-version", which do not.
    const struct
    {
        QStringList words;
        int id;
        int result;
    } cases[] = {
        {{"-version"}, 15, 1},
        {{"-status", "serversettings"}, 2, 1},
        {{"-status"}, 2, 28},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        RecordingCreator creator;
        creator.answer(c.id, false);
        useArguments(c.words);
        EXPECT_EQ(run(), c.result);
        // forCommand() is used since a refused request never gets into commandRequests.
        const auto mine = creator.forCommand();
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_FALSE(mine[0].quiet);
        EXPECT_FALSE(mine[0].third);
        EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Object creation failed for command command %1").arg(c.id)), 1);
    }
}

TEST_F(CommandRun, StatusHandsTheQueuedFlagOfTheUpdateMode)
{
    registerAgent();
    RecordingCreator creator;
    creator.answer(2, true, 0);
    useArguments({"-status"});
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(creator.forCommand().size(), 1u);
    const int code = detectedCode();
    ASSERT_NE(code, -1);
    // The code depends on the state in which the simulator starts, so the expected flag is worked
    // out from it: 84 and 86 to 89 set the flag, 85 and 1 leave it clear.
    const bool queued = code == 84 || (code >= 86 && code <= 89);
    EXPECT_EQ(creator.forCommand()[0].queuedUpdate, queued) << code;
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Executing OnDemand mode command")), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Executing command 2")), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Object creation successfull, executing the command 2")), 1);
}

TEST_F(CommandRun, GroupAGoesStraightToTheFactory)
{
    registerAgent();
    RecordingCreator creator;
    creator.answer(15, true, 0);
    useArguments({"-version"});
    // Taken after useArguments(), so that traffic caused by building the application is not
    // charged to the command.
    const int before = journalSize();
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(creator.requests.size(), 1u);
    EXPECT_FALSE(creator.requests[0].queuedUpdate);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Mode of update is detected as")), 0);
    // No preparation: nothing read from the controller.
    EXPECT_EQ(journalSize(), before);
}

TEST_F(CommandRun, LogGatheringFlagByCommandAndResult)
{
    registerAgent();
    // A deploy asks for the logs whatever its result, configure does so only when it fails, and
    // deployreboot does not even with result 1. The flag must therefore be decided from the
    // command and the result together.
    const struct
    {
        QStringList words;
        int id;
        int result;
        bool gather;
    } cases[] = {
        {{"-deploy"}, 4, 0, true},
        {{"-deploy"}, 4, 1, true},
        {{"-configure", "options=BIOS"}, 20, 0, false},
        {{"-configure", "options=BIOS"}, 20, 1, true},
        {{"-deployreboot"}, 5, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString() + " " + std::to_string(c.result));
        // The flag is static and would still be set from the case before, which would make the
        // rows expecting false fail.
        CGlobal::s_gatherLogsOnExit = false;
        RecordingCreator creator;
        creator.answer(c.id, true, c.result);
        useArguments(c.words);
        run();
        EXPECT_EQ(CGlobal::s_gatherLogsOnExit, c.gather) << globaltest::logText().right(1500).toStdString();
    }
}

TEST_F(CommandRun, InstallerWordIsRemovedAndTheLogLineMasked)
{
    {
        RecordingCreator creator;
        // The refusal is enough here: the request is recorded before it is turned down, and it
        // already carries the installer flag.
        creator.answer(15, false);
        useArguments({"-installer", "-version"});
        run();
        ASSERT_EQ(creator.forCommand().size(), 1u);
        EXPECT_TRUE(creator.forCommand()[0].fromInstaller);
    }
    RecordingCreator creator;
    useArguments({"-installer", "-nosuchverb", "AROUSERNAME=u", "AROPASSWORD=s3cret"});
    EXPECT_EQ(run(), 1);
    // Searches the whole log and not just the installer line, so the password must not show up in
    // any other message either. The user name, by contrast, is expected to stay readable.
    EXPECT_FALSE(globaltest::logText().contains(QLatin1String("s3cret")));
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Detected Installer parameter, truncating it to -nosuchverb "
                                                "AROUSERNAME=u AROPASSWORD=<********>")),
              1);
}

TEST_F(CommandRun, ExceptionsOfTheExecutorPassThrough)
{
    RecordingCreator creator;
    // The executor throws while it runs. The command run must neither swallow the exception nor
    // turn it into a result code, and the caller has to see the same type.
    creator.answer(15, true, 0, []() { throw std::runtime_error("boom"); });
    useArguments({"-version"});
    EXPECT_THROW(m_app->executeOnDemandCommand(), std::runtime_error);
}

TEST_F(CommandRun, ControllerSessionEndsAfterEveryCommandButThree)
{
    registerAgent();
    // Help, version and cleararocreds leave the session alone, and every other row ends it once.
    // "-version long" does not parse, so it is not treated as the version command and ends the
    // session like other invalid lines.
    const struct
    {
        QStringList words;
        int id; // -1: the line does not parse
        int ends;
    } cases[] = {
        {{"-help"}, 1, 0},
        {{"-version"}, 15, 0},
        {{"-cleararocreds"}, 26, 0},
        {{"-deployfinish"}, 16, 1},
        {{"-clearcertificate"}, 28, 1},
        {{"-status"}, 2, 1},
        {{"-status", "serversettings"}, 2, 1},
        {{"-register"}, 9, 1},
        {{"-stop"}, 13, 1},
        {{"-nosuchverb"}, -1, 1},
        {{"--silent"}, -1, 1},
        {{"-version", "long"}, -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        RecordingCreator creator;
        creator.answer(c.id, true, 0);
        useArguments(c.words);
        // Reset after useArguments(), because that destroys the previous application, and a
        // session ended on that occasion must not count for this command.
        m_sessionEnds = 0;
        run();
        EXPECT_EQ(m_sessionEnds, c.ends);
        EXPECT_EQ(creator.commandRequests.size(), c.id < 0 ? 0u : 1u);
    }
}

TEST_F(CommandRun, ControllerSessionEndsAfterRefusalsAndTheGate)
{
    registerAgent();
    // Queued updates on, empty queue: the update commands are refused.
    changeControllerDoc(apptest::kSettingsPath, {{"EnableAroQueuedUpdates", true}});
    seedQueue({});
    {
        RecordingCreator creator;
        creator.answer(3, true, 0);
        useArguments({"-stage"});
        m_sessionEnds = 0;
        EXPECT_EQ(run(), 28);
        EXPECT_EQ(m_sessionEnds, 1);
    }
    // The recovery file and a recovery that cannot be built.
    ASSERT_TRUE(vektest::writeFile(kRecoveryFile, QByteArray()));
    RecordingCreator creator;
    // The answer is for id 2 only, so this creator turns down the recovery with its different id.
    // That is how the recovery fails to be built, and the command itself is then not asked for.
    creator.answer(2, true, 0);
    useArguments({"-status"});
    m_sessionEnds = 0;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(m_sessionEnds, 1);
    EXPECT_TRUE(creator.commandRequests.empty());
}

TEST_F(CommandRun, AutomaticModeOfADisabledServiceGoesBackToAutostage)
{
    registerAgent();
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    // The reset needs an automatic mode and a disabled service, both compared without regard to
    // case, and an agent that is neither offline nor in mini-ISO mode. The commands set, stop and
    // start are left out of it, and so are an on-demand mode and the states Running and Stopped.
    const struct
    {
        const char *mode;
        const char *state;
        QStringList words;
        int id;
        bool offline;
        bool miniIso;
        bool reset;
    } cases[] = {
        {"AutoDeploy", "disabled", {"-status"}, 2, false, false, true},
        {"autoStage", "DISABLED", {"-verify"}, 17, false, false, true},
        {"AutoDeploy", "disabled", {"-set", "pollingintervalinminutes=60"}, 6, false, false, false},
        {"AutoDeploy", "disabled", {"-stop"}, 13, false, false, false},
        {"AutoDeploy", "disabled", {"-start"}, 14, false, false, false},
        {"AutoDeploy", "disabled", {"-status"}, 2, true, false, false},
        {"AutoDeploy", "disabled", {"-status"}, 2, false, true, false},
        {"OnDemand", "Disabled", {"-status"}, 2, false, false, false},
        {"AutoDeploy", "Running", {"-status"}, 2, false, false, false},
        {"AutoDeploy", "Stopped", {"-status"}, 2, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + "/" + c.state + " " + c.words.join(' ').toStdString() +
                     (c.offline ? " offline" : "") + (c.miniIso ? " mini-ISO" : ""));
        changeControllerDoc(apptest::kRootPath, {{"Mode", c.mode}, {"ServiceState", c.state}});
        RecordingCreator creator;
        creator.answer(c.id, true, 0);
        // Both flags are read by useArguments() alone, so they must be set before it. They are
        // cleared after the run so that the next case begins from the defaults.
        m_offline = c.offline;
        m_miniIso = c.miniIso;
        useArguments(c.words);
        globaltest::startEmptyLog();
        run();
        m_offline = m_miniIso = false;
        // For SET the command's own request has other parameters.
        EXPECT_EQ(modeResets(creator.requests), c.reset ? 1 : 0);
        // The line with mode and state is logged whenever the check is made, also in the rows
        // where no reset follows. It separates a check that decided against the reset from one
        // that was skipped for the offline or mini-ISO agent.
        const bool checked = !c.offline && !c.miniIso;
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("current Mode is %1 current ServiceState  is %2")
                                         .arg(QLatin1String(c.mode), QLatin1String(c.state))),
                  checked ? 1 : 0);
        ASSERT_EQ(creator.commandRequests.size(), 1u);
        EXPECT_EQ(creator.commandRequests[0].offline, c.offline);
        // The reset comes before the command.
        if (c.reset) {
            // The creator refuses the reset, whose id 6 is not the command's, and the command is
            // nevertheless the last request. A failed reset therefore does not keep the command
            // from running.
            EXPECT_EQ(creator.requests.back().commandId, c.id);
        }
    }
}

// Which commands meet the initialisation gate and the preparation. With a
// queue item in progress the preparation settles the queued-update flag;
// the commands that skip it hand the flag clear.
TEST_F(CommandRun, GroupsAndSkipWordsDecideGateAndPreparation)
{
    registerAgent();
    changeControllerDoc(apptest::kSettingsPath, {{"EnableAroQueuedUpdates", true}});
    seedQueue({QJsonObject{{"State", "InProgress"}, {"Name", "component"}}});
    const QString file = QStringLiteral("/opt/vek/tmp/input.dat");
    ASSERT_TRUE(vektest::writeFile(file, "x"));
    // A meets neither the gate nor the preparation, B only the gate, and C both. Skip holds
    // commands of group C that a word frees from both: "serversettings" in any case and also
    // behind another parameter, or "offlinehighsecurity" for deploy.
    enum Group { A, B, C, Skip };
    const struct
    {
        QStringList words;
        int id;
        Group group;
    } cases[] = {
        {{"-help"}, 1, A},
        {{"-version"}, 15, A},
        {{"-deployfinish"}, 16, A},
        {{"-cleararocreds"}, 26, A},
        {{"-addcertificate", file}, 27, A},
        {{"-clearcertificate"}, 28, A},
        {{"-register"}, 9, B},
        {{"-deregister"}, 10, B},
        {{"-status"}, 2, C},
        {{"-stage"}, 3, C},
        {{"-deploy"}, 4, C},
        {{"-deployreboot"}, 5, C},
        {{"-set", "pollingintervalinminutes=60"}, 6, C},
        {{"-importconfig", file}, 7, C},
        {{"-exportconfig"}, 8, C},
        {{"-clearstaging"}, 11, C},
        {{"-activate"}, 12, C},
        {{"-stop"}, 13, C},
        {{"-start"}, 14, C},
        {{"-verify"}, 17, C},
        {{"-isselfupdate"}, 19, C},
        {{"-configure", "options=BIOS"}, 20, C},
        {{"-importkeys", "dir=/opt/vek/tmp"}, 22, C},
        {{"-importconfigfromzab"}, 23, C},
        {{"-status", "serversettings"}, 2, Skip},
        {{"-status", "SERVERSETTINGS"}, 2, Skip},
        {{"-deploy", "offlinehighsecurity"}, 4, Skip},
        {{"-configure", "options=BIOS", "serversettings"}, 20, Skip},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        const bool gated = c.group == B || c.group == C;
        const bool prepared = c.group == C;
        {
            RecordingCreator creator;
            creator.answer(c.id, true, 0);
            useArguments(c.words);
            globaltest::startEmptyLog();
            EXPECT_EQ(run(), 0);
            EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Mode of update is detected as 88.")), prepared ? 1 : 0);
            ASSERT_EQ(creator.commandRequests.size(), 1u);
            // The item in progress gives code 88, which sets the flag, so the flag is set exactly
            // for the commands that went through the preparation.
            EXPECT_EQ(creator.commandRequests[0].queuedUpdate, prepared);
            EXPECT_EQ(creator.commandRequests[0].offline, false);
        }
        // With the recovery file the gate refuses (a service runs) or runs the
        // recovery, which cannot be built here: either way result 1 and no
        // executor for the command.
        ASSERT_TRUE(vektest::writeFile(kRecoveryFile, QByteArray()));
        RecordingCreator creator;
        // Answers the command's id alone. For the gated commands the recovery request has another
        // id, 16, and is refused, which is why the gate cannot succeed here.
        creator.answer(c.id, true, 0);
        useArguments(c.words);
        globaltest::startEmptyLog();
        EXPECT_EQ(run(), gated ? 1 : 0);
        EXPECT_EQ(creator.commandRequests.size(), gated ? 0u : 1u);
        // The gate comes before the preparation, so a gated command stops without its update mode
        // having been determined; the ungated rows do not determine it anyway.
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Mode of update is detected as")), 0);
        // The next case expects a plain run in its first half, which a file left behind would send
        // into the gate.
        QFile::remove(kRecoveryFile);
    }
}

// The update-mode code decides, for the update commands and the others,
// whether the command runs and with which queued-update flag.
TEST_F(CommandRun, UpdateModeCodeDecidesRefusalAndQueuedFlag)
{
    const std::string empty = "No action needed, firmware deployment request and Aro task queue both are empty.\n";
    const std::string legacy = "Firmware update request is not supported\n";
    const auto item = [](const char *state) { return QJsonObject{{"State", state}, {"Name", "component"}}; };
    // With an empty queue the code is 84: status runs with the flag set, while stage, deploy and
    // deployreboot are refused with 28. With queued updates off the code is 85 even though an item
    // is pending, and status runs with the flag clear. From 86 on the update commands run too; 87
    // and 89 have the same queue and are told apart by the MessageID.
    const struct
    {
        int code;
        bool queuedUpdates;
        QJsonArray queue;
        const char *messageId;
        QStringList words;
        int id;
        int result; // 28: refused, no executor
        bool queued;
        std::string console;
    } cases[] = {
        {84, true, {}, "", {"-status"}, 2, 0, true, ""},
        {84, true, {}, "", {"-stage"}, 3, 28, false, empty},
        {84, true, {}, "", {"-deploy"}, 4, 28, false, empty},
        {84, true, {}, "", {"-deployreboot"}, 5, 28, false, empty},
        {85, false, {}, "", {"-status"}, 2, 0, false, ""},
        {85, false, {item("Pending")}, "", {"-deploy"}, 4, 28, false, legacy},
        {85, false, {}, "", {"-stage"}, 3, 28, false, legacy},
        {86, true, {item("Pending")}, "", {"-deploy"}, 4, 0, true, ""},
        {86, true, {item("Pending")}, "", {"-status"}, 2, 0, true, ""},
        {87, true, {item("Complete")}, "Success", {"-deploy"}, 4, 0, true, ""},
        {88, true, {item("InProgress")}, "", {"-stage"}, 3, 0, true, ""},
        {89, true, {item("Complete")}, "AroQueuedUpdateCompleted", {"-deployreboot"}, 5, 0, true, ""},
        {89, true, {item("Complete")}, "AroQueuedUpdateCompleted", {"-status"}, 2, 0, true, ""},
    };
    registerAgent();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.words.join(' ').toStdString());
        // Both members are set for every case, so the MessageID of a completed update cannot carry
        // over into a later row.
        changeControllerDoc(apptest::kSettingsPath,
                            {{"EnableAroQueuedUpdates", c.queuedUpdates}, {"MessageID", c.messageId}});
        seedQueue(c.queue);
        RecordingCreator creator;
        creator.answer(c.id, true, 0);
        useArguments(c.words);
        globaltest::startEmptyLog();
        std::string console;
        EXPECT_EQ(run(&console), c.result);
        EXPECT_EQ(detectedCode(), c.code);
        EXPECT_EQ(console, c.console);
        if (c.result == 28) {
            EXPECT_TRUE(creator.commandRequests.empty());
            // The text is the common beginning of the success and the failure line, so a count of
            // zero means that the factory was not asked at all.
            EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Object creation")), 0);
            // For code 84 the log repeats the console text without its line break. For 85 the two
            // differ: the console says the request is not supported, and the log names the legacy
            // update.
            EXPECT_EQ(logLines(LOG_INFO, c.code == 84 ? QString::fromStdString(empty).trimmed()
                                                      : QStringLiteral("A legacy update is initiated on a VMWare "
                                                                       "system. Skipping the request")),
                      1);
        } else {
            ASSERT_EQ(creator.commandRequests.size(), 1u);
            EXPECT_EQ(creator.commandRequests[0].queuedUpdate, c.queued);
        }
    }
}

// A queue item requested from the command line is set back to Idle before
// the command runs; one the management product requested is not.
TEST_F(CommandRun, PendingItemOfTheLocalAdministratorIsResetToIdle)
{
    registerAgent();
    const struct
    {
        const char *requestor;
        bool reset;
    } cases[] = {
        {"OS Administrator", true},
        {"os administrator", true},
        {"Aro Threnn Pack", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requestor);
        // The state is put back to Scheduled for each requestor, because the first case has
        // already turned it into Idle.
        changeControllerDoc(apptest::kSettingsPath,
                            {{"EnableAroQueuedUpdates", true}, {"RequestStatus", "Scheduled"}});
        changeControllerDoc(apptest::kRootPath, {{"OperationRequestor", c.requestor}});
        seedQueue({QJsonObject{{"State", "Pending"}, {"Name", "component"}}});
        RecordingCreator creator;
        creator.answer(4, true, 0);
        useArguments({"-deploy"});
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(detectedCode(), 86);
        EXPECT_EQ(controllerDoc(apptest::kSettingsPath).value("RequestStatus").toString(),
                  c.reset ? "Idle" : "Scheduled");
    }
}

// The argument words are found whatever their letter case, but only exact
// elements are removed: the others reach the parser as written.
TEST_F(CommandRun, ArgumentWordsFoundIgnoringCaseRemovedOnlyWhenExact)
{
    // Only one exact "--silent" is taken out, so a second one reaches the parser and the line
    // fails, as does "--SILENT". Every exact "-installer" is removed, so the row with two of them
    // runs as "-version". "-INSTALLER" is noticed and produces the log line, but it stays among
    // the words and makes the line invalid.
    const struct
    {
        QStringList words;
        int result;
        bool fromInstaller;
        const char *installerLine; // null: no such line
    } cases[] = {
        {{"--silent", "-version"}, 0, false, nullptr},
        {{"-version", "--SILENT"}, 1, false, nullptr},
        {{"--silent", "--silent", "-version"}, 1, false, nullptr},
        {{"-installer", "-version", "-installer"}, 0, true, "-version"},
        {{"-INSTALLER", "-version"}, 1, false, "-INSTALLER -version"},
        {{"-version", "-installer", "--silent"}, 0, true, "-version"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        RecordingCreator creator;
        creator.answer(15, true, 0);
        useArguments(c.words);
        globaltest::startEmptyLog();
        std::string console;
        EXPECT_EQ(run(&console), c.result);
        EXPECT_EQ(console, c.result == 0 ? "" : kInvalid);
        ASSERT_EQ(creator.commandRequests.size(), c.result == 0 ? 1u : 0u);
        if (c.result == 0) {
            EXPECT_EQ(creator.commandRequests[0].fromInstaller, c.fromInstaller);
        }
        // Counted without the trailing words first, so that rows without an installer word prove
        // the line absent in any form.
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Detected Installer parameter, truncating it to")),
                  c.installerLine ? 1 : 0);
        if (c.installerLine) {
            EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Detected Installer parameter, truncating it to %1")
                                             .arg(QLatin1String(c.installerLine))),
                      1);
        }
    }
}

// "/svc" asks the controller's operation mode (not when offline) and runs
// the provider check for Offline; the parser then refuses "/svc".
TEST_F(CommandRun, ServiceArgumentChecksTheProviderWhenTheControllerSaysOffline)
{
    registerAgent();
    // The controller's value is compared without regard to case, and only "offline" in some
    // spelling leads to the provider check. An agent that is itself offline does not ask, so its
    // row expects no check although the controller says Offline.
    const struct
    {
        const char *operationMode;
        bool offline;
        int providerChecks;
    } cases[] = {
        {"Offline", false, 1},
        {"offline", false, 1},
        {"Online", false, 0},
        {"Offline", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.operationMode) + (c.offline ? " offline" : ""));
        changeControllerDoc(apptest::kSettingsPath, {{"OperationMode", c.operationMode}});
        RecordingCreator creator;
        m_offline = c.offline;
        useArguments({"/svc"});
        // The flag has already gone into the application, so it can be cleared at once.
        m_offline = false;
        globaltest::startEmptyLog();
        std::string console;
        EXPECT_EQ(run(&console), 1);
        EXPECT_EQ(console, kInvalid);
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Inside getKIVVEKProviderType")), c.providerChecks);
        // The run's own read, and the provider check's.
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("operation mode: ")), (c.offline ? 0 : 1) + c.providerChecks);
    }
}

// In mini-ISO mode the agent goes back to Offline after the command, also
// after a refusal, but not after a line that did not parse nor after
// DEREGISTER.
TEST_F(CommandRun, MiniIsoSetsOfflineAfterTheCommandUnlessItDidNotParseOrDeregisters)
{
    registerAgent();
    changeControllerDoc(apptest::kSettingsPath, {{"EnableAroQueuedUpdates", true}});
    seedQueue({});
    const QString line = QStringLiteral("Setting operation mode to offline after command completion in MINI ISO");
    const struct
    {
        QStringList words;
        int id;
        bool recoveryFile;
        int result;
        bool written;
    } cases[] = {
        {{"-status"}, 2, false, 0, true},
        {{"-version"}, 15, false, 0, true},
        {{"-stage"}, 3, false, 28, true},       // refused for the empty queue
        {{"-status"}, 2, true, 1, true},        // refused by the initialisation gate
        {{"-deregister"}, 10, false, 0, false},
        {{"-nosuchverb"}, -1, false, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString() + (c.recoveryFile ? " with the recovery file" : ""));
        // A case that wrote Offline would otherwise leave that value for the next one, and the
        // rows that expect no write look for Online.
        changeControllerDoc(apptest::kSettingsPath, {{"OperationMode", "Online"}});
        if (c.recoveryFile) {
            ASSERT_TRUE(vektest::writeFile(kRecoveryFile, QByteArray()));
        }
        RecordingCreator creator;
        creator.answer(c.id, true, 0);
        m_miniIso = true;
        useArguments(c.words);
        m_miniIso = false;
        globaltest::startEmptyLog();
        EXPECT_EQ(run(), c.result);
        // Removed before the checks, so that the file is gone for the following cases whatever
        // these find.
        QFile::remove(kRecoveryFile);
        EXPECT_EQ(logLines(LOG_INFO, line), c.written ? 1 : 0);
        EXPECT_EQ(controllerDoc(apptest::kSettingsPath).value("OperationMode").toString(),
                  c.written ? "Offline" : "Online");
    }
}

// ---- the initialisation gate, which looks for a running service ----
// These cases count processes; they run in a PID namespace of their own
// (CommandRunGate starts them there).

class CommandRunIsolated : public CommandRun
{
protected:
    void SetUp() override
    {
        // The skip returns from SetUp() and the test body is not run, but googletest still calls
        // TearDown(). The base setup has not taken place then, which is why the teardown asks the
        // same question before it undoes it.
        if (!vektest::insideOwnPidNamespace())
            GTEST_SKIP() << "runs inside its own PID namespace only";
        CommandRun::SetUp();
    }
    void TearDown() override
    {
        stopService();
        if (vektest::insideOwnPidNamespace())
            CommandRun::TearDown();
    }
    // A process that the process list shows as "vek /svc".
    void startService()
    {
        const QString program = QStringLiteral("/opt/vek/bin/vek");
        ASSERT_TRUE(vektest::writeFile(program, "#!/bin/sh\nwhile :; do sleep 1; done\n"));
        // The script is started directly, so its owner needs the right to execute it as well as to
        // read it.
        ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        m_service.start(program, {QStringLiteral("/svc")});
        ASSERT_TRUE(m_service.waitForStarted(10000));
        ASSERT_TRUE(CGlobal::isServiceProcessRunning());
    }
    void stopService()
    {
        if (m_service.state() == QProcess::NotRunning)
            return;
        // The script has no reason to end by itself, so it is killed, and the wait of up to ten
        // seconds lets QProcess notice its end before the teardown goes on.
        m_service.kill();
        m_service.waitForFinished(10000);
    }
    QProcess m_service;
};

TEST_F(CommandRunIsolated, ARunningServiceRefusesGatedCommandsWithTheMessage)
{
    registerAgent();
    ASSERT_TRUE(vektest::writeFile(kRecoveryFile, QByteArray()));
    startService();
    const std::string busy = "VEK initialization is in progress, please retry the command later.\n";
    // The recovery file exists for all rows, and only the gated commands are refused.
    // "-addcertificate" needs a file that exists, and the script written by startService() serves
    // as one.
    const struct
    {
        QStringList words;
        int id;
        bool refused;
    } cases[] = {
        {{"-status"}, 2, true},
        {{"-register"}, 9, true},
        {{"-status", "serversettings"}, 2, false},
        {{"-version"}, 15, false},
        {{"-help"}, 1, false},
        {{"-addcertificate", "/opt/vek/bin/vek"}, 27, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        // The shared recorder is named explicitly, because it accepts any id. Had the gate tried
        // the recovery, the request would be in the list, and the refused rows expect an empty
        // one.
        apptest::RecordingCreator creator;
        useArguments(c.words);
        std::string console;
        EXPECT_EQ(run(&console), c.refused ? 1 : 0);
        EXPECT_EQ(console, c.refused ? busy : "");
        // No recovery while the service runs.
        ASSERT_EQ(creator.requests.size(), c.refused ? 0u : 1u);
        if (!c.refused) {
            EXPECT_EQ(creator.requests[0].commandId, c.id);
        }
    }
}

TEST_F(CommandRunIsolated, WithoutAServiceTheRecoveryRunsFirst)
{
    registerAgent();
    ASSERT_TRUE(vektest::writeFile(kRecoveryFile, QByteArray()));
    ASSERT_FALSE(CGlobal::isServiceProcessRunning());
    // A recovery that returns 0 lets the command run and give its own result. Any failure ends in
    // 1: a result of 34 is not passed on, and a recovery that cannot be built counts the same.
    const struct
    {
        bool recoveryBuilt;
        int recoveryResult;
        int result;
        bool registerRuns;
    } cases[] = {
        {true, 0, 0, true},
        {true, 1, 1, false},
        {true, 34, 1, false},
        {false, 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.recoveryBuilt) + " " + std::to_string(c.recoveryResult));
        apptest::RecordingCreator creator;
        // The answers are used in the order of the requests, the recovery first and the command
        // second. When the recovery fails, the second answer stays unused.
        creator.answer(c.recoveryBuilt, c.recoveryResult);
        creator.answer(true, 0);
        useArguments({"-register"});
        std::string console;
        EXPECT_EQ(run(&console), c.result);
        // A failed recovery is silent on the console, unlike the refusal caused by a running
        // service.
        EXPECT_EQ(console, "");
        ASSERT_GE(creator.requests.size(), 1u);
        EXPECT_EQ(creator.requests[0].commandId, 16);
        EXPECT_EQ(creator.requests.size(), c.registerRuns ? 2u : 1u);
        if (c.registerRuns) {
            EXPECT_EQ(creator.requests[1].commandId, 9);
        }
    }
}

TEST(CommandRunGate, RunsItsCasesInAPidNamespaceOfTheirOwn)
{
    QByteArray out, err;
    EXPECT_EQ(vektest::runInOwnPidNamespace(QStringLiteral("CommandRunIsolated.*"), &out, &err), 0)
        << out.constData() << err.constData();
    // The exit code alone would not do, since skipped tests also end with 0. googletest does not
    // count them as passed, so the 2 proves that both cases really ran; it has to be changed when
    // a case is added to or removed from CommandRunIsolated.
    EXPECT_TRUE(out.contains("[  PASSED  ] 2 tests.")) << out.constData() << err.constData();
}

} // namespace
