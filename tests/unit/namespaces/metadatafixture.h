#pragma once
// The agent's stack over the controller simulator as a generation-5
// controller in Production: the real adapter, controller cache, local record
// store and metadata interface. StackRoad holds what every fixture over the
// whole stack shares (the private data files, the simulator, its journal read
// back as "METHOD path" lines with session log-ins left out, the local record
// files); MetadataTest builds the four service objects itself, the
// application fixture has CKIVTOOLSApplication own them.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <memory>

#include "testhelpers.h"
#include "../adapter/productionroad.h"
#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "datafiles.h"
#include "hintent/chintent.h"
#include "records/namespacerecords.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "records/recordfile.h"

namespace metadatatest {

inline const QString kRootPath = QStringLiteral("/redfish/v1/systems/1/kivvek/");
inline const QString kSettingsPath = QStringLiteral("/redfish/v1/systems/1/kivvek/settings/");
inline const QString kInventoryPath = QStringLiteral("/redfish/v1/systems/1/kivvek/systeminventory/");
inline const QString kTaskSettingsPath = QStringLiteral("/redfish/v1/systems/1/kivvek/tasksettings/");
inline const QString kProvidersPath = QStringLiteral("/redfish/v1/Providers/");
// The program directory of the cases, so that "../data" and "../config" are
// the private /opt/vek/data and /opt/vek/config.
inline const QString kProgramDir = QStringLiteral("/opt/vek/bin");

inline void noWait(int) {}

class StackRoad : public ::testing::Test
{
protected:
    // The private data files and program directory, no local record left
    // from an earlier case (the binaries run whole too), the adapter's retry
    // pause taken out and, when asked, the simulator started.
    void startStack(bool withSimulator)
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        QDir().mkpath(kProgramDir);
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            CRecordFile::remove(QLatin1String(name));
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noWait;
        if (withSimulator)
            adaptertest::startProductionRoad(m_sim);
    }
    void stopStack()
    {
        if (m_sim)
            adaptertest::stopProductionRoad(m_sim);
        CNYRAdapter::s_retrySleep = m_savedSleep;
    }

    // The local records with their defaults, registered with the controller
    // as the agent's namespaces; the journal position after it.
    int registerAgent(CJsonInterface *store, CVEKMetadataInterface *metadata)
    {
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            store->ensureRecordInitialised(QLatin1String(name));
        EXPECT_EQ(metadata->registerProvider(true), 0);
        return journalSize();
    }

    QList<QJsonObject> records(int from = 0) { return adaptertest::restRecords(m_sim.get(), from); }
    QStringList requests(int from = 0) { return adaptertest::restRequests(m_sim.get(), from); }
    int count(const QString &request, int from = 0) { return requests(from).count(request); }
    int journalSize() { return m_sim ? m_sim->journal(QStringLiteral("rest")).size() : 0; }
    // The body of the n-th request (from `from`) matching "METHOD path".
    QJsonObject body(const QString &request, int from = 0, int nth = 0)
    {
        for (const QJsonObject &r : records(from))
            if (r.value("method").toString() + QLatin1Char(' ') + r.value("path").toString() == request && nth-- == 0)
                return QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
        return QJsonObject();
    }
    // The controller's copy of a resource.
    QJsonObject controllerDoc(const QString &path)
    {
        return m_sim->control({{"action", "rest_get"}, {"path", path}}).value("doc").toObject();
    }
    // The controller's entity tag of a resource, as the adapter passes tags
    // on (without the weak mark and the quotes).
    QString controllerEtag(const QString &path)
    {
        QString tag = m_sim->control({{"action", "rest_get"}, {"path", path}}).value("etag").toString();
        if (tag.startsWith(QLatin1String("W/")))
            tag.remove(0, 2);
        if (tag.size() >= 2 && tag.startsWith(QLatin1Char('"')) && tag.endsWith(QLatin1Char('"')))
            tag = tag.mid(1, tag.size() - 2);
        return tag;
    }
    // Replaces a controller resource.
    void putDoc(const QString &path, const QJsonObject &doc)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"), {{"path", path}, {"doc", doc}}));
    }
    // The controller's document at `path` with these members replaced or added.
    void changeControllerDoc(const QString &path, const QJsonObject &members)
    {
        QJsonObject doc = controllerDoc(path);
        for (auto it = members.begin(); it != members.end(); ++it)
            doc.insert(it.key(), it.value());
        putDoc(path, doc);
    }
    // The next `count` requests of METHOD path answer `status`.
    void failNext(const QString &method, const QString &path, int status, int count = 1)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("rest_fault"),
                               {{"kind", "status"},
                                {"status", status},
                                {"count", count},
                                {"match", QJsonObject{{"method", method}, {"path", path}}}}));
    }
    int logLines(int level, const QString &text) { return globaltest::countLogLines(level, text); }

    // The local record file of `recordClass`, as JSON.
    QJsonObject recordFile(const QString &recordClass)
    {
        return QJsonDocument::fromJson(vektest::readFile(CRecordFile::path(recordClass))).object();
    }
    void writeRecordFile(const QString &recordClass, const QJsonObject &doc)
    {
        HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(QJsonDocument(doc).toJson()));
        ASSERT_TRUE(record);
        ASSERT_TRUE(CRecordFile::save(*record, recordClass));
    }

    std::unique_ptr<vektest::ArosimProcess> m_sim;
    void (*m_savedSleep)(int) = nullptr;
};

class MetadataTest : public StackRoad
{
protected:
    void SetUp() override
    {
        startStack(true);
        if (HasFatalFailure())
            return;
        m_adapter = std::make_unique<CNYRAdapter>(kProgramDir, false, true);
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        m_store = std::make_unique<CJsonInterface>(m_adapter.get());
        m_metadata = std::make_unique<CVEKMetadataInterface>(m_nyr.get(), m_store.get(), false);
    }
    void TearDown() override
    {
        m_metadata.reset();
        m_store.reset();
        m_nyr.reset();
        m_adapter.reset();
        stopStack();
    }

    int registerAgent() { return StackRoad::registerAgent(m_store.get(), m_metadata.get()); }

    std::unique_ptr<CNYRAdapter> m_adapter;
    std::unique_ptr<CNYRInterface> m_nyr;
    std::unique_ptr<CJsonInterface> m_store;
    std::unique_ptr<CVEKMetadataInterface> m_metadata;
};

} // namespace metadatatest
