// The recover executor over the simulator with a stub deploy-finish
// executor: which interrupted state it repairs and how, the bundle image
// ejected for a schedule that retries at deploy time, and the runs it leaves
// alone (a service at work, a self-update whose engine still runs). The
// cases look for processes by name, so they run in a PID namespace of their
// own (started by DeployIsolation.RunsInItsOwnPidNamespace).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "deploytesthelpers.h"
#include "deployment/recovercommandexecutor.h"
#include "engine/kivrukadapter.h"
#include "testhelpers.h"

using namespace deploytest;

namespace {

// The Table cases put an image into this device before each run and read `Inserted` back
// afterwards, so an eject shows as `Inserted` going false.
const QString kDvdDevice = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");

// The ten rows of `kRows` and the three `Recover` cases further down add up to the 13 passed here.
TEST(DeployIsolation, RunsInItsOwnPidNamespace)
{
    runIsolated(13);
}

// Each case runs a real CRecoverCommandExecutor on the simulator's records, with `finish` standing
// in for the deploy-finish executor so that its runs can be counted. `m_service` and `m_engine`
// hold the processes a case starts under the names the executor looks for.
class Recover : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        // A fatal failure or skip in the base SetUp returns only from that function, so it has to
        // be asked for here before `m_metadata` is used.
        if (HasFatalFailure() || IsSkipped())
            return;
        finish = QSharedPointer<StubExecutor>::create(5);
        ASSERT_EQ(m_metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), false), 0);
        // Both possible report paths are emptied, because a report left by an earlier case would
        // send a self-update down the deploy-finish road instead of to InstallFailed.
        for (bool newer : {true, false})
            QFile::remove(CKIVRUKAdapter::installDetailsPath(newer));
    }
    void TearDown() override
    {
        // The shell loop never ends by itself, and a process left over would be found by name in
        // the next case. Waiting after the kill makes sure it is gone before the base fixture is
        // torn down.
        for (QProcess *p : {&m_service, &m_engine}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished();
            }
        }
        DeployTest::TearDown();
    }

    // Builds a new executor for each call, so a case may recover twice in a row with nothing
    // carried over but the records. `keepImage` is checked before `execute`, whatever state the
    // case has set.
    int recover(bool automode)
    {
        CRecoverCommandExecutor executor(automode, true, m_metadata.get(), m_adapter.get(), finish);
        EXPECT_FALSE(executor.keepImage());
        return executor.execute();
    }
    // A pending schedule in `state` with this schedule option.
    void schedule(int state, const char *option)
    {
        m_metadata->setScheduleStatus(state);
        QJsonObject doc = recordFile(QStringLiteral("CVEKSettingsData"));
        // `toObject` gives a copy, so the changed schedule has to be inserted into `doc` again
        // before the write. Reading the record first keeps its other fields, and setting the
        // status before that lets the file that is read include it.
        QJsonObject s = doc.value("Schedule").toObject();
        s.insert("ScheduleOptions", option);
        doc.insert("Schedule", s);
        writeRecordFile(QStringLiteral("CVEKSettingsData"), doc);
    }
    // A program of our own under `name`, started as `name args`: a shell
    // loop, or with `sleeper` a copy of sleep (its one argument the time).
    void startNamed(QProcess &process, const QString &name, const QStringList &args, bool sleeper = false)
    {
        const QString dir = QStringLiteral("/opt/vek/tmp/named");
        QDir().mkpath(dir);
        const QString path = dir + QLatin1Char('/') + name;
        // QFile::copy refuses to overwrite an existing file, so a program left by an earlier call
        // has to go first.
        QFile::remove(path);
        // The copy of sleep runs as a program of its own, while the script is run by /bin/sh with
        // the script's path among its arguments. An ASSERT in here leaves only this helper, not
        // the calling case.
        if (sleeper) {
            ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), path));
        } else {
            ASSERT_TRUE(vektest::writeFile(path, "#!/bin/sh\nwhile :; do sleep 1; done\n"));
        }
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ASSERT_TRUE(vektest::startShownProcess(process, path, args));
    }
    // What the case wrote to the controller: PATCHes by path.
    QStringList patchPaths(int from)
    {
        QStringList out;
        // `from` is the journal's length taken before the run, which keeps the PATCHes of the
        // case's own preparation out of the list.
        for (const QJsonObject &r : records(from))
            if (r.value("method").toString() == QLatin1String("PATCH"))
                out << r.value("path").toString();
        return out;
    }

    QSharedPointer<StubExecutor> finish;
    QProcess m_service;
    QProcess m_engine;
};

// One interrupted state and what must be left of it: the fields up to `installReport` are prepared
// before the run, those from `result` on are compared after it. The last three have defaults, so a
// row may stop at `notLogged`; `verify` is the exception that is prepared too.
struct Row
{
    const char *name;
    const char *requestStatus;
    int scheduleState;       // 0: no schedule pending
    const char *scheduleOption;
    bool selfUpdate;
    bool installReport;
    int result;
    const char *status;      // RequestStatus afterwards
    const char *messageId;   // "": not written
    // Compared only in rows with a `messageId`; with "" the test checks instead that the settings
    // were not written at all.
    QStringList additional;
    bool ejected;
    int finishRuns;
    std::vector<const char *> logged;
    std::vector<const char *> notLogged;
    const char *verify = "autoVerify"; // `Verify` before and after
    const char *verifyAfter = "autoVerify";
    bool enginePidCleared = false; // `KIVRUKPID` 0 afterwards, else kept
};

class Table : public Recover, public ::testing::WithParamInterface<Row>
{
};

// Prepares the state of the row, recovers once in automatic mode and compares the records, the
// virtual media, the stub's runs and the log.
TEST_P(Table, RepairsTheInterruptedState)
{
    const Row &row = GetParam();
    setSettings("RequestStatus", QLatin1String(row.requestStatus));
    // A known value beforehand makes "not written" testable: rows with an empty `messageId` must
    // still find Success.
    setSettings("MessageID", QStringLiteral("Success"));
    ASSERT_EQ(m_metadata->setString(QStringLiteral("KIVVEK"), QStringLiteral("Verify"), QLatin1String(row.verify)), 0);
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), row.selfUpdate), 0);
    // The pid of an engine that is gone (or was never there).
    const int deadPid = 4194000;
    // A pid other than 0 is stored in each row, so a cleared field (0) can be told from a kept one
    // (4194000).
    ASSERT_EQ(m_metadata->setInt(QStringLiteral("KIVVEK"), QStringLiteral("KIVRUKPID"), deadPid), 0);
    if (row.scheduleState) {
        schedule(row.scheduleState, row.scheduleOption);
    }
    if (row.installReport) {
        // The report's path depends on the engine generation, so it is asked for with the
        // generation found for the staging directory.
        const QString path = CKIVRUKAdapter::installDetailsPath(CKIVRUKAdapter::isRUKDebrandedVersion(kStaging));
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(vektest::writeFile(path, "<installdetails/>\n"));
    }
    changeControllerDoc(kDvdDevice, {{"Image", "https://127.0.0.1/b.iso"}, {"Inserted", true}});
    const int from = journalSize();

    EXPECT_EQ(recover(true), row.result);

    EXPECT_EQ(settings("RequestStatus"), QLatin1String(row.status));
    EXPECT_EQ(settings("MessageID"), *row.messageId ? QLatin1String(row.messageId) : QLatin1String("Success"));
    if (*row.messageId) {
        EXPECT_EQ(additionalIds(), row.additional);
    } else {
        // Comparing values would miss a write of the same value, so the journal is searched for a
        // PATCH of the settings as well.
        EXPECT_FALSE(patchPaths(from).contains(metadatatest::kSettingsPath));
    }
    EXPECT_EQ(controllerDoc(kDvdDevice).value("Inserted").toBool(), !row.ejected);
    EXPECT_EQ(finish->runs, row.finishRuns);
    EXPECT_EQ(m_metadata->getString(QStringLiteral("KIVVEK"), QStringLiteral("Verify")), QLatin1String(row.verifyAfter));
    EXPECT_EQ(m_metadata->getInt(QStringLiteral("KIVVEK"), QStringLiteral("KIVRUKPID")),
              row.enginePidCleared ? 0 : deadPid);
    for (const char *line : row.logged) {
        EXPECT_GE(logged(QLatin1String(line)), 1) << line;
    }
    for (const char *line : row.notLogged) {
        EXPECT_EQ(logged(QLatin1String(line)), 0) << line;
    }
}

// The additional ids are stored in their full form, so the rows make theirs from the code in the
// same way.
QString fullMessageId(int code)
{
    QString full;
    CGlobal::fullMessageId(code, full);
    return full;
}

// Pointers to literals are set at compile time, so they are ready when the lists in `kRows` are
// built at program start.
const char *const kStageLine = "Successfully recovered from staging; state set to StageFailed";
const char *const kInstallLine = "Successfully recovered from installing; state set to InstallFailed";
const char *const kActivateLine = "Successfully recovered from activating; state set to ActivateFailed";

// In these rows 57 goes with RecoveryStageFailed, 58 with RecoveryDeployFailed and 28 with no
// message written. For Staging the schedule matters: state 7 ends in StageFailed as if there were
// no schedule, state 4 with the retry option returns to Scheduled and ejects the image, and state
// 5 with StageAtScheduleTime becomes ScheduleFailed with the image left in. The lower-case
// "staging" and "installing" show that letter case does not count.
const Row kRows[] = {
    {"StagedNeedsNothing", "Staged", 0, "", false, false, 28, "Staged", "", {}, false, 0, {}, {kStageLine}},
    {"StagingWithoutSchedule", "staging", 0, "", false, false, 57, "StageFailed", "RecoveryStageFailed", {}, false, 0,
     {kStageLine}, {}},
    {"StagingOfARunningSchedule", "Staging", 7, "StageImmediatelyAndRetryAtDeployTime", false, false, 57,
     "StageFailed", "RecoveryStageFailed", {}, false, 0, {kStageLine}, {}},
    {"WaitingScheduleRetriesAtDeployTime", "Staging", 4, "StageImmediatelyAndRetryAtDeployTime", false, false, 57,
     "Scheduled", "RecoveryStageFailed", {fullMessageId(71)}, true, 0,
     {"Dismounting ISO Success"}, {kStageLine}},
    {"WaitingScheduleOtherOption", "Staging", 5, "StageAtScheduleTime", false, false, 57, "ScheduleFailed",
     "RecoveryStageFailed", {fullMessageId(64)}, false, 0, {}, {kStageLine, "Dismounting ISO"}},
    {"InstallingFails", "Installing", 0, "", false, false, 58, "InstallFailed", "RecoveryDeployFailed", {}, false, 0,
     {kInstallLine}, {}, "autoVerify", "autoVerify", true},
    {"SelfUpdateWithReportFinishes", "installing", 0, "", true, true, 28, "installing", "", {}, false, 1,
     {"RUK_InstallDetails.xml exists; running deploy finish as part of recovery"}, {kInstallLine}},
    {"SelfUpdateWithoutReportFails", "Installing", 0, "", true, false, 58, "InstallFailed", "RecoveryDeployFailed",
     {}, false, 0, {kInstallLine}, {}, "autoVerify", "autoVerify", true},
    {"VerificationCutShortFails", "Activating", 0, "", false, false, 58, "ActivateFailed", "RecoveryDeployFailed", {},
     false, 0, {kActivateLine}, {}, "verifying", "noVerify"},
    {"ActivatingForTheRebootNeedsNothing", "Activating", 0, "", false, false, 28, "Activating", "", {}, false, 0, {},
     {kActivateLine}},
};

// The row's name becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Recover, Table, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

TEST_F(Recover, FailedSelfUpdateClearsItsMark)
{
    setSettings("RequestStatus", QStringLiteral("Installing"));
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), true), 0);
    EXPECT_EQ(recover(true), 58);
    EXPECT_FALSE(m_metadata->getBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate")));
}

// The same records as in SelfUpdateWithoutReportFails, but with the engine's process alive: that
// alone turns 58 into 28 and keeps the self-update mark.
TEST_F(Recover, RunningEngineDuringASelfUpdateNeedsNothing)
{
    startNamed(m_engine, QStringLiteral("ruk_service_x64"), {QStringLiteral("60")}, true);
    setSettings("RequestStatus", QStringLiteral("Installing"));
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), true), 0);
    EXPECT_EQ(recover(true), 28);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Installing"));
    EXPECT_TRUE(m_metadata->getBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate")));
    EXPECT_EQ(logged(QStringLiteral("RUK is running; no recovery needed")), 1);
}

// The order of the two runs matters: the first must leave Installing untouched, or the second
// would have nothing to repair. The process runs through both, so only the quiet flag makes the
// difference.
TEST_F(Recover, ServiceAtWorkIsLeftAloneByACommand)
{
    startNamed(m_service, QStringLiteral("vek"), {QStringLiteral("/svc")});
    setSettings("RequestStatus", QStringLiteral("Installing"));
    // A command (quiet clear) sees the service and leaves the request.
    EXPECT_EQ(recover(false), 28);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Installing"));
    // The service itself (quiet set) does not look for itself.
    EXPECT_EQ(recover(true), 58);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
}

} // namespace
