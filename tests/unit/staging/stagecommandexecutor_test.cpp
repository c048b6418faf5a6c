// The stage executor as the factory's stage branch builds it, over the
// agent's stack against the simulator: the gate as a table, the queued-update
// short-cut, the stage state writer's rules, the stage start and the baseline
// mounting with its attempts, pauses and masked URI.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <sys/mount.h>

#include "../namespaces/metadatafixture.h"
#include "engine/securityutilitylinux.h"
#include "global/messageids.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "engine/kivrukadapter.h"
#include "staging/isomounter.h"
#include "staging/stagecommandexecutor.h"
#include "stagingtesthelpers.h"
#include "testhelpers.h"

namespace {

const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kUri = QStringLiteral("https://127.0.0.1/b.iso");
const QString kDvdDevice = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");

QList<long> g_sleeps;
int recordSleep(const struct timespec *request, struct timespec *)
{
    g_sleeps << long(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    return 0;
}

// The executor with its phases open to the cases.
class TestStage : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    using CStageCommandExecutor::earlyEnding;
    using CStageCommandExecutor::joinedEnding;
    using CStageCommandExecutor::m_faileddependencycomponents;
    using CStageCommandExecutor::m_hasfaileddependencies;
    using CStageCommandExecutor::mountBaseline;
    using CStageCommandExecutor::StageRun;
    using CStageCommandExecutor::stageStart;
};

class Stage : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
        globaltest::useFakebin();
        g_sleeps.clear();
        m_savedSleep = CGlobal::sleepFunction();
        CGlobal::setSleepFunction(&recordSleep);
        setSettings("RequestStatus", QStringLiteral("Pending"));
        setRoot("StagingDirectory", kStaging);
        setRoot("OperationRequestor", QStringLiteral("OS Administrator"));
        setRoot("Mode", QStringLiteral("ondemand"));
        setSettings("UriBaseline", kUri);
    }
    void TearDown() override
    {
        CGlobal::setSleepFunction(m_savedSleep);
        if (m_ruk.state() != QProcess::NotRunning) {
            m_ruk.kill();
            m_ruk.waitForFinished();
        }
        QDir(kStaging).removeRecursively();
        MetadataTest::TearDown();
    }
    void setSettings(const char *key, const QString &value)
    {
        ASSERT_EQ(m_metadata->setString(SETTINGS_NAMESPACE, QLatin1String(key), value), 0);
    }
    void setRoot(const char *key, const QString &value)
    {
        ASSERT_EQ(m_metadata->setString(VEK_NAMESPACE, QLatin1String(key), value), 0);
    }
    QString settings(const char *key) { return m_metadata->getString(SETTINGS_NAMESPACE, QLatin1String(key)); }
    // As the factory's stage branch builds it.
    std::unique_ptr<TestStage> make(bool offline = false, bool queued = false)
    {
        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(false, false, m_metadata.get(), true, queued));
        return std::make_unique<TestStage>(false, false, m_adapter.get(), m_metadata.get(), clear,
                                           QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), offline,
                                           queued);
    }
    int runStage(bool offline = false, bool queued = false)
    {
        mark();
        return make(offline, queued)->execute();
    }
    void mark() { m_logStart = globaltest::logText().size(); }
    int lines(int level, const QString &text)
    {
        return globaltest::countLogRecords(globaltest::logText().mid(m_logStart), level, text);
    }
    // The texts of the AdditionalMessageIDs records.
    QStringList additionalIds()
    {
        return CVEKMetadataInterface::collectMessageIDs(
            m_metadata->getObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs")));
    }
    static QString fullId(int code)
    {
        QString id;
        CGlobal::fullMessageId(code, id);
        return id;
    }
    // A process the gate takes for the engine's service.
    void startEngineService()
    {
        const QString copy = QStringLiteral("/tmp/rukservice/ruk_service_x64");
        QDir().mkpath(QStringLiteral("/tmp/rukservice"));
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), copy));
        ASSERT_TRUE(vektest::startShownProcess(m_ruk, copy, {QStringLiteral("60")}));
    }

    CGlobal::SleepFunction m_savedSleep = nullptr;
    QProcess m_ruk;
    int m_logStart = 0;
};

// The gate looks at every process of the host for the engine's service: its
// cases run in a copy of this binary in a PID namespace of its own, where no
// other test's stand-in can be seen (the GateInItsOwnPidNamespace case below
// starts them; run alone they skip).
class StageIsolated : public Stage
{
protected:
    void SetUp() override
    {
        if (!vektest::insideOwnPidNamespace())
            GTEST_SKIP() << "runs inside its own PID namespace only";
        Stage::SetUp();
    }
};

TEST(StageGate, RunsInItsOwnPidNamespace)
{
    QByteArray out, err;
    const int rc = vektest::runInOwnPidNamespace(QStringLiteral("StageIsolated.*"), &out, &err);
    EXPECT_EQ(rc, 0) << out.constData() << err.constData();
    EXPECT_TRUE(out.contains("[  PASSED  ] 2 tests.")) << out.constData() << err.constData();
}

TEST_F(StageIsolated, GateRefusesWithItsTextAndResult)
{
    struct Row
    {
        const char *requestStatus;
        const char *operationMode;
        bool offline;
        const char *mode;
        const char *subOperation;
        const char *text; // the shown text of the refusal; empty: passes, or the silent 82 refusal
        bool waitingForManager;
    };
    const Row rows[] = {
        {"Staging", "", false, "ondemand", "", "Current deploy status is Staging. Staging not allowed", false},
        {"Installing", "", false, "ondemand", "", "Current deploy status is Installing. Staging not allowed", false},
        {"StageFailed", "", false, "ondemand", "", "Current deploy status is StageFailed. Staging not allowed", false},
        {"Pending", "OFFLINE", false, "ondemand", "",
         "Mode is recognised as Offline, but the Environment is Online. Command will not proceed", false},
        {"Staging", "OFFLINE", false, "ondemand", "",
         "Mode is recognised as Offline, but the Environment is Online. Command will not proceed", false},
        {"Pending", "Online", true, "ondemand", "",
         "Mode is recognised as Online but Environment is Offline. Command will not proceed", false},
        {"Pending", "", false, "autodeploy", "Deploy", "", true},
        {"Scheduled", "", false, "AutoStage", "", "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.requestStatus + std::string(" ") + row.operationMode + " " + row.mode);
        setSettings("RequestStatus", QLatin1String(row.requestStatus));
        setSettings("OperationMode", QLatin1String(row.operationMode));
        setSettings("UpdateSubOperationAllowed", QLatin1String(row.subOperation));
        setSettings("MessageID", QString());
        setRoot("Mode", QLatin1String(row.mode));
        EXPECT_EQ(runStage(row.offline), 15);
        if (*row.text) {
            EXPECT_EQ(lines(*row.text == 'M' ? LOG_ERROR : LOG_INFO, QLatin1String(row.text)), 1);
        }
        EXPECT_EQ(settings("RequestStatus"), QLatin1String(row.requestStatus));
        EXPECT_EQ(settings("MessageID"),
                  row.waitingForManager ? QStringLiteral("WaitingForUpdateManagerInstruction") : QString());
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Staging in progress")), 0);
    }
    setRoot("Mode", QStringLiteral("ondemand"));
    setSettings("OperationMode", QString());

    // Passing rows: the gate alone.
    const struct
    {
        const char *requestStatus;
        const char *mode;
        const char *subOperation;
    } passing[] = {{"pending", "ondemand", "Deploy"}, {"STAGED", "autodeploy", "stage"},
                   {"Scheduled", "autodeploy", "IGNORE"}, {"Pending", "ondemand", ""}};
    for (const auto &p : passing) {
        setSettings("RequestStatus", QLatin1String(p.requestStatus));
        setRoot("Mode", QLatin1String(p.mode));
        setSettings("UpdateSubOperationAllowed", QLatin1String(p.subOperation));
        EXPECT_TRUE(make()->isCommandAllowed()) << p.requestStatus << " " << p.mode;
    }
}

TEST_F(StageIsolated, AnEngineServiceRunningGives50WhicheverTestRefused)
{
    startEngineService();
    for (const char *requestStatus : {"Pending", "Installing"}) {
        setSettings("RequestStatus", QLatin1String(requestStatus));
        EXPECT_EQ(runStage(), 50) << requestStatus;
        EXPECT_EQ(additionalIds().value(0), fullId(RukRunningInstanceFound)) << requestStatus;
        EXPECT_EQ(settings("RequestStatus"), QLatin1String(requestStatus));
    }
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("An instance of Ruk is already running. Staging not allowed")), 0);
    setSettings("RequestStatus", QStringLiteral("Pending"));
    mark();
    EXPECT_FALSE(make()->isCommandAllowed());
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("An instance of Ruk is already running. Staging not allowed")), 1);
}

TEST_F(Stage, QueuedUpdateModeOnlyClearsAndSaysSo)
{
    for (bool clearFails : {false, true}) {
        setRoot("StagingDirectory", clearFails ? QStringLiteral("/etc") : kStaging);
        setSettings("RequestStatus", QStringLiteral("Installing"));
        EXPECT_EQ(runStage(false, true), 1);
        const QString log = globaltest::logText().mid(m_logStart);
        const int failed = log.indexOf(QStringLiteral("Failed to clear staging directory"));
        const int queued = log.indexOf(QStringLiteral("Aro queued updates mode is enabled, staging operation is not required"));
        EXPECT_GE(queued, 0);
        EXPECT_EQ(failed >= 0, clearFails);
        if (clearFails) {
            EXPECT_LT(failed, queued);
        }
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Installing"));
    }
}

TEST_F(Stage, StateWriterRules)
{
    struct Row
    {
        const char *state;
        int scheduleState; // 0: none
        const char *option;
        bool failedDependencies;
        int additional;
        const char *written;
        QStringList ids; // the ids after the engine's and the writer's own
    };
    const QString retry = fullId(RetryStageAtScheduleTime);
    const QString failedDependency = fullId(FailedDependencyComponent);
    const QString detail = fullId(InvalidBaselineUriDetail);
    const Row rows[] = {
        {"StageFailed", 0, "StageImmediately", false, NoAdditionalMessage, "StageFailed", {}},
        {"StageFailed", 4, "StageImmediatelyAndRetryAtDeployTime", false, InvalidBaselineUriDetail, "Scheduled",
         {retry, detail}},
        {"StageFailed", 4, "StageImmediatelyAndRetryAtDeployTime", false, NoAdditionalMessage, "Scheduled", {retry}},
        {"StageFailed", 4, "StageImmediately", false, InvalidBaselineUriDetail, "Scheduled", {detail}},
        {"StageFailed", 7, "StageImmediatelyAndRetryAtDeployTime", false, NoAdditionalMessage, "StageFailed", {}},
        {"StageFailed", 0, "StageImmediately", true, InvalidBaselineUriDetail, "StageFailed",
         {failedDependency, detail}},
        {"Staged", 2, "StageImmediately", false, NoAdditionalMessage, "Scheduled", {}},
        {"Activated", 4, "StageImmediately", false, NoAdditionalMessage, "Activated", {}},
        {"activated", 4, "StageImmediately", false, NoAdditionalMessage, "Scheduled", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.state) + " " + std::to_string(row.scheduleState) + " " + row.option);
        HSharedPtr schedule(new CHIntent());
        schedule->setString(QStringLiteral("DateTime"), QStringLiteral("2030-01-01T00:00:00Z"));
        schedule->setString(QStringLiteral("ScheduleOptions"), QLatin1String(row.option));
        ASSERT_EQ(m_metadata->setObject(SETTINGS_NAMESPACE, QStringLiteral("Schedule"), schedule), 0);
        m_metadata->setScheduleStatus(row.scheduleState);
        std::unique_ptr<TestStage> stage = make();
        if (row.failedDependencies) {
            stage->m_hasfaileddependencies = true;
            for (const char *name : {"a.rpm", "b.rpm"}) {
                HSharedPtr c(new CHIntent());
                c->setString(QStringLiteral("ComponentFileName"), QLatin1String(name));
                stage->m_faileddependencycomponents << c;
            }
        }
        QString state = QLatin1String(row.state);
        mark();
        EXPECT_EQ(stage->setDeployState(state, QStringLiteral("the shown text"), InvalidBaselineUri, false,
                                        row.additional, QStringList{QStringLiteral("arg")}, QString()),
                  int(InvalidBaselineUri));
        EXPECT_EQ(state, QLatin1String(row.written));
        EXPECT_EQ(settings("RequestStatus"), QLatin1String(row.written));
        EXPECT_EQ(settings("MessageID"), QStringLiteral("InvalidBaselineUri"));
        EXPECT_EQ(additionalIds().mid(0, row.ids.size()), row.ids);
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("the shown text")), 1);
        if (row.failedDependencies) {
            const HIntentList records =
                m_metadata->getObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs"));
            bool found = false;
            for (const HSharedPtr &r : records) {
                bool ok = false;
                if (r && r->getString(QStringLiteral("MessageID"), &ok) == failedDependency)
                    found = QString::fromUtf8(r->toJson().toUtf8()).contains(QStringLiteral("a.rpm,b.rpm"));
            }
            EXPECT_TRUE(found);
        }
    }
    m_metadata->setScheduleStatus(0);
}

TEST_F(Stage, StateWriterThatCannotWriteAnswersItsCodeAndShowsNothing)
{
    ASSERT_TRUE(m_sim->act(QStringLiteral("write_fault"),
                           {{"path", metadatatest::kSettingsPath}, {"status", 500}, {"count", 0}}));
    // The local record cannot be written either: a folder in its place.
    for (int id : {int(Success), int(ClearStagingFailed)}) {
        QString state = QStringLiteral("Staged");
        std::unique_ptr<TestStage> stage = make();
        const QString file = CRecordFile::path(QStringLiteral("CVEKSettingsData"));
        QFile::remove(file);
        ASSERT_TRUE(QDir().mkpath(file));
        mark();
        const int result = stage->setDeployState(state, QStringLiteral("the shown text"), id, false,
                                                 NoAdditionalMessage, QStringList(), QString());
        QDir(file).removeRecursively();
        EXPECT_EQ(result, id == Success ? 1 : id);
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("the shown text")), 0);
    }
}

} // namespace

namespace {

class StageStart : public Stage
{
protected:
    // The start phase alone; its stage result.
    int start(bool &goesOn)
    {
        mark();
        std::unique_ptr<TestStage> stage = make();
        TestStage::StageRun run;
        goesOn = stage->stageStart(run);
        return run.result;
    }
    // The management product's request read into the agent's cache.
    void productSettings(const QJsonObject &members)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("baseline_settings"), members));
        QString etag;
        m_nyr->readNamespace(QStringLiteral("KivServerSettings"), etag, true);
    }
    void fillStaging()
    {
        ASSERT_TRUE(QDir().mkpath(kStaging + QStringLiteral("/x64")));
        ASSERT_TRUE(vektest::writeFile(kStaging + QStringLiteral("/x64/old.rpm"), "old"));
    }
};

TEST_F(StageStart, RebootOptionsOtherThanIfNeededOrNoAreReplaced)
{
    struct Row
    {
        const char *action; // nullptr: no object
        bool kept;
    };
    const Row rows[] = {{"IfNeeded", true}, {"No", true},     {"Always", false}, {"Never", false},
                        {"ifneeded", false}, {"", false},     {nullptr, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.action ? row.action : "(none)");
        setSettings("RequestStatus", QStringLiteral("Pending"));
        HSharedPtr options;
        if (row.action) {
            options = HSharedPtr(new CHIntent());
            options->setString(QStringLiteral("Action"), QLatin1String(row.action));
            options->setInt(QStringLiteral("DelaySeconds"), 300);
            options->setString(QStringLiteral("RebootMessage"), QStringLiteral("custom"));
        }
        ASSERT_EQ(m_metadata->setObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"),
                                        options ? options : HSharedPtr(new CHIntent())),
                  0);
        bool goesOn = false;
        EXPECT_EQ(start(goesOn), 0);
        EXPECT_TRUE(goesOn);
        const HSharedPtr now = m_metadata->getObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"));
        ASSERT_TRUE(now);
        bool ok = false;
        EXPECT_EQ(now->getString(QStringLiteral("Action"), &ok),
                  row.kept ? QLatin1String(row.action) : QStringLiteral("IfNeeded"));
        EXPECT_EQ(now->getInt(QStringLiteral("DelaySeconds"), &ok), row.kept ? 300 : 60);
        EXPECT_EQ(now->getString(QStringLiteral("RebootMessage"), &ok),
                  row.kept ? QStringLiteral("custom") : QStringLiteral("Rebooting this server"));
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));
        EXPECT_EQ(settings("MessageID"), QStringLiteral("Success"));
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Staging in progress...")), 1);
        EXPECT_EQ(m_metadata->getString(VEK_NAMESPACE, QStringLiteral("LastBootUptime")), QStringLiteral("None"));
    }
}

TEST_F(StageStart, ProductRequestThatCannotBeReadFailsBeforeTheFolderIsTouched)
{
    fillStaging();
    // The product's document with a member the check does not know, as the
    // product wrote it.
    productSettings({{"InstallType", "FirmwareOnly"}, {"InstallState", QJsonObject{{"State", "Pending"}}}});
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"),
                           {{"path", "/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/"},
                            {"doc", QJsonObject{{"Name", "FirmwareDriverBaselineSettings"},
                                                {"InstallType", "FirmwareOnly"},
                                                {"InstallState", QJsonObject{{"State", "Pending"}}},
                                                {"Unexpected", "member"}}}}));
    QString etag;
    m_nyr->readNamespace(QStringLiteral("KivServerSettings"), etag, true);
    setRoot("OperationRequestor", QStringLiteral("kivcendra"));
    bool goesOn = true;
    EXPECT_EQ(start(goesOn), int(UnknownDataInKIVServerSettings));
    EXPECT_FALSE(goesOn);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("UnknownDataInKIVServerSettings"));
    EXPECT_EQ(lines(LOG_INFO,
                    QStringLiteral("Vek could not understand request received from Brel Cendra. Staging failed")),
              1);
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/x64/old.rpm")));

    // The command line's requestor does not look at the product's request.
    setSettings("RequestStatus", QStringLiteral("Pending"));
    setRoot("OperationRequestor", QStringLiteral("OS Administrator"));
    EXPECT_EQ(start(goesOn), 0);
    EXPECT_TRUE(goesOn);
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/x64/old.rpm")));
}

TEST_F(StageStart, AFailedClearGives35)
{
    setRoot("StagingDirectory", QStringLiteral("/etc"));
    bool goesOn = true;
    EXPECT_EQ(start(goesOn), int(ClearStagingFailed));
    EXPECT_FALSE(goesOn);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("ClearStagingFailed"));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Could not clear the staging directory. Staging failed")), 1);
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/etc/passwd")));
}

TEST_F(StageStart, DebugLogAndEngineTemporaryFoldersAreRemoved)
{
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp/ruk/sub")));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/tmp/KIVRUK/localhost")));
    bool goesOn = false;
    EXPECT_EQ(start(goesOn), 0);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Ruk debugLogDir is /opt/vek/tmp/ruk")), 1);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Successfully removed Ruk debug log dir folder")), 1);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/ruk")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/KIVRUK")));
    EXPECT_TRUE(CGlobal::s_stageTimer.isStarted());
}

TEST_F(StageStart, TheProductChangingItsRequestEndsTheRunWith17)
{
    setRoot("OperationRequestor", QStringLiteral("KivCendra"));
    // The product's request appears after the agent last read it (its
    // cache holds none): the mirror of "Staging" finds it changed.
    ASSERT_TRUE(m_sim->act(QStringLiteral("baseline_settings"), {{"InstallState", QJsonObject{{"State", "Cancelled"}}}}));
    const int journal = journalSize();
    EXPECT_EQ(runStage(), int(StateChangedInServerSettings));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Operation request was changed unexpectedly while processing previous "
                                             "request. stage failed")),
              1);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Mounting Baseline URI")), 0);
    for (const QString &request : requests(journal))
        EXPECT_FALSE(request.startsWith(QStringLiteral("PATCH ") + kDvdDevice)) << qPrintable(request);
}

TEST_F(StageStart, AStagingStateThatCannotBeWrittenIsNoSuccess)
{
    const QString file = CRecordFile::path(QStringLiteral("CVEKSettingsData"));
    std::unique_ptr<TestStage> stage = make();
    TestStage::StageRun run;
    // The local record cannot be replaced: a folder of its name beside it.
    ASSERT_TRUE(m_sim->act(QStringLiteral("write_fault"),
                           {{"path", metadatatest::kSettingsPath}, {"status", 500}, {"count", 0}}));
    QFile::remove(file);
    ASSERT_TRUE(QDir().mkpath(file));
    mark();
    EXPECT_FALSE(stage->stageStart(run));
    QDir(file).removeRecursively();
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Failed to update OS Settings name space")), 1);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Staging in progress...")), 0);
}

} // namespace

namespace {

const QString kMedia = QStringLiteral("/tmp/stagemedia");
const QString kSecretUri = QStringLiteral("https://admin:s3cret@127.0.0.1/b.iso");
const QString kMaskedUri = QStringLiteral("https://<********>127.0.0.1/b.iso");

// The mounting over the controller's virtual media, the simulator playing the
// host's side too (its kernel tables private tmpfs laid before it starts).
class StageMount : public Stage
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        ASSERT_TRUE(m_tables.cover());
        globaltest::useFakebin();
        ASSERT_TRUE(QDir().mkpath(kMedia + QStringLiteral("/bundle")));
        ASSERT_TRUE(vektest::writeFile(kMedia + QStringLiteral("/bundle/bp0001.xml"), "<bundle/>\n"));
        ASSERT_TRUE(stagingtest::makeBundleIso(kMedia + QStringLiteral("/b.iso"), kMedia + QStringLiteral("/bundle")));
        Stage::SetUp();
        if (HasFatalFailure())
            return;
        setSettings("UriBaseline", kSecretUri);
        m_journalStart = journalSize();
    }
    void TearDown() override
    {
        Stage::TearDown();
        ::umount2("/media/kivvekvmediaiso", MNT_DETACH);
    }
    void host()
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("vmedia_host"),
                               {{"images", QJsonObject{{kSecretUri, kMedia + QStringLiteral("/b.iso")}}}}));
    }
    void retries(int count, int delaySeconds)
    {
        ASSERT_EQ(m_metadata->setInt(SETTINGS_NAMESPACE, QStringLiteral("StageRetryCount"), count), 0);
        ASSERT_EQ(m_metadata->setInt(SETTINGS_NAMESPACE, QStringLiteral("StageRetryDelay"), delaySeconds), 0);
    }
    // The bodies of the virtual-media PATCHes since the case started.
    QStringList mediaPatches()
    {
        QStringList out;
        for (const QJsonObject &r : records(m_journalStart))
            if (r.value("method").toString() == QLatin1String("PATCH")
                && r.value("path").toString().contains(QLatin1String("VirtualMedia")))
                out << QString::fromUtf8(QJsonDocument::fromJson(r.value("body").toString().toUtf8())
                                             .toJson(QJsonDocument::Compact));
        return out;
    }
    int mount(bool offline, TestStage::StageRun &run)
    {
        mark();
        std::unique_ptr<TestStage> stage = make(offline);
        stage->mountBaseline(run);
        return run.result;
    }
    int m_journalStart = 0;
    stagingtest::KernelMediaTables m_tables;
};

TEST_F(StageMount, BaselineUrisThatAreNoImageStopTheRunBeforeAnyMount)
{
    retries(0, 1);
    stagingtest::RecordedWaits waits;
    // "None" is the one such value the Settings record holds; the others make
    // the record itself invalid, so that no state can be written over it.
    struct Row
    {
        QString uri;
        bool stored;
    };
    const Row rows[] = {
        {QStringLiteral("None"), true},
        {QStringLiteral("none"), true},
        {QStringLiteral("ftp://127.0.0.1/b.iso"), false},
        {QStringLiteral("https://127.0.0.1/b.img"), false},
        {QStringLiteral("https://u:pw@127.0.0.1/b.zip"), false},
        {QString(), false},
    };
    for (bool offline : {false, true}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.uri.toStdString() + (offline ? " offline" : " online"));
            setSettings("OperationMode", offline ? QStringLiteral("Offline") : QStringLiteral("Online"));
            setSettings("RequestStatus", QStringLiteral("Staging"));
            setSettings("UriBaseline", row.uri);
            m_journalStart = journalSize();
            TestStage::StageRun run;
            const int result = mount(offline, run);
            EXPECT_TRUE(mediaPatches().isEmpty());
            EXPECT_FALSE(run.mounter);
            EXPECT_NE(result, 0);
            if (!row.stored)
                continue;
            EXPECT_EQ(result, int(InvalidBaselineUri));
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
            EXPECT_EQ(settings("MessageID"), QStringLiteral("InvalidBaselineUri"));
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Invalid baselineuri provided. Staging failed")), 1);
            const HIntentList ids = m_metadata->getObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs"));
            QString detail;
            for (const HSharedPtr &id : ids)
                if (id && id->toJson().contains(fullId(InvalidBaselineUriDetail)))
                    detail = id->toJson();
            EXPECT_TRUE(detail.contains(fullId(InvalidBaselineUriDetail))) << detail.toStdString();
            EXPECT_TRUE(detail.contains(row.uri)) << detail.toStdString();
        }
    }
    // The check itself, on what the record may not hold.
    setSettings("UriBaseline", kSecretUri);
    TestStage::StageRun run;
    mark();
    make()->mountBaseline(run);
    EXPECT_EQ(run.maskedBaselineUri, kMaskedUri);
}

TEST_F(StageMount, BusyMediaAreTriedAgainAfterTheirPauses)
{
    ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"max_connections", true}}));
    retries(2, 600);
    stagingtest::RecordedWaits waits;
    TestStage::StageRun run;
    EXPECT_EQ(mount(false, run), int(VirtualMediaBusy));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Aro Virtual Media is busy")), 3);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Mounting Baseline URI %1...").arg(kMaskedUri)), 3);
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Baseline URI [b.iso] mount attempt %1 retry count %2")
                                      .arg(attempt)
                                      .arg(3 - attempt)),
                  1);
    for (int retry = 1; retry <= 2; ++retry)
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Mount attempt failed sleeping for 600 seconds before retry %1 out "
                                                 "of total 2 retries.")
                                      .arg(retry)),
                  1);
    EXPECT_EQ(g_sleeps, (QList<long>{600000, 600000}));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("VirtualMediaBusy"));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("ISO Mounting failed; Staging Failed")), 1);
    EXPECT_FALSE(mediaPatches().contains(QStringLiteral("{\"Image\":null}")));
    // The mounter got the whole URI; no log line did.
    for (const QString &body : mediaPatches())
        EXPECT_TRUE(body.contains(kSecretUri)) << body.toStdString();
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("s3cret")));
}

TEST_F(StageMount, OneAttemptForNoRetriesAndAFailureOtherThanBusyIs40)
{
    // No host behind the media: the insert shows no new device.
    ASSERT_TRUE(m_sim->act(QStringLiteral("vmedia_host"), {{"images", QJsonObject()}, {"devices", QJsonArray()}}));
    for (int count : {0, -1}) {
        retries(count, 600);
        g_sleeps.clear();
        stagingtest::RecordedWaits waits;
        TestStage::StageRun run;
        EXPECT_EQ(mount(false, run), int(VirtualMediaMountingFailed)) << count;
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Mounting Baseline URI")), 1) << count;
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Mount attempt failed")), 0) << count;
        EXPECT_TRUE(g_sleeps.isEmpty()) << count;
    }
}

TEST_F(StageMount, AMountedBundleGivesTheEngineFolderAndIsDismountedAtTheEnd)
{
    host();
    retries(2, 600);
    stagingtest::RecordedWaits waits;
    mark();
    // The bundle holds no engine: the joined ending after the engine check.
    EXPECT_EQ(make()->execute(), int(KIVRUKExecutionError));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Mounting ISO successful; mounted at /media/kivvekvmediaiso")), 1);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Dismounting ISO")), 1);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Dismounting ISO failed")), 0);
    EXPECT_EQ(mediaPatches().last(), QStringLiteral("{\"Image\":null}"));
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("s3cret")));

    TestStage::StageRun run;
    EXPECT_EQ(mount(false, run), 0);
    EXPECT_EQ(run.engineFolder, QStringLiteral("/media/kivvekvmediaiso/packages"));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Granular status update  is : ") + fullId(VirtualMediaMountSuccesfull)), 1);
    run.mounter.reset();
}

TEST_F(StageMount, EveryJoinedEndingDismountsAndAnEarlyOneReleasesOnly)
{
    host();
    retries(0, 1);
    stagingtest::RecordedWaits waits;
    const QString eject = QStringLiteral("{\"Image\":null}");
    for (int result : {0, int(Success), int(HigherVEKModeIsNeeded), int(FileCopyError),
                       int(CompSecurityVerficationFailed)}) {
        SCOPED_TRACE(result);
        TestStage::StageRun run;
        ASSERT_EQ(mount(false, run), 0);
        m_journalStart = journalSize();
        mark();
        run.result = result;
        make()->joinedEnding(run);
        EXPECT_EQ(run.result, result);
        EXPECT_FALSE(run.mounter);
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Dismounting ISO")), 1);
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Dismounting ISO failed")), 0);
        EXPECT_EQ(mediaPatches(), QStringList{eject});
    }
    // The early ending lets the mounter go without asking anything.
    TestStage::StageRun run;
    ASSERT_EQ(mount(false, run), 0);
    m_journalStart = journalSize();
    mark();
    run.result = VirtualMediaMountingFailed;
    make()->earlyEnding(run);
    EXPECT_FALSE(run.mounter);
    EXPECT_EQ(run.result, int(VirtualMediaMountingFailed));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Dismounting ISO")), 0);
    EXPECT_TRUE(mediaPatches().isEmpty());
}

TEST_F(StageMount, OfflineTheBootMediaAreUsedAndNothingIsAskedOfTheController)
{
    setSettings("OperationMode", QStringLiteral("Offline"));
    setSettings("UriBaseline", QStringLiteral("https://127.0.0.1/b.iso"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/mnt/boot/kiv/swpackages")));
    TestStage::StageRun run;
    EXPECT_EQ(mount(true, run), 0);
    EXPECT_EQ(run.mountPoints, QStringList{QStringLiteral("/mnt/boot")});
    EXPECT_EQ(run.engineFolder, QStringLiteral("/mnt/boot/kiv/swpackages"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/mnt/boot/packages")));
    TestStage::StageRun second;
    EXPECT_EQ(mount(true, second), 0);
    EXPECT_EQ(second.engineFolder, QStringLiteral("/mnt/boot/packages"));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("ISO already mounted in Offline Mode.")), 1);
    EXPECT_TRUE(mediaPatches().isEmpty());
    QDir(QStringLiteral("/mnt/boot")).removeRecursively();
}

} // namespace
