// The data-store adapter on the real road: its session over the host channel
// to the controller simulator, in the Production state. What the simulator's
// journal shows: the session made on the first call and kept, the namespace
// requests with their read-backs, the tries on faults, discovery over the
// seeded providers.
#include <gtest/gtest.h>

#include <QJsonArray>

#include <atomic>
#include <thread>
#include <QJsonDocument>
#include <QJsonObject>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "channel/pask.h"
#include "datafiles.h"
#include "namespacedocs.h"
#include "productionroad.h"
#include "records/namespacerecords.h"
#include "security/security.h"
#include "records/arotaskqueuens.h"

namespace {

std::vector<int> g_waits;
void recordWait(int ms)
{
    g_waits.push_back(ms);
}

class DataStoreRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = recordWait;
        g_waits.clear();
        adaptertest::startProductionRoad(m_sim);
    }
    void TearDown() override
    {
        adaptertest::stopProductionRoad(m_sim);
        CNYRAdapter::s_retrySleep = m_savedSleep;
    }
    // "METHOD path" of every REST request so far.
    QStringList requests()
    {
        QStringList out;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest")))
            out << r.value(QStringLiteral("method")).toString() + QLatin1Char(' ') + r.value(QStringLiteral("path")).toString();
        return out;
    }
    QList<QJsonObject> restRecords() { return m_sim->journal(QStringLiteral("rest")); }
    int sessionPosts()
    {
        int n = 0;
        for (const QString &r : requests())
            n += r.startsWith(QLatin1String("POST ")) && r.contains(QLatin1String("Sessions"), Qt::CaseInsensitive);
        return n;
    }
    // Registers the provider and writes the root and Settings documents.
    void registerAgent(CNYRAdapter &adapter)
    {
        QString etag;
        ASSERT_EQ(adapter.postProvider(etag), 0);
        CKIVToolsNS root;
        vektest::fillValidRoot(root);
        root.setString(QStringLiteral("Mode"), QStringLiteral("autostage"));
        ASSERT_EQ(adapter.putRootDefaults(root, etag), 0);
        CKIVToolsSettingsNS settings;
        vektest::fillValidSettings(settings);
        ASSERT_EQ(adapter.putSettings(settings, etag), 0);
    }

    std::unique_ptr<vektest::ArosimProcess> m_sim;
    void (*m_savedSleep)(int) = nullptr;
};

} // namespace

TEST_F(DataStoreRoad, OneLazySessionAndAPatchReadBack)
{
    CNYRAdapter adapter(QString(), false, true);
    EXPECT_TRUE(requests().isEmpty());
    registerAgent(adapter);
    CHIntent source;
    source.setString(QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
    const int before = requests().size();
    QString etag;
    ASSERT_EQ(adapter.patchSettingsField(source, QStringLiteral("RequestStatus"), 3, etag), 0);
    const QList<QJsonObject> records = restRecords().mid(before);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].value("method").toString(), QStringLiteral("PATCH"));
    EXPECT_EQ(records[0].value("path").toString(), QStringLiteral("/redfish/v1/systems/1/kivvek/settings/"));
    EXPECT_EQ(QJsonDocument::fromJson(records[0].value("body").toString().toUtf8()).object(),
              QJsonObject({{"RequestStatus", "Staging"}}));
    EXPECT_EQ(records[1].value("method").toString(), QStringLiteral("GET"));
    EXPECT_EQ(records[1].value("path").toString(), records[0].value("path").toString());
    const QJsonObject stored = m_sim->control({{"action", "rest_get"}, {"path", "/redfish/v1/systems/1/kivvek/settings"}});
    // The session hands on the tag itself: no weak mark, no quotes.
    QString tag = stored.value("etag").toString();
    tag.remove(QStringLiteral("W/")).remove(QLatin1Char('"'));
    ASSERT_FALSE(tag.isEmpty());
    EXPECT_EQ(etag, tag);
    EXPECT_EQ(sessionPosts(), 1);
}

TEST_F(DataStoreRoad, ReadsBeforeAndAfterRegistration)
{
    CNYRAdapter adapter(QString(), false, true);
    QString etag;
    CKIVToolsNS root;
    CKIVToolsSettingsNS settings;
    EXPECT_EQ(adapter.getRootNamespace(root, etag), 72);
    EXPECT_EQ(adapter.getSettings(settings, etag), 1);
    EXPECT_FALSE(adapter.isRegistered(etag));
    registerAgent(adapter);
    EXPECT_TRUE(adapter.isRegistered(etag));
    EXPECT_EQ(adapter.getSettings(settings, etag), 0);
    bool ok = false;
    EXPECT_EQ(settings.getString(QStringLiteral("RequestStatus"), &ok), QStringLiteral("Idle"));

    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                           {{"server_settings", true}, {"task_queue", QJsonArray{QJsonObject{{"Name", "one"}}}}}));
    QString provider, href, type, settingsHref;
    EXPECT_EQ(adapter.discoverNamespaces(provider, href, type, settingsHref), 0);
    EXPECT_EQ(provider, QStringLiteral("/redfish/v1/Providers/1/"));
    EXPECT_EQ(href, QStringLiteral("/redfish/v1/systems/1/kivvek/"));
    EXPECT_EQ(type, QStringLiteral("VEK.v3_0_0"));
    EXPECT_EQ(settingsHref, QStringLiteral("/redfish/v1/systems/1/kivserversettings/"));
    CXETaskSettingsNS xe;
    EXPECT_EQ(adapter.getXeTaskSettings(xe, etag), 0);
    CAROTaskQueueNS queue;
    EXPECT_EQ(adapter.getTaskQueue(queue, etag), 0);
    EXPECT_EQ(queue.listSize(QStringLiteral("Members")), 1);
    EXPECT_EQ(sessionPosts(), 1);
}

TEST_F(DataStoreRoad, TriesOnControllerFaults)
{
    CNYRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    CKIVToolsSettingsNS settings;
    vektest::fillValidSettings(settings);
    QString etag;
    int before = requests().size();
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_fault"),
                           {{"kind", "status"}, {"status", 500}, {"count", 3}, {"match", QJsonObject{{"method", "PUT"}}}}));
    g_waits.clear();
    EXPECT_EQ(adapter.putSettings(settings, etag), 18);
    EXPECT_EQ(requests().mid(before), QStringList({"PUT /redfish/v1/systems/1/kivvek/settings/", "PUT /redfish/v1/systems/1/kivvek/settings/",
                                                   "PUT /redfish/v1/systems/1/kivvek/settings/"}));
    EXPECT_EQ(g_waits, std::vector<int>({2000, 2000}));

    before = requests().size();
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_fault"), {{"kind", "status"}, {"status", 400}, {"count", 3},
                                                         {"message_id", "Base.1.0.PropertyValueTypeError"},
                                                         {"match", QJsonObject{{"method", "PATCH"}}}}));
    CHIntent source;
    source.setString(QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
    EXPECT_EQ(adapter.patchSettingsField(source, QStringLiteral("RequestStatus"), 3, etag), 21);
    EXPECT_EQ(requests().mid(before).size(), 3);
    EXPECT_EQ(lastControllerMessageId(), QStringLiteral("Base.1.0.PropertyValueTypeError"));
}

TEST_F(DataStoreRoad, UnauthorisedIsLeftToTheSessionsOwnRetry)
{
    CNYRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    const int before = requests().size();
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_fault"), {{"kind", "status"}, {"status", 401}, {"count", 10},
                                                         {"match", QJsonObject{{"method", "PATCH"}}}}));
    CHIntent source;
    source.setString(QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
    QString etag;
    g_waits.clear();
    EXPECT_EQ(adapter.patchSettingsField(source, QStringLiteral("RequestStatus"), 3, etag), 22);
    EXPECT_TRUE(g_waits.empty());
    int patches = 0;
    for (const QString &r : requests().mid(before))
        patches += r.startsWith(QLatin1String("PATCH "));
    EXPECT_EQ(patches, 2); // the first and the session's one retry after its new log-in
}

TEST_F(DataStoreRoad, TwoThreadsPatchThroughOneAdapter)
{
    CNYRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    std::atomic<int> failures{0};
    auto body = [&](const char *value) {
        return [&, value] {
            CHIntent source;
            source.setString(QStringLiteral("RequestStatus"), QLatin1String(value));
            for (int i = 0; i < 200; ++i) {
                QString etag;
                if (adapter.patchSettingsField(source, QStringLiteral("RequestStatus"), 3, etag) != 0)
                    ++failures;
            }
        };
    };
    std::thread first(body("Staging"));
    std::thread second(body("Idle"));
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sessionPosts(), 1);
}
