// The factory's branches of the lifecycle verbs: the members each builds, the
// flags they carry, the service manager they share, and that the executor
// handed out owns the whole chain.
#include "application/kivtoolslinuxservicemanager.h"
#include "application/startcommandexecutor.h"
#include "application/stopcommandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "deployment/rebootcommandexecutor.h"
#include "deployment/registercommandexecutor.h"
#include "deployment/verifycommandexecutor.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "datafiles.h"
#include "settings/deregistercommandexecutor.h"

#include "../commands/commandtesthelpers.h"

#include <QCoreApplication>

namespace {

// Pointers whose identity is all that matters: these branches hand them on
// and never read through them.
CVEKMetadataInterface *const kMetadata = reinterpret_cast<CVEKMetadataInterface *>(0x1000);
CNYRAdapter *const kAdapter = reinterpret_cast<CNYRAdapter *>(0x2000);
CNYRInterface *const kNyrInterface = reinterpret_cast<CNYRInterface *>(0x3000);

// The fixture holds no state of its own. A test builds its factory per case, either from the
// placeholder pointers above or from metadata objects local to the test where the branch has to
// read them.
class LifecycleBranches : public ::testing::Test
{
protected:
    void SetUp() override { commandtest::startLog(); }
};

using commandtest::parameterRecord;

// The ASSERT in this helper returns from the helper alone, so a calling test goes on after a
// failure here. An empty manager fails too, since dynamic_cast of a null pointer gives null.
void expectLinuxManager(const CKIVToolsServiceManagerSharedPtr &manager)
{
    auto *linuxManager = dynamic_cast<CKIVToolsLinuxServiceManager *>(manager.data());
    ASSERT_NE(linuxManager, nullptr);
    // The tests never hand a service manager to the factory, so finding kNyrInterface here shows
    // that the factory built the manager with the interface it was given itself.
    EXPECT_EQ(linuxManager->nyrInterface(), kNyrInterface);
}

} // namespace

// Each row builds a fresh factory and one executor, walks from the outer executor to its start or
// stop member, and then drops the executor to see the whole chain go with it.
TEST_F(LifecycleBranches, RegisterAndDeregisterVerbs)
{
    const struct
    {
        // The rows pair a plain call with one that has flags set, so a flag that is lost, or wired
        // to the wrong member, shows as a difference between the two rows of a verb.
        int id;
        bool automode, silent, queued, fromInstaller;
    } cases[] = {
        {CommandRegister, false, false, false, false}, {CommandRegister, true, true, true, false},
        {CommandDeregister, false, false, false, false}, {CommandDeregister, false, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << c.automode << c.silent << c.queued << c.fromInstaller);
        CCommandExecutorFactory factory(kMetadata, kAdapter, kNyrInterface, c.automode, false, c.silent, c.queued);
        HIntentList parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.createExecutor(c.id, parameters, executor, c.fromInstaller));
        EXPECT_EQ(executor->isAutomode(), c.automode);
        EXPECT_EQ(executor->isSilent(), c.silent);
        EXPECT_EQ(executor->metadata(), kMetadata);

        // Declared outside the branches and weak on purpose: they must outlive the checks without
        // keeping the objects alive, or the release test at the end of the loop would prove
        // nothing.
        QWeakPointer<CKIVToolsServiceManager> manager;
        QWeakPointer<CCommandExecutor> member;
        if (c.id == CommandRegister) {
            auto *reg = dynamic_cast<CRegisterCommandExecutor *>(executor.data());
            ASSERT_NE(reg, nullptr);
            EXPECT_FALSE(reg->alwaysInstallsService());
            EXPECT_FALSE(reg->skipsServiceStart());
            EXPECT_EQ(reg->applicationPath(), QCoreApplication::applicationFilePath());
            auto *start = dynamic_cast<CStartCommandExecutor *>(reg->startExecutor().data());
            ASSERT_NE(start, nullptr);
            // The start member is forced by the queued flag, not by a parameter: the second row
            // has queued true and expects a forced start, the first has it false and expects an
            // unforced one.
            EXPECT_EQ(start->isForced(), c.queued);
            EXPECT_EQ(start->adapter(), kAdapter);
            EXPECT_EQ(start->isAutomode(), c.automode);
            EXPECT_EQ(start->isSilent(), c.silent);
            // Both pointers must name the same manager object. Two equal but separate managers
            // would fail this comparison.
            EXPECT_EQ(start->serviceManager(), reg->serviceManager());
            expectLinuxManager(reg->serviceManager());
            manager = reg->serviceManager();
            member = reg->startExecutor();
        } else {
            auto *dereg = dynamic_cast<CDeregisterCommandExecutor *>(executor.data());
            ASSERT_NE(dereg, nullptr);
            EXPECT_TRUE(dereg->removesProvider());
            // The installer flag decides about the lock files alone: false in the third row, true
            // in the fourth, while removesProvider stays true in both.
            EXPECT_EQ(dereg->deletesLockFiles(), c.fromInstaller);
            EXPECT_EQ(dereg->adapter(), kAdapter);
            auto *stop = dynamic_cast<CStopCommandExecutor *>(dereg->stopExecutor().data());
            ASSERT_NE(stop, nullptr);
            EXPECT_EQ(stop->adapter(), kAdapter);
            EXPECT_EQ(stop->isSilent(), c.silent);
            EXPECT_EQ(stop->serviceManager(), dereg->serviceManager());
            expectLinuxManager(dereg->serviceManager());
            manager = dereg->serviceManager();
            member = dereg->stopExecutor();
        }
        // This drops the test's one strong reference while the factory is still alive. The weak
        // pointers turn null only if neither the factory nor a reference cycle inside the chain
        // holds on to the manager or the member.
        executor.reset();
        EXPECT_TRUE(manager.isNull());
        EXPECT_TRUE(member.isNull());
    }
}

TEST_F(LifecycleBranches, ActivateByRequestorQueuedModeAndForce)
{
    // ACTIVATE reads the requestor: a metadata interface over the local
    // records only.
    ASSERT_TRUE(vektest::installDataFiles());
    // The metadata object is given pointers to the two objects declared before it. Locals are
    // destroyed in reverse order, so both outlive it; keep the declarations in this order.
    CNYRInterface nyr(nullptr, false, false);
    CJsonInterface store(nullptr);
    CVEKMetadataInterface metadata(&nyr, &store, false);
    store.ensureRecordInitialised(QStringLiteral("CVEKData"));
    const struct
    {
        // Confirmation is dropped when the first parameter is "force" in either case. With {"x",
        // "force"} the word comes second and confirm stays true, unlike VERIFY, which accepts it
        // at a later position.
        HIntentList parameters;
        bool queued;
        const char *requestor;
        bool confirm, allowed;
    } cases[] = {
        {{}, false, "KivCendra", true, true},
        {{parameterRecord("force")}, false, "KivCendra", false, true},
        {{parameterRecord("FORCE"), parameterRecord("x")}, false, "OS Administrator", false, true},
        {{parameterRecord("x"), parameterRecord("force")}, false, "KivCendra", true, true},
        {{}, true, "KivCendra", true, true},
        {{parameterRecord("force")}, true, "Aro Threnn Pack", false, true},
        // The queued path of the OS administrator: the queued-update walk's
        // answer, here "no" (no reboot asked for, no queue to read), is
        // handed to the reboot (taskqueue/queuedupdatebranches_test.cpp).
        {{parameterRecord("force")}, true, "os administrator", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.queued << c.requestor << c.parameters.size());
        // The store is shared by the rows, so the requestor is written again before each factory
        // call; otherwise a row would be judged by the requestor of the row before it.
        ASSERT_EQ(store.setString(QStringLiteral("CVEKData"), QStringLiteral("OperationRequestor"),
                                  QString::fromLatin1(c.requestor)),
                  0);
        CCommandExecutorFactory factory(&metadata, kAdapter, kNyrInterface, false, false, false, c.queued);
        HIntentList parameters = c.parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.createExecutor(CommandActivate, parameters, executor, false));
        auto *reboot = dynamic_cast<CRebootCommandExecutor *>(executor.data());
        ASSERT_NE(reboot, nullptr);
        EXPECT_EQ(reboot->confirmsBeforeReboot(), c.confirm);
        // The queued-update mode keeps the request state.
        EXPECT_EQ(reboot->isAutomaticRun(), c.queued);
        // Being the OS administrator is not enough to lose the permission: the third row has that
        // requestor without the queued mode and stays allowed, and the last row has both and does
        // not.
        EXPECT_EQ(reboot->isRebootAllowed(), c.allowed);
        EXPECT_FALSE(reboot->isResetServerOverride());
        EXPECT_EQ(reboot->metadata(), &metadata);
    }
}

TEST_F(LifecycleBranches, VerifyReleasesTheServiceAndIsForcedByAnyForceRecord)
{
    // The verify executor copies the metadata interface it is given.
    CNYRInterface nyr(nullptr, false, false);
    CJsonInterface store(nullptr);
    CVEKMetadataInterface metadata(&nyr, &store, false);
    const struct
    {
        // Here the position of the word does not matter, as {"x", "FORCE"} is forced. The whole
        // word has to match, though: "forced" leaves the flag false.
        HIntentList parameters;
        bool automode, silent, force;
    } cases[] = {
        {{}, false, false, false},
        {{parameterRecord("force")}, false, false, true},
        {{parameterRecord("x"), parameterRecord("FORCE")}, true, true, true},
        {{parameterRecord("forced")}, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.automode << c.silent << c.parameters.size() << c.force);
        CCommandExecutorFactory factory(&metadata, kAdapter, kNyrInterface, c.automode, false, c.silent, false);
        HIntentList parameters = c.parameters;
        QSharedPointer<CCommandExecutor> executor;
        // The installer flag is true in each row so that the check on deletesLockFiles below means
        // something: the ACTIVATE and REGISTER paths do not use it, and DEREGISTER would turn it
        // into true.
        ASSERT_TRUE(factory.createExecutor(CommandVerify, parameters, executor, true));
        auto *verify = dynamic_cast<CVerifyCommandExecutor *>(executor.data());
        ASSERT_NE(verify, nullptr);
        EXPECT_EQ(verify->isAutomode(), c.automode);
        EXPECT_EQ(verify->isSilent(), c.silent);
        EXPECT_EQ(verify->metadata(), &metadata);
        EXPECT_FALSE(verify->skipsRebootDetection());
        EXPECT_EQ(verify->isForced(), c.force);
        expectLinuxManager(verify->serviceManager());
        // Only the service part of the deregistration, whatever the
        // installer flag.
        auto *dereg = dynamic_cast<CDeregisterCommandExecutor *>(verify->deregisterExecutor().data());
        ASSERT_NE(dereg, nullptr);
        EXPECT_FALSE(dereg->removesProvider());
        EXPECT_FALSE(dereg->deletesLockFiles());
        // One manager serves three levels: verify, its deregistration and the stop member below
        // that. Comparing the two lower ones with the top one covers the whole chain.
        EXPECT_EQ(dereg->serviceManager(), verify->serviceManager());
        EXPECT_EQ(dereg->isSilent(), c.silent);
        auto *stop = dynamic_cast<CStopCommandExecutor *>(dereg->stopExecutor().data());
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ(stop->serviceManager(), verify->serviceManager());
        EXPECT_EQ(stop->adapter(), kAdapter);

        // The weak pointers have to be taken before the reset. After it the raw pointers verify,
        // dereg and stop dangle and must not be read, while a weak pointer can still be asked
        // whether its object is gone.
        const QWeakPointer<CKIVToolsServiceManager> manager = verify->serviceManager();
        const QWeakPointer<CCommandExecutor> deregistration = verify->deregisterExecutor();
        const QWeakPointer<CCommandExecutor> stopper = dereg->stopExecutor();
        executor.reset();
        EXPECT_TRUE(manager.isNull());
        EXPECT_TRUE(deregistration.isNull());
        EXPECT_TRUE(stopper.isNull());
    }
}
