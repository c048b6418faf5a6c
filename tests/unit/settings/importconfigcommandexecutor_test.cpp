// IMPORTCONFIG in process over the whole stack: the gate, a missing file that
// still reloads the inventory, a refused value that writes nothing, the
// application's restore of the backup, and export then import giving back
// every setting.
#include "settingsfixture.h"

#include "application/kivtoolsapplication.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "records/namespacerecords.h"
#include "settings/exportconfigcommandexecutor.h"
#include "settings/importconfigcommandexecutor.h"

#include <QDir>
#include <QJsonDocument>

using namespace settingstest;

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QJsonObject &object, std::ostream *os)
{
    *os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kInventoryFile = kStaging + QStringLiteral("/ExportedSystemInventoryData.json");
const QString kFile = QStringLiteral("/var/tmp/import/cfg.dat");

const char *const kRootMembers[] = {"PollingIntervalInMinutes", "Mode", "StagingDirectory", "IsSelfUpdate",
                                    "VEKCompName", "SelfUpdateStatus", "OperationRequestor", "KIVRUKPID", "Verify"};
const char *const kSettingsMembers[] = {
    "InstallationOptions", "RebootOptions", "OptionalComponents", "SaveLogs", "TpmByPassFlag", "IgnoreWarnings",
    "StageRetryCount", "EnableAroQueuedUpdates", "RebootAllowed", "RequestStatus", "UriBaselineVersion",
    "UriBaseline", "InstallOrStageOccurredViaMode", "UpdateSubOperationAllowed", "DirectDeploy"};

class Import : public SettingsTest
{
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(QDir().mkpath(kStaging));
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/var/tmp/import")));
        storeRoot({{"StagingDirectory", kStaging},
                   {"PollingIntervalInMinutes", 30},
                   // On demand: an automatic mode would register the service
                   // with every import, and none is installed here.
                   {"Mode", "ondemand"},
                   {"IsSelfUpdate", false},
                   {"VEKCompName", "kivvek-3.0.0"},
                   {"OperationRequestor", "OS Administrator"},
                   {"Verify", "true"}});
        storeSettings({{"InstallationOptions/Rewrite", true},
                       {"InstallationOptions/Downgrade", false},
                       {"RebootOptions/Action", "IfNeeded"},
                       {"RebootOptions/RebootMessage", "Rebooting for updates"},
                       {"RebootOptions/DelaySeconds", 300},
                       {"SaveLogs", true},
                       {"StageRetryCount", 3},
                       {"RebootAllowed", true},
                       {"RequestStatus", "Idle"},
                       {"OperationMode", "Online"},
                       {"UriBaseline", "https://admin:secret@repo.example/bundle.iso"},
                       {"DirectDeploy", false}});
    }
    // IMPORTCONFIG as the factory builds it (silent, as the backup restore).
    int import(const HIntentList &parameters, bool halcyx = false)
    {
        CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), false, halcyx, true, false);
        QSharedPointer<CCommandExecutor> executor;
        HIntentList records = parameters;
        EXPECT_TRUE(factory.createExecutor(CommandImportConfig, records, executor, false));
        return executor ? executor->execute() : -1;
    }
    QJsonObject members(const char *recordClass, const char *const *names, size_t count)
    {
        const QJsonObject doc = recordFile(QLatin1String(recordClass));
        QJsonObject out;
        for (size_t i = 0; i < count; ++i)
            out.insert(QLatin1String(names[i]), doc.value(QLatin1String(names[i])));
        return out;
    }
    QJsonObject rootMembers() { return members("CVEKData", kRootMembers, std::size(kRootMembers)); }
    QJsonObject settingsMembers() { return members("CVEKSettingsData", kSettingsMembers, std::size(kSettingsMembers)); }
    int namespaceWrites(int from)
    {
        int n = 0;
        for (const QString &r : requests(from))
            if ((r.startsWith(QLatin1String("PUT ")) || r.startsWith(QLatin1String("PATCH ")))
                && (r.endsWith(metadatatest::kRootPath) || r.endsWith(metadatatest::kSettingsPath)))
                ++n;
        return n;
    }
};

} // namespace

TEST_F(Import, GateByStateSelfUpdateModeAndOfflineEnvironment)
{
    struct Case
    {
        const char *state;
        bool selfUpdate;
        const char *mode;
        bool halcyx;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"Idle", false, "Online", false, true},
        {"InstalledPendingReboot", false, "Online", true, true},
        {"activatefailed", false, "Online", false, true},
        {"Staged", false, "Online", false, false},
        {"Staged", true, "Online", false, true},
        {"Installing", true, "Online", true, true},
        {"Scheduled", true, "Online", false, true},
        {"Staging", true, "Online", false, false},
        {"staging", false, "Offline", false, true},
        {"Staging", false, "offline", true, false},
        {"Activating", true, "Offline", false, true},
        {"Activating", false, "Online", false, false},
    };
    for (const Case &c : cases) {
        storeRoot({{"IsSelfUpdate", c.selfUpdate}});
        storeSettings({{"RequestStatus", c.state}, {"OperationMode", c.mode}});
        CImportConfigCommandExecutor executor(false, false, m_metadata.get(), {}, QSharedPointer<CCommandExecutor>(),
                                              false, c.halcyx);
        bool allowed = false;
        const QString out = printed([&] { allowed = executor.isCommandAllowed(); });
        EXPECT_EQ(allowed, c.allowed) << c.state << c.selfUpdate << c.mode << c.halcyx;
        EXPECT_EQ(out, c.allowed ? QString()
                                 : QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed\n")
                                       .arg(QLatin1String(c.state)))
            << c.state;
    }
}

// A file that is not there: result 1, and with "importeverything" the
// inventory still goes to the controller, without its "@odata.id".
TEST_F(Import, MissingFileStillImportsTheInventory)
{
    ASSERT_TRUE(vektest::writeFile(kInventoryFile, R"({"Type":"x","@odata.id":"/old","Name":"Inventory","Cpus":4})"));
    const int from = journalSize();
    EXPECT_EQ(import({parameter("FILENAME", "/var/tmp/import/none.dat"), parameter("importeverything", "")}), 1);
    EXPECT_EQ(logLines(LOG_ERROR,
                       QStringLiteral("Config file /var/tmp/import/none.dat cannot be read: it does not exist")),
              1);
    EXPECT_EQ(count(QStringLiteral("PUT ") + metadatatest::kInventoryPath, from), 1);
    const QJsonObject sent = body(QStringLiteral("PUT ") + metadatatest::kInventoryPath, from);
    EXPECT_EQ(sent.value("Cpus").toInt(), 4);
    EXPECT_FALSE(sent.contains("@odata.id"));
    EXPECT_FALSE(sent.contains("Type"));
    EXPECT_EQ(namespaceWrites(from), 0);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Successfully imported system inventory name space content")), 1);

    // Without "importeverything" only a self-update has the inventory step.
    for (const bool selfUpdate : {false, true}) {
        SCOPED_TRACE(selfUpdate);
        storeRoot({{"IsSelfUpdate", selfUpdate}});
        const int again = journalSize();
        EXPECT_EQ(import({parameter("FILENAME", "/var/tmp/import/none.dat")}), 1);
        EXPECT_EQ(count(QStringLiteral("PUT ") + metadatatest::kInventoryPath, again), selfUpdate ? 1 : 0);
    }
}

// One refused value: nothing of the file reaches a namespace, the settings
// before it included.
TEST_F(Import, RefusedValueWritesNothing)
{
    ASSERT_TRUE(vektest::writeFile(kFile, "[<SAVELOGS>]\nfalse\n[<POLLINGINTERVALINMINUTES>]\n1\n"));
    const QJsonObject before = settingsMembers();
    const int from = journalSize();
    EXPECT_EQ(import({parameter("FILENAME", kFile)}), 1);
    EXPECT_EQ(namespaceWrites(from), 0);
    EXPECT_EQ(settingsMembers(), before);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Error while reading config file ") + kFile), 1);
}

// A value the reader takes and its writer refuses: the import fails and says
// so, and the rest of the file is stored.
TEST_F(Import, AWriterRefusalFailsTheImportAndKeepsTheRest)
{
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/mnt/theirs/notes.txt"), "theirs\n"));
    ASSERT_TRUE(vektest::writeFile(kFile, "[<SAVELOGS>]\nfalse\n[<STAGINGDIRECTORY>]\n/mnt/theirs\n"));
    EXPECT_EQ(import({parameter("FILENAME", kFile)}), 1);
    EXPECT_FALSE(recordFile(QStringLiteral("CVEKSettingsData")).value("SaveLogs").toBool(true));
    EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("StagingDirectory").toString(), kStaging);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Configuration settings imported in part: the settings refused "
                                                 "above were not imported")),
              1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Configuration settings imported successfully")), 0);
    EXPECT_EQ(vektest::readFile(QStringLiteral("/mnt/theirs/notes.txt")), QByteArray("theirs\n"));
    QDir(QStringLiteral("/mnt/theirs")).removeRecursively();
}

// A staging directory the agent may not use is left out alone: the setting
// stays, one WARN names the value and why, the rest of the file applies, and
// the import says it was not whole.
TEST_F(Import, ARefusedStagingDirectoryKeepsTheSettingAndTheRestApplies)
{
    const char *const refused[][2] = {
        {"/etc/cron.d", "is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, /scratch or "
                        "/vmfs/volumes"},
        {"/root/.ssh", "is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, /scratch or "
                       "/vmfs/volumes"},
        {"/opt/vek/vital", "is one of the agent's own folders"},
        {"/opt/vek/tmp/logs", "is one of the agent's own folders"},
        {"/tmp/KIVRUK", "is one of the agent's own folders"},
    };
    int interval = 40;
    for (const auto &row : refused) {
        SCOPED_TRACE(row[0]);
        ++interval;
        ASSERT_TRUE(vektest::writeFile(kFile, QStringLiteral("[<STAGINGDIRECTORY>]\n%1\n[<POLLINGINTERVALINMINUTES>]"
                                                             "\n%2\n")
                                                  .arg(QLatin1String(row[0]))
                                                  .arg(interval)
                                                  .toUtf8()));
        const int warnings = logLines(LOG_WARN, QString());
        const int inPart = logLines(LOG_ERROR, QStringLiteral("Configuration settings imported in part: the settings "
                                                              "refused above were not imported"));
        EXPECT_EQ(import({parameter("FILENAME", kFile)}), 1);
        EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Configuration settings imported in part: the settings refused "
                                                     "above were not imported")),
                  inPart + 1);
        EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("StagingDirectory").toString(), kStaging);
        EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("PollingIntervalInMinutes").toInt(), interval);
        EXPECT_EQ(logLines(LOG_WARN, QString()) - warnings, 1);
        EXPECT_EQ(logLines(LOG_WARN, QStringLiteral("Staging directory %1 is not allowed: %2; the current setting is "
                                                    "kept")
                                         .arg(QLatin1String(row[0]), QLatin1String(row[1]))),
                  1);
    }
}

// The start-up's restore of the backup reaches a real import.
TEST_F(Import, BackupRestoreImportsTheBackupFile)
{
    const QString backup = QStringLiteral("/opt/vek/vital/backup_cfg.dat");
    QSharedPointer<CCommandExecutor> exporter = CCommandExecutorFactory::buildConfigBackupExecutor(
        false, true, QStringLiteral("backup_cfg.dat"), m_metadata.get(), false);
    ASSERT_EQ(exporter->execute(), 0);
    ASSERT_TRUE(QFileInfo::exists(backup));
    storeRoot({{"PollingIntervalInMinutes", 45}});
    EXPECT_EQ(CKIVTOOLSApplication::importSettingsFromBackup(true, m_metadata.get(), m_adapter.get(), m_nyr.get(),
                                                             false, backup, true),
              0);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Imported settings from backup successfully")), 1);
    EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("PollingIntervalInMinutes").toInt(), 30);
}

// Export, change, import: every setting as it was. The deploy-style backup
// carries the internal block (and the baseline URI masked, which stays).
TEST_F(Import, ExportedFileReadBackGivesEverySettingUnchanged)
{
    for (bool selfUpdate : {false, true}) {
        SCOPED_TRACE(selfUpdate);
        storeRoot({{"IsSelfUpdate", selfUpdate}});
        CExportConfigCommandExecutor exporter(false, true, selfUpdate, m_metadata.get(),
                                              HIntentList{parameter("FILENAME", kFile)}, selfUpdate);
        ASSERT_EQ(exporter.execute(), 0);
        if (selfUpdate) {
            ASSERT_TRUE(vektest::readFile(kFile).contains("<********>"));
        }
        const QJsonObject root = rootMembers();
        const QJsonObject settings = settingsMembers();
        // Verify travels only in the internal block.
        storeRoot({{"PollingIntervalInMinutes", 45}, {"Verify", selfUpdate ? "false" : "true"}});
        storeSettings({{"RebootOptions/RebootMessage", "changed"},
                       {"SaveLogs", false},
                       {"StageRetryCount", 5},
                       {"InstallationOptions/Rewrite", false}});
        EXPECT_EQ(import({parameter("FILENAME", kFile)}), 0);
        EXPECT_EQ(rootMembers(), root);
        EXPECT_EQ(settingsMembers(), settings);
    }
}

// The file keeps the word the user wrote; the writer stores it as a boolean.
TEST_F(Import, RebootAllowedYesIsStoredAsTrue)
{
    storeSettings({{"RebootAllowed", false}});
    ASSERT_TRUE(vektest::writeFile(kFile, "[<rebootallowed>]\r\nyes\r\n"));
    EXPECT_EQ(import({parameter("FILENAME", kFile)}), 0);
    EXPECT_EQ(recordFile(QStringLiteral("CVEKSettingsData")).value("RebootAllowed"), QJsonValue(true));
}
