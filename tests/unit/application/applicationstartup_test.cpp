// Start-up mode check, local initialisation from the data files, provider
// migration and the system details table, against the simulated controller.
#include "appfixture.h"
#include "recordingcreator.h"

#include <QJsonArray>

namespace {

using apptest::AppTest;
using apptest::kProvidersPath;
using apptest::kRootPath;
using apptest::kSettingsPath;
using apptest::RecordingCreator;

// The records that local initialisation creates; the migration tests also use the list to check
// that nothing local was deleted.
const QStringList kRecords{"CVEKData", "CVEKSettingsData", "CSystemInventory"};

// A record counts as present when its file exists; the content is not looked at.
bool recordPresent(const QString &recordClass)
{
    return QFile::exists(CRecordFile::path(recordClass));
}

// Initialisation works from the data files on disk, so these tests run without the simulated
// controller.
class LocalInitialisation : public AppTest
{
protected:
    void SetUp() override
    {
        // The flag must be down before the base set-up runs.
        m_withSimulator = false;
        AppTest::SetUp();
    }
};

TEST_F(LocalInitialisation, CreatesTheMissingRecordsFromTheDataFiles)
{
    m_app->initialiseDatabases();
    for (const QString &name : kRecords)
        EXPECT_TRUE(recordPresent(name)) << name.toStdString();
    EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("StagingDirectory").toString(),
              "/opt/vek/tmp/stagingdirectory");
    EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("Mode").toString(), "autostage");
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("The VEK DB has been initialized with default Schema values")), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("The VEK Settings DB has been initialized with default Schema values")),
              1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("initializing System Inventory Db")), 1);

    // A second pass finds them all and changes nothing.
    const QByteArray data = vektest::readFile(CRecordFile::path(QStringLiteral("CVEKData")));
    // The byte comparison would catch a rewrite with other content, and the log count staying at 1
    // shows that the defaults were not applied again.
    m_app->initialiseDatabases();
    EXPECT_EQ(vektest::readFile(CRecordFile::path(QStringLiteral("CVEKData"))), data);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("The VEK DB has been initialized with default Schema values")), 1);
}

// Presence is judged record by record: an existing inventory is kept, and the two missing records
// are still created.
TEST_F(LocalInitialisation, APresentInventoryStaysAsItIs)
{
    // Values that differ from a fresh inventory, so replacing them would change the bytes.
    writeRecordFile(QStringLiteral("CSystemInventory"), QJsonObject{{"NodeStatus", "kept"}, {"ComponentCount", 7}});
    const QByteArray before = vektest::readFile(CRecordFile::path(QStringLiteral("CSystemInventory")));
    m_app->initialiseDatabases();
    EXPECT_EQ(vektest::readFile(CRecordFile::path(QStringLiteral("CSystemInventory"))), before);
    EXPECT_TRUE(recordPresent(QStringLiteral("CVEKData")));
    EXPECT_TRUE(recordPresent(QStringLiteral("CVEKSettingsData")));
}

TEST_F(LocalInitialisation, AMissingDataFileLeavesItsRecordMissing)
{
    const struct
    {
        const char *dataFile;
        const char *record;
        const char *otherRecord;
    } cases[] = {{"VEKSettings.json", "CVEKSettingsData", "CVEKData"},
                 {"VEK_Lyn10.json", "CVEKData", "CVEKSettingsData"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dataFile);
        // Puts back the file that the previous case removed, so one data file is missing at a
        // time.
        ASSERT_TRUE(vektest::installDataFiles());
        // Existing records are left alone by the initialisation, so they have to go first or the
        // missing file would have no effect.
        for (const QString &name : kRecords)
            m_app->recordInterface()->deleteRecord(name);
        ASSERT_TRUE(QFile::remove(QStringLiteral("/opt/vek/data/") + QLatin1String(c.dataFile)));
        const int noContent = logLines(LOG_INFO, QStringLiteral("Could not get the HIntent content from schema file"));
        const int failed = logLines(LOG_ERROR, QStringLiteral("Failed to initialize DB with default Schema values"));
        // The settings message reads "The VEK Settings DB", so this shorter text matches the root
        // record's line only.
        const int rootDone = logLines(LOG_INFO, QStringLiteral("The VEK DB has been initialized"));

        m_app->initialiseDatabases();

        EXPECT_FALSE(recordPresent(QLatin1String(c.record)));
        // One unreadable data file does not stop the records that follow or precede it.
        EXPECT_TRUE(recordPresent(QLatin1String(c.otherRecord)));
        EXPECT_TRUE(recordPresent(QStringLiteral("CSystemInventory")));
        // The error line is not written in either case; a missing data file is not reported at
        // that level.
        EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Failed to initialize DB with default Schema values")), failed);
        // With VEKSettings.json gone, one "no content" line and one root line are expected. With
        // VEK_Lyn10.json gone, both counts stay at 0.
        const bool settingsMissing = QLatin1String(c.record) == QLatin1String("CVEKSettingsData");
        // Only the settings record says that its file could not be read.
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Could not get the HIntent content from schema file")) - noContent,
                  settingsMissing ? 1 : 0);
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("The VEK DB has been initialized")) - rootDone,
                  settingsMissing ? 1 : 0);
    }
}

class StartupMode : public AppTest
{
protected:
    // The controller's root document with these members changed; the
    // interface's cached copy dropped so the next read fetches it.
    void changeControllerRoot(const QJsonObject &changes)
    {
        changeControllerDoc(kRootPath, changes);
        m_app->syncInterface()->invalidateNamespace(QStringLiteral("KIVVEK"));
    }
    // Merges the changes into the stored root record: named members are replaced or added, the
    // others stay. It writes the file directly, without going through the application.
    void setLocalRoot(const QJsonObject &changes)
    {
        QJsonObject doc = recordFile(QStringLiteral("CVEKData"));
        for (auto it = changes.begin(); it != changes.end(); ++it)
            doc.insert(it.key(), it.value());
        writeRecordFile(QStringLiteral("CVEKData"), doc);
    }
};

// All three conditions must hold: the mode is ondemand in any letter case, the self-update flag is
// set, and the controller's type carries the version as v3_0_0. The rows after the first each
// break one of them.
TEST_F(StartupMode, TakesTheCommandPathOnlyOnDemandSelfUpdatingAndCurrent)
{
    registerAgent();
    const struct
    {
        const char *mode;
        bool selfUpdate;
        const char *type;
        bool expected;
    } cases[] = {
        {"ONDEMAND", true, "#KivVek.v3_0_0.KivVek", true},
        {"ondemand", true, "#KivVek.v3.0.0.KivVek", false}, // dots count only for the migration
        {"ondemand", true, "#KivVek.v2_4_1.KivVek", false},
        {"ondemand", false, "#KivVek.v3_0_0.KivVek", false},
        {"autostage", true, "#KivVek.v3_0_0.KivVek", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.type);
        // Mode and flag come from the local record, the type from the controller. All three are
        // set anew in each row, so nothing carries over.
        setLocalRoot({{"Mode", QLatin1String(c.mode)}, {"IsSelfUpdate", c.selfUpdate}});
        changeControllerRoot({{"@odata.type", QLatin1String(c.type)}});
        EXPECT_EQ(m_app->checkStartupMode(), c.expected);
    }
}

TEST_F(StartupMode, WithoutTheRootRecordTheAnswerIsNo)
{
    registerAgent();
    // Without the record the mode falls back to autostage, which is not on demand, so the answer
    // is false.
    CRecordFile::remove(QStringLiteral("CVEKData"));
    EXPECT_FALSE(m_app->checkStartupMode());
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Mode value could not be retrieved. Setting the value to autostage.")),
              1);
}

// Adds the recording creator to the start-up helpers, so exports and imports are recorded while
// the provider requests still go to the simulated controller.
class Migration : public StartupMode
{
protected:
    RecordingCreator m_creator;

    // Counts the journal entries from the given position that delete a single provider. The
    // closing slash in the pattern leaves out a request on the collection itself; a match adds 1.
    int providerDeletes(int from)
    {
        int n = 0;
        for (const QString &r : requests(from))
            n += r.startsWith(QLatin1String("DELETE ")) && r.contains(QLatin1String("/Providers/"), Qt::CaseInsensitive);
        return n;
    }
    // The agent registered, its root typed as the controller shows a
    // current provider; the journal position after it.
    int registerCurrentProvider()
    {
        // Registration sends requests of its own, so the position is taken after it and they stay
        // out of later counts.
        registerAgent();
        changeControllerRoot({{"@odata.type", "#KivVek.v3_0_0.KivVek"}});
        return journalSize();
    }
    // The agent as an older version registered it.
    void registerOldProvider(const char *version, bool selfUpdate = false)
    {
        registerAgent();
        // The type spells the version with underscores: 2.4.1 becomes #KivVek.v2_4_1.KivVek, while
        // ServiceVersion keeps the dots.
        changeControllerRoot({{"@odata.type", QStringLiteral("#KivVek.v%1.KivVek").arg(QString::fromLatin1(version).replace('.', '_'))},
                              {"ServiceVersion", QLatin1String(version)},
                              {"IsSelfUpdate", selfUpdate}});
    }
};

TEST_F(Migration, ACurrentProviderIsLeftAlone)
{
    const int from = registerCurrentProvider();
    // 1 is the answer when no migration took place, 0 when it did.
    EXPECT_EQ(m_app->checkProviderAndMigrate(false), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Could not read provider type from ARO")), 0);
    EXPECT_EQ(providerDeletes(from), 0);
    EXPECT_EQ(count("POST " + kProvidersPath, from), 0);
    EXPECT_TRUE(m_creator.requests.empty());
}

TEST_F(Migration, WithoutAProviderTypeNothingIsMigrated)
{
    const int from = registerAgent();
    // An empty type is treated as unreadable: it is logged, and the provider is neither deleted
    // nor replaced.
    changeControllerRoot({{"@odata.type", ""}});
    EXPECT_EQ(m_app->checkProviderAndMigrate(false), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Could not read provider type from ARO")), 1);
    EXPECT_EQ(providerDeletes(from), 0);
    EXPECT_TRUE(m_creator.requests.empty());
}

// The type is current, so there is no removal and no import, but the controller's offline setting
// makes the agent register once more.
TEST_F(Migration, ACurrentProviderOfAnOnlineAgentSetOfflineIsRegisteredAgain)
{
    registerCurrentProvider();
    QJsonObject settings = controllerDoc(kSettingsPath);
    settings.insert("OperationMode", "offline");
    putDoc(kSettingsPath, settings);
    // Taken after the set-up, so the single POST below belongs to the check.
    const int from = journalSize();
    // Still 1, although a registration was sent: the answer speaks of migration only.
    EXPECT_EQ(m_app->checkProviderAndMigrate(false), 1);
    EXPECT_EQ(providerDeletes(from), 0);
    EXPECT_EQ(count("POST " + kProvidersPath, from), 1)
        << requests(from).join('\n').toStdString();
}

// Below version 2.5.0 the backup in the temporary folder is used if it exists, otherwise the one
// in the vital folder. From 2.5.0 on the temporary file is ignored even when present.
TEST_F(Migration, AnOldProviderIsReplacedAndTheBackupChosenByItsVersion)
{
    const struct
    {
        const char *version;
        bool olderBackupPresent;
        const char *backup;
        // The line depends on the version alone: 2.4.1 logs it with or without the older file, and
        // 2.5.0 does not, as 250 is not lower than 250.
        bool lowerLogged;
    } cases[] = {
        {"2.4.1", true, "/opt/vek/tmp/backup_cfg.dat", true},
        {"2.4.1", false, "/opt/vek/vital/backup_cfg.dat", true},
        {"2.5.0", true, "/opt/vek/vital/backup_cfg.dat", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.olderBackupPresent ? " with" : " without") + " the older backup");
        // A file left by the previous row would change the choice in the next.
        QFile::remove(QStringLiteral("/opt/vek/tmp/backup_cfg.dat"));
        if (c.olderBackupPresent) {
            ASSERT_TRUE(globaltest::writeText(QStringLiteral("/opt/vek/tmp/backup_cfg.dat"), "[Mode]\nautostage\n"));
        }
        // The previous row ended with a current provider, so the old one has to be registered
        // again.
        registerOldProvider(c.version);
        m_creator.requests.clear();
        m_creator.answer(true, 0);
        const int lower = logLines(LOG_INFO, QStringLiteral("Provider version is lower than 250"));
        const int from = journalSize();

        EXPECT_EQ(m_app->checkProviderAndMigrate(false), 0);

        // One removal and one new registration make up the replacement.
        EXPECT_EQ(providerDeletes(from), 1) << requests(from).join('\n').toStdString();
        EXPECT_EQ(count("POST " + kProvidersPath, from), 1);
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Provider version is lower than 250")) - lower,
                  c.lowerLogged ? 1 : 0);
        ASSERT_EQ(m_creator.requests.size(), 1u);
        EXPECT_EQ(m_creator.requests[0].commandId, 7);
        EXPECT_FALSE(m_creator.requests[0].quiet);
        // No "importeverything" record follows the file name, unlike in the restore of the
        // installing backup.
        EXPECT_EQ(RecordingCreator::parameterTexts(m_creator.requests[0]),
                  QStringList{QStringLiteral("FILENAME=") + QLatin1String(c.backup)});
        // Registered afresh with the current defaults.
        EXPECT_EQ(controllerDoc(kRootPath).value("ServiceVersion").toString(), "3.0.0.");
    }
}

TEST_F(Migration, ASelfUpdateExportsFirstAndImportsThatBackup)
{
    const QString selfBackup = QStringLiteral("/opt/vek/tmp/backup_cfg_selfupdate.dat");
    // The older backup is present too, and version 2.4.1 would choose it. The self-update must
    // prefer its own export.
    ASSERT_TRUE(globaltest::writeText(QStringLiteral("/opt/vek/tmp/backup_cfg.dat"), "[Mode]\nautostage\n"));
    registerOldProvider("2.4.1", true);
    // The export writes the file, the import then takes it.
    m_creator.answer(true, 0, [&] { globaltest::writeText(selfBackup, "[Mode]\nondemand\n"); });
    m_creator.answer(true, 0);

    EXPECT_EQ(m_app->checkProviderAndMigrate(true), 0);

    ASSERT_EQ(m_creator.requests.size(), 2u);
    // The export comes first, while the old settings can still be read.
    EXPECT_EQ(m_creator.requests[0].kind, CExecutorRequest::ConfigBackup);
    EXPECT_TRUE(m_creator.requests[0].quiet);
    EXPECT_EQ(m_creator.requests[0].fileName, "backup_cfg_selfupdate.dat");
    EXPECT_EQ(m_creator.requests[1].commandId, 7);
    // The true passed to the check reaches both requests as quiet.
    EXPECT_TRUE(m_creator.requests[1].quiet);
    EXPECT_EQ(RecordingCreator::parameterTexts(m_creator.requests[1]), QStringList{"FILENAME=" + selfBackup});
    // After the migration the self-update flag is cleared in the local copy as well as on the
    // controller.
    EXPECT_FALSE(metadata()->getBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate")));
    EXPECT_EQ(controllerDoc(kRootPath).value("IsSelfUpdate"), QJsonValue(false));
}

TEST_F(Migration, ARefusedRemovalStopsBeforeAnythingLocalGoes)
{
    registerOldProvider("2.4.1");
    // The fault matches DELETE requests only, so the removal fails while reads and registrations
    // would still work.
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_fault"),
                           {{"kind", "status"}, {"status", 500}, {"count", 5}, {"match", QJsonObject{{"method", "DELETE"}}}}));
    const int from = journalSize();
    const int rc = m_app->checkProviderAndMigrate(false);
    EXPECT_EQ(rc, 18); // the refused DELETE's own code (500)
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Failed to remove the VEK external Provider")), 1);
    // The local records survive because the removal on the controller comes before any local
    // deletion. Reversing the steps would lose them when the controller refuses.
    for (const QString &name : kRecords)
        EXPECT_TRUE(recordPresent(name)) << name.toStdString();
    EXPECT_EQ(count("POST " + kProvidersPath, from), 0);
    EXPECT_TRUE(m_creator.requests.empty());
}

TEST_F(Migration, TheRootIsSynchronisedOnlyWhenTheTagsDiffer)
{
    registerCurrentProvider();
    // The synchronisation's own line ("Inside syncFromNYRToDB" is another).
    const auto syncs = [this] {
        return logLines(LOG_INFO, QStringLiteral("Inside syncFromNYR")) -
               logLines(LOG_INFO, QStringLiteral("Inside syncFromNYRToDB"));
    };
    QString etag;
    // Fetched afresh: the controller's tag against the stored one.
    m_app->syncInterface()->invalidateNamespace(QStringLiteral("KIVVEK"));
    // The tag comes back through the reference argument; the returned type is not needed here.
    metadata()->getKIVVEKProviderType(etag);
    ASSERT_FALSE(etag.isEmpty());
    // Already loaded: nothing fetched, the controller's tag reads empty.
    const struct
    {
        bool fetched;
        // The rows copy the tag now, because the loop later passes the same variable to be
        // overwritten. The lower-case copy still counts as equal, so letter case does not matter.
        QString storedEtag;
        // For a loaded namespace the controller's tag is empty: an empty stored tag equals it and
        // nothing is synchronised, while "other" differs and is.
        bool synced;
    } cases[] = {
        {true, etag.toLower(), false},
        {true, QString(), true},
        {true, QStringLiteral("other"), true},
        {false, QString(), false},
        {false, QStringLiteral("other"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.fetched ? "fetched, stored " : "loaded, stored ") + c.storedEtag.toStdString());
        setLocalRoot({{"etag", c.storedEtag}});
        // Dropping the cached copy forces a fetch during the check. The other branch reads the
        // type first, so that the check finds the namespace loaded.
        if (c.fetched)
            m_app->syncInterface()->invalidateNamespace(QStringLiteral("KIVVEK"));
        else
            metadata()->getKIVVEKProviderType(etag);
        const int before = syncs();
        // The provider is current in all rows, so the answer is 1 whether or not the root was
        // synchronised.
        EXPECT_EQ(m_app->checkProviderAndMigrate(false), 1);
        EXPECT_EQ(syncs() - before, c.synced ? 1 : 0);
    }
}

class SystemDetails : public AppTest
{
protected:
    // Pads the text to 99 characters and adds the closing bar, which makes 100, the width of the
    // dashed lines. Longer text would not be cut.
    static QString row(const QString &text) { return text.leftJustified(99, QLatin1Char(' ')) + QLatin1Char('|'); }
    // Builds the whole block as one string, so a single search checks the heading, the order of
    // the rows and that nothing stands between them.
    static QString table(const QStringList &rows)
    {
        const QString dashes(100, QLatin1Char('-'));
        return (QStringList{QStringLiteral("OS and Aro details:"), dashes} + rows + QStringList{dashes}).join('\n');
    }
};

TEST_F(SystemDetails, ControllerRowsAndTheHypervisorRows)
{
    // The two numbers are joined by a dot in the firmware row: 2 and 78 give 2.78.
    ASSERT_TRUE(m_sim->act(QStringLiteral("set"), {{"major", 2}, {"minor", 78}}));
    const QStringList controllerRows{row(QStringLiteral("|          ARO Type: Aro5")),
                                     row(QStringLiteral("|          Firmware Version: 2.78"))};
    // Checks the helper itself, so that a wrong literal fails here and not as a table that cannot
    // be found.
    for (const QString &r : controllerRows)
        ASSERT_EQ(r.size(), 100);

    // With the system path alone the hypervisor's commands are not found, and the table ends after
    // the controller rows.
    globaltest::useSystemPathOnly();
    m_app->logSystemDetails();
    EXPECT_EQ(logLines(LOG_INFO, table(controllerRows)), 1) << globaltest::logText().right(1200).toStdString();
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("OS Name")), 0);

    globaltest::useFakebin();
    m_app->logSystemDetails();
    // The first table cannot match this text, since its closing dashes follow the firmware row
    // directly. The count of 1 is therefore the second call's.
    EXPECT_EQ(logLines(LOG_INFO, table(controllerRows + QStringList{row(QStringLiteral("|          OS Name: VMware ESXi")),
                                                                    row(QStringLiteral("|          OS Version: 7.0.3"))})),
              1)
        << globaltest::logText().right(1500).toStdString();
}

// The same helpers without a controller, which leaves the operating system as the one possible
// source of rows.
class SystemDetailsAlone : public SystemDetails
{
protected:
    void SetUp() override
    {
        m_withSimulator = false;
        SystemDetails::SetUp();
    }
};

TEST_F(SystemDetailsAlone, NothingKnownNothingLogged)
{
    globaltest::useSystemPathOnly();
    m_app->logSystemDetails();
    // With no rows from either source, even the heading is left out.
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("OS and Aro details:")), 0);

    // On the hypervisor the table still comes, without the controller rows.
    globaltest::useFakebin();
    m_app->logSystemDetails();
    // The operating system rows follow the opening dashes directly, with no empty places for the
    // controller's values.
    EXPECT_EQ(logLines(LOG_INFO, table({row(QStringLiteral("|          OS Name: VMware ESXi")),
                                        row(QStringLiteral("|          OS Version: 7.0.3"))})),
              1);
}

} // namespace
