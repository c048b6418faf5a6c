// The application object against the simulated controller: the published
// service state and the log-in handshake, the self-update test, the version
// parse, record file loads and the order of its service objects.
#include "appfixture.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using apptest::AppTest;
using apptest::kRootPath;

// Used both as the recorded StagingDirectory and as the place the engine process starts from; a
// live pid counts as the engine only when its program lies there.
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");

// A child that lives until the case ends (a copy of this test program, no
// engine), and one already reaped.
struct Child
{
    pid_t pid = -1;
    Child()
    {
        // The child leaves through _exit, so it never runs the test program's exit handlers or
        // flushes its copied stdio buffers.
        pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    // The guard matters: after a failed fork pid is -1, and kill(-1) would signal every process
    // this user may signal. waitpid then collects the child, so no zombie is left behind.
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// Once waited for, the child's pid no longer belongs to a process, which makes it the kind of
// stale number an ended engine would leave in the record.
int reapedPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return int(child);
}

// Changes members of a local record file as another writer would.
void setLocal(const QString &recordClass, const QVariantMap &values)
{
    HSharedPtr record = CRecordFile::load(recordClass);
    ASSERT_TRUE(record) << recordClass.toStdString();
    for (auto it = values.begin(); it != values.end(); ++it) {
        // The old member goes first, so the value is stored anew under the type the caller chose:
        // a bool as a bool, an int as an int, everything else as text.
        record->removeMember(it.key());
        switch (it.value().userType()) {
        case QMetaType::Bool:
            record->setBool(it.key(), it.value().toBool());
            break;
        case QMetaType::Int:
            record->setInt(it.key(), it.value().toInt());
            break;
        default:
            record->setString(it.key(), it.value().toString());
        }
    }
    ASSERT_TRUE(CRecordFile::save(*record, recordClass));
}

void writeControllerDetails(bool isread)
{
    CHIntent record(QStringLiteral("CVEKAroDetails"));
    record.setString(QStringLiteral("username"), QStringLiteral("admin"));
    record.setBool(QStringLiteral("isread"), isread);
    ASSERT_TRUE(CRecordFile::save(record, QStringLiteral("CVEKAroDetails")));
}

// A details file that cannot be loaded answers false just as a cleared flag does, so the caller
// also counts the log line of the clearing.
bool storedIsRead()
{
    const HSharedPtr record = CRecordFile::load(QStringLiteral("CVEKAroDetails"));
    bool ok = false;
    return record && record->getBool(QStringLiteral("isread"), &ok);
}

class ServiceState : public AppTest
{
};

// Two comparisons differ here: the controller is written only if the new state differs from the
// stored one regardless of letter case, while isread is cleared only for the exact spelling. With
// Stopped stored, "Stopped" sends nothing but clears the flag; "stopped" sends nothing and leaves
// it true.
TEST_F(ServiceState, WritesOnlyAChangeAndClearsIsreadForExactlyStopped)
{
    const struct
    {
        const char *stored;
        const char *state;
        bool detailsFile;
        bool patched;     // one PATCH of the root carrying the new state
        bool isreadAfter; // what the details record holds afterwards
    } cases[] = {
        {"Running", "running", true, false, true},
        {"Running", "Disabled", true, true, true},
        {"Stopped", "Stopped", true, false, false},
        {"Stopped", "stopped", true, false, true},
        {"Running", "Stopped", false, true, false},
    };
    registerAgent();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " -> " + c.state);
        // Sets the starting value through the metadata interface before the journal position is
        // taken, so this write is not among the requests counted below.
        ASSERT_EQ(metadata()->setString(QStringLiteral("KIVVEK"), QStringLiteral("ServiceState"),
                                        QLatin1String(c.stored)),
                  0);
        CRecordFile::remove(QStringLiteral("CVEKAroDetails"));
        if (c.detailsFile)
            writeControllerDetails(true);
        const int clearedBefore = logLines(LOG_INFO, QStringLiteral("Successfully set the isread flag to false"));
        const int from = journalSize();

        EXPECT_EQ(m_app->setServiceState(QLatin1String(c.state)), 0);

        const QStringList sent = requests(from);
        if (c.patched) {
            ASSERT_EQ(sent.size(), 2) << sent.join('\n').toStdString();
            EXPECT_EQ(sent[0], "PATCH " + kRootPath);
            EXPECT_EQ(sent[1], "GET " + kRootPath); // the read-back
            EXPECT_EQ(body("PATCH " + kRootPath, from), (QJsonObject{{"ServiceState", QLatin1String(c.state)}}));
            EXPECT_EQ(metadata()->getString(QStringLiteral("KIVVEK"), QStringLiteral("ServiceState")),
                      QLatin1String(c.state));
        } else {
            EXPECT_TRUE(sent.isEmpty()) << sent.join('\n').toStdString();
        }
        if (c.detailsFile) {
            EXPECT_EQ(storedIsRead(), c.isreadAfter);
            EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Successfully set the isread flag to false")) - clearedBefore,
                      c.isreadAfter ? 0 : 1);
        } else {
            // Clearing the flag must not create a details record where there was none.
            EXPECT_FALSE(QFile::exists(CRecordFile::path(QStringLiteral("CVEKAroDetails"))));
        }
    }
}

// The published state's result is the metadata interface's write result:
// the local record's. A refused controller write leaves the value in the
// local record; it shows in the log. A local record that cannot be written is the failure.
TEST_F(ServiceState, AnswersTheLocalWriteWhateverTheController)
{
    const QString refusedLine = QStringLiteral("Unable to perform set string in NYR for KIVVEK");
    // Neither write depends on the other: the refused PATCH leaves Running on the controller with
    // result 0, and the failed local write gives 1 although the controller then holds Disabled.
    const struct
    {
        const char *label;
        bool controllerRefuses;
        bool localRefuses;
        int result;
        const char *controllerAfter;
    } cases[] = {
        {"controller refuses", true, false, 0, "Running"},
        {"local record cannot be written", false, true, 1, "Disabled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        registerAgent();
        ASSERT_EQ(metadata()->setString(QStringLiteral("KIVVEK"), QStringLiteral("ServiceState"),
                                        QStringLiteral("Running")),
                  0);
        // The fault is armed only after the starting value has gone through; set earlier, it would
        // hit that write instead.
        if (c.controllerRefuses)
            failNext(QStringLiteral("PATCH"), kRootPath, 500, 3);
        const QString file = CRecordFile::path(QStringLiteral("CVEKData"));
        const QByteArray local = vektest::readFile(file);
        if (c.localRefuses) {
            // A directory under the record's name makes the write fail even for root, which file
            // permissions would not.
            ASSERT_TRUE(QFile::remove(file));
            ASSERT_TRUE(QDir().mkpath(file)); // not a regular file
        }
        const int refused = logLines(LOG_ERROR, refusedLine);

        EXPECT_EQ(m_app->setServiceState(QStringLiteral("Disabled")), c.result);

        EXPECT_EQ(controllerDoc(kRootPath).value("ServiceState").toString(), QLatin1String(c.controllerAfter));
        EXPECT_EQ(logLines(LOG_ERROR, refusedLine) - refused, c.controllerRefuses ? 1 : 0);
        if (c.localRefuses) {
            // Still a directory, so the failed save has not replaced it. The original content is
            // then put back as a regular file.
            EXPECT_TRUE(QFileInfo(file).isDir());
            ASSERT_TRUE(QDir(file).removeRecursively());
            ASSERT_TRUE(vektest::writeFile(file, local));
        } else {
            EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("ServiceState").toString(), "Disabled");
        }
        // Faults not used up would otherwise strike the next case's requests.
        ASSERT_TRUE(m_sim->act(QStringLiteral("clear_faults")));
    }
}

class SelfUpdate : public AppTest
{
};

// The engine as staging leaves it: a program in the staging directory.
void startEngine(QProcess &engine)
{
    ASSERT_TRUE(vektest::startSleeperAt(engine, kStaging + QStringLiteral("/x64/kivruk_bin_x64")));
}

// As the rows show, InProgress in any letter case answers true on its own. Otherwise the flag must
// be set, the status not Completed, and the pid must belong to a live program in the staging
// directory. With an empty queue the request must also be Installing; with queued items that is
// asked of KivCendra but not of the OS administrator.
TEST_F(SelfUpdate, AnswersFromTheStatusTheFlagTheQueueAndTheEngine)
{
    QProcess engine;
    startEngine(engine);
    // Four kinds of pid go through the table: 0 for none recorded, the live engine, an ended
    // process, and a live process running some other program.
    const int live = int(engine.processId());
    Child other; // the engine's pid taken over by another program
    const int reused = int(other.pid);
    const int reaped = reapedPid();
    const struct
    {
        const char *status;
        bool isSelfUpdate;
        const char *requestor;
        const char *request;
        int queued; // items in the controller's queue
        int pid;
        bool expected;
    } cases[] = {
        {"InProgress", false, "OS Administrator", "Idle", 0, 0, true},
        {"inprogress", false, "OS Administrator", "Idle", 0, 0, true},
        {"Completed", true, "OS Administrator", "Installing", 0, live, false},
        {"None", false, "OS Administrator", "Installing", 2, live, false},
        {"None", true, "OS Administrator", "Installing", 0, 0, false},
        {"None", true, "OS Administrator", "Installing", 0, live, true},
        {"None", true, "OS Administrator", "Installing", 0, reaped, false},
        {"None", true, "OS Administrator", "Installing", 0, reused, false},
        {"None", true, "OS Administrator", "Idle", 0, live, false},
        {"None", true, "os administrator", "Idle", 2, live, true},
        {"None", true, "os administrator", "Idle", 2, reaped, false},
        {"None", true, "os administrator", "Idle", 2, reused, false},
        {"None", true, "KivCendra", "Idle", 2, live, false},
        {"None", true, "KivCendra", "installing", 2, live, true},
    };
    registerAgent();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.requestor + " " + c.request + " queue " +
                     std::to_string(c.queued) + " pid " + std::to_string(c.pid));
        QJsonArray queue;
        for (int i = 0; i < c.queued; ++i)
            queue << QJsonObject{{"State", "Pending"}};
        ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"), {{"task_queue", queue}}));
        setLocal(QStringLiteral("CVEKData"), {{"SelfUpdateStatus", QLatin1String(c.status)},
                                              {"IsSelfUpdate", c.isSelfUpdate},
                                              {"OperationRequestor", QLatin1String(c.requestor)},
                                              {"StagingDirectory", kStaging},
                                              {"KIVRUKPID", c.pid}});
        setLocal(QStringLiteral("CVEKSettingsData"), {{"RequestStatus", QLatin1String(c.request)}});
        EXPECT_EQ(m_app->isSelfUpdateInProgress(), c.expected);
    }
    engine.kill();
    engine.waitForFinished();
}

class LegacySelfUpdate : public AppTest
{
protected:
    void SetUp() override
    {
        m_redfish = false;
        AppTest::SetUp();
    }
};

// The live engine, the flag and the requestor are the same in both rows; only RequestStatus
// changes, and the answer follows it.
TEST_F(LegacySelfUpdate, WithoutRedfishOnlyTheRequestStateCounts)
{
    QProcess engine;
    startEngine(engine);
    // No agent is registered in this test, so the two records have to be initialised here;
    // setLocal fails on a record it cannot load.
    for (const char *name : {"CVEKData", "CVEKSettingsData"})
        m_app->recordInterface()->ensureRecordInitialised(QLatin1String(name));
    const struct
    {
        const char *request;
        bool expected;
    } cases[] = {{"Idle", false}, {"Installing", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        setLocal(QStringLiteral("CVEKData"), {{"SelfUpdateStatus", QStringLiteral("None")},
                                              {"IsSelfUpdate", true},
                                              {"OperationRequestor", QStringLiteral("OS Administrator")},
                                              {"StagingDirectory", kStaging},
                                              {"KIVRUKPID", int(engine.processId())}});
        setLocal(QStringLiteral("CVEKSettingsData"), {{"RequestStatus", QLatin1String(c.request)}});
        const int from = journalSize();
        EXPECT_EQ(m_app->isSelfUpdateInProgress(), c.expected);
        // The queue is never asked on the legacy road.
        for (const QString &r : requests(from))
            EXPECT_FALSE(r.contains(QLatin1String("taskqueue"), Qt::CaseInsensitive)) << r.toStdString();
    }
    engine.kill();
    engine.waitForFinished();
}

class Version : public AppTest
{
protected:
    void SetUp() override
    {
        m_withSimulator = false;
        AppTest::SetUp();
    }
};

// The parts are compared as numbers, major first: 2.10.0 is not below 2.5 because 10 is more than
// 5, and 1.9 is below despite its 9. A part that is no number counts as 0 without stopping the
// parse, so 2.x.7 gives 2, 0 and 7, and text after the digits is dropped, as in 99-beta.
TEST_F(Version, BelowTwoFiveOnMajorAndMinorOnly)
{
    const struct
    {
        const char *version;
        bool below;
        const char *logged;
    } cases[] = {
        {"2.4.1-3", true, "major = 2 minor=4 submajor=1 "},
        {"2.5.0", false, "major = 2 minor=5 submajor=0 "},
        {"3.0.0", false, "major = 3 minor=0 submajor=0 "},
        {"1.9", true, "major = 1 minor=9 submajor=0 "},
        {"", true, "major = 0 minor=0 submajor=0 "},
        {"2.x.7", true, "major = 2 minor=0 submajor=7 "},
        {"2.10.0", false, "major = 2 minor=10 submajor=0 "},
        {"2.4.99-beta", true, "major = 2 minor=4 submajor=99 "},
        {"abc", true, "major = 0 minor=0 submajor=0 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        // The record's trailing blank is the logger's to keep or drop.
        const QString logged = QLatin1String(c.logged).trimmed();
        // The empty version and "abc" log the same line, so the count is taken before each call
        // and only the increase is compared.
        const int before = logLines(LOG_INFO, logged);
        EXPECT_EQ(CKIVTOOLSApplication::parseVersion(QLatin1String(c.version)), c.below);
        EXPECT_EQ(logLines(LOG_INFO, logged) - before, 1);
    }
}

// A missing, an empty and a cut-off file all answer 1 and must leave the caller's record as it
// was; a load that cleared the target before parsing would fail here.
TEST_F(Version, RecordFileLoadsOnlyAJsonObjectAndLeavesTheTargetOtherwise)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct
    {
        const char *name;
        const char *content; // null: no file
        int rc;
    } cases[] = {
        {"good.json", "{\"Mode\": \"autostage\", \"PollingIntervalInMinutes\": 30}", 0},
        {"missing.json", nullptr, 1},
        {"empty.json", "", 1},
        {"broken.json", "{\"Mode\": ", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QLatin1String(c.name));
        // A null content writes nothing, while "" makes a file of zero length: the missing and the
        // empty case are different inputs.
        if (c.content) {
            ASSERT_TRUE(globaltest::writeText(path, QByteArray(c.content)));
        }
        CHIntent target;
        target.setString(QStringLiteral("Mode"), QStringLiteral("before"));
        EXPECT_EQ(CKIVTOOLSApplication::loadRecordFromJsonFile(path, target), c.rc);
        bool ok = false;
        EXPECT_EQ(target.getString(QStringLiteral("Mode"), &ok),
                  c.rc == 0 ? QStringLiteral("autostage") : QStringLiteral("before"));
        if (c.rc == 0) {
            EXPECT_EQ(target.getInt(QStringLiteral("PollingIntervalInMinutes"), &ok), 30);
        }
    }
}

// The getters are compared by pointer: the metadata interface has to work on the same sync
// interface, record interface and adapter the application hands out, or the two could act on
// different state.
TEST_F(Version, TheObjectKeepsItsFlagsAndArgumentsAndSetsTheProgramDirectory)
{
    EXPECT_FALSE(m_app->isOffline());
    EXPECT_TRUE(m_app->isRedfish());
    EXPECT_FALSE(m_app->isMiniIso());
    EXPECT_EQ(m_app->argumentCount(), 1);
    EXPECT_EQ(m_app->metadata()->nyrInterface(), m_app->syncInterface());
    EXPECT_EQ(m_app->metadata()->jsonInterface(), m_app->recordInterface());
    EXPECT_EQ(m_app->metadata()->adapter(), m_app->controllerAdapter());
    EXPECT_TRUE(m_app->controllerAdapter()->isRedfish());
    EXPECT_STREQ(m_app->metaObject()->className(), "CKIVTOOLSApplication");
    // The application object is itself the process's QCoreApplication, of which Qt allows one at a
    // time; the fixture has to destroy it in TearDown before the next case builds another.
    EXPECT_EQ(QCoreApplication::instance(), m_app.get());
}

} // namespace
