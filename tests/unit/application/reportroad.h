/*
 * Prepares files, records and objects so that a report can run against known data. SetUp builds on
 * the inherited adapter, writes two small registries, clears the local records, and creates the
 * record store and then the metadata interface on top of it. A case calls storeAgent with just the
 * keys it changes and compares the output with golden. The paths and CGlobal::s_appDir are shared
 * by the whole process, so TearDown restores the directory and removes the records.
 */
#pragma once
// The status report over the whole stack: the real adapter, controller cache,
// local record store and metadata interface against the controller simulator
// in Production. Cases place the agent's local records in the private
// /opt/vek/vital, small message registries in the private /opt/vek/data and
// staging directory, and compare the console text with golden files written
// by hand beside the tests.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "../commands/commandtesthelpers.h"
#include "../namespaces/namespaceroad.h"
#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "records/recordfile.h"

namespace reporttest {

// SetUp writes the engine registry here and baseRoot names the same directory as StagingDirectory,
// so the two must stay in step.
inline const QString kStaging = QStringLiteral("/opt/vek/tmp/staging");
// Spelled with "bin/.." as a path relative to the application directory; it is the file SetUp
// writes in /opt/vek/data. It resolves only while /opt/vek/bin exists.
inline const QString kAgentRegistry = QStringLiteral("/opt/vek/bin/../data/VEKRegistryEN_Redfish.json");
inline const QString kCacPath = QStringLiteral("/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/");

// Works on a copy of the base. Keys in `over` win and the rest stay: {"Mode": "autostage"} over
// baseRoot() changes Mode and keeps the interval of 60. Nested objects are replaced whole, not
// merged.
inline QJsonObject merged(QJsonObject base, const QJsonObject &over)
{
    for (auto it = over.begin(); it != over.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

// The agent's own registry and the engine's, small and made for the cases.
inline QByteArray agentRegistry()
{
    // The blanks at the end of some messages and the spellings "None" and "none" are part of the
    // test data, so tidying them changes what the report reads.
    return R"({"Messages": {
  "ComponentFailedToDeploy": {"Message": "Component %1 failed. ", "Resolution": "Retry."},
  "TwoArgs": {"Message": "A %1 B %2", "Resolution": "None"},
  "ComponentDeploymentInProgress": {"Message": "Deploying %1, %2 of %3. ", "Resolution": "Wait."},
  "AroQueuedUpdatePending": {"Message": "Queued.", "Resolution": "The controller's queue drives the update."},
  "AroQueuedUpdateDisabled": {"Message": "Queued updates are off.", "Resolution": "Turn queued updates on."},
  "StageBare": {"Message": "Staging failed.", "Resolution": "Stage again."},
  "NoneResolution": {"Message": "Only the message.", "Resolution": "none"}
}})";
}
inline QByteArray engineRegistry()
{
    // Its key does not occur in the agent's registry, so its text can only come from this one.
    return R"({"Messages": {
  "EngineStep": {"Message": "Engine works on %1. ", "Resolution": "Engine fix."}
}})";
}

class ReportRoad : public nstest::NamespaceRoad
{
protected:
    void SetUp() override
    {
        // Has to run first, since m_adapter and m_nyr used below belong to the base fixture.
        nstest::NamespaceRoad::SetUp();
        m_savedAppDir = CGlobal::s_appDir;
        CGlobal::s_appDir = QDir(QStringLiteral("/opt/vek/bin"));
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/bin")));
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/data")));
        ASSERT_TRUE(QDir().mkpath(kStaging));
        ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/data/VEKRegistryEN_Redfish.json"), agentRegistry()));
        ASSERT_TRUE(vektest::writeFile(kStaging + QStringLiteral("/RUKRegistryEN.json"), engineRegistry()));
        // Records are files that outlive a process, so a case must not find those of an earlier
        // run.
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            CRecordFile::remove(QLatin1String(name));
        m_store = std::make_unique<CJsonInterface>(m_adapter.get());
        m_metadata = std::make_unique<CVEKMetadataInterface>(m_nyr.get(), m_store.get(), false);
    }
    void TearDown() override
    {
        // Reverse order of creation: the metadata interface holds a plain pointer to the store,
        // and the store one to the base fixture's adapter.
        m_metadata.reset();
        m_store.reset();
        CGlobal::s_appDir = m_savedAppDir;
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            CRecordFile::remove(QLatin1String(name));
        nstest::NamespaceRoad::TearDown();
    }

    static QJsonObject baseRoot()
    {
        return QJsonObject{{"Mode", "ondemand"},
                           {"OperationRequestor", "OS Administrator"},
                           {"StagingDirectory", kStaging},
                           {"PollingIntervalInMinutes", 60},
                           {"Verify", "autoVerify"}};
    }
    static QJsonObject baseSettings()
    {
        return QJsonObject{{"RequestStatus", "Idle"},        {"OperationMode", "Online"},
                           {"UriBaseline", ""},              {"UriBaselineVersion", ""},
                           {"EnableAroQueuedUpdates", false}, {"UpdateSubOperationAllowed", ""},
                           {"MessageID", ""}};
    }
    static void store(const char *className, const QJsonObject &doc)
    {
        const HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(QJsonDocument(doc).toJson()));
        // A fatal failure here leaves only this helper; the calling case is marked failed but runs
        // on.
        ASSERT_TRUE(record);
        ASSERT_TRUE(CRecordFile::save(*record, QLatin1String(className)));
    }
    // Writes the record files directly, without going through m_store.
    void storeAgent(const QJsonObject &root, const QJsonObject &settings)
    {
        store("CVEKData", merged(baseRoot(), root));
        store("CVEKSettingsData", merged(baseSettings(), settings));
    }

    // Reads from the source tree at run time: golden("idle") would load golden/idle.txt.
    static std::string golden(const QString &name)
    {
        return vektest::readFile(QStringLiteral(VEK_SOURCE_DIR "/tests/unit/application/golden/%1.txt").arg(name))
            .toStdString();
    }

    // Declared before m_metadata so that implicit destruction, too, removes the interface before
    // the store it points to.
    std::unique_ptr<CJsonInterface> m_store;
    std::unique_ptr<CVEKMetadataInterface> m_metadata;
    QDir m_savedAppDir;
};

} // namespace reporttest
