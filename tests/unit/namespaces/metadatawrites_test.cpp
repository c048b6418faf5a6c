// The metadata interface's writes against the controller simulator: the
// controller first, then the local record with its etag and write-sync mark;
// one registration and one repeat on "not found"; the whole-namespace and
// state writers.
#include "metadatafixture.h"

using namespace metadatatest;

namespace {

const QString kSettingsData = QStringLiteral("CVEKSettingsData");
const QString kVEKData = QStringLiteral("CVEKData");

class MetadataWrites : public MetadataTest
{
protected:
    QString localEtag(const QString &cls) { return m_store->getString(cls, QStringLiteral("etag")); }
    bool localSynced(const QString &cls) { return m_store->getBool(cls, QStringLiteral("isWriteSynced")); }
};

TEST_F(MetadataWrites, OneMemberWriteOutcomes)
{
    struct Case
    {
        const char *name;
        int status;        // answer of the PATCH (0: none injected)
        int faults;        // how many PATCH requests get it
        int registrations; // provider POSTs
        bool controllerHasValue;
        bool synced;       // local isWriteSynced afterwards
        int errorLines;
    };
    // The adapter tries each request three times: three faults make one 72.
    const Case cases[] = {
        {"accepted", 0, 0, 0, true, true, 0},
        {"not found, then accepted after one registration", 404, 3, 1, true, true, 0},
        {"not found twice", 404, 6, 1, false, false, 1},
        {"refused", 500, 3, 0, false, false, 1},
    };
    const QString line = QStringLiteral("Unable to perform set string in NYR for Settings");
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString value = QStringLiteral("1.%1").arg(++n);
        registerAgent();
        m_nyr->invalidateNamespace(QStringLiteral("Settings"));
        const QString etagBefore = localEtag(kSettingsData);
        if (c.faults)
            failNext(QStringLiteral("PATCH"), kSettingsPath, c.status, c.faults);
        const int from = journalSize();
        const int errors = logLines(LOG_ERROR, line);

        EXPECT_EQ(m_metadata->setString(QStringLiteral("Settings"), QStringLiteral("UriBaselineVersion"), value), 0);

        EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, from), c.registrations)
            << requests(from).join('\n').toStdString();
        EXPECT_EQ(logLines(LOG_ERROR, line) - errors, c.errorLines);
        // The local value is written whatever the controller did.
        EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("UriBaselineVersion")), value);
        EXPECT_EQ(localSynced(kSettingsData), c.synced);
        const QJsonObject doc = controllerDoc(kSettingsPath);
        EXPECT_EQ(doc.value("UriBaselineVersion").toString() == value, c.controllerHasValue)
            << QJsonDocument(doc).toJson().toStdString();
        if (c.synced)
            EXPECT_EQ(localEtag(kSettingsData), controllerEtag(kSettingsPath));
        else
            EXPECT_EQ(localEtag(kSettingsData), etagBefore);
        ASSERT_TRUE(m_sim->act(QStringLiteral("clear_faults")));
        m_store->setBool(kSettingsData, QStringLiteral("isWriteSynced"), true);
    }
}

TEST_F(MetadataWrites, AWriteRefusedAsChangedIsTriedAgainOnAFreshReadAndRegistersNothing)
{
    struct Case
    {
        const char *name;
        int faults; // PATCHes answered 412; the adapter tries three times
        int patches;
        bool controllerHasValue;
    };
    const Case cases[] = {
        {"accepted on the fresh read", 3, 4, true},
        {"changed again", 6, 6, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString value = QStringLiteral("2.%1").arg(++n);
        registerAgent();
        m_nyr->invalidateNamespace(QStringLiteral("Settings"));
        failNext(QStringLiteral("PATCH"), kSettingsPath, 412, c.faults);
        const int from = journalSize();
        EXPECT_EQ(m_metadata->setString(QStringLiteral("Settings"), QStringLiteral("UriBaselineVersion"), value), 0);

        // Read, three refused PATCHes, read again, the repeat.
        const QStringList sent = requests(from);
        const int firstRefused = sent.indexOf(QStringLiteral("PATCH ") + kSettingsPath);
        ASSERT_GE(firstRefused, 0) << sent.join('\n').toStdString();
        EXPECT_GE(sent.indexOf(QStringLiteral("GET ") + kSettingsPath, firstRefused + 3), firstRefused + 3)
            << sent.join('\n').toStdString();
        EXPECT_EQ(count(QStringLiteral("PATCH ") + kSettingsPath, from), c.patches);
        EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, from), 0);
        EXPECT_EQ(controllerDoc(kSettingsPath).value("UriBaselineVersion").toString() == value, c.controllerHasValue);
        // The record is not marked unsynchronised: its next synchronisation
        // takes the controller's document instead of registering over it.
        EXPECT_TRUE(localSynced(kSettingsData));
        const int beforeSync = journalSize();
        m_metadata->syncFromNyrToDB(true, false);
        EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, beforeSync), 0)
            << requests(beforeSync).join('\n').toStdString();
        EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("UriBaselineVersion")),
                  controllerDoc(kSettingsPath).value("UriBaselineVersion").toString());
        ASSERT_TRUE(m_sim->act(QStringLiteral("clear_faults")));
    }
}

TEST_F(MetadataWrites, AnUnchangedValueSendsNothingAndMarksTheRecordSynchronised)
{
    registerAgent();
    ASSERT_EQ(m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
    m_store->setBool(kSettingsData, QStringLiteral("isWriteSynced"), false);
    QString etag;
    m_nyr->readNamespace(QStringLiteral("Settings"), etag, false);
    const int from = journalSize();
    EXPECT_EQ(m_metadata->setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), QStringLiteral("Idle")), 0);
    EXPECT_EQ(count(QStringLiteral("PATCH ") + kSettingsPath, from), 0) << requests(from).join('\n').toStdString();
    EXPECT_TRUE(localSynced(kSettingsData));
}

TEST_F(MetadataWrites, ControllerOnlyNamespacesAnswerTheControllersResult)
{
    registerAgent();
    ASSERT_EQ(m_metadata->setString(QStringLiteral("tasksettings"), QStringLiteral("Note"), QStringLiteral("a")), 0);
    EXPECT_EQ(controllerDoc(kTaskSettingsPath).value("Note").toString(), QStringLiteral("a"));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/opt/vek/vital/tasksettings.json")));
    failNext(QStringLiteral("PATCH"), kTaskSettingsPath, 500, 3);
    EXPECT_NE(m_metadata->setString(QStringLiteral("tasksettings"), QStringLiteral("Note"), QStringLiteral("b")), 0);
}

TEST_F(MetadataWrites, WholeNamespaceWritesDropTheBookkeepingMembers)
{
    registerAgent();
    CKIVToolsNS root = m_metadata->loadToolsNS();
    ASSERT_TRUE(root.hasMember(QStringLiteral("etag")));
    root.setLongLong(QStringLiteral("PollingIntervalInMinutes"), 30);
    const int from = journalSize();
    ASSERT_EQ(m_metadata->writeToolsNS(root), 0);
    EXPECT_FALSE(root.hasMember(QStringLiteral("etag")));
    EXPECT_FALSE(root.hasMember(QStringLiteral("isWriteSynced")));
    const QJsonObject sent = body(QStringLiteral("PUT ") + kRootPath, from);
    ASSERT_FALSE(sent.isEmpty()) << requests(from).join('\n').toStdString();
    EXPECT_FALSE(sent.contains("etag"));
    EXPECT_FALSE(sent.contains("isWriteSynced"));
    EXPECT_EQ(sent.value("PollingIntervalInMinutes").toInt(), 30);
    EXPECT_EQ(m_store->getInt(kVEKData, QStringLiteral("PollingIntervalInMinutes")), 30);
    EXPECT_TRUE(localSynced(kVEKData));
    EXPECT_EQ(localEtag(kVEKData), controllerEtag(kRootPath));
}

TEST_F(MetadataWrites, AFailedWholeSettingsWriteKeepsTheLocalRecordUnsynchronised)
{
    registerAgent();
    CKIVToolsSettingsNS settings = m_metadata->loadToolsSettingsNS();
    settings.setString(QStringLiteral("UriBaselineVersion"), QStringLiteral("9.9"));
    failNext(QStringLiteral("PUT"), kSettingsPath, 500, 3);
    const int errors = logLines(LOG_ERROR, QStringLiteral("Unable to set KIV Tools Settings in NYR"));
    EXPECT_EQ(m_metadata->writeToolsSettingsNS(settings), 0);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Unable to set KIV Tools Settings in NYR")) - errors, 1);
    EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("UriBaselineVersion")), QStringLiteral("9.9"));
    EXPECT_FALSE(localSynced(kSettingsData));
}

TEST_F(MetadataWrites, TheProductsTaskSettingsAreNeverReRegistered)
{
    registerAgent();
    const int from = journalSize();
    CXETaskSettingsNS record;
    record.setHIntentList(QStringLiteral("TaskSettings"), HIntentList());
    failNext(QStringLiteral("PATCH"), QStringLiteral("/redfish/v1/systems/1/kivserversettings/tasksettings/"), 404, 3);
    EXPECT_EQ(m_metadata->writeXETaskSettingsNS(record), 72);
    EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, from), 0);
}

TEST_F(MetadataWrites, ClearingTheInventoryRemovesTheLocalFileWhateverTheController)
{
    registerAgent();
    ASSERT_TRUE(m_store->recordExists(QStringLiteral("CSystemInventory")));
    failNext(QStringLiteral("PUT"), kInventoryPath, 500, 3);
    const int errors = logLines(LOG_ERROR, QStringLiteral("Unable to clear System Inventory in NYR"));
    m_metadata->clearSystemInventory();
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Unable to clear System Inventory in NYR")) - errors, 1);
    EXPECT_FALSE(m_store->recordExists(QStringLiteral("CSystemInventory")));
}

TEST_F(MetadataWrites, EtagBookkeeping)
{
    registerAgent();
    const QString stored = QStringLiteral("W/\"5\"");
    ASSERT_EQ(m_store->setString(kSettingsData, QStringLiteral("etag"), stored), 0);
    m_store->setBool(kSettingsData, QStringLiteral("isWriteSynced"), false);
    const int unchanged = logLines(LOG_INFO, QStringLiteral("The ETAG value has not changed, not updated on DB"));
    const int empty = logLines(LOG_ERROR, QStringLiteral("The ETAG value is Empty, not updated on DB"));
    m_metadata->updateEtag(kSettingsData, stored);
    m_metadata->updateEtag(kSettingsData, QString());
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("The ETAG value has not changed, not updated on DB")) - unchanged, 1);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("The ETAG value is Empty, not updated on DB")) - empty, 1);
    EXPECT_FALSE(localSynced(kSettingsData));
    m_metadata->updateEtag(kSettingsData, QStringLiteral("W/\"new\""));
    EXPECT_EQ(localEtag(kSettingsData), QStringLiteral("W/\"new\""));
    EXPECT_TRUE(localSynced(kSettingsData));
}

TEST_F(MetadataWrites, ResetToIdleMarksTheRecordWhenTheControllerRefuses)
{
    registerAgent();
    ASSERT_EQ(m_metadata->setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), QStringLiteral("Staged")), 0);
    failNext(QStringLiteral("PATCH"), kSettingsPath, 500, 30);
    EXPECT_EQ(m_metadata->resetSettingsToIdle(), 0);
    EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
    EXPECT_EQ(m_store->getString(kSettingsData, QStringLiteral("UriBaseline")), QStringLiteral("None"));
    EXPECT_FALSE(localSynced(kSettingsData));
}

} // namespace
