// The factory's deploy branches over the simulated controller: DEPLOY,
// DEPLOYREBOOT and the scheduled deploy outside the queued-update mode (its
// walk: taskqueue/queuedupdatebranches_test.cpp), the `Verify` each writes
// (and where), the members of the chain each builds with their flags and
// shared service manager and security utility, and that the executor handed
// out owns the whole chain.
#include "application/kivtoolslinuxservicemanager.h"
#include "application/startcommandexecutor.h"
#include "application/stopcommandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "deployment/installcommandexecutor.h"
#include "deployment/rebootcommandexecutor.h"
#include "deployment/registercommandexecutor.h"
#include "deployment/verifycommandexecutor.h"
#include "engine/securityutilitylinux.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "settings/deregistercommandexecutor.h"
#include "staging/highsecurityofflinedeploycommandexecutor.h"
#include "staging/schedulecommandexecutor.h"
#include "staging/stagecommandexecutor.h"

#include "../namespaces/metadatafixture.h"
#include "commandtesthelpers.h"

#include <QCoreApplication>

#include <vector>

namespace {

using commandtest::parameterRecord;

// Selects how far the parameterized test inspects the result: OfflineDeploy ends at a type check,
// Install goes on to the whole chain, and Schedule first unwraps the install held inside the
// schedule executor.
enum Built { Install, OfflineDeploy, Schedule };

// One factory call and what it must leave behind. The first fields are inputs, the middle ones the
// expected `Verify` values and log line, the last ones the flags expected in the chain.
struct Row
{
    // Becomes the name of the test instance, so it must be unique among the rows and hold only
    // characters GoogleTest accepts in a test name.
    const char *name;
    int id;
    // Names only, in command-line order. Each is turned into a record with an empty value and
    // index -1, and the order matters because DEPLOYREBOOT looks at the first record.
    std::vector<const char *> parameters;
    bool queued;
    bool offline;
    bool automode;
    const char *mode;            // `Mode` before the call
    const char *controllerVerify; // `Verify` afterwards, on the controller
    // Kept apart from the controller's value because the DEPLOY rows expect them to differ: the
    // controller turns to autoVerify while the local record stays at noVerify.
    const char *localVerify;      // and in the local record
    const char *logged;           // the verify line, or nullptr for none
    // For OfflineDeploy the test returns before the chain is examined, so the four flags after
    // this field are not compared in that row.
    Built built;
    // Of the install (and its members) when one is built:
    bool rebootAfterDeploy;
    // Expected values rather than copies of `offline`: DEPLOYREBOOT with offline set still expects
    // false for both the stage and the install.
    bool stageOffline;
    bool installOffline;
    // False for DEPLOYREBOOT, true for DEPLOY and the scheduled deploy, even where the scheduled
    // one reboots after the deploy.
    bool confirmReboot;
};

// `Verify` before every row, on the controller and in the local record.
const char *const kBefore = "noVerify";
// Both results differ from kBefore, so a `Verify` that was left alone can be told from one that
// was written.
const char *const kAuto = "autoVerify";
const char *const kNoAuto = "noAutoVerify";

// The rows pin how the parameters are searched. DEPLOY finds NOAUTOVERIFY in third place and in
// capitals, giving noAutoVerify; DEPLOYREBOOT with {simulate, noautoverify} looks no further than
// simulate and leaves noVerify. The log text differs too: DEPLOY spells the value autoVerify, the
// others autoverify, so the strings must not be unified.
const std::vector<Row> kRows = {
    // DEPLOY: the controller form; the local record keeps its value.
    {"DeployWritesAutoVerifyOnTheController", CommandDeploy, {}, false, false, false, "ondemand", kAuto, kBefore,
     "successfully set verify field to autoVerify", Install, false, false, false, true},
    {"DeployFindsNoAutoVerifyInCapitalsThird", CommandDeploy, {"simulate", "x", "NOAUTOVERIFY"}, false, true, false,
     "ondemand", kNoAuto, kBefore, "successfully set verify field to noAutoVerify", Install, false, true, true, true},
    {"DeployOfflineHighSecurityWritesNothing", CommandDeploy, {"noautoverify", "offlinehighsecurity"}, false, true,
     false, "ondemand", kBefore, kBefore, nullptr, OfflineDeploy, false, false, false, false},
    // DEPLOYREBOOT: the first-record form through the metadata interface.
    {"DeployRebootEmptyWritesAutoVerify", CommandDeployReboot, {}, false, false, false, "ondemand", kAuto, kAuto,
     "successfully set verify field to autoverify", Install, true, false, false, false},
    {"DeployRebootTakesTheOnlineRoadOffline", CommandDeployReboot, {}, false, true, false, "ondemand", kAuto, kAuto,
     "successfully set verify field to autoverify", Install, true, false, false, false},
    {"DeployRebootNoAutoVerifyFirst", CommandDeployReboot, {"NoAutoVerify", "x"}, false, false, false, "ondemand",
     kNoAuto, kNoAuto, "successfully set verify field to noautoverify", Install, true, false, false, false},
    {"DeployRebootAnotherRecordFirstLeavesVerify", CommandDeployReboot, {"simulate", "noautoverify"}, false, false,
     false, "ondemand", kBefore, kBefore, nullptr, Install, true, false, false, false},
    // The scheduled deploy, as automode asks for it.
    {"ScheduledRebootsAfterTheDeployInAutodeployreboot", CommandScheduledDeploy, {}, false, true, true,
     "AutoDeployReboot", kAuto, kAuto, "successfully set verify field to autoverify", Schedule, true, true, true,
     true},
    {"ScheduledInAutodeployDoesNotReboot", CommandScheduledDeploy, {}, false, false, true, "autodeploy", kAuto, kAuto,
     "successfully set verify field to autoverify", Schedule, false, false, false, true},
    {"ScheduledWritesVerifyOnlyForAnEmptyList", CommandScheduledDeploy, {"noautoverify"}, false, false, true,
     "autodeploy", kBefore, kBefore, nullptr, Schedule, false, false, false, true},
};

// Joins the simulator fixture with the row parameter. Suites derived from it with TEST_F have no
// parameter, so code they share must take the row as an argument instead of calling GetParam().
class DeployBranches : public metadatatest::MetadataTest, public ::testing::WithParamInterface<Row>
{
protected:
    void SetUp() override
    {
        // A fatal assertion in the base SetUp leaves only that function, so the check after it is
        // what keeps registerAgent() from running on a half-built fixture.
        MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
    }
    void setRoot(const char *key, const char *value)
    {
        // A failed ASSERT here returns from this helper and not from the test, which is why the
        // test reads `Verify` back before it goes on.
        ASSERT_EQ(m_metadata->setString(QStringLiteral("KIVVEK"), QLatin1String(key), QLatin1String(value)), 0);
    }
    QString controllerVerify() { return controllerDoc(metadatatest::kRootPath).value("Verify").toString(); }
    QString localVerify() { return recordFile(QStringLiteral("CVEKData")).value("Verify").toString(); }

    // The members every deploy chain holds, checked against the row.
    void expectDeployChain(CInstallCommandExecutor *install, const Row &row)
    {
        // Walks the chain from the install downwards. Members are reached as raw pointers borrowed
        // from the shared pointers that own them, so the install has to stay alive for the whole
        // check.
        EXPECT_EQ(install->rebootAfterDeploy(), row.rebootAfterDeploy);
        EXPECT_EQ(install->offlineEnvironment(), row.installOffline);
        expectFlags(install, row);

        // EXPECT is enough here because the pointer is not dereferenced afterwards; the casts
        // further down use ASSERT since a null result would be followed at once.
        auto *security = dynamic_cast<CSecurityUtilityLinux *>(install->securityUtility().data());
        EXPECT_NE(security, nullptr);

        auto *stage = dynamic_cast<CStageCommandExecutor *>(install->stageExecutor().data());
        ASSERT_NE(stage, nullptr);
        expectFlags(stage, row);
        EXPECT_EQ(stage->offlineEnvironment(), row.stageOffline);
        EXPECT_FALSE(stage->aroQueuedMode());
        // Compares the shared pointers themselves: stage and install must use one security utility
        // instance, not two of the same type.
        EXPECT_EQ(stage->securityUtility(), install->securityUtility());
        auto *clear = dynamic_cast<CClearStagingDirectoryCommandExecutor *>(stage->clearStagingExecutor().data());
        ASSERT_NE(clear, nullptr);
        expectFlags(clear, row);
        // The clearing step has to know that it runs as part of a chain, yet must not count as an
        // automatic run, even in the automode rows.
        EXPECT_TRUE(clear->isInChain());
        EXPECT_FALSE(clear->isAutomaticRun());

        auto *reboot = dynamic_cast<CRebootCommandExecutor *>(install->rebootExecutor().data());
        ASSERT_NE(reboot, nullptr);
        expectFlags(reboot, row);
        EXPECT_EQ(reboot->confirmsBeforeReboot(), row.confirmReboot);
        EXPECT_FALSE(reboot->isAutomaticRun());

        auto *reg = dynamic_cast<CRegisterCommandExecutor *>(install->registerExecutor().data());
        ASSERT_NE(reg, nullptr);
        expectFlags(reg, row);
        // The two flags belong together: within a deploy the registration installs the service but
        // leaves it unstarted. The path it is given is that of the running binary, here the test
        // program.
        EXPECT_TRUE(reg->alwaysInstallsService());
        EXPECT_TRUE(reg->skipsServiceStart());
        EXPECT_EQ(reg->applicationPath(), QCoreApplication::applicationFilePath());
        auto *start = dynamic_cast<CStartCommandExecutor *>(reg->startExecutor().data());
        ASSERT_NE(start, nullptr);
        expectFlags(start, row);
        EXPECT_FALSE(start->isForced());
        EXPECT_EQ(start->adapter(), m_adapter.get());
        auto *manager = dynamic_cast<CKIVToolsLinuxServiceManager *>(reg->serviceManager().data());
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->nyrInterface(), m_nyr.get());
        // The registration's service manager is the reference for the rest of the chain. Start,
        // verify, deregister and stop must each hold this same instance, so a second manager
        // created for one of them fails the comparison.
        EXPECT_EQ(start->serviceManager(), reg->serviceManager());

        auto *verify = dynamic_cast<CVerifyCommandExecutor *>(install->verifyExecutor().data());
        ASSERT_NE(verify, nullptr);
        expectFlags(verify, row);
        EXPECT_TRUE(verify->skipsRebootDetection());
        EXPECT_FALSE(verify->isForced());
        EXPECT_EQ(verify->serviceManager(), reg->serviceManager());
        // Deregister hangs below verify, and stop below deregister, so these two are reached
        // through their parents and not from the install. In a deploy the deregistration must keep
        // the provider and the lock files.
        auto *dereg = dynamic_cast<CDeregisterCommandExecutor *>(verify->deregisterExecutor().data());
        ASSERT_NE(dereg, nullptr);
        expectFlags(dereg, row);
        EXPECT_FALSE(dereg->removesProvider());
        EXPECT_FALSE(dereg->deletesLockFiles());
        EXPECT_EQ(dereg->adapter(), m_adapter.get());
        EXPECT_EQ(dereg->serviceManager(), reg->serviceManager());
        auto *stop = dynamic_cast<CStopCommandExecutor *>(dereg->stopExecutor().data());
        ASSERT_NE(stop, nullptr);
        expectFlags(stop, row);
        EXPECT_EQ(stop->serviceManager(), reg->serviceManager());
    }
    // Checks what the chain members have in common: automode follows the row, silent stays off,
    // and the metadata pointer is the fixture's own object.
    void expectFlags(CCommandExecutor *executor, const Row &row)
    {
        EXPECT_EQ(executor->isAutomode(), row.automode);
        EXPECT_FALSE(executor->isSilent());
        EXPECT_EQ(executor->metadata(), m_metadata.get());
    }
};

TEST_P(DeployBranches, VerifyWriteAndChainMembers)
{
    // The reference stays valid for the whole test because GoogleTest owns the parameter.
    const Row &row = GetParam();
    // The starting values are written before the log mark is taken and before the factory exists,
    // so whatever is seen later comes from createExecutor().
    setRoot("Mode", row.mode);
    setRoot("Verify", kBefore);
    ASSERT_EQ(controllerVerify(), QLatin1String(kBefore));
    HIntentList parameters;
    for (const char *name : row.parameters)
        parameters << parameterRecord(name);
    // The number of records so far serves as the mark; logRecordsSince() skips that many and
    // leaves the lines logged by the factory.
    const int mark = commandtest::logRecords().size();

    CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), row.automode, row.offline, false,
                                    row.queued);
    QSharedPointer<CCommandExecutor> executor;
    // The result is kept and asserted only in the switch, so the `Verify` values and log lines are
    // still reported when nothing was built.
    const bool built = factory.createExecutor(row.id, parameters, executor, false);

    EXPECT_EQ(controllerVerify(), QLatin1String(row.controllerVerify));
    EXPECT_EQ(localVerify(), QLatin1String(row.localVerify));
    // Counting by the common prefix catches an extra write with a different value, which a search
    // for the expected text alone would miss. Rows with a null `logged` must yield 0.
    int verifyLines = 0;
    for (const commandtest::LogRecord &r : commandtest::logRecordsSince(mark))
        verifyLines += r.message.startsWith(QLatin1String("successfully set verify field to"));
    EXPECT_EQ(verifyLines, row.logged ? 1 : 0);
    if (row.logged) {
        EXPECT_EQ(logLines(LOG_INFO, QLatin1String(row.logged)), 1);
    }

    switch (row.built) {
    case OfflineDeploy:
        ASSERT_TRUE(built);
        EXPECT_NE(dynamic_cast<CHighSecurityOfflineDeployCommandExecutor *>(executor.data()), nullptr);
        // The high-security offline deploy is not an install executor, so there is no deploy chain
        // to walk.
        return;
    case Install: {
        ASSERT_TRUE(built);
        auto *install = dynamic_cast<CInstallCommandExecutor *>(executor.data());
        ASSERT_NE(install, nullptr);
        expectDeployChain(install, row);
        break;
    }
    case Schedule: {
        ASSERT_TRUE(built);
        auto *schedule = dynamic_cast<CScheduleCommandExecutor *>(executor.data());
        ASSERT_NE(schedule, nullptr);
        expectFlags(schedule, row);
        auto *install = dynamic_cast<CInstallCommandExecutor *>(schedule->deployExecutor().data());
        ASSERT_NE(install, nullptr);
        // The schedule and its install must share one stage executor. Checking the install's chain
        // afterwards therefore covers the schedule's stage as well.
        EXPECT_EQ(schedule->stageExecutor(), install->stageExecutor());
        expectDeployChain(install, row);
        break;
    }
    }
}

// Uses the row's own name instead of an index, so a failure names its case and stays stable when
// rows are added.
INSTANTIATE_TEST_SUITE_P(Rows, DeployBranches, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// A DEPLOY whose `Verify` the controller refuses is not built: the
// verification would read the stale value and refuse, leaving the request
// "Activating".
class DeployVerifyRefused : public DeployBranches
{
};

TEST_F(DeployVerifyRefused, DeployWithAnUnwrittenVerifyIsNotBuilt)
{
    // Has to come before the refusal is armed, since this write goes to the same resource that is
    // refused afterwards.
    setRoot("Verify", kBefore);
    failNext(QStringLiteral("PATCH"), metadatatest::kRootPath, 500, 20);
    CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), false, false, false, false);
    HIntentList parameters;
    QSharedPointer<CCommandExecutor> executor;
    EXPECT_FALSE(factory.createExecutor(CommandDeploy, parameters, executor, false));
    // Besides the false result, the output pointer must stay null, so a caller cannot run a partly
    // built chain.
    EXPECT_TRUE(executor.isNull());
    EXPECT_EQ(logLines(LOG_ERROR,
                       QStringLiteral("Failed to set the verify field to autoVerify; the deploy is not started")),
              1);
}

// Dropping the executor handed out releases every member of its chain, the
// service manager and the security utility included.
class DeployChainOwnership : public DeployBranches
{
};

TEST_F(DeployChainOwnership, DroppingTheHeadReleasesTheWholeChain)
{
    for (int id : {int(CommandDeploy), int(CommandDeployReboot), int(CommandScheduledDeploy)}) {
        // Adds the command id to failure messages, because the three commands share the same
        // assertions.
        SCOPED_TRACE(id);
        CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), false, false, false, false);
        HIntentList parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.createExecutor(id, parameters, executor, false));
        CInstallCommandExecutor *install = dynamic_cast<CInstallCommandExecutor *>(executor.data());
        // A scheduled deploy hands out the schedule executor, so the first cast gives null and the
        // install is taken from inside it.
        if (id == CommandScheduledDeploy) {
            auto *schedule = dynamic_cast<CScheduleCommandExecutor *>(executor.data());
            ASSERT_NE(schedule, nullptr);
            install = dynamic_cast<CInstallCommandExecutor *>(schedule->deployExecutor().data());
        }
        ASSERT_NE(install, nullptr);
        // Static casts suffice because expectDeployChain() already checks these member types with
        // dynamic_cast.
        auto *stage = static_cast<CStageCommandExecutor *>(install->stageExecutor().data());
        auto *reg = static_cast<CRegisterCommandExecutor *>(install->registerExecutor().data());
        auto *verify = static_cast<CVerifyCommandExecutor *>(install->verifyExecutor().data());
        auto *dereg = static_cast<CDeregisterCommandExecutor *>(verify->deregisterExecutor().data());
        // Weak references observe the members without keeping them alive; holding shared pointers
        // here would make the test fail by itself.
        const QList<QWeakPointer<CCommandExecutor>> members = {
            install->stageExecutor().toWeakRef(),    stage->clearStagingExecutor().toWeakRef(),
            install->rebootExecutor().toWeakRef(),   install->registerExecutor().toWeakRef(),
            reg->startExecutor().toWeakRef(),        install->verifyExecutor().toWeakRef(),
            verify->deregisterExecutor().toWeakRef(), dereg->stopExecutor().toWeakRef(),
        };
        const QWeakPointer<CKIVToolsServiceManager> manager = reg->serviceManager().toWeakRef();
        const QWeakPointer<CSecurityUtility> security = install->securityUtility().toWeakRef();
        // Drops the test's strong reference while the factory still exists, so a copy kept by the
        // factory or a reference cycle in the chain would leave a member alive. The raw pointers
        // taken above dangle from here on.
        executor.reset();
        for (const QWeakPointer<CCommandExecutor> &member : members) {
            EXPECT_TRUE(member.isNull());
        }
        EXPECT_TRUE(manager.isNull());
        EXPECT_TRUE(security.isNull());
    }
}

} // namespace
