// ISSELFUPDATE: the word on the console by IsSelfUpdate, the result 1 either
// way, and no word while the output is quiet or silent.
#include <gtest/gtest.h>

#include "../commands/commandtesthelpers.h"
#include "../namespaces/metadatafixture.h"
#include "deployment/isselfupdatecommandexecutor.h"

namespace {

class IsSelfUpdate : public metadatatest::MetadataTest
{
};

TEST_F(IsSelfUpdate, AnswersTheWordAndAlwaysOne)
{
    registerAgent();
    const struct
    {
        bool selfUpdate;
        bool quiet;
        bool silent;
        const char *shown;
    } cases[] = {{true, false, false, "yes\n"}, {false, false, false, "no\n"}, {true, true, false, ""},
                 {false, false, true, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        ASSERT_EQ(m_metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), c.selfUpdate), 0);
        CIsSelfUpdateCommandExecutor executor(c.quiet, c.silent, m_metadata.get());
        int rc = -1;
        const std::string out = commandtest::captureStdout([&] { rc = executor.execute(); });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, c.shown);
    }
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("yes")), 2);
}

} // namespace
