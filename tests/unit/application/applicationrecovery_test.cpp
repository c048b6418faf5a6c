// Recovery of an initialisation, the mode reset, the backup imports and the
// argument list, through the recording executor creator: the ids, flags and
// parameter records each operation asks for, and what it does with the
// answer.
#include "appfixture.h"
#include "recordingcreator.h"
#include "settings/exportconfigcommandexecutor.h"

namespace {

using apptest::AppTest;
using apptest::RecordingCreator;

const QString kInstalling = QStringLiteral("/opt/vek/config/backup_cfg_installing.dat");

// Runs without the simulated controller. The recording creator belongs to the fixture, so each
// test starts with empty request and run lists.
class Recovery : public AppTest
{
protected:
    void SetUp() override
    {
        // Cleared before the base set-up runs, so the flag is already down when the fixture is
        // built.
        m_withSimulator = false;
        AppTest::SetUp();
    }
    RecordingCreator m_creator;
};

// Compares the id and the flags of a factory command. These are EXPECT checks, so one wrong flag
// does not hide the others. Parameters and run counts are left to the caller, because they differ
// by operation.
void expectFlags(const CExecutorRequest &r, int id, bool quiet, bool offline, bool third, bool queued)
{
    EXPECT_EQ(r.kind, CExecutorRequest::FactoryCommand);
    EXPECT_EQ(r.commandId, id);
    EXPECT_EQ(r.quiet, quiet);
    EXPECT_EQ(r.offline, offline);
    EXPECT_EQ(r.third, third);
    EXPECT_EQ(r.queuedUpdate, queued);
    EXPECT_FALSE(r.fromInstaller);
}

TEST_F(Recovery, InitialisationRunsTheDeployFinishExecutorAndAnswersItsResult)
{
    const struct
    {
        // Whether the creator hands out an executor. When it does, the executor's result is passed
        // on as it is (34 gives 34); when it does not, the answer is 1, even with a result of 0 in
        // the row.
        bool built;
        int result;
        int expected;
    } cases[] = {{true, 0, 0}, {true, 34, 34}, {true, 5, 5}, {false, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.built) + " " + std::to_string(c.result));
        // The creator outlives the loop turn, so the previous case's entries must go before the
        // size checks below.
        m_creator.requests.clear();
        m_creator.runs.clear();
        const QString performing = QStringLiteral("Performing recovery of initialisation");
        // The log keeps growing over the cases, so the checks work on the difference from this
        // count.
        const int before = logLines(LOG_INFO, performing);
        int loggedAtRun = -1;
        // The callback counts the log lines at the moment the executor runs, which is how the
        // order of logging and running becomes visible. It holds references to locals of this loop
        // turn, so the run has to happen within it.
        m_creator.answer(c.built, c.result, [&] { loggedAtRun = logLines(LOG_INFO, performing) - before; });

        EXPECT_EQ(m_app->recoverInitialisation(), c.expected);

        // An ASSERT, because the next line indexes the list.
        ASSERT_EQ(m_creator.requests.size(), 1u);
        const CExecutorRequest &r = m_creator.requests[0];
        // Quiet is fixed to true here, while the offline flag follows the application's own state.
        expectFlags(r, 16, true, m_app->isOffline(), false, false);
        EXPECT_TRUE(r.parameters.isEmpty());
        EXPECT_EQ(r.metadata, m_app->metadata());
        EXPECT_EQ(r.adapter, m_app->controllerAdapter());
        EXPECT_EQ(r.nyrInterface, m_app->syncInterface());
        // A refused creation still leaves one request on record, but no run.
        EXPECT_EQ(m_creator.runs.size(), c.built ? 1u : 0u);
        if (c.built)
            EXPECT_EQ(loggedAtRun, 1); // logged before the executor ran
        else
            EXPECT_EQ(logLines(LOG_INFO, performing), before);
    }
}

// The executor answers 9, yet the call gives nothing back, so the request and the single run are
// all there is to check.
TEST_F(Recovery, ModeResetAsksForSetWithTheParsedParameterAndDropsTheResult)
{
    const struct
    {
        // Offline and queued are raised in separate rows, so a swap of the two arguments would
        // show.
        bool offline;
        bool queued;
    } cases[] = {{false, false}, {true, false}, {false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offline) + " " + std::to_string(c.queued));
        m_creator.requests.clear();
        m_creator.runs.clear();
        m_creator.answer(true, 9);
        CKIVTOOLSApplication::setModeAutostage(m_app->metadata(), m_app->controllerAdapter(), m_app->syncInterface(),
                                               c.offline, c.queued);
        ASSERT_EQ(m_creator.requests.size(), 1u);
        expectFlags(m_creator.requests[0], 6, false, c.offline, false, c.queued);
        // The text form joins a record's name and value with an equals sign.
        EXPECT_EQ(RecordingCreator::parameterTexts(m_creator.requests[0]), QStringList{"MODE=autostage"});
        EXPECT_EQ(m_creator.runs.size(), 1u);
    }
    // Refused: nothing to run, nothing to answer.
    m_creator.requests.clear();
    m_creator.runs.clear();
    // No executor is handed out this time. The call must still return normally after its one
    // request.
    m_creator.answer(false);
    CKIVTOOLSApplication::setModeAutostage(m_app->metadata(), m_app->controllerAdapter(), m_app->syncInterface(), false,
                                           false);
    EXPECT_EQ(m_creator.requests.size(), 1u);
    EXPECT_TRUE(m_creator.runs.empty());
}

// Each row checks the answer, the parameter records and the closing log line together. A refused
// creation and a failed run end with the same closing line; the extra "Unable to create" line
// tells them apart.
TEST_F(Recovery, ImportHandsTheFileAndTheImportEverythingRecord)
{
    const QString path = QStringLiteral("/opt/vek/vital/backup_cfg.dat");
    const struct
    {
        bool quiet;
        bool offline;
        bool everything;
        bool built;
        int result;
        int expected;
        // The second record appears only when everything is true, and it comes after the file
        // name.
        QStringList parameters;
        const char *lastLine;
    } cases[] = {
        {false, false, false, true, 0, 0, {"FILENAME=" + path}, "Imported settings from backup successfully"},
        {true, true, true, true, 0, 0, {"FILENAME=" + path, "importeverything"},
         "Imported settings from backup successfully"},
        {true, false, false, true, 4, 4, {"FILENAME=" + path}, "Unable to import settings from backup"},
        {false, true, false, false, 0, 1, {"FILENAME=" + path}, "Unable to import settings from backup"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lastLine);
        m_creator.requests.clear();
        m_creator.runs.clear();
        m_creator.answer(c.built, c.result);
        // Taken before the call, since earlier rows may already have logged the same text.
        const int refusedBefore = logLines(LOG_INFO, QStringLiteral("Unable to create import command executor object"));
        const int lastBefore = logLines(LOG_INFO, QLatin1String(c.lastLine));

        EXPECT_EQ(CKIVTOOLSApplication::importSettingsFromBackup(c.quiet, m_app->metadata(), m_app->controllerAdapter(),
                                                                 m_app->syncInterface(), c.offline, path, c.everything),
                  c.expected);

        ASSERT_EQ(m_creator.requests.size(), 1u);
        // The import sets the third flag, which the deploy-finish and mode requests leave false.
        expectFlags(m_creator.requests[0], 7, c.quiet, c.offline, true, false);
        EXPECT_EQ(RecordingCreator::parameterTexts(m_creator.requests[0]), c.parameters);
        EXPECT_EQ(m_creator.runs.size(), c.built ? 1u : 0u);
        // One such line for the refused row, none for the rows whose executor was built, including
        // the one that failed with 4.
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Unable to create import command executor object")) - refusedBefore,
                  c.built ? 0 : 1);
        EXPECT_EQ(logLines(LOG_INFO, QLatin1String(c.lastLine)) - lastBefore, 1);
    }
}

TEST_F(Recovery, ArgumentListFollowsTheCountAndTheStrings)
{
    // Filled beforehand with two strings to show that the list is replaced: the result has one
    // entry, not three.
    QStringList arguments{"left", "over"};
    m_app->buildArgumentList(arguments);
    EXPECT_EQ(arguments, QStringList{"/opt/vek/bin/vek"});

    // A count of 0 gives an empty list, whatever the list held.
    m_app.reset();
    // Static, because m_app is a fixture member and is still alive when the test body's own locals
    // are gone.
    static char program[] = "/opt/vek/bin/vek";
    static char *argv[] = {program, nullptr};
    // The count is 0 although argv still holds a program name, so an empty result shows that the
    // count decides.
    m_argc = 0;
    m_app = std::make_unique<CKIVTOOLSApplication>(m_argc, argv, false, true, false);
    arguments = QStringList{"left"};
    m_app->buildArgumentList(arguments);
    EXPECT_TRUE(arguments.isEmpty());
}

TEST_F(Recovery, WithoutACreatorTheFactoryAnswersAndNothingRuns)
{
    // The default creator: the deploy-finish chain and the import are built;
    // with no recovery marker and no backup file both answer 1.
    setExecutorCreator(ExecutorCreator());
    EXPECT_EQ(m_app->recoverInitialisation(), 1);
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Performing the initialization related to installation")), 1);
    EXPECT_EQ(CKIVTOOLSApplication::importSettingsFromBackup(false, m_app->metadata(), m_app->controllerAdapter(),
                                                             m_app->syncInterface(), false,
                                                             QStringLiteral("/opt/vek/vital/backup_cfg.dat"), false),
              1);
    // Called to show that the factory's own executor can be asked for the mode without an
    // exception; there is no answer to compare.
    CKIVTOOLSApplication::setModeAutostage(m_app->metadata(), m_app->controllerAdapter(), m_app->syncInterface(), false,
                                           false);
    // 7 is the import's id. With no such line, the 1 above came from an executor that was built
    // and failed, not from a missing one.
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("No executor for command 7 in this build")), 0);
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Unable to import settings from backup")), 1);
    // An id without any branch throws through the creator unchanged.
    QSharedPointer<CCommandExecutor> executor;
    EXPECT_THROW(createExecutorFor(CExecutorRequest::command(m_app->metadata(), m_app->controllerAdapter(),
                                                             m_app->syncInterface(), false, false, false, false, 24),
                                   executor),
                 std::runtime_error);
    // The throw leaves the caller's pointer unset.
    EXPECT_TRUE(executor.isNull());
    // The self-update backup exports everything, silently, into the
    // temporary directory.
    ASSERT_TRUE(createExecutorFor(CExecutorRequest::configBackup(false, QStringLiteral("backup_cfg_selfupdate.dat"),
                                                                 m_app->metadata()),
                                  executor));
    // The raw pointer is borrowed from the shared one, so executor must keep its object for the
    // checks below.
    const auto *backup = dynamic_cast<CExportConfigCommandExecutor *>(executor.data());
    ASSERT_TRUE(backup);
    EXPECT_TRUE(backup->isBackup());
    EXPECT_TRUE(backup->exportsEverything());
    // Silent, although the first argument of the request above is false.
    EXPECT_TRUE(backup->isSilent());
    EXPECT_FALSE(backup->isAutomode());
    // The expected path comes from the same function; the literal paths are pinned in the
    // ConfigBackupPath test.
    EXPECT_EQ(backup->fileName(), CCommandExecutorFactory::configBackupPath(QStringLiteral("backup_cfg_selfupdate.dat")));
}

TEST_F(Recovery, RequestsHoldCopiesOfTheRecords)
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
    // Nothing is executed here, so null collaborators are enough to build the request.
    const CExecutorRequest r = CExecutorRequest::command(nullptr, nullptr, nullptr, false, false, false, false, 7,
                                                         HIntentList{record});
    // Changes the caller's record after the request was made. A request that shared the pointer
    // would now read "changed".
    record->setString(QStringLiteral("parameter_name"), QStringLiteral("changed"));
    // The record has no value, so its text is the bare name without an equals sign.
    EXPECT_EQ(RecordingCreator::parameterTexts(r), QStringList{"FILENAME"});
}

// The comparison is case-sensitive: the upper-case spelling of the default name counts as another
// name and goes to the temporary folder.
TEST(ConfigBackupPath, TheDefaultNameGoesToTheVitalFolderAnyOtherToTheTemporaryOne)
{
    // This test has no fixture, so it prepares the temporary directory itself before a path is
    // asked for.
    CGlobal::initTempDirectory();
    const struct
    {
        const char *name;
        const char *path;
    } cases[] = {{"backup_cfg.dat", "/opt/vek/vital/backup_cfg.dat"},
                 {"BACKUP_CFG.dat", "/opt/vek/tmp/BACKUP_CFG.dat"},
                 {"backup_cfg_selfupdate.dat", "/opt/vek/tmp/backup_cfg_selfupdate.dat"}};
    for (const auto &c : cases)
        EXPECT_EQ(CCommandExecutorFactory::configBackupPath(QLatin1String(c.name)), QLatin1String(c.path)) << c.name;
}

// Leaves the simulator setting as the base class has it, because the second half of the test
// registers the agent.
class InstallingBackup : public AppTest
{
protected:
    RecordingCreator m_creator;
    int restore(bool quiet = false, bool offline = false)
    {
        return CKIVTOOLSApplication::restoreInstallingBackup(quiet, m_app->metadata(), m_app->controllerAdapter(),
                                                             m_app->syncInterface(), offline);
    }
};

TEST_F(InstallingBackup, IsImportedOnlyWhenUnregisteredAndKeptUntilAnImportSucceeds)
{
    // Ties the literal path to the code's own, so the files written below are the ones the restore
    // looks for.
    EXPECT_EQ(CKIVTOOLSApplication::installingBackupPath(), kInstalling);
    // No file: nothing to do.
    EXPECT_EQ(restore(), 1);
    EXPECT_TRUE(m_creator.requests.empty());

    // Not registered: a failed import keeps the file, the next one takes it.
    ASSERT_TRUE(globaltest::writeText(kInstalling, "[Mode]\nautodeploy\n"));
    // An executor that is built but fails with 1.
    m_creator.answer(true, 1);
    // Both flags are raised in this call so that the check of the first request can see them
    // passed through.
    EXPECT_EQ(restore(true, true), 1);
    EXPECT_TRUE(QFile::exists(kInstalling));
    // A refused creation has the same effect as a failed run: answer 1, file kept.
    m_creator.answer(false);
    EXPECT_EQ(restore(), 1);
    EXPECT_TRUE(QFile::exists(kInstalling));
    m_creator.answer(true, 0);
    EXPECT_EQ(restore(), 0);
    // The file is removed only after the import answered 0.
    EXPECT_FALSE(QFile::exists(kInstalling));
    // The list was not cleared in between: three attempts with a file give three requests, and the
    // call without a file added none.
    ASSERT_EQ(m_creator.requests.size(), 3u);
    expectFlags(m_creator.requests[0], 7, true, true, true, false);
    for (const CExecutorRequest &r : m_creator.requests)
        EXPECT_EQ(RecordingCreator::parameterTexts(r), (QStringList{"FILENAME=" + kInstalling, "importeverything"}));

    // Registered: the controller kept the settings; the file goes unread.
    registerAgent();
    // Cleared so that the emptiness check below speaks for the registered case alone.
    m_creator.requests.clear();
    ASSERT_TRUE(globaltest::writeText(kInstalling, "[Mode]\nautodeploy\n"));
    // The answer is 1 as after a failed import, but here the file is gone, so the answer alone
    // does not tell whether it remains.
    EXPECT_EQ(restore(), 1);
    EXPECT_FALSE(QFile::exists(kInstalling));
    EXPECT_TRUE(m_creator.requests.empty());
}

} // namespace
