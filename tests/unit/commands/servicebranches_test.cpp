// The factory's branches of the service verbs: what each builds, with which
// flags, and that the executor handed out owns everything it was built with.
#include "application/versioncommandexecutor.h"
#include "commands/commandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"

#include "commandtesthelpers.h"

namespace {

HSharedPtr record(const char *name)
{
    HSharedPtr r(new CHIntent());
    r->setString(QStringLiteral("parameter_name"), QString::fromLatin1(name));
    r->setString(QStringLiteral("parameter_value"), QString());
    r->setInt(QStringLiteral("parameter_index"), -1);
    return r;
}

// A metadata interface pointer that only its identity matters for: the
// branches hand it on and never read through it.
CVEKMetadataInterface *const kMetadata = reinterpret_cast<CVEKMetadataInterface *>(0x1000);

class ServiceBranches : public ::testing::Test
{
protected:
    void SetUp() override { commandtest::startLog(); }
};

} // namespace

TEST_F(ServiceBranches, VersionCarriesTheShortFlagAndTheDisplayFlags)
{
    const struct
    {
        HIntentList parameters;
        bool automode;
        bool silent;
        bool shortForm;
    } cases[] = {
        {{}, false, false, false},
        {{record("short")}, false, false, true},
        {{record("SHORT")}, true, false, true},
        {{record("Short"), record("x")}, false, true, true},
        {{record("x"), record("short")}, false, false, false},
    };
    for (const auto &c : cases) {
        CCommandExecutorFactory factory(kMetadata, nullptr, nullptr, c.automode, false, c.silent, false);
        HIntentList parameters = c.parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.createExecutor(CommandVersion, parameters, executor, false));
        auto *version = dynamic_cast<CVersionCommandExecutor *>(executor.data());
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->isShortForm(), c.shortForm);
        EXPECT_EQ(version->isAutomode(), c.automode);
        EXPECT_EQ(version->isSilent(), c.silent);
        EXPECT_EQ(version->metadata(), kMetadata);
        EXPECT_EQ(parameters.size(), c.parameters.size());
    }
}
