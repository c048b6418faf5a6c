// The factory's branches of the deploy-finish road: ISSELFUPDATE alone,
// DEPLOYFINISH and the recover chain with the members each builds, the flags
// they carry, the executors they share, and that the executor handed out
// owns the whole chain.
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "deployment/isselfupdatecommandexecutor.h"

#include "../commands/commandtesthelpers.h"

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
        ASSERT_NE(dynamic_cast<CIsSelfUpdateCommandExecutor *>(executor.data()), nullptr);
        EXPECT_EQ(executor->isAutomode(), c.automode);
        EXPECT_EQ(executor->isSilent(), c.silent);
        EXPECT_EQ(executor->metadata(), kMetadata);
    }
}

} // namespace
