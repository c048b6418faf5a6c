// The factory's branches of the service verbs: what each builds, with which
// flags, and that the executor handed out owns everything it was built with.
#include "application/kivtoolslinuxservicemanager.h"
#include "application/startcommandexecutor.h"
#include "application/stopcommandexecutor.h"
#include "application/versioncommandexecutor.h"
#include "commands/commandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"

#include "commandtesthelpers.h"

namespace {

using commandtest::parameterRecord;

// A metadata interface pointer that only its identity matters for: the
// branches hand it on and never read through it.
CVEKMetadataInterface *const kMetadata = reinterpret_cast<CVEKMetadataInterface *>(0x1000);
// Distinct non-null addresses that the tests compare by identity only. No object lives there, so a
// branch that read through one of them would most likely crash the test.
CNYRAdapter *const kAdapter = reinterpret_cast<CNYRAdapter *>(0x2000);
CNYRInterface *const kNyrInterface = reinterpret_cast<CNYRInterface *>(0x3000);

class ServiceBranches : public ::testing::Test
{
protected:
    void SetUp() override { commandtest::startLog(); }
};

} // namespace

TEST_F(ServiceBranches, VersionCarriesTheShortFlagAndTheDisplayFlags)
{
    // The short flag comes from the first parameter alone and ignores case: "SHORT" and "Short"
    // set it, while "x" followed by "short" leaves it off.
    const struct
    {
        HIntentList parameters;
        bool automode;
        bool silent;
        bool shortForm;
    } cases[] = {
        {{}, false, false, false},
        {{parameterRecord("short")}, false, false, true},
        {{parameterRecord("SHORT")}, true, false, true},
        {{parameterRecord("Short"), parameterRecord("x")}, false, true, true},
        {{parameterRecord("x"), parameterRecord("short")}, false, false, false},
    };
    for (const auto &c : cases) {
        // The version branch has to work with a null adapter and a null interface. Only automode
        // and silent vary here, the fourth and sixth arguments; the two other flags stay false.
        CCommandExecutorFactory factory(kMetadata, nullptr, nullptr, c.automode, false, c.silent, false);
        // A copy is handed over so that its size can be held against the untouched row afterwards:
        // the branch reads the parameter but must not take it out of the list.
        HIntentList parameters = c.parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.createExecutor(CommandVersion, parameters, executor, false));
        // The cast yields null for an executor of another class, so it checks which branch ran;
        // the ASSERT then stops the test before the pointer is used.
        auto *version = dynamic_cast<CVersionCommandExecutor *>(executor.data());
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->isShortForm(), c.shortForm);
        EXPECT_EQ(version->isAutomode(), c.automode);
        EXPECT_EQ(version->isSilent(), c.silent);
        EXPECT_EQ(version->metadata(), kMetadata);
        EXPECT_EQ(parameters.size(), c.parameters.size());
    }
}

TEST_F(ServiceBranches, StartAndStopOwnTheirServiceManager)
{
    // The last column goes in as the factory's seventh argument and, for a start, must come back
    // from isForced(). The stop rows check only the flags that both executors share.
    const struct
    {
        int id;
        bool automode;
        bool silent;
        bool queued;
    } cases[] = {
        {CommandStart, false, false, false}, {CommandStart, true, false, true}, {CommandStart, false, true, true},
        {CommandStop, false, false, false},  {CommandStop, true, true, true},
    };
    for (const auto &c : cases) {
        // Message writes a bool as a word, so a failing row shows its id run together with the
        // flags, for example "truefalsetrue".
        SCOPED_TRACE(testing::Message() << c.id << c.automode << c.silent << c.queued);
        CCommandExecutorFactory factory(kMetadata, kAdapter, kNyrInterface, c.automode, false, c.silent, c.queued);
        HIntentList parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.createExecutor(c.id, parameters, executor, false));
        EXPECT_EQ(executor->isAutomode(), c.automode);
        EXPECT_EQ(executor->isSilent(), c.silent);
        EXPECT_EQ(executor->metadata(), kMetadata);
        // Declared outside the branches so that the checks below serve both commands. It is a
        // strong reference and has to be dropped before the lifetime check at the end.
        CKIVToolsServiceManagerSharedPtr manager;
        if (c.id == CommandStart) {
            auto *start = dynamic_cast<CStartCommandExecutor *>(executor.data());
            ASSERT_NE(start, nullptr);
            EXPECT_EQ(start->isForced(), c.queued);
            EXPECT_EQ(start->adapter(), kAdapter);
            manager = start->serviceManager();
        } else {
            auto *stop = dynamic_cast<CStopCommandExecutor *>(executor.data());
            ASSERT_NE(stop, nullptr);
            EXPECT_EQ(stop->adapter(), kAdapter);
            manager = stop->serviceManager();
        }
        auto *linuxManager = dynamic_cast<CKIVToolsLinuxServiceManager *>(manager.data());
        ASSERT_NE(linuxManager, nullptr);
        EXPECT_EQ(linuxManager->nyrInterface(), kNyrInterface);
        EXPECT_FALSE(linuxManager->isStartPending());
        EXPECT_FALSE(linuxManager->isStopPending());

        // A second call builds a manager of its own.
        QSharedPointer<CCommandExecutor> second;
        ASSERT_TRUE(factory.createExecutor(c.id, parameters, second, false));
        // The first executor for this id has already passed the dynamic_cast, so a static_cast is
        // enough for the second one.
        CKIVToolsServiceManagerSharedPtr other = c.id == CommandStart
                                                     ? static_cast<CStartCommandExecutor *>(second.data())->serviceManager()
                                                     : static_cast<CStopCommandExecutor *>(second.data())->serviceManager();
        // Both managers are still alive here. Had the first been released, the second could have
        // been given the same address and the comparison would prove nothing.
        EXPECT_NE(other.data(), manager.data());

        // The executor handed out keeps the manager alive, and dropping it
        // releases the manager.
        QWeakPointer<CKIVToolsServiceManager> watch = manager;
        // The test's own strong references go first; the weak one does not count. If the manager
        // is still there afterwards, something else holds it.
        manager.reset();
        other.reset();
        EXPECT_FALSE(watch.isNull());
        executor.reset();
        // The factory is still in scope at this point, so a null here also shows that it kept no
        // reference to the manager it built.
        EXPECT_TRUE(watch.isNull());
    }
}

TEST_F(ServiceBranches, AnEmptyServiceManagerIsRefused)
{
    const CKIVToolsServiceManagerSharedPtr none;
    for (int id : {CommandStart, CommandStop}) {
        try {
            // The temporaries exist only to run the constructors. Mind the argument order: start
            // takes the metadata before the adapter and one more flag, stop takes the adapter
            // before the metadata.
            if (id == CommandStart)
                CStartCommandExecutor(false, false, none, kMetadata, kAdapter, false);
            else
                CStopCommandExecutor(false, false, none, kAdapter, kMetadata);
            // Reached only when the constructor returned normally. The failure is not fatal, so
            // the other id is still tried.
            ADD_FAILURE() << id << " must throw";
        } catch (const std::runtime_error &e) {
            // STREQ compares the text; EXPECT_EQ on two char pointers would compare addresses.
            EXPECT_STREQ(e.what(), "Uninitialized pointer of type CKIVToolsServiceManagerSharedPtr");
        }
    }
}
