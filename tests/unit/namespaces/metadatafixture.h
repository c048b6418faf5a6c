#pragma once
// The metadata interface over the whole stack: the real adapter, controller
// cache and local record store against the controller simulator as a
// generation-5 controller in Production. The journal is read back as "METHOD
// path" lines, session log-ins left out.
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
#include "namespaces/namespacerecords.h"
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


inline void noWait(int) {}

class MetadataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        QDir().mkpath(QStringLiteral("/opt/vek/bin"));
        // Every case starts without local records (the binary runs whole too).
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            CRecordFile::remove(QLatin1String(name));
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noWait;
        adaptertest::startProductionRoad(m_sim);
        m_adapter = std::make_unique<CNYRAdapter>(QStringLiteral("/opt/vek/bin"), false, true);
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
        adaptertest::stopProductionRoad(m_sim);
        CNYRAdapter::s_retrySleep = m_savedSleep;
    }

    // The local records with their defaults, registered with the controller
    // as the agent's namespaces; the journal position after it.
    int registerAgent()
    {
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            m_store->ensureRecordInitialised(QLatin1String(name));
        EXPECT_EQ(m_metadata->registerProvider(true), 0);
        return journalSize();
    }

    QList<QJsonObject> records(int from = 0)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest")).mid(from))
            if (!r.value("path").toString().contains(QLatin1String("SessionService"), Qt::CaseInsensitive))
                out << r;
        return out;
    }
    QStringList requests(int from = 0)
    {
        QStringList out;
        for (const QJsonObject &r : records(from))
            out << r.value("method").toString() + QLatin1Char(' ') + r.value("path").toString();
        return out;
    }
    int count(const QString &request, int from = 0) { return requests(from).count(request); }
    int journalSize() { return m_sim->journal(QStringLiteral("rest")).size(); }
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

    std::unique_ptr<vektest::ArosimProcess> m_sim;
    std::unique_ptr<CNYRAdapter> m_adapter;
    std::unique_ptr<CNYRInterface> m_nyr;
    std::unique_ptr<CJsonInterface> m_store;
    std::unique_ptr<CVEKMetadataInterface> m_metadata;
    void (*m_savedSleep)(int) = nullptr;
};

} // namespace metadatatest
