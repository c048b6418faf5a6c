// The factory's branches of the deploy-finish road: ISSELFUPDATE alone,
// DEPLOYFINISH and the recover chain with the members each builds, the flags
// they carry, the executors they share, and that the executor handed out
// owns the whole chain.
#include "application/startcommandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "datafiles.h"
#include "deployment/installcommandexecutor.h"
#include "deployment/installfinishcommandexecutor.h"
#include "deployment/isselfupdatecommandexecutor.h"
#include "deployment/rebootcommandexecutor.h"
#include "deployment/recovercommandexecutor.h"
#include "deployment/registercommandexecutor.h"
#include "deployment/registerprovidercommandexecutor.h"
#include "deployment/verifycommandexecutor.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "settings/deregistercommandexecutor.h"

#include "../commands/commandtesthelpers.h"

#include <QCoreApplication>

namespace {

// Pointers whose identity is all that matters: these branches hand them on
// and never read through them.
CVEKMetadataInterface *const kMetadata = reinterpret_cast<CVEKMetadataInterface *>(0x1000);
CNYRAdapter *const kAdapter = reinterpret_cast<CNYRAdapter *>(0x2000);
CNYRInterface *const kNyrInterface = reinterpret_cast<CNYRInterface *>(0x3000);

class DeployFinishBranches : public ::testing::Test
{
protected:
    void SetUp() override { commandtest::startLog(); }
};

TEST_F(DeployFinishBranches, IsSelfUpdateIsOneExecutorWithTheFactoryFlags)
{
    // The three flags are all off in one case and all on in the other, so a value fixed inside the
    // factory fails in one of them. The queued flag is passed in but has no getter checked here.
    const struct
    {
        bool automode, silent, queued;
    } cases[] = {{false, false, false}, {true, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.automode << c.silent << c.queued);
        CCommandExecutorFactory factory(kMetadata, kAdapter, kNyrInterface, c.automode, false, c.silent, c.queued);
        HIntentList parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.createExecutor(CommandIsSelfUpdate, parameters, executor, false));
        // createExecutor hands its result out through a pointer to the base class, so only a
        // dynamic_cast shows which executor was built. The assertion also keeps the getters below
        // from being called through null.
        ASSERT_NE(dynamic_cast<CIsSelfUpdateCommandExecutor *>(executor.data()), nullptr);
        EXPECT_EQ(executor->isAutomode(), c.automode);
        EXPECT_EQ(executor->isSilent(), c.silent);
        EXPECT_EQ(executor->metadata(), kMetadata);
    }
}

using commandtest::parameterRecord;

// One run of the factory: the id, the three flags and the parameters go in, and the fields from
// `built` on are what must come out. Where `built` is false the test returns after checking the
// log, so the fields behind it are not read.
struct ChainRow
{
    const char *name;
    int id;
    bool automode, silent, queued;
    HIntentList parameters;
    bool built;
    const char *returnCode;
    bool initialise;
    // The first is compared with isAutomaticRun() of the reboot executor, the second with
    // isForced() of the start executor that the register executor holds.
    bool rebootKeepsState, startForced;
    // One field for two getters of the register executor, alwaysInstallsService() and
    // skipsServiceStart(), which must agree in every row. A branch that sets them apart needs two
    // fields.
    bool registerInstallsAndSkipsStart;
    bool verifySkipsRebootDetection;
};

class Chains : public DeployFinishBranches, public ::testing::WithParamInterface<ChainRow>
{
};

TEST_P(Chains, BuildTheirMembersWithTheRowsFlags)
{
    const ChainRow &row = GetParam();
    // The verify executor copies the metadata interface it is given, and
    // the clear-staging executor reads through it: one over the local
    // records only.
    ASSERT_TRUE(vektest::installDataFiles());
    // The order of these locals matters. The metadata interface gets pointers to `nyr` and
    // `store`, and the executors get a pointer to `metadata`; as locals die in reverse order, each
    // user is gone before what it points to.
    CNYRInterface nyr(nullptr, false, false);
    CJsonInterface store(nullptr);
    CVEKMetadataInterface metadata(&nyr, &store, false);
    CCommandExecutorFactory factory(&metadata, kAdapter, kNyrInterface, row.automode, false, row.silent, row.queued);
    HIntentList parameters = row.parameters;
    QSharedPointer<CCommandExecutor> executor;
    // The log already holds records from the fixture and the set-up above. The mark limits the
    // later count to what createExecutor itself writes.
    const int mark = commandtest::logRecords().size();
    ASSERT_EQ(factory.createExecutor(row.id, parameters, executor, false), row.built);
    if (!row.built) {
        EXPECT_TRUE(executor.isNull());
        const QList<commandtest::LogRecord> records = commandtest::logRecordsSince(mark);
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].message, QStringLiteral("No executor for command %1 in this build").arg(row.id));
        return;
    }
    // The factory gets the list as a variable it could change; reading the return code must not
    // take the record out of it.
    EXPECT_EQ(parameters.size(), row.parameters.size());

    // For DEPLOYFINISH the executor handed out is the finish executor itself, while for the
    // recover command it sits inside the recover executor. After this step both cases share the
    // same checks.
    QSharedPointer<CCommandExecutor> finishHolder = executor;
    if (row.id == CommandRecover) {
        auto *recover = dynamic_cast<CRecoverCommandExecutor *>(executor.data());
        ASSERT_NE(recover, nullptr);
        EXPECT_EQ(recover->adapter(), kAdapter);
        EXPECT_FALSE(recover->keepImage());
        finishHolder = recover->installFinishExecutor();
    }
    // Every cast in this test is asserted before its result is used. A member of the wrong type
    // then ends the case with a message instead of a crash on a null pointer.
    auto *finish = dynamic_cast<CInstallFinishCommandExecutor *>(finishHolder.data());
    ASSERT_NE(finish, nullptr);
    // A DEPLOYFINISH parameter of " 7 " arrives here as "7", and no parameter gives "1". The
    // Recover row passes "7" and still expects "1", so that branch must not read the parameter.
    EXPECT_EQ(finish->returnCode(), QLatin1String(row.returnCode));
    EXPECT_EQ(finish->initialise(), row.initialise);
    EXPECT_FALSE(finish->rebootAllowed());
    EXPECT_FALSE(finish->offlineEnvironment());

    auto *reboot = dynamic_cast<CRebootCommandExecutor *>(finish->rebootExecutor().data());
    ASSERT_NE(reboot, nullptr);
    EXPECT_FALSE(reboot->confirmsBeforeReboot());
    // This does not follow automode: the DEPLOYFINISH row with automode on expects false, and
    // RecoverQueued, with automode off and queued on, expects true.
    EXPECT_EQ(reboot->isAutomaticRun(), row.rebootKeepsState);
    auto *registration = dynamic_cast<CRegisterCommandExecutor *>(finish->registerExecutor().data());
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->alwaysInstallsService(), row.registerInstallsAndSkipsStart);
    EXPECT_EQ(registration->skipsServiceStart(), row.registerInstallsAndSkipsStart);
    EXPECT_EQ(registration->applicationPath(), QCoreApplication::applicationFilePath());
    auto *start = dynamic_cast<CStartCommandExecutor *>(registration->startExecutor().data());
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->isForced(), row.startForced);
    ASSERT_NE(dynamic_cast<CRegisterProviderCommandExecutor *>(finish->registerProviderExecutor().data()), nullptr);
    auto *verify = dynamic_cast<CVerifyCommandExecutor *>(finish->verifyExecutor().data());
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(verify->skipsRebootDetection(), row.verifySkipsRebootDetection);
    EXPECT_FALSE(verify->isForced());
    auto *dereg = dynamic_cast<CDeregisterCommandExecutor *>(verify->deregisterExecutor().data());
    ASSERT_NE(dereg, nullptr);
    EXPECT_FALSE(dereg->removesProvider());
    EXPECT_FALSE(dereg->deletesLockFiles());
    // One service manager for the whole chain.
    EXPECT_EQ(verify->serviceManager(), registration->serviceManager());
    // Comparing shared pointers compares addresses, so equality means one and the same object, not
    // two built alike.
    EXPECT_EQ(dereg->serviceManager(), registration->serviceManager());
    // The deploy executor holds the same reboot, register and verify members.
    auto *install = dynamic_cast<CInstallCommandExecutor *>(finish->deployExecutor().data());
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->rebootExecutor(), finish->rebootExecutor());
    EXPECT_EQ(install->registerExecutor(), finish->registerExecutor());
    EXPECT_EQ(install->verifyExecutor(), finish->verifyExecutor());
    EXPECT_FALSE(install->stageExecutor().isNull());
    EXPECT_FALSE(install->securityUtility().isNull());
    EXPECT_TRUE(install->rebootAfterDeploy());
    EXPECT_FALSE(install->offlineEnvironment());
    // For DEPLOYFINISH the first two entries are the same object, which is merely checked twice.
    // For the recover command they are two executors, and both must carry the flags.
    for (CCommandExecutor *member : std::vector<CCommandExecutor *>{executor.data(), finish, finish->rebootExecutor().data(),
                                     finish->registerExecutor().data(), finish->registerProviderExecutor().data(),
                                     finish->verifyExecutor().data(), finish->deployExecutor().data()}) {
        EXPECT_EQ(member->isAutomode(), row.automode);
        EXPECT_EQ(member->isSilent(), row.silent);
        EXPECT_EQ(member->metadata(), &metadata);
    }

    // Dropping the head releases every member.
    const QList<QWeakPointer<CCommandExecutor>> members = {
        finishHolder, finish->rebootExecutor(), finish->registerExecutor(), finish->registerProviderExecutor(),
        finish->verifyExecutor(), finish->deployExecutor(), install->stageExecutor(), registration->startExecutor(),
        verify->deregisterExecutor()};
    // Weak pointers watch the objects without keeping them alive. The service manager and the
    // security utility are no executors, so they cannot go into the list above.
    const QWeakPointer<CKIVToolsServiceManager> manager = verify->serviceManager();
    const QWeakPointer<CSecurityUtility> security = install->securityUtility();
    // Both strong references have to go. With the recover command `finishHolder` is a second owner
    // of the finish executor and would keep its part of the chain alive. From here on the raw
    // pointers taken above dangle and must not be used.
    finishHolder.reset();
    executor.reset();
    // A member that survives is still held by someone else, for instance by two executors that own
    // each other.
    for (const QWeakPointer<CCommandExecutor> &member : members) {
        EXPECT_TRUE(member.isNull());
    }
    EXPECT_TRUE(manager.isNull());
    EXPECT_TRUE(security.isNull());
}

// The values follow the field order of ChainRow. RecoverQueued reads: automode off, silent and
// queued on, no parameters, built, return code "1", no initialise, then true for the reboot and
// start fields and false for the register and verify fields. The row whose first record is "x"
// expects "1" although the second record carries "5".
const ChainRow kChainRows[] = {
    {"DeployFinishWithoutParameters", CommandDeployFinish, false, false, false, {}, true, "1", true, false, false,
     true, true},
    {"DeployFinishTakesTheTrimmedReturnCode", CommandDeployFinish, true, true, false,
     {parameterRecord("vekreturncode", " 7 ")}, true, "7", true, false, false, true, true},
    {"DeployFinishNameIgnoresCase", CommandDeployFinish, false, false, false,
     {parameterRecord("VEKRETURNCODE", "2")}, true, "2", true, false, false, true, true},
    {"DeployFinishOnlyTheFirstRecordCounts", CommandDeployFinish, false, false, false,
     {parameterRecord("x", "5"), parameterRecord("vekreturncode", "5")}, true, "1", true, false, false, true, true},
    // The queued-update mode's DEPLOYFINISH is the walk
    // (taskqueue/queuedupdatebranches_test.cpp).
    {"Recover", CommandRecover, true, false, false, {parameterRecord("vekreturncode", "7")}, true, "1", false, false,
     false, false, false},
    {"RecoverQueued", CommandRecover, false, true, true, {}, true, "1", false, true, true, false, false},
};

// The row's name becomes the end of the test's name, so it must be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(DeployFinishBranches, Chains, ::testing::ValuesIn(kChainRows),
                         [](const ::testing::TestParamInfo<ChainRow> &info) { return info.param.name; });

} // namespace
