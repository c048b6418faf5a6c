// The one-shot command run over the simulated controller with the recording
// creator: parse failures, groups and skip words, the update-mode decision
// and the flags handed to the factory, the log gathering flag.
#include "appfixture.h"
#include "recordingcreator.h"

#include "../commands/commandtesthelpers.h"

#include <vector>

namespace vektest {
bool casesBuildCoreApplication()
{
    return true;
}
} // namespace vektest

namespace {

using apptest::AppTest;

// Records every request; the command's own id gets the scripted answer,
// the preparation's own requests (backups, mode reset) are refused.
class RecordingCreator
{
public:
    RecordingCreator()
    {
        setExecutorCreator([this](const CExecutorRequest &request, QSharedPointer<CCommandExecutor> &executor) {
            requests.push_back(request);
            if (request.kind != CExecutorRequest::FactoryCommand || request.commandId != m_id || !m_built)
                return false;
            commandRequests.push_back(request);
            executor.reset(new apptest::StubExecutor(request.commandId, m_result, &runs, m_onRun));
            return true;
        });
    }
    ~RecordingCreator() { setExecutorCreator(ExecutorCreator()); }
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
    std::vector<CExecutorRequest> commandRequests;
    std::vector<apptest::StubRun> runs;

private:
    int m_id = -1;
    bool m_built = true;
    int m_result = 0;
    int m_refusedId = -1;
    std::function<void()> m_onRun;
};

const std::string kInvalid =
    "Command or parameter(s) is invalid or out-of-range. Use vek /help to get available commands and syntax.\n";

class CommandRun : public AppTest
{
protected:
    void TearDown() override
    {
        CGlobal::s_esxi70 = false;
        CGlobal::s_gatherLogsOnExit = false;
        AppTest::TearDown();
    }
    // Rebuilds the application over the given words (program path first).
    void useArguments(const QStringList &words)
    {
        m_app.reset();
        m_storage.clear();
        m_pointers.clear();
        m_storage.push_back(QByteArrayLiteral("/opt/vek/bin/vek"));
        for (const QString &w : words)
            m_storage.push_back(w.toLocal8Bit());
        for (QByteArray &b : m_storage)
            m_pointers.push_back(b.data());
        m_pointers.push_back(nullptr);
        m_runArgc = int(m_storage.size());
        m_app = std::make_unique<CKIVTOOLSApplication>(m_runArgc, m_pointers.data(), m_offline, m_redfish, false);
        CGlobal::s_appDir = QDir(apptest::kProgramDir);
    }
    int run(std::string *console = nullptr)
    {
        int result = -1;
        const std::string out = commandtest::captureStdout([&]() { result = m_app->executeOnDemandCommand(); });
        if (console)
            *console = out;
        return result;
    }
    int detectedCode()
    {
        for (int code : {1, 84, 85, 86, 87, 88, 89, 90})
            if (logLines(LOG_INFO, QStringLiteral("Mode of update is detected as %1.").arg(code)) > 0)
                return code;
        return -1;
    }

    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
    int m_runArgc = 0;
};

TEST_F(CommandRun, CommandLinesThatDoNotParse)
{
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
        EXPECT_TRUE(creator.requests.empty());
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Object creation failed for command command")), 0);
    }
}

TEST_F(CommandRun, RefusedExecutorsGiveOneOrTwentyEight)
{
    registerAgent();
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
        creator.answer(15, false);
        useArguments({"-installer", "-version"});
        run();
        ASSERT_EQ(creator.forCommand().size(), 1u);
        EXPECT_TRUE(creator.forCommand()[0].fromInstaller);
    }
    RecordingCreator creator;
    useArguments({"-installer", "-nosuchverb", "AROUSERNAME=u", "AROPASSWORD=s3cret"});
    EXPECT_EQ(run(), 1);
    EXPECT_FALSE(globaltest::logText().contains(QLatin1String("s3cret")));
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Detected Installer parameter, truncating it to -nosuchverb "
                                                "AROUSERNAME=u AROPASSWORD=<********>")),
              1);
}

TEST_F(CommandRun, ExceptionsOfTheExecutorPassThrough)
{
    RecordingCreator creator;
    creator.answer(15, true, 0, []() { throw std::runtime_error("boom"); });
    useArguments({"-version"});
    EXPECT_THROW(m_app->executeOnDemandCommand(), std::runtime_error);
}

} // namespace
