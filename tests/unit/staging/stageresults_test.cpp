// The operating system text the stage results carry on a host that is no
// hypervisor: NAME and VERSION_ID of the os-release file, as a table.
#include <gtest/gtest.h>

#include <QDir>

#include "../global/globaltesthelpers.h"
#include "staging/stagecommandexecutor.h"
#include "testhelpers.h"

namespace {

class ResultsStage : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::osVersionText;
    using CStageCommandExecutor::s_osReleasePath;
};

TEST(StageResults, OsVersionIsNameAndVersionOfTheReleaseFile)
{
    // No hypervisor tool on the search path.
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", "/usr/bin:/bin");
    const QString saved = ResultsStage::s_osReleasePath;
    const QString file = QStringLiteral("/tmp/stageresults-os-release");
    const struct
    {
        QByteArray content; // empty: no file
        const char *expected;
    } rows[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12"},
        {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
        {"ID=x\nNAME='Some OS'\nVERSION_ID='1.2'\n", "Some OS 1.2"},
        {QByteArray(), ""},
    };
    for (const auto &row : rows) {
        QFile::remove(file);
        if (!row.content.isEmpty())
            ASSERT_TRUE(vektest::writeFile(file, row.content));
        ResultsStage::s_osReleasePath = file;
        EXPECT_EQ(ResultsStage::osVersionText(), QLatin1String(row.expected)) << row.content.constData();
    }
    ResultsStage::s_osReleasePath = saved;
    qputenv("PATH", savedPath);
    QFile::remove(file);
}

} // namespace
