// VERIFY's executor over the whole stack: the gate and its refusals, the
// service release, the reboot detection against a fixed host boot time, the
// forced activation, and the verification over a staged engine tree signed
// with the test trust set (the engine stand-in as its program): presence
// checks, the engine files proven again, the older engine's activation
// without an engine run, the newer engine's verification run, the closing
// and the tail's log gathering.
#include "lifecycletesthelpers.h"

#include "../engine/enginefixture.h"

#include "deployment/boottime.h"
#include "deployment/verifycommandexecutor.h"
#include "global/messageids.h"
#include "fakeengine.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "records/recordfile.h"
#include "records/stagingdirectorypolicy.h"

using namespace servicecommandtest;
using namespace lifecycletest;

namespace {

const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
// The signed trees are kept apart from the staging directory, which is deleted again and again, so
// that they need not be built for each case.
const QString kTrees = QStringLiteral("/tmp/verifytrees");
const QString kRelease = QStringLiteral("Stopping and deregistering the service used for autoverification");
const QString kNeedsReboot =
    QStringLiteral("Requires reboot to activate some of the components. Use -activate command to reboot");
const QString kDone = QStringLiteral("Verify command is not allowed as verification is already performed");
const QString kRunning = QStringLiteral("Verify command is not allowed when verification is in progress");
const QString kSuccessful = QStringLiteral("Verification successful");
const QString kTampered = QStringLiteral("Signature verification of Ruk files failed; Verify Failed");

class Verify : public ServiceCommandTest
{
protected:
    void SetUp() override
    {
        ServiceCommandTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(globaltest::loadSystemCrypto());
        m_journal = m_scratch.path() + QStringLiteral("/fakeruk.jsonl");
        m_scenario = m_scratch.path() + QStringLiteral("/fakeruk.json");
        qputenv("FAKERUK_JOURNAL", m_journal.toLocal8Bit());
        qputenv("FAKERUK_SCENARIO", m_scenario.toLocal8Bit());
        m_waits = std::make_unique<enginetest::SavedWaits>();
        ASSERT_TRUE(m_sim->act(QStringLiteral("product_write"),
                               {{"doc", QJsonObject{{"InstallType", "FirmwareAndOSDrivers"}}}}));
        // The executor gets its boot time through this source, so a case moves the host's boot by
        // assigning `g_boot`; an invalid QDateTime stands for an unknown boot time.
        g_boot = QDateTime(QDate(2026, 5, 1), QTime(8, 0, 0));
        boottime::setSource(&fixedBoot);
        QDir(kStaging).removeRecursively();
        // A deployment waiting for its reboot, recorded a minute before the
        // host's boot time.
        setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("InstalledPendingReboot"));
        setting(VEK_NAMESPACE, "Verify", QStringLiteral("autoVerify"));
        setting(VEK_NAMESPACE, "Mode", QStringLiteral("autostage"));
        setting(VEK_NAMESPACE, "StagingDirectory", kStaging);
        // 60 seconds are well beyond the 5 second tolerance of the detection, so a reboot is found
        // unless a case records another time.
        setting(VEK_NAMESPACE, "LastBootUptime", boottime::format(g_boot.addSecs(-60)));
        setting(VEK_NAMESPACE, "VEKCompName", QStringLiteral("vek-2.0.rpm"));
        // Log gathering is off by default; the cases about it turn it on themselves.
        ASSERT_EQ(m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"), false), 0);
    }
    void TearDown() override
    {
        // The source belongs to the whole process, so the fixed time has to be taken out before
        // other tests ask for the boot time.
        boottime::setSource(nullptr);
        m_waits.reset();
        qunsetenv("FAKERUK_JOURNAL");
        qunsetenv("FAKERUK_SCENARIO");
        QDir(kStaging).removeRecursively();
        ServiceCommandTest::TearDown();
    }
    // A failed ASSERT returns from this helper and not from the case, so the key is printed to
    // show which write went wrong.
    void setting(const QString &ns, const char *key, const QString &value)
    {
        ASSERT_EQ(m_metadata->setString(ns, QLatin1String(key), value), 0) << key;
    }
    // A row's start: nothing staged, the engine's journal and the log empty,
    // an automatic verification owed after the reboot.
    void startPendingVerify()
    {
        QDir(kStaging).removeRecursively();
        QFile::remove(m_journal);
        globaltest::startEmptyLog();
        setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("InstalledPendingReboot"));
        setting(VEK_NAMESPACE, "Verify", QStringLiteral("autoVerify"));
    }
    QString root(const char *key) { return m_metadata->getString(VEK_NAMESPACE, QLatin1String(key)); }
    QString settings(const char *key) { return m_metadata->getString(SETTINGS_NAMESPACE, QLatin1String(key)); }
    // Reads the simulator's document directly, whereas `settings` goes through the metadata;
    // comparing the two shows whether a value reached the controller.
    QString controllerSettings(const char *key)
    {
        return controllerDoc(metadatatest::kSettingsPath).value(QLatin1String(key)).toString();
    }

    // The staged tree of one generation (made once per process), copied into
    // the staging directory, with the inventory's components beside it.
    void stage(bool newer, const QStringList &components = {QStringLiteral("a.rpm"), QStringLiteral("b.rpm")})
    {
        const QString tree = kTrees + (newer ? QStringLiteral("/newer") : QStringLiteral("/older"));
        // The x64 folder inside the tree is tested, not the tree's own directory, so an empty
        // directory does not pass for a finished tree.
        if (!QFileInfo::exists(tree + QStringLiteral("/x64"))) {
            QStringList args{vektest::sourceDir() + QStringLiteral("/tools/mkbundle/mkbundle"),
                             QStringLiteral("staging"),
                             tree,
                             QStringLiteral("--trust"),
                             vektest::binaryDir() + QStringLiteral("/testtrust"),
                             QStringLiteral("--engine"),
                             vektest::FakeEngine::standInProgram()};
            // Generation and route go together: the newer engine is staged with the aggregate
            // route, the older one with the single route.
            args << QStringLiteral("--route") << (newer ? QStringLiteral("aggregate") : QStringLiteral("single"))
                 << QStringLiteral("--generation") << (newer ? QStringLiteral("newer") : QStringLiteral("older"));
            ASSERT_EQ(vektest::runProgram(QStringLiteral("python3"), args), 0);
        }
        // `cp -a` gives the copy the name of its target only while the target does not exist; with
        // a staging directory in place the tree would land in a folder inside it. Callers
        // therefore remove the directory first. The option also keeps the modes and times of the
        // files.
        ASSERT_EQ(vektest::runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), tree, kStaging}), 0);
        for (const QString &name : components)
            ASSERT_TRUE(vektest::writeFile(kStaging + QLatin1Char('/') + name, "component"));
        // The inventory names both packages, however many were copied. Calling `stage` with a.rpm
        // alone is thus how a case makes b.rpm a missing component.
        seedInventory({QStringLiteral("a.rpm"), QStringLiteral("b.rpm")});
    }
    // Writes the components as a deployment waiting for its reboot leaves them,
    // SuccessRebootRequired for each and for the node, so that a finished activation can be seen
    // turning them into Success.
    void seedInventory(const QStringList &files)
    {
        QJsonArray components;
        for (const QString &file : files)
            components.append(QJsonObject{{"ComponentFileName", file},
                                          {"DeploymentResult", "SuccessRebootRequired"},
                                          {"VersionInBaseline", "1"}});
        QJsonObject doc = recordFile(QStringLiteral("CSystemInventory"));
        doc.insert("NodeStatus", "SuccessRebootRequired");
        doc.insert("ComponentInventory", components);
        writeRecordFile(QStringLiteral("CSystemInventory"), doc);
        // The controller's copy too: the gate's refresh reads it back.
        CKIVToolsSystemInventoryNS record;
        ASSERT_EQ(m_metadata->getSystemInventory(record), 0);
        ASSERT_EQ(m_metadata->writeSystemInventory(record), 0);
    }
    QJsonObject inventory() { return recordFile(QStringLiteral("CSystemInventory")); }
    void scenario(const QJsonObject &doc) { ASSERT_TRUE(vektest::writeFile(m_scenario, QJsonDocument(doc).toJson())); }

    // The stand-in's journal lines of one event ("end" of an operation, or
    // "gatherlogs").
    QList<QJsonObject> journal(const QString &event, const QString &operation = QString())
    {
        // Each line is a JSON object of its own. The empty piece after the last newline parses to
        // an empty object, whose event matches nothing. A null `operation`, the default, takes the
        // lines of any operation.
        QList<QJsonObject> lines;
        for (const QByteArray &line : vektest::readFile(m_journal).split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("event").toString() == event
                && (operation.isNull() || o.value("operation").toString() == operation))
                lines << o;
        }
        return lines;
    }
    // Counts runs that came to their end. Cases that must prove that the engine was not even
    // started look for "start" lines instead.
    int engineRuns(const char *operation) { return journal("end", QLatin1String(operation)).size(); }

    // -1 stays in `result` if `execute` never returned a value.
    struct Outcome
    {
        int result = -1;
        QStringList console;
    };
    // The manager and the deregister executor are members so that a case can read their counters
    // after the run; both are made anew here, so the counts cover the latest run only. By default
    // no service is registered, and so nothing is released.
    Outcome run(bool skipRebootDetection, bool force, QList<int> serviceStates = {CKIVToolsServiceManager::ServiceNotRegistered},
                int deregisterResult = 0)
    {
        m_manager.reset(new ServiceManager(std::move(serviceStates)));
        m_deregister.reset(new CountingExecutor(deregisterResult));
        CVerifyCommandExecutor verify(false, false, m_metadata.get(), m_deregister, m_manager, skipRebootDetection,
                                      force);
        Outcome out;
        out.console = printed([&] { out.result = verify.execute(); });
        return out;
    }

    QString m_journal;
    QString m_scenario;
    std::unique_ptr<enginetest::SavedWaits> m_waits;
    QSharedPointer<ServiceManager> m_manager;
    QSharedPointer<CountingExecutor> m_deregister;
};

} // namespace

// The stub offers a stopped service, so a status count of 0 proves that the gate refuses before
// the service is looked at. The rows also show the order: with noVerify the reason is "already
// performed", even in the state Activated.
TEST_F(Verify, TheGateRefusesWithItsReasonAndChangesNothing)
{
    const struct
    {
        const char *name;
        QString requestStatus, verify;
        QString console;
    } cases[] = {
        {"not deployed", "Staged", "autoVerify", "Current deploy status is Staged. Verify command is not allowed"},
        {"done, in capitals", "InstalledPendingReboot", "NOVERIFY", kDone},
        {"done, whatever the state", "Activated", "noVerify", kDone},
        {"running", "Activating", "Verifying", kRunning},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setting(SETTINGS_NAMESPACE, "RequestStatus", c.requestStatus);
        setting(VEK_NAMESPACE, "Verify", c.verify);
        const Outcome out = run(false, false, {CKIVToolsServiceManager::ServiceStopped});
        EXPECT_EQ(out.result, CVerifyCommandExecutor::ResultGateRefused);
        EXPECT_EQ(out.console, QStringList{c.console});
        EXPECT_EQ(settings("RequestStatus"), c.requestStatus);
        EXPECT_EQ(root("Verify"), c.verify);
        // A run that passes the gate and goes on to reboot detection or activation empties this
        // name at its end; here it has to survive.
        EXPECT_EQ(root("VEKCompName"), QStringLiteral("vek-2.0.rpm"));
        EXPECT_EQ(m_manager->statusCalls, 0);
        EXPECT_EQ(m_deregister->calls, 0);
    }
}

TEST_F(Verify, TheGateTestsTheRequestStateReadBeforeItsRefresh)
{
    // The controller moves the request on while the local record still
    // holds the deployment: the local value read first decides.
    const struct
    {
        QString local, controller;
        bool allowed;
    } cases[] = {
        {"InstalledPendingReboot", "Staged", true},
        {"Staged", "InstalledPendingReboot", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.local.toStdString());
        setting(SETTINGS_NAMESPACE, "RequestStatus", c.local);
        setting(VEK_NAMESPACE, "Verify", QStringLiteral("autoVerify"));
        // This changes the controller's document alone. The local record keeps `c.local`, and the
        // two disagree when the run begins.
        changeControllerDoc(metadatatest::kSettingsPath, {{"RequestStatus", c.controller}});
        const Outcome out = run(false, false);
        // For the allowed row it only counts that the gate let it pass; its further result is of
        // no interest, as nothing was staged for it.
        EXPECT_EQ(out.result != CVerifyCommandExecutor::ResultGateRefused, c.allowed) << out.result;
        if (!c.allowed) {
            // The refresh brought the controller's value into the local
            // record, after the gate had read it.
            EXPECT_EQ(settings("RequestStatus"), c.controller);
        }
    }
}

// The service is released on demand when it is stopped or running, and the result is then that of
// the deregistration: the failing row gives 5. In the other rows nothing is released and the code
// of the service state is returned. Neither the verification mark nor the engine is touched.
TEST_F(Verify, AnActivatedRequestOnlyReleasesTheService)
{
    const struct
    {
        const char *name;
        QString mode;
        int serviceState, deregisterResult;
        bool released;
        int result;
    } cases[] = {
        {"on demand, stopped service", "ondemand", CKIVToolsServiceManager::ServiceStopped, 0, true, 0},
        {"on demand, running service, failing release", "OnDemand", CKIVToolsServiceManager::ServiceRunning, 5, true,
         5},
        {"on demand, start pending", "ondemand", CKIVToolsServiceManager::ServiceStartPending, 0, false,
         CKIVToolsServiceManager::ServiceStartPending},
        {"automatic mode", "autodeploy", CKIVToolsServiceManager::ServiceStopped, 0, false,
         CKIVToolsServiceManager::ServiceStopped},
        {"no service", "autodeploy", CKIVToolsServiceManager::ServiceNotRegistered, 0, false,
         CKIVToolsServiceManager::ServiceNotRegistered},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written in lower case on purpose of the comparison: the gate has to take it for
        // Activated all the same.
        setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("activated"));
        setting(VEK_NAMESPACE, "Mode", c.mode);
        const Outcome out = run(false, false, {c.serviceState}, c.deregisterResult);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(m_deregister->calls, c.released ? 1 : 0);
        EXPECT_EQ(out.console, c.released ? QStringList{kRelease} : QStringList());
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("activated"));
        EXPECT_EQ(root("Verify"), QStringLiteral("autoVerify"));
        EXPECT_EQ(root("VEKCompName"), QStringLiteral("vek-2.0.rpm"));
        EXPECT_EQ(engineRuns("version"), 0);
    }
}

// The margin is 5 seconds on both sides. With a boot at 08:00:00, a recorded 07:59:54 means a
// reboot and 07:59:55 does not; a recorded 08:00:05 is still taken as the same boot, while
// 08:00:06 is a failed detection. An empty or "None" record counts as a reboot once the boot time
// is known.
TEST_F(Verify, RebootDetectionDecidesOnTheRecordedAndTheCurrentBootTime)
{
    // A copy of its own, because `g_boot` is made invalid for the rows with an unknown boot time
    // and has to be set back from something.
    const QDateTime boot(QDate(2026, 5, 1), QTime(8, 0, 0));
    const struct
    {
        const char *name;
        QString lastBoot;
        bool bootKnown;
        // "reboot" verifies, "none" ends without reboot, "failed" writes
        // RebootDetectionFailed.
        const char *outcome;
    } cases[] = {
        {"6 s before", boottime::format(boot.addSecs(-6)), true, "reboot"},
        {"exactly 5 s before", boottime::format(boot.addSecs(-5)), true, "none"},
        {"the same time", boottime::format(boot), true, "none"},
        {"5 s after", boottime::format(boot.addSecs(5)), true, "none"},
        {"6 s after", boottime::format(boot.addSecs(6)), true, "failed"},
        {"reset, boot time known", "None", true, "reboot"},
        {"empty, boot time known", "", true, "reboot"},
        {"set, boot time unknown", boottime::format(boot), false, "failed"},
        {"empty, boot time unknown", "", false, "none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(kStaging).removeRecursively();
        // The older engine activates on the presence checks, so a detected reboot ends in
        // Activated without a verification run that could blur the result.
        stage(false);
        g_boot = c.bootKnown ? boot : QDateTime();
        setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("InstalledPendingReboot"));
        setting(SETTINGS_NAMESPACE, "MessageID", QStringLiteral("Success"));
        // A value that passes the gate and differs from noVerify, so the rows without activation
        // can show that the mark was left alone.
        setting(VEK_NAMESPACE, "Verify", QStringLiteral("noAutoVerify"));
        setting(VEK_NAMESPACE, "LastBootUptime", c.lastBoot);
        setting(VEK_NAMESPACE, "VEKCompName", QStringLiteral("vek-2.0.rpm"));
        const Outcome out = run(false, false);
        const std::string outcome = c.outcome;
        if (outcome == "reboot") {
            EXPECT_EQ(out.result, CVerifyCommandExecutor::ResultActivated);
            EXPECT_EQ(out.console, QStringList{kSuccessful});
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Activated"));
            EXPECT_EQ(root("Verify"), QStringLiteral("noVerify"));
            EXPECT_EQ(root("LastBootUptime"), boottime::format(boot));
        } else {
            // Nothing activated: the result is the service state code, or
            // the failed detection's message id; neither exits with 0.
            EXPECT_EQ(out.result, outcome == "failed" ? int(RebootDetectionFailed)
                                                      : int(CKIVToolsServiceManager::ServiceNotRegistered));
            EXPECT_EQ(out.console, QStringList{kNeedsReboot});
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstalledPendingReboot"));
            EXPECT_EQ(settings("MessageID"),
                      outcome == "failed" ? QStringLiteral("RebootDetectionFailed") : QStringLiteral("Success"));
            EXPECT_EQ(controllerSettings("MessageID"), settings("MessageID"));
            EXPECT_EQ(root("Verify"), QStringLiteral("noAutoVerify"));
            // The recorded time is replaced only when the verification went ahead. Were it moved
            // on here, a later VERIFY would compare against the wrong boot.
            EXPECT_EQ(root("LastBootUptime"), c.lastBoot);
            EXPECT_EQ(engineRuns("version"), 0);
            EXPECT_EQ(logLines(LOG_INFO, outcome == "failed"
                                             ? "Current boot uptime is less than last boot uptime; Reboot detection failed"
                                             : "Server Reboot didn't happen so not verifying"),
                      1);
        }
        // Emptied for each outcome, also when no reboot was found, and therefore set again at the
        // start of each row.
        EXPECT_EQ(root("VEKCompName"), QString());
        // The engine runs and log lines above are compared as totals, so the next row has to begin
        // with an empty journal and an empty log.
        QFile::remove(m_journal);
        globaltest::startEmptyLog();
    }
}

// The recorded and the current boot time are equal, so no reboot is found and the run stops there.
// The release comes first, as the order of the two console lines shows, and its result (0 or 3)
// replaces the service state code that the same situation gives without a release.
TEST_F(Verify, OnDemandTheServiceIsReleasedBeforeTheRebootDetection)
{
    setting(VEK_NAMESPACE, "Mode", QStringLiteral("ondemand"));
    setting(VEK_NAMESPACE, "LastBootUptime", boottime::format(g_boot));
    for (int deregisterResult : {0, 3}) {
        SCOPED_TRACE(deregisterResult);
        const Outcome out = run(false, false, {CKIVToolsServiceManager::ServiceRunning}, deregisterResult);
        EXPECT_EQ(out.console, (QStringList{kRelease, kNeedsReboot}));
        EXPECT_EQ(m_deregister->calls, 1);
        EXPECT_EQ(out.result, deregisterResult);
        EXPECT_EQ(root("Verify"), QStringLiteral("autoVerify"));
    }
}

// Force goes from the gate straight to Activated, with or without the skip flag.
TEST_F(Verify, ForceActivatesWithoutAnyCheckAndEndsTheMark)
{
    // Nothing is staged: no check may run.
    for (bool skipRebootDetection : {false, true}) {
        SCOPED_TRACE(skipRebootDetection);
        setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("InstalledPendingReboot"));
        setting(VEK_NAMESPACE, "Verify", QStringLiteral("autoVerify"));
        // Far before `g_boot`, so the detection would find a reboot and record the new time if it
        // ran. Finding the old value afterwards shows that it did not.
        setting(VEK_NAMESPACE, "LastBootUptime", QStringLiteral("20260101000000"));
        const Outcome out = run(skipRebootDetection, true);
        EXPECT_EQ(out.result, CVerifyCommandExecutor::ResultActivated);
        EXPECT_EQ(out.console, QStringList{QStringLiteral("Force Verification successful")});
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Activated"));
        EXPECT_EQ(settings("MessageID"), QStringLiteral("Success"));
        EXPECT_EQ(controllerSettings("RequestStatus"), QStringLiteral("Activated"));
        // A later VERIFY is refused as done, not as still in progress.
        EXPECT_EQ(root("Verify"), QStringLiteral("noVerify"));
        EXPECT_EQ(logLines(LOG_INFO, "successfully set verify field to noverify\n"), 1);
        EXPECT_EQ(root("LastBootUptime"), QStringLiteral("20260101000000"));
        EXPECT_EQ(root("VEKCompName"), QString());
        EXPECT_EQ(engineRuns("version"), 0);
        EXPECT_EQ(logLines(LOG_INFO, "In else case of m_forceflag"), 0);
        globaltest::startEmptyLog();
    }
}

TEST_F(Verify, TheOlderEngineActivatesOnThePresenceChecksAlone)
{
    stage(false);
    // SetUp does not set this field, so it gets another value first; otherwise a Success found
    // later would not prove that the run wrote it.
    setting(SETTINGS_NAMESPACE, "MessageID", QStringLiteral("InstalledPendingReboot"));
    const Outcome out = run(false, false);
    EXPECT_EQ(out.result, CVerifyCommandExecutor::ResultActivated);
    EXPECT_EQ(out.console, QStringList{kSuccessful});
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Activated"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("Success"));
    EXPECT_EQ(controllerSettings("RequestStatus"), QStringLiteral("Activated"));
    // The version query runs, the verification does not.
    EXPECT_EQ(engineRuns("version"), 1);
    EXPECT_EQ(engineRuns("verify"), 0);
    const QJsonObject doc = inventory();
    EXPECT_EQ(doc.value("NodeStatus").toString(), QStringLiteral("Success"));
    // Not just the node's status has to move on from SuccessRebootRequired, but that of each
    // component too.
    for (const QJsonValue &component : doc.value("ComponentInventory").toArray()) {
        EXPECT_EQ(component.toObject().value("DeploymentResult").toString(), QStringLiteral("Success"));
    }
    EXPECT_EQ(root("Verify"), QStringLiteral("noVerify"));
    EXPECT_EQ(root("LastBootUptime"), boottime::format(g_boot));
    EXPECT_EQ(root("VEKCompName"), QString());
    EXPECT_EQ(logLines(LOG_INFO, "Required RUK files and components are present\n"), 1);
}

TEST_F(Verify, TheDeployChainsVerifyAtOnceAndRecordNoBootTime)
{
    // The skip flag is what is tested: with equal boot times an ordinary run ends with the request
    // for a reboot, as in the detection table. This one activates and leaves LastBootUptime empty.
    stage(false);
    // A recorded boot time that would detect no reboot.
    setting(VEK_NAMESPACE, "LastBootUptime", boottime::format(g_boot));
    const Outcome out = run(true, false);
    EXPECT_EQ(out.result, CVerifyCommandExecutor::ResultActivated);
    EXPECT_EQ(logLines(LOG_INFO, "Verifying before moving the state to activated"), 1);
    EXPECT_EQ(logLines(LOG_INFO, "In else case of m_forceflag"), 0);
    EXPECT_EQ(root("LastBootUptime"), QString());
    EXPECT_EQ(root("Verify"), QStringLiteral("noVerify"));
}

// The engine files are looked for before the version query and the components after it. A missing
// engine file therefore gives no version run, and a missing component gives one.
TEST_F(Verify, MissingStagedFilesFailTheActivationQuietly)
{
    const struct
    {
        const char *name;
        bool staged;
        QStringList components;
        QString removeEngineFile;
        QString selfUpdateStatus;
        int result;
        int versionRuns;
    } cases[] = {
        {"no staging directory", false, {}, "", "", 76, 0},
        {"a component missing", true, {"a.rpm"}, "", "", 76, 1},
        {"an engine file missing", true, {"a.rpm", "b.rpm"}, "x64/kivruk_service_x64", "", 76, 0},
        // The agent's own component is not needed once its update completed.
        {"own component missing after the self-update", true, {"a.rpm"}, "", "completed", 34, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startPendingVerify();
        setting(VEK_NAMESPACE, "SelfUpdateStatus", c.selfUpdateStatus);
        // "None" with a known boot time counts as a reboot, so each row gets as far as the
        // presence checks. The run replaces it with the current boot time even when the activation
        // fails.
        setting(VEK_NAMESPACE, "LastBootUptime", QStringLiteral("None"));
        // Makes b.rpm the agent's own component. Two rows lack that file: with an empty
        // SelfUpdateStatus the result is 76, with "completed" it is 34.
        setting(VEK_NAMESPACE, "VEKCompName", QStringLiteral("b.rpm"));
        if (c.staged) {
            stage(false, c.components);
            if (!c.removeEngineFile.isEmpty()) {
                ASSERT_TRUE(QFile::remove(kStaging + QLatin1Char('/') + c.removeEngineFile));
            }
        } else {
            // With nothing staged `stage` is not called, so the inventory has to be filled here
            // for the run to have a component to miss.
            seedInventory({QStringLiteral("a.rpm")});
        }
        const Outcome out = run(false, false);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(engineRuns("version"), c.versionRuns);
        EXPECT_EQ(root("Verify"), QStringLiteral("noVerify"));
        EXPECT_EQ(root("LastBootUptime"), boottime::format(g_boot));
        EXPECT_EQ(root("VEKCompName"), QString());
        if (c.result == 76) {
            // Quiet means that the reason goes to the log and the records, not to the console.
            EXPECT_EQ(out.console, QStringList());
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("ActivateFailed"));
            EXPECT_EQ(settings("MessageID"), QStringLiteral("ActivationFailedDueToMissingFiles"));
            EXPECT_EQ(controllerSettings("MessageID"), QStringLiteral("ActivationFailedDueToMissingFiles"));
            EXPECT_EQ(logLines(LOG_WARN, "Activation failed due to missing RUK files\n"), 1);
        } else {
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Activated"));
        }
    }
}

TEST_F(Verify, AnEngineFileChangedAfterStagingIsNeverRun)
{
    ASSERT_EQ(vektest::FakeEngine::privateExecutableDirectory(), std::string());
    const QString appDir = QCoreApplication::applicationDirPath();
    // The script beside the agent is what gathers when the staged one may not run. Without it
    // there would be no journal line to show which road was taken.
    ASSERT_TRUE(vektest::FakeEngine::installGatherScript(appDir));
    ASSERT_EQ(m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"), true), 0);
    stage(false);
    // One byte appended to a hashed file after the signing.
    QFile file(kStaging + QStringLiteral("/x64/libkivoncfg64.so"));
    // The file is still there and only its content differs, so the presence checks pass and it is
    // the signature check that has to stop the run.
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("!");
    file.close();

    const Outcome out = run(false, false);
    EXPECT_EQ(out.result, RUKSecurityVerficationFailed);
    EXPECT_EQ(out.console, QStringList{kTampered});
    EXPECT_EQ(logLines(LOG_ERROR, kTampered), 1);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("ActivateFailed"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("RUKSecurityVerficationFailed"));
    // "start" and not "end" is searched, so that an engine that was started and then broke off
    // would be noticed too.
    EXPECT_EQ(journal("start").size(), 0) << "the staged engine ran";
    // The staged script failed its check with the rest: the one beside the
    // agent gathers.
    const QList<QJsonObject> gathered = journal("gatherlogs");
    ASSERT_EQ(gathered.size(), 1);
    // The working directory tells the two scripts apart: the agent's folder here, the staging
    // directory when the staged script runs.
    EXPECT_EQ(gathered[0].value("cwd").toString(), appDir);
    EXPECT_EQ(root("Verify"), QStringLiteral("noVerify"));
    EXPECT_EQ(root("VEKCompName"), QString());
    // The agent's folder is outside the scratch directory and shared with other cases, so the
    // script and the log archives have to be removed by hand.
    QFile::remove(appDir + QStringLiteral("/gatherlogs.sh"));
    for (const QString &name : QDir(appDir).entryList({QStringLiteral("*Logs_*")}, QDir::Files))
        QFile::remove(appDir + QLatin1Char('/') + name);
}

// The staged engine and script run as root from a folder a setting names:
// the staging-directory policy is asked at that moment, and a folder it
// refuses now (changed since the deploy) runs nothing of what it holds.
TEST_F(Verify, AFolderThePolicyRefusesNowRunsNothingFromIt)
{
    // Both rows leave the content of the tree as it was signed; only the mode or the owner of the
    // folder changes. The refusal must therefore come from the folder policy and not from the
    // signature check.
    ASSERT_EQ(vektest::FakeEngine::privateExecutableDirectory(), std::string());
    const QString appDir = QCoreApplication::applicationDirPath();
    ASSERT_TRUE(vektest::FakeEngine::installGatherScript(appDir));
    ASSERT_EQ(m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"), true), 0);
    const struct
    {
        const char *name;
        bool newer;
        std::function<bool()> change;
        // The policy's own wording of its reason, which has to appear inside the logged refusal.
        const char *reason;
    } cases[] = {
        {"opened to others", false, [] { return ::chmod(QFile::encodeName(kStaging).constData(), 0777) == 0; },
         "is writable by group or others"},
        {"handed to another user, newer engine", true,
         [] { return ::chown(QFile::encodeName(kStaging).constData(), 1000, 1000) == 0; }, "is not owned by root"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startPendingVerify();
        setting(VEK_NAMESPACE, "LastBootUptime", QStringLiteral("None"));
        stage(c.newer);
        // The change has to follow `stage`, since the copy brings its own mode and owner with it.
        // The ASSERT stops the case when the chmod or chown did not work, which would leave
        // nothing to refuse.
        ASSERT_TRUE(c.change());
        const Outcome out = run(false, false);
        EXPECT_EQ(out.result, StagingDirectoryValidationFailed);
        EXPECT_EQ(journal("start").size(), 0) << "the staged engine ran";
        const QList<QJsonObject> gathered = journal("gatherlogs");
        ASSERT_EQ(gathered.size(), 1);
        EXPECT_EQ(gathered[0].value("cwd").toString(), appDir);
        EXPECT_GE(logLines(LOG_ERROR, CStagingDirectoryPolicy::notAllowedText(kStaging, QLatin1String(c.reason))), 1);
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("ActivateFailed"));
        EXPECT_EQ(settings("MessageID"), QStringLiteral("StagingDirectoryValidationFailed"));
        EXPECT_EQ(controllerSettings("MessageID"), QStringLiteral("StagingDirectoryValidationFailed"));
        EXPECT_EQ(root("Verify"), QStringLiteral("noVerify"));
    }
    QFile::remove(appDir + QStringLiteral("/gatherlogs.sh"));
    for (const QString &name : QDir(appDir).entryList({QStringLiteral("*Logs_*")}, QDir::Files))
        QFile::remove(appDir + QLatin1Char('/') + name);
}

// The counterpart of the cases in which the agent's script gathers: the engine files were proven
// in this run, so the script in the staging directory is used, as its working directory shows.
TEST_F(Verify, SavedLogsAreGatheredWithTheStagedScript)
{
    ASSERT_EQ(m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"), true), 0);
    stage(false);
    EXPECT_EQ(run(false, false).result, CVerifyCommandExecutor::ResultActivated);
    const QList<QJsonObject> gathered = journal("gatherlogs");
    ASSERT_EQ(gathered.size(), 1);
    EXPECT_EQ(gathered[0].value("cwd").toString(), kStaging);
    EXPECT_EQ(root("VEKCompName"), QString());
}

// The staged log script runs only in a run that proved the engine files: a
// line added after the signing never runs on the other roads, where the
// script beside the agent gathers.
TEST_F(Verify, AStagedLogScriptChangedAfterSigningRunsOnlyAfterTheEngineCheck)
{
    ASSERT_EQ(vektest::FakeEngine::privateExecutableDirectory(), std::string());
    const QString appDir = QCoreApplication::applicationDirPath();
    ASSERT_TRUE(vektest::FakeEngine::installGatherScript(appDir));
    ASSERT_EQ(m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"), true), 0);
    // The line added to the staged script makes this file, so its existence would prove that the
    // changed script had run.
    const QString marker = m_scratch.path() + QStringLiteral("/ran-the-staged-script");
    const struct
    {
        const char *name;
        bool skipRebootDetection, force;
        // -60 leads to a detected reboot, 0 to none and 60 to a failed detection, by the 5 second
        // rule. In the forced rows the value plays no part.
        int lastBootOffset; // seconds from the host's boot time
        QString removeEngineFile;
    } cases[] = {
        {"forced", false, true, -60, ""},
        {"forced in a deploy chain", true, true, -60, ""},
        {"no reboot detected", false, false, 0, ""},
        {"reboot detection failed", false, false, 60, ""},
        {"an engine file missing", false, false, -60, "x64/kivruk_service_x64"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(kStaging).removeRecursively();
        QFile::remove(m_journal);
        stage(false);
        QFile::remove(marker);
        const QString script = kStaging + QStringLiteral("/gatherlogs.sh");
        QByteArray text = vektest::readFile(script);
        // The line goes in after the first newline, because the interpreter line has to stay first
        // for the script to start.
        text.insert(text.indexOf('\n') + 1, "touch '" + marker.toLocal8Bit() + "'\n");
        ASSERT_TRUE(vektest::writeFile(script, text));
        if (!c.removeEngineFile.isEmpty()) {
            ASSERT_TRUE(QFile::remove(kStaging + QLatin1Char('/') + c.removeEngineFile));
        }
        setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("InstalledPendingReboot"));
        setting(VEK_NAMESPACE, "Verify", QStringLiteral("autoVerify"));
        setting(VEK_NAMESPACE, "LastBootUptime", boottime::format(g_boot.addSecs(c.lastBootOffset)));
        // The result differs from row to row and is left unchecked; the case is about which script
        // gathers the logs.
        run(c.skipRebootDetection, c.force);
        EXPECT_FALSE(QFileInfo::exists(marker));
        const QList<QJsonObject> gathered = journal("gatherlogs");
        ASSERT_EQ(gathered.size(), 1);
        EXPECT_EQ(gathered[0].value("cwd").toString(), appDir);
    }
    QFile::remove(appDir + QStringLiteral("/gatherlogs.sh"));
    for (const QString &name : QDir(appDir).entryList({QStringLiteral("*Logs_*")}, QDir::Files))
        QFile::remove(appDir + QLatin1Char('/') + name);
}

// Here the presence checks are not enough: the newer engine is run once to compare versions, and
// its answer decides between Activated and ActivateFailed.
TEST_F(Verify, TheNewerEngineVerifiesTheInstalledVersions)
{
    const struct
    {
        const char *name;
        QJsonArray components;
        int result;
        QStringList console;
    } cases[] = {
        {"all in effect", QJsonArray(), 34, {kSuccessful}},
        {"two not in effect",
         QJsonArray{QJsonObject{{"filename", "a.rpm"}, {"name", "A"}, {"version", "2"}, {"installedversion", "1"}},
                    QJsonObject{{"filename", "b.rpm"}, {"name", "B"}, {"version", "2"}, {"installedversion", "1"}}},
         74,
         {QStringLiteral("Verification failed")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(kStaging).removeRecursively();
        QFile::remove(m_journal);
        // Activating passes the gate just as InstalledPendingReboot does, as long as Verify is not
        // "verifying" or "noVerify".
        setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("Activating"));
        setting(VEK_NAMESPACE, "Verify", QStringLiteral("autoVerify"));
        setting(VEK_NAMESPACE, "LastBootUptime", QStringLiteral("None"));
        stage(true);
        scenario(QJsonObject{{"verify", QJsonObject{{"components", c.components}}}});
        const Outcome out = run(false, false);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.console, c.console);
        EXPECT_EQ(engineRuns("verify"), 1);
        EXPECT_EQ(root("Verify"), QStringLiteral("noVerify"));
        if (c.result == 34) {
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Activated"));
            EXPECT_EQ(inventory().value("NodeStatus").toString(), QStringLiteral("Success"));
            // The rest of the loop is about the failure record, which a successful row does not
            // have.
            continue;
        }
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("ActivateFailed"));
        EXPECT_EQ(settings("MessageID"), QStringLiteral("ActivationFailed"));
        EXPECT_EQ(logLines(LOG_WARN,
                           "Activation failed because some installed component versions have not been effected \n"),
                  1);
        // One argument holding both names.
        const QJsonArray additional =
            controllerDoc(metadatatest::kSettingsPath).value("AdditionalMessageIDs").toArray();
        bool found = false;
        for (const QJsonValue &v : additional) {
            const QJsonObject o = v.toObject();
            // The stored id may carry more than the short name, so it is searched and not compared
            // as a whole.
            if (o.value("MessageID").toString().contains(QLatin1String("ActivationFailedDetail"))) {
                found = true;
                // A single argument with the names joined by a comma, not one argument for each
                // file.
                EXPECT_EQ(o.value("MessageArgs").toArray(), QJsonArray{"a.rpm,b.rpm"});
            }
        }
        EXPECT_TRUE(found) << QJsonDocument(additional).toJson().toStdString();
    }
}
