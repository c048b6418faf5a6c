// The metadata interface's synchronisation and provider registration against
// the controller simulator: the etag and write-sync guard with its recovery,
// the namespaces refreshed from the controller, the first registration from
// the data directory.
#include "metadatafixture.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

using namespace metadatatest;

namespace {

// These cases set the local records and the controller's documents at odds, run one
// synchronisation or registration call, and then compare both sides. Local changes go in through
// m_store, controller changes through the simulator's rest_put action, and refusals through
// failNext. The etag and isWriteSynced members of a record decide whether the controller's copy is
// taken or the local one is pushed by registering again. Journal and log counts are taken after
// the setup and before the call, so that only the differences are judged. The last case needs no
// stack and loads files alone.
const QString kSettingsData = QStringLiteral("CVEKSettingsData");
const QString kVEKData = QStringLiteral("CVEKData");
const QString kXEData = QStringLiteral("CXEData");
// Compared with the log text, so it has to change together with the message it is matched against.
const QString kRefusedLine =
    QStringLiteral("The ETAG and isWriteSynced flags are not matching, invalidate the current write operation");

class MetadataSync : public MetadataTest
{
protected:
    bool synced(const QString &cls) { return m_store->getBool(cls, QStringLiteral("isWriteSynced")); }
    // A local change the controller lacks.
    void unsyncedLocalChange(const QString &value)
    {
        // Written through the store and not through m_metadata, whose setString on "Settings" also
        // reaches the controller and would leave nothing out of step.
        ASSERT_EQ(m_store->setString(kSettingsData, QStringLiteral("UriBaselineVersion"), value), 0);
        ASSERT_EQ(m_store->setBool(kSettingsData, QStringLiteral("isWriteSynced"), false), 0);
        // The flag is cleared in CXEData as well as in the settings record, so the cases can check
        // that a successful push sets both again and a refused one leaves both false.
        ASSERT_EQ(m_store->setBool(kXEData, QStringLiteral("isWriteSynced"), false), 0);
    }
};

TEST_F(MetadataSync, AnUnsynchronisedLocalRecordIsPushedThenTakenBack)
{
    registerAgent();
    unsyncedLocalChange(QStringLiteral("local-1"));
    // Without this the later checks would prove nothing, as the controller might have held the
    // value from the start.
    ASSERT_NE(controllerDoc(kSettingsPath).value("UriBaselineVersion").toString(), QStringLiteral("local-1"));
    const int from = journalSize();
    const int refused = logLines(LOG_ERROR, kRefusedLine);

    m_metadata->syncFromNyrToDB(true, false);

    // Exactly one refusal: the first read meets the cleared flag, registration pushes the local
    // values, and the second read is accepted. A second line would mean that the recovery did not
    // settle the mismatch.
    EXPECT_EQ(logLines(LOG_ERROR, kRefusedLine) - refused, 1);
    EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, from), 1) << requests(from).join('\n').toStdString();
    // Shows that the local value travelled to the controller in the settings PUT, before the final
    // reads find it on both sides.
    EXPECT_EQ(body(QStringLiteral("PUT ") + kSettingsPath, from).value("UriBaselineVersion").toString(),
              QStringLiteral("local-1"));
    for (const QString &cls : {kVEKData, kSettingsData, kXEData})
        EXPECT_TRUE(synced(cls)) << cls.toStdString();
    // Read once, refused, read again after the registration (which reads
    // its own write back too).
    EXPECT_GE(count(QStringLiteral("GET ") + kSettingsPath, from), 3);
    EXPECT_EQ(controllerDoc(kSettingsPath).value("UriBaselineVersion").toString(), QStringLiteral("local-1"));
    EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("UriBaselineVersion")), QStringLiteral("local-1"));
    // controllerEtag strips the weak mark and the quotes, so a tag W/"7" is compared as 7, the
    // form in which the adapter hands tags on.
    EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("etag")),
              controllerEtag(kSettingsPath));
}

TEST_F(MetadataSync, ARefusedRegistrationKeepsTheLocalChangesAndIsAnswered)
{
    registerAgent();
    unsyncedLocalChange(QStringLiteral("local-2"));
    // One registration tries its POST three times, as the count below confirms, so three faults
    // use up every try. With only two, the third try would get through and the change would be
    // pushed after all.
    failNext(QStringLiteral("POST"), kProvidersPath, 500, 3);
    const int from = journalSize();

    const int rc = m_metadata->syncFromNyrToDB(true, false);

    EXPECT_NE(rc, 0);
    EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, from), 3) << requests(from).join('\n').toStdString();
    // A failed push must not cost the local change. The value stays, and the flags stay false,
    // which still marks it as something the controller lacks.
    EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("UriBaselineVersion")), QStringLiteral("local-2"));
    EXPECT_FALSE(synced(kSettingsData));
    EXPECT_FALSE(synced(kXEData));
    EXPECT_NE(controllerDoc(kSettingsPath).value("UriBaselineVersion").toString(), QStringLiteral("local-2"));
}

TEST_F(MetadataSync, SynchronisedRecordsTakeTheControllersCopy)
{
    registerAgent();
    QJsonObject doc = controllerDoc(kSettingsPath);
    // Only the controller's side changes here. The local flags are left alone, so the guard has no
    // reason to refuse and the new document is taken without another registration.
    doc.insert("UriBaselineVersion", "from-controller");
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"), {{"path", kSettingsPath}, {"doc", doc}}));
    const int from = journalSize();
    EXPECT_EQ(m_metadata->syncFromNyrToDB(true, false), 0);
    EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, from), 0);
    EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("UriBaselineVersion")), QStringLiteral("from-controller"));
    EXPECT_TRUE(synced(kSettingsData));
}

TEST_F(MetadataSync, AnInvalidRootKeepsTheLocalValuesUnsynchronised)
{
    registerAgent();
    // The local 17 and the controller's 1 differ so that the surviving value tells which side won.
    // The interval of 1 makes the root document unacceptable: one error is logged, 17 stays and
    // the record ends up unsynchronised.
    ASSERT_EQ(m_store->setInt(kVEKData, QStringLiteral("PollingIntervalInMinutes"), 17), 0);
    QJsonObject root = controllerDoc(kRootPath);
    root.insert("PollingIntervalInMinutes", 1);
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"), {{"path", kRootPath}, {"doc", root}}));
    const int errors = logLines(LOG_ERROR, QStringLiteral("In SyncFromNYRToDB(): Unable to read KIVTOOLS NS"));
    m_metadata->syncFromNyrToDB(true, false);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("In SyncFromNYRToDB(): Unable to read KIVTOOLS NS")) - errors, 1);
    EXPECT_EQ(m_store->getInt(kVEKData, QStringLiteral("PollingIntervalInMinutes")), 17);
    EXPECT_FALSE(synced(kVEKData));
}

// The controller never chooses where root writes: a StagingDirectory the
// agent may not use is not taken (one WARN naming it and why), the rest of
// the document is; an acceptable one is taken.
TEST_F(MetadataSync, AStagingDirectoryFromTheControllerIsTakenOnlyWhenThePolicyAcceptsIt)
{
    // Root's home and a programs folder, private to this case.
    const vektest::PrivateFolders host({QStringLiteral("/root"), QStringLiteral("/usr/local/bin")});
    // The case stops here unless both folders are covered, because the rows below offer paths in
    // them.
    ASSERT_TRUE(host.covered());
    registerAgent();
    // The setting that each refused row must leave in place. It has to be non-empty, or a setting
    // wiped by a refusal would look the same as one that was kept.
    const QString kept = m_store->getString(kVEKData, QStringLiteral("StagingDirectory"));
    ASSERT_FALSE(kept.isEmpty());
    struct Row
    {
        const char *offered;
        const char *reason;          // empty: taken
        const char *shown = nullptr; // as the log line shows it, when not as offered
    };
    // A root-only folder of someone else's, holding their files.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/mnt/theirs")));
    // The file is what makes the folder non-empty, and that is the reason its row expects in the
    // log.
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/mnt/theirs/notes.txt"), "theirs\n"));
    const char outside[] = "is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, /scratch or "
                           "/vmfs/volumes";
    // The accepted row has to stay last. Once it is taken the local setting is no longer the one
    // in "kept", and a refused row after it would fail its comparison.
    const Row rows[] = {
        {"/etc/cron.d", outside},
        {"/root/.ssh", outside},
        {"/usr/local/bin", outside},
        {"/opt/vek/vital", "is one of the agent's own folders"},
        {"/opt/vek/tmp/logs", "is one of the agent's own folders"},
        {"/tmp/KIVRUK", "is one of the agent's own folders"},
        {"/media/kivvekvmediaiso", "is one of the agent's own folders"},
        {"/var/log/ruk", "is one of the agent's own folders"},
        {"relative", "not an absolute path"},
        {"/var/tmp/from\ncontroller", "holds a control character", "/var/tmp/from\\ncontroller"},
        {"/var/tmp/../etc", "holds a . or .. element"},
        {"/mnt/theirs", "is not empty and not the agent's own"},
        {"/var/tmp/fromcontroller", ""},
    };
    // Raised before use, so the first row sends 21 and the thirteenth 33. A fresh number in each
    // row proves that the rest of that row's document was taken, even when its directory was
    // refused.
    int interval = 20;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.offered);
        const QString offered = QString::fromUtf8(row.offered);
        QJsonObject root = controllerDoc(kRootPath);
        root.insert("StagingDirectory", offered);
        root.insert("PollingIntervalInMinutes", ++interval);
        ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"), {{"path", kRootPath}, {"doc", root}}));
        const int warnings = logLines(LOG_WARN, QString());
        m_metadata->syncFromNyrToDB(true, false);
        // The same offer is synchronised a second time on purpose: the directory must still be
        // refused, but the warning count below allows one line for both calls together.
        m_metadata->syncFromNyrToDB(true, false);
        EXPECT_EQ(m_store->getInt(kVEKData, QStringLiteral("PollingIntervalInMinutes")), interval);
        // An empty reason marks an acceptable directory, which must be stored as offered and
        // without a warning; the checks for refusals are skipped.
        if (*row.reason == '\0') {
            EXPECT_EQ(m_store->getString(kVEKData, QStringLiteral("StagingDirectory")), offered);
            EXPECT_EQ(logLines(LOG_WARN, QString()) - warnings, 0);
            continue;
        }
        EXPECT_EQ(m_store->getString(kVEKData, QStringLiteral("StagingDirectory")), kept);
        // This count is not tied to a text, so together with the next one it shows that the
        // expected line is the only warning the row caused.
        EXPECT_EQ(logLines(LOG_WARN, QString()) - warnings, 1);
        // The path with a line break is logged with a backslash and the letter n in its place,
        // keeping the message on one line; that row therefore compares with "shown" and not with
        // the offered text.
        EXPECT_EQ(logLines(LOG_WARN, QStringLiteral("Staging directory %1 is not allowed: %2; the current setting "
                                                    "is kept")
                                         .arg(row.shown ? QString::fromUtf8(row.shown) : offered,
                                              QString::fromUtf8(row.reason))),
                  1);
    }
}

TEST_F(MetadataSync, AnUnreadableInventoryLeavesTheLocalOneAndIsAnswered)
{
    registerAgent();
    const QByteArray before = vektest::readFile(CRecordFile::path(QStringLiteral("CSystemInventory")));
    // Enough faults to outlast the adapter's retries; otherwise a later try would succeed and the
    // inventory would be refreshed.
    failNext(QStringLiteral("GET"), kInventoryPath, 500, 3);
    EXPECT_NE(m_metadata->syncFromNyrToDB(false, false), 0);
    // The whole file is compared byte for byte, so even a rewrite that only touched the tag or the
    // flag would be noticed.
    EXPECT_EQ(vektest::readFile(CRecordFile::path(QStringLiteral("CSystemInventory"))), before);
}

TEST_F(MetadataSync, RegistrationSendsTheLocalRecordsWithoutBookkeeping)
{
    const int from = registerAgent();
    (void)from;
    // Read from the start of the journal, since the position returned by registerAgent lies behind
    // the very requests of interest.
    const QStringList sent = requests();
    // The exact number pins the whole exchange. A request added to or dropped from registration
    // changes it, and the count here has to follow.
    ASSERT_EQ(sent.size(), 20) << sent.join('\n').toStdString();
    EXPECT_EQ(sent.first(), QStringLiteral("POST ") + kProvidersPath);
    for (const QString &path : {kRootPath, kSettingsPath}) {
        const QJsonObject doc = body(QStringLiteral("PUT ") + path);
        // body() gives an empty object when no request matches, so this also catches a PUT that
        // was not sent, for which the two checks below would pass unnoticed.
        ASSERT_FALSE(doc.isEmpty()) << path.toStdString();
        EXPECT_FALSE(doc.contains("etag")) << path.toStdString();
        EXPECT_FALSE(doc.contains("isWriteSynced")) << path.toStdString();
        // Nothing is read back beyond the adapter's own read of its write.
        EXPECT_EQ(count(QStringLiteral("GET ") + path), 1) << path.toStdString();
    }
    EXPECT_TRUE(sent.last().startsWith(QLatin1String("PUT "))) << sent.last().toStdString();
}

TEST_F(MetadataSync, AFirstRegistrationWithoutTheRootInitialValues)
{
    ASSERT_TRUE(QFile::remove(QStringLiteral("/opt/vek/data/VEK_Lyn10.json")));
    // The log shows the path as built from the program directory, with "bin/../data" left as it
    // is. It names the same place as the file removed above but has to be matched in this form.
    const int lines = logLines(LOG_INFO, QStringLiteral("Failed to read initial values from /opt/vek/bin/../data/VEK_Lyn10.json"));
    // Without the root's initial values the call answers 1 and sends no provider POST, yet the
    // root and settings documents are still read from the controller.
    EXPECT_EQ(m_metadata->registerProvider(true), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Failed to read initial values from /opt/vek/bin/../data/VEK_Lyn10.json")) - lines, 1);
    EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath), 0);
    EXPECT_GE(count(QStringLiteral("GET ") + kRootPath), 1) << requests().join('\n').toStdString();
    EXPECT_GE(count(QStringLiteral("GET ") + kSettingsPath), 1);
    ASSERT_TRUE(m_store->recordExists(QStringLiteral("CSystemInventory")));
    // The inventory record is created all the same, only without a component list.
    EXPECT_FALSE(m_store->hasKey(QStringLiteral("CSystemInventory"), QStringLiteral("ComponentInventory")));
}

TEST_F(MetadataSync, AFirstRegistrationFromTheDataDirectory)
{
    // The fixture deletes the record files before each case, and registerAgent, which would create
    // them with defaults, is deliberately not used. The values sent must therefore come from the
    // data directory.
    ASSERT_FALSE(m_store->recordExists(kVEKData));
    EXPECT_EQ(m_metadata->registerProvider(true), 0);
    EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath), 1);
    const QJsonObject settings = body(QStringLiteral("PUT ") + kSettingsPath);
    EXPECT_EQ(settings.value("RequestStatus").toString(), QStringLiteral("Idle"));
    // The local records take the controller's copies with their tags.
    EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("etag")),
              controllerEtag(kSettingsPath));
    EXPECT_EQ(m_store->getString(kVEKData, QStringLiteral("Mode")), controllerDoc(kRootPath).value("Mode").toString());
}

TEST_F(MetadataSync, ProviderTypeReadRegistersOnceWhenNotFound)
{
    registerAgent();
    // The 404 answers last through the first read with its retries. The call then registers once,
    // reads again and returns the type found in the controller's document.
    failNext(QStringLiteral("GET"), kRootPath, 404, 3);
    const int from = journalSize();
    QString etag;
    const QString type = m_metadata->getKIVVEKProviderType(etag);
    EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, from), 1);
    const QJsonObject root = controllerDoc(kRootPath);
    EXPECT_EQ(type, root.value("@odata.type").toString()) << QJsonDocument(root).toJson().toStdString();
}

TEST_F(MetadataSync, InitialisingANamespaceTheControllerRefuses)
{
    registerAgent();
    failNext(QStringLiteral("GET"), kSettingsPath, 500, 3);
    const int init = logLines(LOG_ERROR, QStringLiteral("Unable to initialize NYR for Settings"));
    const int empty = logLines(LOG_ERROR, QStringLiteral("The ETAG value is Empty, not updated on DB"));
    // The refused read leaves no tag to store, so two separate errors are expected: one for the
    // namespace and one for the empty tag.
    EXPECT_NE(m_metadata->initNamespace(QStringLiteral("Settings")), 0);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Unable to initialize NYR for Settings")) - init, 1);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("The ETAG value is Empty, not updated on DB")) - empty, 1);
}

TEST_F(MetadataSync, RequestorPassOnlyReadsTheQueueWhenAskedToAlone)
{
    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"), {{"task_queue", QJsonArray()}}));
    registerAgent();
    const int from = journalSize();
    // Only the third argument is set, and the whole call may cost a single request. Any further
    // namespace read would raise the count above 1.
    EXPECT_EQ(m_metadata->syncFromNyr(false, false, true, false), 0);
    const QStringList sent = requests(from);
    ASSERT_EQ(sent.size(), 1) << sent.join('\n').toStdString();
    EXPECT_TRUE(sent[0].contains(QLatin1String("updatetaskqueue"), Qt::CaseInsensitive)) << sent[0].toStdString();
}

TEST_F(MetadataSync, AFailedProductSyncTouchesNoLocalRecord)
{
    // No product settings on the controller: nothing to follow.
    registerAgent();
    // Both files are kept as bytes so that the comparison after the failure covers every member,
    // bookkeeping included.
    const QByteArray root = vektest::readFile(CRecordFile::path(kVEKData));
    const QByteArray settings = vektest::readFile(CRecordFile::path(kSettingsData));
    const int errors = logLines(LOG_ERROR, QStringLiteral("Unable to sync XE to KIV Tools in NYR"));
    EXPECT_NE(m_metadata->syncFromXe(), 0);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Unable to sync XE to KIV Tools in NYR")) - errors, 1);
    EXPECT_EQ(vektest::readFile(CRecordFile::path(kVEKData)), root);
    EXPECT_EQ(vektest::readFile(CRecordFile::path(kSettingsData)), settings);
}

TEST_F(MetadataSync, MirrorAnswersItsFailureBeforeTheRefresh)
{
    registerAgent();
    // The administrator's own request: nothing to mirror, the refresh counts.
    EXPECT_EQ(m_metadata->syncToXe(false, false), 0);
    failNext(QStringLiteral("GET"), kSettingsPath, 500, 3);
    // The same call gave 0 a moment ago, so the non-zero answer comes from the settings reads that
    // now fail.
    EXPECT_NE(m_metadata->syncToXe(false, false), 0);
}

TEST(MetadataInitialValues, FilesThatDoNotLoad)
{
    const QString dir = QStringLiteral("/opt/vek/tmp/initial");
    QDir().mkpath(dir);
    vektest::writeFile(dir + QStringLiteral("/good.json"), R"({"Mode":"autostage","PollingIntervalInMinutes":5})");
    vektest::writeFile(dir + QStringLiteral("/bad.json"), "{\"Mode\":");
    vektest::writeFile(dir + QStringLiteral("/empty.json"), "");
    CKIVToolsNS root;
    EXPECT_EQ(CVEKMetadataInterface::loadInitialValues(dir + QStringLiteral("/good.json"), root), 0);
    bool ok = false;
    EXPECT_EQ(root.getString(QStringLiteral("Mode"), &ok), QStringLiteral("autostage"));
    // Loading fills the record in place: it takes the values from the file and keeps its own class
    // name.
    EXPECT_EQ(root.className(), QStringLiteral("CKIVToolsNS"));
    // Cut-off JSON, a file of zero length and a missing file all answer 1. Each pass uses a new
    // record, so nothing loaded earlier can hide a failure.
    for (const char *name : {"/bad.json", "/empty.json", "/missing.json"}) {
        CKIVToolsNS other;
        EXPECT_EQ(CVEKMetadataInterface::loadInitialValues(dir + QLatin1String(name), other), 1) << name;
    }
}

} // namespace
