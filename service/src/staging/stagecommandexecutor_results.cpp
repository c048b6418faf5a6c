// How a stage run ends: the inventory results with the stage times and
// versions, the early ending (nothing mounted), the joined ending (dismount,
// or the offline log gathering) and the log-saving step.
#include "staging/stagecommandexecutor.h"

#include <QFile>

#include "engine/kivrukadapter.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "staging/isomounter.h"

// Read only when isEsxi says no. It is not const, so the path can be set to another file.
QString CStageCommandExecutor::s_osReleasePath = QStringLiteral("/etc/os-release");

// NAME="Example Linux" with VERSION_ID="9.2" gives "Example Linux 9.2". An unreadable file gives
// an empty string, but a missing key only leaves its half empty, so the joining space remains.
QString CStageCommandExecutor::osVersionText()
{
    QString name;
    QString version;
    if (CGlobal::isEsxi(name, version))
        return name + QLatin1Char(' ') + version;
    QString text;
    if (!CGlobal::readTextFile(text, s_osReleasePath))
        return QString();
    // KEY=value lines, the value perhaps quoted.
    const auto value = [&text](const QString &key) {
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            // The "=" is part of the match so that a longer key with the same beginning is not
            // taken. The first matching line wins.
            if (!line.startsWith(key + QLatin1Char('=')))
                continue;
            QString v = line.mid(key.size() + 1).trimmed();
            // The length test keeps a single quote character from serving as both opening and
            // closing quote. A value with a quote at one end only, or with two different ones,
            // stays as it is.
            if (v.size() >= 2 && (v.startsWith(QLatin1Char('"')) || v.startsWith(QLatin1Char('\'')))
                && v.endsWith(v.at(0)))
                v = v.mid(1, v.size() - 2);
            return v;
        }
        return QString();
    };
    return value(QStringLiteral("NAME")) + QLatin1Char(' ') + value(QStringLiteral("VERSION_ID"));
}

// Adds the run's own figures to the engine's inventory record and then acts on the inventory code.
// Without an engine the code is 1, so nothing is written to the system inventory. It has to run
// before joinedEnding, which resets the engine and judges success by run.result.
void CStageCommandExecutor::writeResults(StageRun &run)
{
    CKIVToolsSystemInventoryNS record;
    const int inventory = run.engine ? run.engine->getInventoryResults(record) : 1;
    const QDateTime endTime = s_now();
    QString aroVersion;
    int generation = 0;
    float firmware = 0;
    // A failed read leaves the version text empty. Generation 9 with firmware 6.1 gives "Aro9
    // 6.10", as two decimals are forced.
    if (m_metadataInterface->getControllerVersion(generation, firmware, false) == 0)
        aroVersion = QStringLiteral("Aro%1 %2").arg(generation).arg(double(firmware), 0, 'f', 2);
    // Whole seconds, the fraction being dropped: 90,500 ms counts as 90.
    const qint64 seconds = run.startTime.msecsTo(endTime) / MsPerSecond;
    record.setLongLong(QStringLiteral("TotalStageTimeInSecs"), seconds);
    record.setString(QStringLiteral("StageStartTime"), run.startTime.toString(QStringLiteral("yyyyMMddHHmmss")));
    record.setString(QStringLiteral("StageEndTime"), endTime.toString(QStringLiteral("yyyyMMddHHmmss")));
    record.setString(QStringLiteral("BundleVersion"), run.bundleVersion);
    record.setString(QStringLiteral("AroVersion"), aroVersion);
    record.setString(QStringLiteral("OSVersion"), osVersionText());
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Total stage time - %1").arg(seconds), 7);
    if (inventory == 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Updating inventory results to systeminventory"));
        // A failed write is logged but leaves run.result alone, so the stage does not fail because
        // of it.
        if (m_metadataInterface->writeSystemInventory(record) != 0)
            VEK_LOG(LOG_ERROR, QStringLiteral("Updating inventory results to systeminventory failed"));
    } else if (inventory == CompSecurityVerficationFailed) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Inventory Results reported signature verification failures, Staging will fail"));
        // Bad component signatures turn the whole run into a failure, even after the earlier steps
        // went well: the state is written, the staging directory is cleared and run.result is
        // replaced. A failed clearing changes only the log line.
        writeState(QStringLiteral("StageFailed"), CompSecurityVerficationFailed);
        displayMessage(QStringLiteral("Signature verification of components failed; Staging Failed"));
        if (m_clearstagingexecutor->execute() == 0)
            VEK_LOG(LOG_INFO,
                    QStringLiteral("Successfully cleared staging directory after component signature verify failure\n"));
        else
            VEK_LOG(LOG_INFO, QStringLiteral("Could not clear the staging directory after stage failure\n"));
        run.result = CompSecurityVerficationFailed;
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("Reading inventory results from Ruk failed"));
    }
}

// Nothing is mounted on this path, so the mounter is dropped without a dismount.
void CStageCommandExecutor::earlyEnding(StageRun &run)
{
    run.mounter.reset();
    saveLogs(run);
}

void CStageCommandExecutor::joinedEnding(StageRun &run)
{
    // Both 0 and the Success id count as a good end.
    const bool succeeded = run.result == 0 || run.result == Success;
    bool dismount = !m_offlineenvironment;
    // Logs are gathered here only for a failed offline run. The outcome is shown as a message and
    // does not alter run.result.
    if (!succeeded && m_offlineenvironment) {
        if (m_metadataInterface->gatherOfflineLogs(run.stagingDirectory, QStringLiteral("Stage")) == 0)
            displayMessage(QStringLiteral("Successful collection of gatherlogs during offline mode"));
        else
            displayMessage(QStringLiteral("Collection of gatherlogs during offline mode failed"), true, true,
                           SeverityError);
    }
    // The mounter may be null, so it is tested first. A failed dismount is logged and the ending
    // carries on.
    if (dismount && run.mounter) {
        VEK_LOG(LOG_INFO, QStringLiteral("Dismounting ISO\n"));
        if (run.mounter->dismountISO(QStringLiteral("DVD")) != 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Dismounting ISO failed\n"));
    }
    // Both objects can go before the logs are saved, since saveLogs calls a static method of the
    // adapter and needs neither of them.
    run.engine.reset();
    run.mounter.reset();
    saveLogs(run);
}

// Reads the staging directory from the settings again instead of using run.stagingDirectory, which
// prepareEngine fills and which an early ending may therefore not have.
void CStageCommandExecutor::saveLogs(StageRun &run)
{
    const QString stagingDirectory = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    if (!m_metadataInterface->getBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs")))
        return;
    QString archive;
    // Until the engine is ready, the last argument is true whatever run.newEngine holds;
    // afterwards the detected kind is passed. The archive name that comes back is not used.
    CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Stage"), run.engineReady, true, stagingDirectory, archive, false,
                                     run.engineReady ? run.newEngine : true);
}
