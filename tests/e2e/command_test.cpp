// The installed vek run as a command against the controller simulator on the
// host channel: console, exit status, records, log lines and what reached the
// controller.
#include "e2efixture.h"

#include <QFile>

namespace {

using e2e::AgentTest;

const QString kInvalid = QStringLiteral(
    "Command or parameter(s) is invalid or out-of-range. Use vek /help to get available commands and syntax.");

TEST_F(AgentTest, VersionPrintsTwoLinesAndAsksTheControllerNothing)
{
    const vektest::AgentRun run = vek({"-version"});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    ASSERT_EQ(run.lines().size(), 2) << run.out.constData();
    EXPECT_EQ(run.lines().at(1), QStringLiteral("Integrated Vektools version 3.0.0."));
    EXPECT_TRUE(restRequests().isEmpty()) << restRequests().join('\n').toStdString();
}

TEST_F(AgentTest, StatusWithAnEmptyQueueReportsAndLogsTheCommandSteps)
{
    const vektest::AgentRun run = vek({"-status"});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    ASSERT_FALSE(run.lines().isEmpty());
    EXPECT_TRUE(run.lines().first().startsWith(QStringLiteral("System Update Manager") + QString(19, '.') + ": "))
        << run.out.constData();
    for (const char *record : {"CVEKData", "CVEKSettingsData", "CSystemInventory"})
        EXPECT_TRUE(vektest::agentRecordFileExists(QLatin1String(record))) << record;
    const QList<int> at = vektest::findLogRecordsInOrder(
        log(), {"Executing OnDemand mode command", "Executing command 2", "Mode of update is detected as 84.",
                "Object creation successfull, executing the command 2"});
    EXPECT_FALSE(at.contains(-1)) << "log positions: " << QStringList([&] {
        QStringList s;
        for (int i : at)
            s << QString::number(i);
        return s;
    }()).join(' ').toStdString();
}

} // namespace
