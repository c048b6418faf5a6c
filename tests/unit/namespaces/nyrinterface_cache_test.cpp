// The namespace cache over the real road: the adapter's session over the host
// channel to the controller simulator in the Production state. What the
// simulator's journal shows: a loaded namespace is not read again until it is
// invalidated, an empty Settings namespace gets the cached record written
// once, a failed product read is not repeated, mini-ISO reads nothing of the
// product, the controller clock's tries, and the message-id clearing that
// never overwrites the product's write.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <stdexcept>
#include <vector>

#include "testhelpers.h"
#include "../adapter/productionroad.h"
#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "testhelpers.h"
#include "datafiles.h"
#include "records/namespacerecords.h"
#include "namespaces/nyrinterface.h"
#include "namespaceroad.h"

using globaltest::countLogLines;

namespace {

using nstest::kBaselinePath;
using nstest::kInventoryPath;
using nstest::kRootPath;
using nstest::kSettingsPath;
using nstest::kTaskSettingsPath;
using nstest::kXeTaskSettingsPath;
// The closing "/" does not matter to the counts below, because requests() strips it from both
// sides before comparing.
const QString kDateTimePath = QStringLiteral("/redfish/v1/Managers/1/DateTime/");

// The root document the tests start from. Its OperationRequestor is "OS Administrator"; the
// clearing tests replace it with "KivCendra" to bring the product's document into play. The
// interval of 60 is the value the typed reads expect back.
QJsonObject validRoot()
{
    return QJsonObject{{"PollingIntervalInMinutes", 60},
                       {"StagingDirectory", "/opt/vek/tmp/stagingdirectory"},
                       {"Mode", "AutoStage"},
                       {"OperationRequestor", "OS Administrator"},
                       {"ServiceState", "Running"}};
}

// A Settings document that the namespace read accepts. One test compares it whole with the body of
// a PUT, so a member added here must also survive the trip through the cached record.
// AdditionalMessageIDs is filled so that the clearing has something to remove.
QJsonObject validSettings()
{
    return QJsonObject{
        {"UriBaseline", "None"},
        {"AdditionalBaseline", "None"},
        {"RequestStatus", "Idle"},
        {"OperationMode", "Online"},
        {"RebootOptions", QJsonObject{{"DelaySeconds", 60}, {"RebootMessage", "Rebooting this server"},
                                      {"Action", "IfNeeded"}}},
        {"RebootAllowed", false},
        {"AdditionalMessageIDs", QJsonArray{"vek.3.0.0.Success"}},
    };
}

// Global because the sleep hooks are plain function pointers and cannot carry captured state. The
// adapter's retry sleep and the clock's sleep both record here, so a test that checks waits clears
// the list before each phase.
std::vector<int> g_waits;
void recordWait(int ms)
{
    g_waits.push_back(ms);
}

// Gives each test its own simulator and adapter, and swaps the static sleep hooks for recordWait
// so that retries take no real time. Tests build their own CNYRInterface on m_adapter, which lets
// them choose its flags or start a second, empty cache against the same simulator.
class NamespaceCache : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        // The hooks and the wait are static members that outlive the fixture, so their values are
        // kept here and put back in TearDown; otherwise the next test in the process would inherit
        // them.
        m_savedRetrySleep = CNYRAdapter::s_retrySleep;
        m_savedDateSleep = CNYRInterface::s_dateTimeSleep;
        m_savedDateWait = CNYRInterface::s_dateTimeRetryWaitMs;
        CNYRAdapter::s_retrySleep = recordWait;
        CNYRInterface::s_dateTimeSleep = recordWait;
        g_waits.clear();
        // The simulator has to be up before the adapter is built, since the adapter's session runs
        // against it.
        adaptertest::startProductionRoad(m_sim);
        m_adapter = std::make_unique<CNYRAdapter>(QString(), false, true);
    }
    void TearDown() override
    {
        // The adapter goes first, while the simulator it talks to is still running; only then is
        // the road taken down.
        m_adapter.reset();
        adaptertest::stopProductionRoad(m_sim);
        CNYRAdapter::s_retrySleep = m_savedRetrySleep;
        CNYRInterface::s_dateTimeSleep = m_savedDateSleep;
        CNYRInterface::s_dateTimeRetryWaitMs = m_savedDateWait;
    }

    // Stores a document in the simulator directly, without going through the adapter under test.
    // The ASSERT ends only this helper: the test is marked failed but carries on after the call.
    void place(const QString &path, const QJsonObject &doc)
    {
        QString error;
        ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"), {{"path", path}, {"doc", doc}}, &error))
            << error.toStdString();
    }
    void act(const QString &name, const QJsonObject &fields)
    {
        QString error;
        ASSERT_TRUE(m_sim->act(name, fields, &error)) << error.toStdString();
    }
    // Asks the simulator for its own copy of the document, so the result does not depend on the
    // cache. A reply without "doc" gives an empty object.
    QJsonObject stored(const QString &path)
    {
        return m_sim->control({{"action", "rest_get"}, {"path", path}}).value("doc").toObject();
    }
    // The REST requests so far with this method to this path (case and
    // closing "/" aside).
    QList<QJsonObject> requests(const QString &method, const QString &path)
    {
        // Turns "/redfish/v1/Managers/1/DateTime/" into "/redfish/v1/managers/1/datetime", so
        // spellings of one resource count together. The method, by contrast, is compared exactly.
        auto canon = [](QString p) {
            while (p.endsWith(QLatin1Char('/')))
                p.chop(1);
            return p.toLower();
        };
        // Journal order is kept, so index 0 is the earliest matching request. Tests with several
        // writes rely on that.
        QList<QJsonObject> out;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest")))
            if (r.value("method").toString() == method && canon(r.value("path").toString()) == canon(path))
                out << r;
        return out;
    }
    // Headers are journaled as [name, value] pairs. The name is matched without regard to case, as
    // HTTP requires, and the first match wins. A missing header gives a null string, so an
    // isEmpty() check covers both an absent and an empty one.
    static QString header(const QJsonObject &record, const QString &name)
    {
        for (const QJsonValue &h : record.value("headers").toArray()) {
            const QJsonArray pair = h.toArray();
            if (pair.at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
                return pair.at(1).toString();
        }
        return QString();
    }

    std::unique_ptr<vektest::ArosimProcess> m_sim;
    std::unique_ptr<CNYRAdapter> m_adapter;
    void (*m_savedRetrySleep)(int) = nullptr;
    void (*m_savedDateSleep)(int) = nullptr;
    int m_savedDateWait = 0;
};

} // namespace

TEST_F(NamespaceCache, ALoadedNamespaceIsReadOnceUntilInvalidated)
{
    place(kRootPath, validRoot());
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    EXPECT_EQ(nyr.getInt(QStringLiteral("KIVVEK"), QStringLiteral("PollingIntervalInMinutes"), etag), 60);
    EXPECT_FALSE(etag.isEmpty());
    EXPECT_EQ(requests("GET", kRootPath).size(), 1);
    // The second read of the interval and the first read of Mode are both answered from the loaded
    // record: the GET count stays at 1 even for a member not asked for before.
    EXPECT_EQ(nyr.getInt(QStringLiteral("KIVVEK"), QStringLiteral("PollingIntervalInMinutes"), etag), 60);
    EXPECT_EQ(nyr.getString(QStringLiteral("KIVVEK"), QStringLiteral("Mode"), etag), QStringLiteral("AutoStage"));
    EXPECT_EQ(requests("GET", kRootPath).size(), 1);

    // Invalidating sends nothing by itself; the next typed read does the reload, which takes the
    // count from 1 to 2.
    nyr.invalidateNamespace(QStringLiteral("KIVVEK"));
    EXPECT_EQ(nyr.getInt(QStringLiteral("KIVVEK"), QStringLiteral("PollingIntervalInMinutes"), etag), 60);
    EXPECT_EQ(requests("GET", kRootPath).size(), 2);
    // A forced read always goes out.
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("KIVVEK"), etag, true), 0);
    EXPECT_EQ(requests("GET", kRootPath).size(), 3);

    // Names outside the cache: nothing is read, nothing is held; names are
    // exact.
    const int before = m_sim->journal(QStringLiteral("rest")).size();
    // An unknown name answers 0 even with force, so a return of 0 alone does not show that
    // something was read. "kivvek" differs from the cached name only in case and is treated as
    // unknown too.
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("DeployResults"), etag, true), 0);
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("kivvek"), etag, true), 0);
    EXPECT_EQ(nyr.getNamespaceRecord(QStringLiteral("DeployResults")).memberCount(), 0);
    EXPECT_EQ(m_sim->journal(QStringLiteral("rest")).size(), before);
}

TEST_F(NamespaceCache, TypedReadsThrowOnlyForAReadNamespace)
{
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    // Nothing to read (404 on Settings gives 1): failure values, no throw.
    EXPECT_EQ(nyr.getInt(QStringLiteral("Settings"), QStringLiteral("DelaySeconds"), etag), 0);
    EXPECT_EQ(nyr.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), etag), QString());
    EXPECT_EQ(nyr.getDouble(QStringLiteral("Settings"), QStringLiteral("X"), etag), 0.0);
    EXPECT_FALSE(nyr.getBool(QStringLiteral("Settings"), QStringLiteral("RebootAllowed"), etag));
    EXPECT_TRUE(nyr.getObject(QStringLiteral("Settings"), QStringLiteral("RebootOptions"), etag).isNull());

    // Ratio and Verify are added so that the double and bool getters have a member of the right
    // type to succeed on.
    QJsonObject root = validRoot();
    root.insert("Ratio", 0.5);
    root.insert("Verify", true);
    place(kRootPath, root);
    struct Case
    {
        const char *key;
        // Wrapping each read in a callable lets one loop drive getters with different return
        // types. The lambdas capture nyr, ns and etag by reference, which is fine because all
        // three outlive the loop.
        std::function<void()> read;
        const char *message;
    };
    const QString ns = QStringLiteral("KIVVEK");
    // Types are matched strictly: the interval 60 is an integer, and reading it as a double is a
    // mismatch, not a conversion. An absent member has its own message, distinct from that of a
    // wrong type.
    const std::vector<Case> cases = {
        {"Mode", [&] { nyr.getInt(ns, QStringLiteral("Mode"), etag); }, "Type mismatch when reading field Mode from Aro"},
        {"PollingIntervalInMinutes", [&] { nyr.getString(ns, QStringLiteral("PollingIntervalInMinutes"), etag); },
         "Type mismatch when reading field PollingIntervalInMinutes from Aro"},
        {"PollingIntervalInMinutes", [&] { nyr.getDouble(ns, QStringLiteral("PollingIntervalInMinutes"), etag); },
         "Type mismatch when reading field PollingIntervalInMinutes from Aro"},
        {"Mode", [&] { nyr.getBool(ns, QStringLiteral("Mode"), etag); }, "Type mismatch when reading field Mode from Aro"},
        {"Absent", [&] { nyr.getInt(ns, QStringLiteral("Absent"), etag); },
         "Field Absent is missing while reading from Aro"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.read();
            // Reached only if the read returned normally, so a getter that stops throwing fails
            // the test instead of passing unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_DOUBLE_EQ(nyr.getDouble(ns, QStringLiteral("Ratio"), etag), 0.5);
    EXPECT_TRUE(nyr.getBool(ns, QStringLiteral("Verify"), etag));
    // The untyped reads do not throw.
    EXPECT_TRUE(nyr.getObject(ns, QStringLiteral("Mode"), etag).isNull());
    EXPECT_TRUE(nyr.getObjectList(ns, QStringLiteral("Absent"), etag).isEmpty());
    EXPECT_TRUE(nyr.hasMember(ns, QStringLiteral("Mode"), etag));
    EXPECT_FALSE(nyr.hasMember(ns, QStringLiteral("Absent"), etag));
}

TEST_F(NamespaceCache, AReturnedChildIsACopy)
{
    place(kSettingsPath, validSettings());
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    HSharedPtr options = nyr.getObject(QStringLiteral("Settings"), QStringLiteral("RebootOptions"), etag);
    ASSERT_FALSE(options.isNull());
    // Changes only the caller's object. If getObject handed out the cached child itself, the next
    // read would give 999 instead of 60.
    options->setInt(QStringLiteral("DelaySeconds"), 999);
    bool ok = false;
    const HSharedPtr again = nyr.getObject(QStringLiteral("Settings"), QStringLiteral("RebootOptions"), etag);
    EXPECT_EQ(again->getInt(QStringLiteral("DelaySeconds"), &ok), 60);
    // The same rule for the whole record: copySettings fills an object owned by the caller, so
    // "Staging" set on it must not show up in the cache, which still answers "Idle".
    CKIVToolsSettingsNS copy;
    EXPECT_EQ(nyr.copySettings(copy, etag, false), 0);
    copy.setString(QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
    EXPECT_EQ(nyr.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), etag), QStringLiteral("Idle"));
    // All four reads above were served by a single GET, so the unchanged values come from the
    // cache and not from a fresh read that would hide a shared object.
    EXPECT_EQ(requests("GET", kSettingsPath).size(), 1);
}

TEST_F(NamespaceCache, AnEmptySettingsNamespaceGetsTheCachedRecordOnce)
{
    place(kSettingsPath, validSettings());
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    // Fills the cached record first. Invalidating only marks the namespace as not loaded; the
    // record's content stays, and it is what gets written below.
    ASSERT_EQ(nyr.readNamespace(QStringLiteral("Settings"), etag, false), 0);
    nyr.invalidateNamespace(QStringLiteral("Settings"));
    EXPECT_FALSE(nyr.isNamespaceLoaded(QStringLiteral("Settings")));

    // Scripts a single empty answer (204, No Content) for the next GET. Later GETs reach the
    // stored document again.
    act(QStringLiteral("rest_script"), {{"method", "GET"}, {"path", kSettingsPath}, {"status", 204}, {"count", 1}});
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("Settings"), etag, false), 0);
    const QList<QJsonObject> puts = requests("PUT", kSettingsPath);
    ASSERT_EQ(puts.size(), 1);
    QJsonObject sent = QJsonDocument::fromJson(puts[0].value("body").toString().toUtf8()).object();
    sent.remove(QStringLiteral("@odata.id")); // the controller's own member, read back with the rest
    EXPECT_EQ(sent, validSettings());
    EXPECT_TRUE(nyr.isNamespaceLoaded(QStringLiteral("Settings")));

    // The write fails: the namespace stays not loaded, the failure is answered.
    nyr.invalidateNamespace(QStringLiteral("Settings"));
    // The same empty answer, but now the write that should repair it is refused. Three failures
    // are lined up so that repeated tries of the PUT do not get through either.
    act(QStringLiteral("rest_script"), {{"method", "GET"}, {"path", kSettingsPath}, {"status", 204}, {"count", 1}});
    act(QStringLiteral("rest_script"), {{"method", "PUT"}, {"path", kSettingsPath}, {"status", 500}, {"count", 3}});
    EXPECT_NE(nyr.readNamespace(QStringLiteral("Settings"), etag, false), 0);
    EXPECT_FALSE(nyr.isNamespaceLoaded(QStringLiteral("Settings")));
}

TEST_F(NamespaceCache, AFailedProductReadIsNotRepeatedWithoutForce)
{
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    // The first read reports the failure as 72. The second, unforced one answers 0 without a
    // request, so callers have to ask isBaselineSettingsValid() whether there is any data.
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("KivServerSettings"), etag, false), 72);
    // (The adapter tries a 404 three times.)
    const int tries = requests("GET", kBaselinePath).size();
    EXPECT_GE(tries, 1);
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("KivServerSettings"), etag, false), 0);
    EXPECT_EQ(requests("GET", kBaselinePath).size(), tries);
    EXPECT_FALSE(nyr.isBaselineSettingsValid());
    // Read but empty: the typed reads find no member.
    EXPECT_FALSE(nyr.hasMember(QStringLiteral("KivServerSettings"), QStringLiteral("InstallType"), etag));
    EXPECT_FALSE(nyr.hasXeForceOptions());

    act(QStringLiteral("baseline_settings"), {{"InstallType", "FirmwareOnly"}, {"Downgrade", true}, {"Rewrite", false}});
    // Force overrides the remembered failure and goes out again now that the product's document
    // exists.
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("KivServerSettings"), etag, true), 0);
    EXPECT_TRUE(nyr.isBaselineSettingsValid());
    EXPECT_TRUE(nyr.hasXeForceOptions());
    nyr.invalidateNamespace(QStringLiteral("KivServerSettings"));
    EXPECT_FALSE(nyr.isBaselineSettingsValid());
    EXPECT_EQ(nyr.getString(QStringLiteral("KivServerSettings"), QStringLiteral("InstallType"), etag),
              QStringLiteral("FirmwareOnly"));
    // The two extra GETs are the forced read and the reload that getString triggers after the
    // invalidation. The checks in between were answered from the cache.
    EXPECT_EQ(requests("GET", kBaselinePath).size(), tries + 2);
}

TEST_F(NamespaceCache, MiniIsoReadsNothingOfTheProduct)
{
    // The product's document is there to be read, so the absence of GETs below comes from the
    // mini-ISO flag and not from a missing resource.
    act(QStringLiteral("baseline_settings"), {{"InstallType", "FirmwareOnly"}});
    // The third argument switches mini-ISO mode on; the other tests pass false.
    CNYRInterface nyr(m_adapter.get(), false, true);
    QString etag;
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("KivServerSettings"), etag, false), 0);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral(" In miniiso, Xe sync stopped")), 1);
    EXPECT_FALSE(nyr.isNamespaceLoaded(QStringLiteral("KivServerSettings")));
    // Force does not lift the block, and the product's task list is covered as well as its
    // settings. Both reads answer 0, so a skipped read is not an error to the caller.
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("xetasksettings"), etag, true), 0);
    EXPECT_TRUE(requests("GET", kBaselinePath).isEmpty());
    EXPECT_TRUE(requests("GET", kXeTaskSettingsPath).isEmpty());
}

TEST_F(NamespaceCache, ACloudManagedServerReadsNothingOfTheProduct)
{
    act(QStringLiteral("baseline_settings"), {{"InstallType", "FirmwareOnly"}});
    // The external manager is what stops the reads here: mini-ISO is off, and the log checks below
    // make sure the right one of the two reasons was reported.
    act(QStringLiteral("managers"), {{"external_managers", QJsonArray{"Kordo Manager"}}});
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("KivServerSettings"), etag, true), 0);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral(" External Manager is KDR , Xe sync stopped")), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral(" In miniiso, Xe sync stopped")), 0);
    EXPECT_FALSE(nyr.isNamespaceLoaded(QStringLiteral("KivServerSettings")));
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("xetasksettings"), etag, true), 0);
    EXPECT_TRUE(requests("GET", kBaselinePath).isEmpty());
    EXPECT_TRUE(requests("GET", kXeTaskSettingsPath).isEmpty());
}

TEST_F(NamespaceCache, AnEmptySettingsNamespaceAndAFreshCacheWriteNothing)
{
    // The class default holds nothing the Settings check accepts, so there is
    // nothing sound to write: the read fails and the namespace stays unloaded.
    act(QStringLiteral("rest_script"), {{"method", "GET"}, {"path", kSettingsPath}, {"status", 204}, {"count", 1}});
    // A new interface has never read Settings, unlike the one in
    // AnEmptySettingsNamespaceGetsTheCachedRecordOnce, which had a good record to write back after
    // the same 204.
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("Settings"), etag, false), 1);
    EXPECT_TRUE(requests("PUT", kSettingsPath).isEmpty());
    EXPECT_FALSE(nyr.isNamespaceLoaded(QStringLiteral("Settings")));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Failed to put into vek settings name space")), 1);
}

TEST_F(NamespaceCache, TaskSettingsReadCarriesTheProductsTasksFirst)
{
    // A task the check accepts, with both BaselineSettings and TaskResults under Properties. The
    // empty object used further down has neither and is refused.
    const QJsonObject task{{"Properties", QJsonObject{{"BaselineSettings", QJsonObject{{"Type", "BIOS"},
                                                                                         {"ProgramName", "bios.cfg"},
                                                                                         {"Order", 1}}},
                                                      {"TaskResults", QJsonObject{{"TaskState", "Pending"}}}}}};
    act(QStringLiteral("namespaces_seed"),
        {{"server_settings", true}, {"tasksettings", QJsonObject{{"TaskSettings", QJsonArray{task}}}}});
    // The agent's own list starts empty, so a task found there afterwards can only have come from
    // the product.
    place(kTaskSettingsPath, QJsonObject{{"TaskSettings", QJsonArray{}}});
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    EXPECT_EQ(nyr.readNamespace(QStringLiteral("tasksettings"), etag, false), 0);
    EXPECT_EQ(stored(kTaskSettingsPath).value("TaskSettings").toArray(), QJsonArray{task});
    EXPECT_EQ(nyr.getObjectList(QStringLiteral("tasksettings"), QStringLiteral("TaskSettings"), etag).size(), 1);
    // The product's task list was read once and the agent's namespace after it.
    EXPECT_EQ(requests("GET", kXeTaskSettingsPath).size(), 1);
    // Checks the order: the product's tasks are merged and written first, and the agent's
    // namespace is read last, so the cache holds the merged list. Only the journal's path is
    // lowered here, so the constant has to be lower case already.
    const QList<QJsonObject> all = m_sim->journal(QStringLiteral("rest"));
    EXPECT_EQ(all.last().value("method").toString(), QStringLiteral("GET"));
    EXPECT_EQ(all.last().value("path").toString().toLower(), kTaskSettingsPath);

    // Invalid product tasks are not carried over.
    CNYRInterface second(m_adapter.get(), false, false);
    act(QStringLiteral("namespaces_seed"),
        {{"server_settings", true}, {"tasksettings", QJsonObject{{"TaskSettings", QJsonArray{QJsonObject{}}}}}});
    const int puts = requests("PUT", kTaskSettingsPath).size();
    // Bad product data does not fail the read: it is logged as a warning, no PUT is sent, and the
    // agent's own namespace is still loaded.
    EXPECT_EQ(second.readNamespace(QStringLiteral("tasksettings"), etag, false), 0);
    EXPECT_EQ(requests("PUT", kTaskSettingsPath).size(), puts);
    EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("Invalid data found in kivserversetting/tasksettings")), 1);
}

TEST_F(NamespaceCache, InventoryCopyNeedsASuccessfulRead)
{
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    CKIVToolsSystemInventoryNS out;
    // A member the real document lacks. It shows first that a failed copy leaves the caller's
    // record alone, and then that a successful one replaces the record instead of merging into it.
    out.setString(QStringLiteral("Marker"), QStringLiteral("kept"));
    EXPECT_EQ(nyr.copySystemInventory(out, etag, false), 1);
    bool ok = false;
    EXPECT_EQ(out.getString(QStringLiteral("Marker"), &ok), QStringLiteral("kept"));

    place(kInventoryPath, QJsonObject{{"ComponentInventory", QJsonArray{}}, {"Name", "inventory"}});
    // Unforced, yet it goes out again: unlike KivServerSettings, a failed inventory read is not
    // remembered as done.
    EXPECT_EQ(nyr.copySystemInventory(out, etag, false), 0);
    EXPECT_FALSE(out.hasMember(QStringLiteral("Marker")));
    EXPECT_EQ(out.getString(QStringLiteral("Name"), &ok), QStringLiteral("inventory"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Reading from the System Inventory NYR")), 1);
}

TEST_F(NamespaceCache, ControllerTimeTriesThreeTimes)
{
    // An unusual value, so the recorded waits can be traced to this setting.
    CNYRInterface::s_dateTimeRetryWaitMs = 7;
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    act(QStringLiteral("datetime_fail"), {{"count", 3}});
    EXPECT_EQ(nyr.getControllerDateTimeWithRetry(etag), QString());
    EXPECT_EQ(requests("GET", kDateTimePath).size(), 3);
    // Waits fall between tries only: three tries give two waits, with none after the last failure.
    EXPECT_EQ(g_waits, (std::vector<int>{7, 7}));
    // (The logger wraps long records at a blank, so the text stops short of it.)
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Try # 3 was unsuccessful to get the current Aro DateTime, "
                                                      "unable get the current Aro DateTime after")),
              1);

    g_waits.clear();
    act(QStringLiteral("managers"), {{"datetime", "2026-12-27T01:02:03Z"}});
    act(QStringLiteral("datetime_fail"), {{"count", 1}});
    EXPECT_EQ(nyr.getControllerDateTimeWithRetry(etag), QStringLiteral("2026-12-27T01:02:03Z"));
    // The journal runs on from the first phase: 3 failed tries, then one failure and one success,
    // make 5. That single failure accounts for the one wait of 7 below.
    EXPECT_EQ(requests("GET", kDateTimePath).size(), 5);
    EXPECT_EQ(g_waits, (std::vector<int>{7}));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Successfully retrieved the Aro DateTime, Current Aro DateTime = "
                                                     "2026-12-27T01:02:03Z.")),
              1);
}

TEST_F(NamespaceCache, ClearingMessageIdsKeepsTheProductsWrite)
{
    QJsonObject root = validRoot();
    // With this requestor the clearing covers the product's document as well as the agent's
    // Settings.
    root.insert("OperationRequestor", "KivCendra");
    place(kRootPath, root);
    place(kSettingsPath, validSettings());
    act(QStringLiteral("baseline_settings"),
        {{"InstallState", QJsonObject{{"State", "Staged"}, {"AdditionalMessageIDs", QJsonArray{"vek.3.0.0.Success"}}}},
         {"InstallType", "FirmwareOnly"}});
    // Arms a write by the product that lands between the agent's read and its PUT, so the tag the
    // agent holds is out of date when it writes.
    act(QStringLiteral("product_write"), {{"doc", QJsonObject{{"InstallType", "FirmwareAndOSDrivers"}}}});
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    ASSERT_EQ(nyr.readNamespace(QStringLiteral("KIVVEK"), etag, false), 0);

    EXPECT_EQ(nyr.clearAdditionalMessageIDs(true), 0);
    // Settings: read, then written with the read's tag.
    const QList<QJsonObject> settingsPuts = requests("PUT", kSettingsPath);
    ASSERT_EQ(settingsPuts.size(), 1);
    EXPECT_FALSE(header(settingsPuts[0], QStringLiteral("If-Match")).isEmpty());
    EXPECT_FALSE(stored(kSettingsPath).contains("AdditionalMessageIDs"));
    // The product wrote between the read and the write: 412, read again,
    // decided again, and the product's member survives.
    const QList<QJsonObject> puts = requests("PUT", kBaselinePath);
    ASSERT_EQ(puts.size(), 2);
    EXPECT_FALSE(header(puts[0], QStringLiteral("If-Match")).isEmpty());
    EXPECT_EQ(puts[0].value("status").toInt(), 412);
    EXPECT_EQ(puts[1].value("status").toInt(), 200);
    // A different tag shows that the document was read again after the 412; resending the old tag
    // would be refused again, and sending none would overwrite the product's change.
    EXPECT_NE(header(puts[1], QStringLiteral("If-Match")), header(puts[0], QStringLiteral("If-Match")));
    const QJsonObject product = stored(kBaselinePath);
    EXPECT_EQ(product.value("InstallType").toString(), QStringLiteral("FirmwareAndOSDrivers"));
    // Only AdditionalMessageIDs is taken out of InstallState; its State member stays, and so does
    // the InstallType the product has just written.
    EXPECT_EQ(product.value("InstallState").toObject(), (QJsonObject{{"State", "Staged"}}));
}

TEST_F(NamespaceCache, ClearingMessageIdsWritesNothingAfterAFailedRead)
{
    CNYRInterface nyr(m_adapter.get(), false, false);
    QString etag;
    // The root says the product asked, but neither document can be read.
    QJsonObject root = validRoot();
    root.insert("OperationRequestor", "KivCendra");
    place(kRootPath, root);
    ASSERT_EQ(nyr.readNamespace(QStringLiteral("KIVVEK"), etag, false), 0);
    EXPECT_EQ(nyr.clearAdditionalMessageIDs(true), 72);
    EXPECT_TRUE(requests("PUT", kSettingsPath).isEmpty());

    place(kSettingsPath, validSettings());
    // Settings can now be read and is written once, although the product's half still fails. The
    // halves are handled separately, and the failure of one is still returned.
    EXPECT_EQ(nyr.clearAdditionalMessageIDs(true), 72);
    EXPECT_EQ(requests("PUT", kSettingsPath).size(), 1);
    EXPECT_TRUE(requests("PUT", kBaselinePath).isEmpty());

    // Another requestor: only the agent's Settings are written.
    CNYRInterface own(m_adapter.get(), false, false);
    place(kRootPath, validRoot());
    ASSERT_EQ(own.readNamespace(QStringLiteral("KIVVEK"), etag, false), 0);
    // The product's document can be read from here on, so the unchanged GET count below is due to
    // the requestor and not to a failure.
    act(QStringLiteral("baseline_settings"), {{"InstallState", QJsonObject{{"State", "Staged"}}}});
    const int productReads = requests("GET", kBaselinePath).size();
    EXPECT_EQ(own.clearAdditionalMessageIDs(true), 0);
    EXPECT_EQ(requests("GET", kBaselinePath).size(), productReads);
    // One PUT from the earlier clearing plus this one.
    EXPECT_EQ(requests("PUT", kSettingsPath).size(), 2);
}
