// The inventory report of the cloud-managed status: a heading, five summary
// rows and one block of seven rows per queued update item.
#include "taskqueue/kastrastatuscommandexecutor.h"

#include "application/report.h"
#include "global/cglobal.h"

void CKastraStatusCommandExecutor::printRow(const QString &label, const QString &value)
{
    // Controller texts are shown escaped; the row pads what is shown.
    CGlobal::printConsole(CReport::formatLine(label, CGlobal::consoleSafeText(value)), true);
}

void CKastraStatusCommandExecutor::printInventoryReport()
{
    const QString rule(20, QLatin1Char('-'));
    CGlobal::printConsole(QLatin1Char('\n') + rule, true);
    CGlobal::printConsole(QStringLiteral("[ INVENTORY REPORT ]"), true);
    CGlobal::printConsole(rule + QLatin1Char('\n'), true);
    printRow(QStringLiteral("ComponentCountInAroTaskQueue"), QString::number(m_queuedUpdateCount));
    printRow(QStringLiteral("VEKUpdateableComponents"), QString::number(m_agentCount));
    printRow(QStringLiteral("UEFIUpdateableComponents"), QString::number(m_uefiCount));
    printRow(QStringLiteral("AroUpdateableComponents"), QString::number(m_controllerCount));
    printRow(QStringLiteral("RebootRequiredAfterDeploy"),
             m_rebootAfterDeploy ? QStringLiteral("yes") : QStringLiteral("no"));

    int number = 1;
    bool ok = false;
    for (const QString &fileName : qAsConst(m_queueOrder)) {
        CGlobal::printConsole(QStringLiteral("\nComponent %1)\n").arg(number++), true);
        // Every listed name is a key of the map (both are filled together).
        const HSharedPtr summary = m_componentMap.value(fileName);
        const auto field = [&](const char *name) {
            return summary ? summary->getString(QLatin1String(name), &ok) : QString();
        };
        printRow(QStringLiteral("ComponentFileName"), fileName);
        printRow(QStringLiteral("ComponentName"), field("Name"));
        printRow(QStringLiteral("RebootRequired"), field("Activates"));
        printRow(QStringLiteral("VersionInAroTaskQueue"), field("Version"));
        printRow(QStringLiteral("State"), field("State"));
        printRow(QStringLiteral("Criticality"), field("Criticality"));
        printRow(QStringLiteral("UpdatableBy"), field("UpdatableBy"));
    }
}
