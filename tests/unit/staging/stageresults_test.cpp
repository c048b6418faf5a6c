// How a stage run ends: the inventory results with the stage's times and
// versions after the engine stand-in's stage run, the offline endings'
// log gathering into the controller's BLOB store, and the log-saving step's
// choice of script. Also the operating system text on a host that is no
// hypervisor (NAME and VERSION_ID of the os-release file).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include "../global/globaltesthelpers.h"
#include "engine/kivrukenginelogs.h"
#include "global/messageids.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "staging/stagecommandexecutor.h"
#include "records/stagingdirectorypolicy.h"
#include "stageenginefixture.h"
#include "testhelpers.h"

namespace {

using enginetest::kEngineDir;
using enginetest::kSourceDir;

// The using-declarations make inherited members callable from the cases and add no behaviour, so
// what runs is the production stage code. s_now is missing from the list because the saved-state
// class below can already reach it without one.
class ResultsStage : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    using CStageCommandExecutor::analyseComponents;
    using CStageCommandExecutor::earlyEnding;
    using CStageCommandExecutor::joinedEnding;
    using CStageCommandExecutor::osVersionText;
    using CStageCommandExecutor::s_osReleasePath;
    using CStageCommandExecutor::StageRun;
    using CStageCommandExecutor::writeResults;
};

// The process-wide values a case changes, put back at its end.
class SavedResultsState
{
public:
    // The initialisers run before the body, so m_path holds the caller's PATH and not the
    // shortened one. Build this object before anything else touches s_osReleasePath or s_now, or
    // the changed values are what gets put back.
    SavedResultsState() : m_path(qgetenv("PATH")), m_osRelease(ResultsStage::s_osReleasePath), m_now(ResultsStage::s_now)
    {
        // No hypervisor tool on the search path.
        qputenv("PATH", "/usr/bin:/bin");
    }
    // Being a destructor, this also runs when an ASSERT leaves the test body early, so a failing
    // case does not hand its clock or release file to the next one.
    ~SavedResultsState()
    {
        qputenv("PATH", m_path);
        ResultsStage::s_osReleasePath = m_osRelease;
        ResultsStage::s_now = m_now;
    }

private:
    QByteArray m_path;
    QString m_osRelease;
    // A plain function pointer is the stage's clock: tests point it at a function with a fixed
    // answer, and this copy brings the former one back.
    QDateTime (*m_now)();
};

// No fixture and no executor object are needed, as osVersionText is static and reads the file
// named by the static path.
TEST(StageResults, OsVersionIsNameAndVersionOfTheReleaseFile)
{
    SavedResultsState saved;
    const QString file = QStringLiteral("/tmp/stageresults-os-release");
    // The rows cover double quotes, no quotes and single quotes around the values. In the first,
    // PRETTY_NAME stands before NAME and ends in the same letters, so a search for "NAME="
    // anywhere in the text would yield the long "(bookworm)" name instead of "Debian GNU/Linux
    // 12".
    const struct
    {
        QByteArray content; // empty: no file
        const char *expected;
    } rows[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12"},
        {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
        {"ID=x\nNAME='Some OS'\nVERSION_ID='1.2'\n", "Some OS 1.2"},
        {QByteArray(), ""},
    };
    for (const auto &row : rows) {
        // The previous row's file has to go first: the last row writes none, and its empty
        // expected text holds only if the file is really absent.
        QFile::remove(file);
        if (!row.content.isEmpty()) {
            ASSERT_TRUE(vektest::writeFile(file, row.content));
        }
        ResultsStage::s_osReleasePath = file;
        EXPECT_EQ(ResultsStage::osVersionText(), QLatin1String(row.expected)) << row.content.constData();
    }
    QFile::remove(file);
}

// The stage started at 10:59:59.800; the engine's results are read at
// 11:00:01.100.
const QDateTime kStart(QDate(2026, 3, 15), QTime(10, 59, 59, 800));
// Replaces the stage's clock. From 10:59:59.800 to 11:00:01.100 is 1.3 seconds, which gives a
// total of 1. Subtracting the printed whole seconds, 10:59:59 from 11:00:01, would give 2, so the
// pair of times shows that the total is taken from the exact times.
QDateTime resultsReadAt()
{
    return QDateTime(QDate(2026, 3, 15), QTime(11, 0, 1, 100));
}

const QString kOsRelease = QStringLiteral("/tmp/stageresults/os-release");

QJsonObject comp(const char *file, const char *reason = "")
{
    QJsonObject c{{"filename", file}, {"name", file}, {"version", "2.0"}, {"installedversion", "1.0"},
                  {"typeofcomponent", "Firmware"}};
    if (*reason)
        c.insert("reason", reason);
    return c;
}

class Results : public stagingtest::StageOverEngine
{
protected:
    void SetUp() override
    {
        StageOverEngine::SetUp();
        // A failed ASSERT inside the base SetUp returns only from that function. Without this
        // check the setup would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(vektest::writeFile(kOsRelease, "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"));
        ResultsStage::s_osReleasePath = kOsRelease;
        ResultsStage::s_now = &resultsReadAt;
    }
    void TearDown() override
    {
        QDir(QStringLiteral("/tmp/stageresults")).removeRecursively();
        StageOverEngine::TearDown();
    }
    // The bundle where it lies, with its XML and the two components.
    void bundle()
    {
        // Starting from a removed folder keeps files of an earlier row out of the bundle, since
        // one test calls this once per row.
        QDir(kSourceDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kSourceDir));
        // The version value and the revision come back joined by a blank in the inventory's
        // BundleVersion, as "2024.09.0 7"; change them together with that expectation.
        ASSERT_TRUE(vektest::writeFile(kSourceDir + QStringLiteral("/bp0001.xml"),
                                       "<bundle><version value=\"2024.09.0\" revision=\"7\"/></bundle>\n"));
        for (const char *name : {"comp1.rpm", "comp2.rpm"})
            ASSERT_TRUE(vektest::writeFile(kSourceDir + QLatin1Char('/') + QLatin1String(name), "x"));
    }
    // Gives a fresh executor for each run, so no state inside it carries over between rows. The
    // adapter and the metadata are passed as raw pointers and stay owned by the fixture, so the
    // executor must not outlive it.
    std::unique_ptr<ResultsStage> make(bool offline = false)
    {
        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(false, true, m_metadata.get(), true, false));
        return std::make_unique<ResultsStage>(false, true, m_adapter.get(), m_metadata.get(), clear,
                                              QSharedPointer<CSecurityUtility>(), offline, false);
    }
    // A run of the new engine over the bundle, ready as the preparation
    // leaves it, the stage started at kStart.
    void readyRun(ResultsStage::StageRun &run, std::unique_ptr<CKIVRUKAdapter> adapter)
    {
        // With startTime preset, the elapsed time depends on this value and the replaced clock
        // alone, not on how long the test takes.
        run.startTime = kStart;
        run.stagingDirectory = kEngineDir;
        run.engineFolder = kSourceDir;
        run.engineRoot = kSourceDir;
        run.newEngine = true;
        run.engineOnBundle = true;
        run.engineReady = true;
        // The run takes over the engine adapter; the caller's pointer is empty afterwards, so
        // anything to be set on the adapter has to be done before this call.
        run.engine = std::move(adapter);
    }
    QString settings(const char *key) { return m_metadata->getString(SETTINGS_NAMESPACE, QLatin1String(key)); }
    // Counts matching records from the last mark() onwards. The log grows through the whole test,
    // so without the cut a row would also count the lines of the rows before it.
    int lines(int level, const QString &text)
    {
        return globaltest::countLogRecords(globaltest::logText().mid(m_logStart), level, text);
    }
    // Call this after a row's preparation and right before the step under test. Until the first
    // call the start is 0 and the whole log counts.
    void mark() { m_logStart = globaltest::logText().size(); }

    SavedResultsState m_saved;
    int m_logStart = 0;
};

// Each row takes the two steps in the stage's order: analyseComponents reads the engine's answer
// into the run, then writeResults stores the inventory or the failure. The rows share one fixture,
// so the loop first resets the folders, the status and the inventory.
TEST_F(Results, TheEnginesOutcomeWithTheStageTimesAndVersions)
{
    struct Row
    {
        const char *name;
        QJsonArray components;
        bool controllerVersion; // false: it cannot be read
        int result;
        const char *requestStatus;
        const char *messageId; // empty: the state could not be written
        bool inventoryWritten;
        // The default lets the rows without a write failure leave this last value out.
        bool stateWriteFails = false;
    };
    // The refused rows come with and without a good component beside the refused one: a single
    // refusal fails the whole stage, and the staged neighbour does not rescue it.
    const Row rows[] = {
        {"two components staged", {comp("comp1.rpm"), comp("comp2.rpm")}, true, Success, "Staged", "Success", true},
        {"the controller's version unknown", {comp("comp1.rpm")}, false, Success, "Staged", "Success", true},
        // The results' signature failure is the one final state written.
        {"a component's signature refused", {comp("comp1.rpm"), comp("comp2.rpm", "signature")}, true,
         CompSecurityVerficationFailed, "StageFailed", "CompSecurityVerficationFailed", false},
        {"the only component's signature refused", {comp("comp2.rpm", "signature")}, true,
         CompSecurityVerficationFailed, "StageFailed", "CompSecurityVerficationFailed", false},
        // 80 all the same, and the folder emptied; no Staged or Activated
        // left behind.
        {"a signature refused, its state not written", {comp("comp1.rpm"), comp("comp2.rpm", "signature")}, true,
         CompSecurityVerficationFailed, "", "", false, true},
        {"the only signature refused, its state not written", {comp("comp2.rpm", "signature")}, true,
         CompSecurityVerficationFailed, "", "", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        installEngine(true);
        // The marker makes the folder the agent's own, and a filled folder without it may not be
        // cleared. The refused rows rely on this, and the marker is also the one file expected to
        // remain after the clearing.
        ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(kEngineDir));
        bundle();
        QDir(enginetest::kDetailsDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(enginetest::kDetailsDir));
        // A known starting value: when the state cannot be written, the check after writeResults
        // expects to find exactly this "Staging" still at the controller.
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
        // An earlier row may have written the stage times; left in place they would break the
        // refused rows' check that TotalStageTimeInSecs is absent.
        m_metadata->clearSystemInventory();
        auto adapter = checkedAdapter(QStringLiteral("8.5.0.10"),
                                      QJsonObject{{"stage", QJsonObject{{"exitCode", 0}, {"components", row.components}}}});
        // The replacement read returns 1 and fills in nothing, which must lead to an empty
        // AroVersion while the stage still succeeds.
        if (!row.controllerVersion)
            m_adapter->setVersionRead([](bool, int &, float &, QString &) { return 1; });
        std::unique_ptr<ResultsStage> stage = make();
        ResultsStage::StageRun run;
        readyRun(run, std::move(adapter));
        mark();
        ASSERT_TRUE(stage->analyseComponents(run));
        // A refused signature leaves the one final state to the results.
        EXPECT_EQ(run.result, row.result == Success ? int(Success) : 0);
        // The write failure is set up between the two steps, so analyseComponents still works
        // normally and only writeResults meets it.
        const QString localSettings = CRecordFile::path(QStringLiteral("CVEKSettingsData"));
        if (row.stateWriteFails) {
            // Neither the controller nor the local record takes it: a folder
            // stands at the record's name.
            ASSERT_TRUE(m_sim->act(QStringLiteral("write_fault"),
                                   {{"path", metadatatest::kSettingsPath}, {"status", 500}, {"count", 0}}));
            QFile::remove(localSettings);
            ASSERT_TRUE(QDir().mkpath(localSettings));
        }
        stage->writeResults(run);
        // Taken out right after the step, or the following rows would fail to read the
        // controller's version as well.
        m_adapter->setVersionRead(nullptr);
        // The folder standing in for the record is removed before the next row, which needs to
        // write its settings there again.
        if (row.stateWriteFails) {
            QDir(localSettings).removeRecursively();
            EXPECT_EQ(controllerDoc(metadatatest::kSettingsPath).value("RequestStatus").toString(),
                      QStringLiteral("Staging"));
        }

        EXPECT_EQ(run.result, row.result);
        // Rows whose state could not be written have no status to compare, so just their result
        // and the cleared folder are checked.
        if (*row.requestStatus) {
            EXPECT_EQ(settings("RequestStatus"), QLatin1String(row.requestStatus));
            EXPECT_EQ(settings("MessageID"), QLatin1String(row.messageId));
        }
        // The total is logged for a refused stage too, although no inventory is written then.
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Total stage time - 1")), 1);
        const QJsonObject inventory = controllerDoc(metadatatest::kInventoryPath);
        if (row.inventoryWritten) {
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Updating inventory results to systeminventory")), 1);
            // The fallback of -1 makes a missing or non-numeric value fail with a clear number
            // instead of passing as some valid time.
            EXPECT_EQ(inventory.value("TotalStageTimeInSecs").toInt(-1), 1);
            // The stored times are year to second without separators, and the milliseconds are
            // dropped: 10:59:59.800 becomes 105959 and is not rounded up to 110000.
            EXPECT_EQ(inventory.value("StageStartTime").toString(), QStringLiteral("20260315105959"));
            EXPECT_EQ(inventory.value("StageEndTime").toString(), QStringLiteral("20260315110001"));
            EXPECT_EQ(inventory.value("BundleVersion").toString(), QStringLiteral("2024.09.0 7"));
            EXPECT_EQ(inventory.value("AroVersion").toString(),
                      row.controllerVersion ? QStringLiteral("Aro5 2.78") : QString());
            EXPECT_EQ(inventory.value("OSVersion").toString(), QStringLiteral("Debian GNU/Linux 12"));
            EXPECT_EQ(inventory.value("ComponentCount").toInt(-1), row.components.size());
        } else {
            EXPECT_FALSE(inventory.contains("TotalStageTimeInSecs"));
            EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Inventory Results reported signature verification failures, "
                                                      "Staging will fail")),
                      1);
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Signature verification of components failed; Staging Failed")), 1);
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Successfully cleared staging directory after component "
                                                     "signature verify failure")),
                      1);
            // Emptied: the staged component and the engine are gone.
            EXPECT_EQ(stagingtest::fileTree(kEngineDir), QStringList{QStringLiteral(".vekstaging")});
        }
    }
}

// The endings with the agent's engine-log gathering registered as main
// registers it, and the stand-in's gathering script beside this program.
class Endings : public Results
{
protected:
    // The gathering looks for its script beside the running program, so that place is prepared
    // before the log gatherer is registered.
    void SetUp() override
    {
        Results::SetUp();
        if (HasFatalFailure())
            return;
        // An empty string is the accepted answer; any other text stops the setup and appears in
        // the failure message.
        ASSERT_EQ(vektest::FakeEngine::privateExecutableDirectory(), std::string());
        CEngineLogs::setRegistered(&m_logs);
    }
    // The registration holds the address of m_logs, a member of this fixture, so it is withdrawn
    // before the object goes away. GoogleTest calls TearDown after a failed SetUp as well, and
    // both removals cope with having nothing to undo.
    void TearDown() override
    {
        CEngineLogs::setRegistered(nullptr);
        removeAppScript();
        Results::TearDown();
    }
    static QString appDirectory() { return QCoreApplication::applicationDirPath(); }
    // Besides the script this deletes the files named like "*Logs_*" next to the program, so
    // archives of one run are not left for the next.
    static void removeAppScript()
    {
        QFile::remove(appDirectory() + QStringLiteral("/gatherlogs.sh"));
        for (const QString &name : QDir(appDirectory()).entryList({QStringLiteral("*Logs_*")}, QDir::Files))
            QFile::remove(appDirectory() + QLatin1Char('/') + name);
    }
    // The stored log archive, its chunks joined in order; empty when none.
    QByteArray storedLogs()
    {
        QMap<QString, QByteArray> objects;
        const QJsonObject dump = m_sim->control({{"action", "blob_dump"}, {"namespace", "tmp"}});
        for (const QJsonValue &v : dump.value("objects").toArray())
            objects[v.toObject().value("key").toString()] =
                QByteArray::fromBase64(v.toObject().value("data").toString().toLatin1());
        // The number of chunks is itself stored as an object, as text. If it is missing, the empty
        // value converts to 0, the loop does not run and the result is an empty archive.
        const int chunks = objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_NCHUNKS")).toInt();
        QByteArray archive;
        // Joining by index matters: the map sorts its keys as text, where CHUNK10 comes before
        // CHUNK2, so walking the map would scramble an archive of more than ten chunks.
        for (int i = 0; i < chunks; ++i)
            archive += objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK%1").arg(i));
        return archive;
    }

    CKIVRUKEngineLogs m_logs;
};

// The offline environment: a successful stage gathers nothing; any other
// result (Staged with 83 too) puts the engine logs as chunks into the
// controller's BLOB store.
TEST_F(Endings, OfflineOnlyAnEndingOtherThanSuccessGathersTheLogsIntoTheStore)
{
    struct Row
    {
        int result;
        bool script; // the gathering script beside the agent
        const char *shown; // empty: nothing gathered
        int level;
    };
    // Both 0 and Success count as a good ending. FileCopyError appears with and without the
    // script, to separate a gathering that worked from one that could not run and leaves an ERROR
    // line.
    const Row rows[] = {
        {0, true, "", LOG_INFO},
        {Success, true, "", LOG_INFO},
        {HigherVEKModeIsNeeded, true, "Successful collection of gatherlogs during offline mode", LOG_INFO},
        {FileCopyError, true, "Successful collection of gatherlogs during offline mode", LOG_INFO},
        {FileCopyError, false, "Collection of gatherlogs during offline mode failed", LOG_ERROR},
    };
    // The log-saving step after it gathers nothing.
    ASSERT_EQ(m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"), false), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.result) + (row.script ? " with the script" : " without it"));
        // Chunks of an earlier row would otherwise be read back as this row's archive.
        ASSERT_TRUE(m_sim->act(QStringLiteral("blob_reset")));
        removeAppScript();
        if (row.script) {
            ASSERT_TRUE(vektest::FakeEngine::installGatherScript(appDirectory()));
        }
        m_engine->clearJournal();
        ResultsStage::StageRun run;
        run.stagingDirectory = kEngineDir;
        run.result = row.result;
        mark();
        // The argument true makes the executor an offline one, the condition for gathering into
        // the store.
        make(true)->joinedEnding(run);
        // Gathering the logs must not change how the stage ended, even when the gathering itself
        // fails.
        EXPECT_EQ(run.result, row.result);
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Dismounting ISO")), 0);
        if (!*row.shown) {
            // The searched words are common to the success and the failure message, so the check
            // does not depend on the exact wording of either.
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("gatherlogs during offline mode")), 0);
            EXPECT_TRUE(m_engine->journal(QStringLiteral("gatherlogs")).isEmpty());
            EXPECT_TRUE(storedLogs().isEmpty());
            continue;
        }
        EXPECT_EQ(lines(row.level, QLatin1String(row.shown)), 1);
        const QByteArray archive = storedLogs();
        // The size is asserted before the first two bytes are compared with 1f 8b, the bytes that
        // open a gzip stream.
        if (row.script) {
            // The script's own archive, whole: a gzip stream.
            ASSERT_GT(archive.size(), 2);
            EXPECT_EQ(archive.left(2), QByteArray("\x1f\x8b"));
            const QList<QJsonObject> ran = m_engine->journal(QStringLiteral("gatherlogs"));
            ASSERT_EQ(ran.size(), 1);
            EXPECT_EQ(ran.first().value("cwd").toString(), appDirectory());
        } else {
            EXPECT_TRUE(archive.isEmpty());
        }
    }
}

// The log-saving step: SaveLogs and StagingDirectory read again at the end,
// the staged script when the engine is ready, else the agent's own with the
// debug-log directory.
TEST_F(Endings, SavingTheLogsReadsTheSettingsAgainAndPicksTheScript)
{
    // The expected argument uses the directory with its links resolved, so the comparison also
    // holds where /opt/vek/tmp is reached through a link.
    const QString debug = QDir(QStringLiteral("/opt/vek/tmp")).canonicalPath() + QStringLiteral("/ruk");
    const QString moved = QStringLiteral("/var/tmp/vek/movedstaging");
    struct Row
    {
        const char *name;
        bool saveLogs;
        bool early;
        bool engineReady;
        bool newEngine;
        bool stagingMoved; // the setting names another folder by the end
        QString ranIn;     // empty: nothing gathered
        QStringList arguments;
    };
    // Two flags decide the call. An engine that is not ready means the agent's own script with
    // --debuglogdir; a ready one means the script in the staging directory, with that argument for
    // a new engine and with none for an older one.
    const Row rows[] = {
        {"SaveLogs off, early", false, true, false, true, false, QString(), {}},
        {"SaveLogs off, joined", false, false, true, true, false, QString(), {}},
        {"an early ending", true, true, false, true, false, appDirectory(), {"--debuglogdir", debug}},
        {"a joined ending before the engine was ready", true, false, false, false, false, appDirectory(),
         {"--debuglogdir", debug}},
        {"a ready new engine", true, false, true, true, false, kEngineDir, {"--debuglogdir", debug}},
        {"a ready older engine", true, false, true, false, false, kEngineDir, {}},
        {"the staging directory moved meanwhile", true, false, true, true, true, moved, {"--debuglogdir", debug}},
    };
    // The script is put in all three places, so the folder it ran in shows a real choice and not
    // merely the one place where a script was found.
    ASSERT_TRUE(vektest::FakeEngine::installGatherScript(appDirectory()));
    ASSERT_TRUE(vektest::FakeEngine::installGatherScript(kEngineDir));
    ASSERT_TRUE(QDir().mkpath(moved));
    ASSERT_TRUE(vektest::FakeEngine::installGatherScript(moved));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"), row.saveLogs), 0);
        // In the last row the setting names the moved folder while the run below still remembers
        // kEngineDir. The script is expected in the moved one, which proves that the setting is
        // read again at the end.
        ASSERT_EQ(m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"),
                                        row.stagingMoved ? moved : kEngineDir),
                  0);
        m_engine->clearJournal();
        ResultsStage::StageRun run;
        run.stagingDirectory = kEngineDir;
        run.engineReady = row.engineReady;
        run.newEngine = row.newEngine;
        run.result = FileCopyError;
        std::unique_ptr<ResultsStage> stage = make();
        if (row.early)
            stage->earlyEnding(run);
        else
            stage->joinedEnding(run);
        // Saving the logs leaves the failure that ended the stage as it was.
        EXPECT_EQ(run.result, int(FileCopyError));
        const QList<QJsonObject> ran = m_engine->journal(QStringLiteral("gatherlogs"));
        if (row.ranIn.isEmpty()) {
            EXPECT_TRUE(ran.isEmpty());
            continue;
        }
        ASSERT_EQ(ran.size(), 1);
        EXPECT_EQ(ran.first().value("cwd").toString(), row.ranIn);
        QStringList argv;
        for (const QJsonValue &v : ran.first().value("argv").toArray())
            argv << v.toString();
        // The script is called by its full path; value(0) gives an empty string for an empty list,
        // so a missing argument list fails the comparison instead of crashing.
        EXPECT_EQ(argv.value(0), row.ranIn + QStringLiteral("/gatherlogs.sh"));
        EXPECT_EQ(argv.mid(1), row.arguments);
        // A copy is kept with the agent's logs.
        EXPECT_FALSE(QDir(QStringLiteral("/opt/vek/tmp/logs"))
                         .entryList({QStringLiteral("Stage_RUK_VEK_Logs_localhost_*.tar.gz")}, QDir::Files)
                         .isEmpty());
    }
    // This folder lies outside the places the Results and Endings teardowns empty themselves, so
    // the case removes it.
    QDir(moved).removeRecursively();
    ASSERT_EQ(m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"), false), 0);
}

} // namespace
