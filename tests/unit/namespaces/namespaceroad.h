#pragma once
// CNYRInterface on the real road: an adapter whose session runs over the host
// channel to the controller simulator in the Production state. The agent's
// documents and the management product's are placed with the simulator's
// control; what the agent sent is read back from the simulator's journal.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "testhelpers.h"
#include "../adapter/productionroad.h"
#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "agentdocuments.h"
#include "arosimprocess.h"
#include "datafiles.h"
#include "namespaces/nyrinterface.h"

namespace nstest {

const QString kRootPath = QStringLiteral("/redfish/v1/systems/1/kivvek/");
const QString kSettingsPath = QStringLiteral("/redfish/v1/systems/1/kivvek/settings/");
const QString kInventoryPath = QStringLiteral("/redfish/v1/systems/1/kivvek/systeminventory/");
const QString kTaskSettingsPath = QStringLiteral("/redfish/v1/systems/1/kivvek/tasksettings/");
const QString kBaselinePath =
    QStringLiteral("/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/");
const QString kXeTaskSettingsPath = QStringLiteral("/redfish/v1/systems/1/kivserversettings/tasksettings/");
const QString kQueuePath = QStringLiteral("/redfish/v1/updateService/updatetaskqueue/");
const QString kExpandedQueuePath = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");

inline void noWait(int)
{
}

// One REST request as the simulator saw it.
struct Sent
{
    QString method;
    QString path;
    QJsonObject body;
    int status = 0;
};

class NamespaceRoad : public ::testing::Test
{
protected:
    // Whether the controller is of the Redfish generation, and the agent's
    // environment flags; a subclass may change them before SetUp.
    bool m_redfish = true;
    bool m_offline = false;

    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noWait;
        adaptertest::startProductionRoad(m_sim);
        ASSERT_TRUE(m_sim);
        m_adapter = std::make_unique<CNYRAdapter>(QString(), false, m_redfish);
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), m_offline, false);
    }
    void TearDown() override
    {
        m_nyr.reset();
        m_adapter.reset();
        adaptertest::stopProductionRoad(m_sim);
        CNYRAdapter::s_retrySleep = m_savedSleep;
    }

    void act(const QString &action, QJsonObject fields = QJsonObject())
    {
        QString error;
        ASSERT_TRUE(m_sim->act(action, fields, &error)) << action.toStdString() << ": " << error.toStdString();
    }
    // A document placed on the controller as it stands.
    void place(const QString &path, const QJsonObject &doc)
    {
        act(QStringLiteral("rest_put"), {{"path", path}, {"doc", doc}});
    }
    QJsonObject document(const QString &path)
    {
        return m_sim->control({{"action", "rest_get"}, {"path", path}}).value(QStringLiteral("doc")).toObject();
    }
    // The agent's root and Settings documents: the members given over a
    // document that passes the agent's content checks.
    void placeRoot(const QJsonObject &root) { place(kRootPath, vektest::agentRootDocument(root)); }
    void placeSettings(const QJsonObject &settings) { place(kSettingsPath, vektest::agentSettingsDocument(settings)); }
    void placeAgent(const QJsonObject &root, const QJsonObject &settings)
    {
        placeRoot(root);
        placeSettings(settings);
    }
    // The management product's provider with its baseline settings.
    void seedProduct(const QJsonObject &baseline, const QJsonObject &taskSettings = QJsonObject())
    {
        QJsonObject fields{{"server_settings", true}, {"baseline", baseline}};
        if (!taskSettings.isEmpty())
            fields.insert(QStringLiteral("tasksettings"), taskSettings);
        act(QStringLiteral("namespaces_seed"), fields);
    }
    void seedQueue(const QJsonArray &items)
    {
        act(QStringLiteral("namespaces_seed"), {{"task_queue", items}});
    }
    // Everything sent from now on counts.
    void mark() { m_mark = m_sim->journal(QStringLiteral("rest")).size(); }
    QList<Sent> sent()
    {
        QList<Sent> out;
        const QList<QJsonObject> records = m_sim->journal(QStringLiteral("rest"));
        for (int i = m_mark; i < records.size(); ++i) {
            Sent s;
            s.method = records[i].value(QStringLiteral("method")).toString();
            s.path = records[i].value(QStringLiteral("path")).toString();
            s.body = QJsonDocument::fromJson(records[i].value(QStringLiteral("body")).toString().toUtf8()).object();
            s.status = records[i].value(QStringLiteral("status")).toInt();
            out << s;
        }
        return out;
    }
    // The requests since the mark with this method (and path, ignoring case).
    QList<Sent> sent(const QString &method, const QString &path = QString())
    {
        QList<Sent> out;
        for (const Sent &s : sent())
            if (s.method == method && (path.isEmpty() || s.path.compare(path, Qt::CaseInsensitive) == 0))
                out << s;
        return out;
    }
    int writes()
    {
        int n = 0;
        for (const Sent &s : sent())
            n += s.method == QLatin1String("PUT") || s.method == QLatin1String("PATCH");
        return n;
    }

    std::unique_ptr<vektest::ArosimProcess> m_sim;
    std::unique_ptr<CNYRAdapter> m_adapter;
    std::unique_ptr<CNYRInterface> m_nyr;
    int m_mark = 0;
    void (*m_savedSleep)(int) = nullptr;
};

} // namespace nstest
