// Registration, virtual media and the log upload through the adapter's real
// session over the host channel to the controller simulator, in the
// Production state: what the simulator's journal and BLOB store show.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "channel/pask.h"
#include "datafiles.h"
#include "namespacedocs.h"
#include "productionroad.h"
#include "namespaces/enginelogs.h"
#include "records/namespacerecords.h"
#include "namespaces/nyrinterface.h"
#include "security/security.h"
#include "testhelpers.h"

namespace {

// Runs the adapter's calls against a started simulator and compares return codes with what the
// simulator recorded. The fixture prepares the data files, the retry pause and the plain channels
// first, so a test body has only to build its CNYRAdapter. Request checks work on slices:
// journalSize() is taken before a call and handed to records() or requests(), so earlier traffic
// stays out of the comparison. The upload tests register a FakeEngine for the length of one gather
// and read the stored objects back with the simulator's blob_dump.
const QString kRoot = QStringLiteral("/redfish/v1/systems/1/kivvek/");
const QString kDevice2 = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");

// Put into CNYRAdapter::s_retrySleep by the fixture, so that a call which runs through several
// tries costs no real time.
void noWait(int) {}

// Leaves an archive of `size` bytes.
struct FakeEngine : CEngineLogs
{
    // Read when gatherEngineLogs() runs, so a test may set it after constructing the engine. With
    // 40000 the upload makes three chunks: 15280 + 15280 + 9440.
    qint64 size = 100;
    QString archive = QStringLiteral("/opt/vek/logs/stagingdirectory/gatherlogs.zip");
    bool isRUKDebrandedVersion(const QString &) override { return true; }
    // Ignores the requested options and leaves the archive at its fixed place inside the staging
    // directory, which the upload tests create beforehand. The content depends on `size` alone,
    // which lets a test rebuild the expected bytes for comparison.
    bool gatherEngineLogs(const QString &, int, int, const QString &, QString &path, int, bool) override
    {
        vektest::writeFile(archive, vektest::pseudoRandomBytes(size));
        path = archive;
        return true;
    }
};

class ProviderRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        QDir().mkpath(QStringLiteral("/opt/vek/bin"));
        // The pause hook is static and so shared by every adapter in the process; the old value is
        // kept for TearDown before it is replaced.
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noWait;
        // A fatal failure inside this helper returns from the helper only. gtest then skips the
        // test body but still runs TearDown, which has to cope with a half-started road.
        adaptertest::startProductionRoad(m_sim);
    }
    void TearDown() override
    {
        // The adapter of a test body is a local and already destroyed here. The helper ends the
        // channel layer first and the simulator process last.
        adaptertest::stopProductionRoad(m_sim);
        CNYRAdapter::s_retrySleep = m_savedSleep;
    }
    // "METHOD path" of every REST request after the first `from`, session
    // log-ins left out.
    QList<QJsonObject> records(int from = 0) { return adaptertest::restRecords(m_sim.get(), from); }
    QStringList requests(int from = 0) { return adaptertest::restRequests(m_sim.get(), from); }
    // Counts raw journal entries, log-ins included, because restRecords() skips `from` entries
    // before it filters. With 12 entries of which 2 are log-ins, the right start is 12;
    // requests().size() would give 10 and let old requests back in.
    int journalSize() { return m_sim->journal(QStringLiteral("rest")).size(); }

    std::unique_ptr<vektest::ArosimProcess> m_sim;
    void (*m_savedSleep)(int) = nullptr;
};

TEST_F(ProviderRoad, RegistersInOrderOnceUnlessForced)
{
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    CKIVToolsNS root;
    vektest::fillValidRoot(root);
    CKIVToolsSettingsNS settings;
    vektest::fillValidSettings(settings);
    CKIVToolsSystemInventoryNS inventory;
    ASSERT_EQ(adapter.registerProvider(root, settings, inventory, false), 0);
    const QStringList sent = requests();
    // 2 requests for the provider, 4 pages with a PUT and a GET each, and 10 uploads: 2 + 8 + 10.
    // The slices below rely on this count, hence the ASSERT.
    ASSERT_EQ(sent.size(), 20) << sent.join('\n').toStdString();
    EXPECT_EQ(sent.mid(0, 2), QStringList({"POST /redfish/v1/Providers/", "GET /redfish/v1/Providers/"}));
    QStringList pages;
    // The empty name stands for the root page itself. Each page is read back directly after its
    // own PUT, before the next page is sent.
    for (const char *p : {"", "settings/", "systeminventory/", "tasksettings/"})
        pages << QStringLiteral("PUT ") + kRoot + p << QStringLiteral("GET ") + kRoot + p;
    EXPECT_EQ(sent.mid(2, 8), pages);
    const QStringList uploads = sent.mid(10);
    for (const QString &u : uploads)
        EXPECT_TRUE(u.startsWith(QLatin1String("PUT "))) << u.toStdString(); // no read-back
    // The first pair goes out in the order en, jp; the schema pairs after it go the other way
    // round, jp before en.
    EXPECT_TRUE(uploads[0].contains(QLatin1String("/en/"))) << uploads[0].toStdString();
    EXPECT_TRUE(uploads[1].contains(QLatin1String("/jp/"))) << uploads[1].toStdString();
    // Order of the schema uploads. It differs from the page order above: here TaskSettings comes
    // before SystemInventory.
    const char *schemas[] = {"VEK", "Settings", "TaskSettings", "SystemInventory"};
    // Steps through the pairs at 2/3, 4/5, 6/7 and 8/9; (i - 2) / 2 turns these into the schema
    // indexes 0 to 3.
    for (int i = 2; i < 10; i += 2) {
        SCOPED_TRACE(schemas[(i - 2) / 2]);
        EXPECT_TRUE(uploads[i].contains(QLatin1String("/jp/"))) << uploads[i].toStdString();
        EXPECT_TRUE(uploads[i + 1].contains(QLatin1String("/en/"))) << uploads[i + 1].toStdString();
        // Keeps just the text after the second-last slash, so both languages of a schema must end
        // in the same name although their full paths differ.
        EXPECT_EQ(uploads[i].section(QLatin1Char('/'), -2), uploads[i + 1].section(QLatin1Char('/'), -2));
    }
    EXPECT_TRUE(uploads[2].contains(QLatin1String("VEK"), Qt::CaseInsensitive)) << uploads[2].toStdString();
    EXPECT_TRUE(uploads[4].contains(QLatin1String("Settings"), Qt::CaseInsensitive)) << uploads[4].toStdString();
    EXPECT_TRUE(uploads[6].contains(QLatin1String("TaskSettings"), Qt::CaseInsensitive)) << uploads[6].toStdString();
    EXPECT_TRUE(uploads[8].contains(QLatin1String("SystemInventory"), Qt::CaseInsensitive)) << uploads[8].toStdString();
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Namespace path=/redfish/v1/systems/1/kivvek/")), 1);

    // The same adapter object remembers its successful registration: the unforced repeat answers 0
    // without any request, while the forced one starts over from the POST.
    int before = journalSize();
    EXPECT_EQ(adapter.registerProvider(root, settings, inventory, false), 0);
    EXPECT_TRUE(requests(before).isEmpty()) << requests(before).join('\n').toStdString();
    before = journalSize();
    EXPECT_EQ(adapter.registerProvider(root, settings, inventory, true), 0);
    ASSERT_FALSE(requests(before).isEmpty());
    EXPECT_EQ(requests(before).first(), QStringLiteral("POST /redfish/v1/Providers/"));
}

TEST_F(ProviderRoad, VirtualMediaSearchMountUnmountAndMaximumConnections)
{
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    QString path;
    ASSERT_EQ(adapter.getVirtualMediaPath(path, QStringLiteral("DVD")), 0);
    EXPECT_EQ(path, kDevice2);
    // The search walks from the manager collection down to the devices and stops at the first that
    // takes the medium: device 1 is no DVD, device 2 is.
    EXPECT_EQ(requests(), QStringList({"GET /redfish/v1/Managers/", "GET /redfish/v1/Managers/1/",
                                       "GET /redfish/v1/Managers/1/VirtualMedia/",
                                       "GET /redfish/v1/Managers/1/VirtualMedia/1/",
                                       "GET /redfish/v1/Managers/1/VirtualMedia/2/"}));
    // The second lookup of the same type must be answered from the adapter's memory, hence an
    // empty slice.
    int from = journalSize();
    ASSERT_EQ(adapter.getVirtualMediaPath(path, QStringLiteral("DVD")), 0);
    EXPECT_TRUE(requests(from).isEmpty());
    // Each media type keeps its own device.
    ASSERT_EQ(adapter.getVirtualMediaPath(path, QStringLiteral("Floppy")), 0);
    EXPECT_EQ(path, QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1/"));

    QString etag;
    int before = journalSize();
    ASSERT_EQ(adapter.mountImage(QStringLiteral("https://192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 0);
    QList<QJsonObject> sent = records(before);
    // Just the PATCH and its read-back: the DVD path is known from the lookup above, so no search
    // precedes them.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].value("method").toString(), QStringLiteral("PATCH"));
    EXPECT_EQ(sent[0].value("path").toString(), kDevice2);
    // Compared as parsed objects, so key order and spacing in the body don't matter. The unmount
    // body below is compared byte for byte.
    EXPECT_EQ(QJsonDocument::fromJson(sent[0].value("body").toString().toUtf8()).object(),
              QJsonObject({{"Image", "https://192.0.2.10/b.iso"},
                           {"Oem", QJsonObject{{"Brel", QJsonObject{{"BootOnNextServerReset", false}}}}}}));
    EXPECT_EQ(sent[1].value("method").toString(), QStringLiteral("GET"));
    EXPECT_EQ(sent[1].value("path").toString(), kDevice2);
    // Asks the simulator directly instead of the adapter, so the mounted state is confirmed
    // independently of the adapter's own read-back.
    const QJsonObject device = m_sim->control({{"action", "rest_get"}, {"path", kDevice2}});
    EXPECT_TRUE(device.value("doc").toObject().value("Inserted").toBool()) << QJsonDocument(device).toJson().toStdString();

    before = journalSize();
    ASSERT_EQ(adapter.unmountImage(QStringLiteral("DVD")), 0);
    sent = records(before);
    ASSERT_GE(sent.size(), 1);
    EXPECT_EQ(sent[0].value("method").toString(), QStringLiteral("PATCH"));
    EXPECT_EQ(sent[0].value("body").toString().toUtf8(), QByteArray(R"({"Image":null})"));
    EXPECT_GE(globaltest::countLogLines(LOG_INFO, QStringLiteral("ret:0")), 1);

    // From here the controller reports its connection limit. The adapter sends the PATCH three
    // times, then gives up with 29, and no read-back follows a refused mount.
    ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"max_connections", true}}));
    before = journalSize();
    EXPECT_EQ(adapter.mountImage(QStringLiteral("https://192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 29);
    EXPECT_EQ(requests(before), QStringList({"PATCH " + kDevice2, "PATCH " + kDevice2, "PATCH " + kDevice2}));
}

TEST_F(ProviderRoad, LogUploadOfThreeChunksIntoTheBlobStore)
{
    const QString staging = QStringLiteral("/opt/vek/logs/stagingdirectory");
    QDir().mkpath(CNYRInterface::scratchDirectory());
    QDir().mkpath(staging);
    FakeEngine engine;
    engine.size = 40000;
    // The registered pointer refers to a local object, so it must be taken back before `engine`
    // goes out of scope.
    CEngineLogs::setRegistered(&engine);
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    CNYRInterface nyr(&adapter, true, false);
    const int rc = nyr.gatherOfflineLogs(staging, QStringLiteral("Stage"));
    // Unregistered before the result is checked: a failing ASSERT returns at once and would leave
    // a dangling engine behind for later tests.
    CEngineLogs::setRegistered(nullptr);
    ASSERT_EQ(rc, 0);
    const QJsonObject dump = m_sim->control({{"action", "blob_dump"}, {"namespace", "tmp"}});
    QMap<QString, QByteArray> objects;
    for (const QJsonValue &v : dump.value("objects").toArray())
        objects[v.toObject().value("key").toString()] = QByteArray::fromBase64(v.toObject().value("data").toString().toLatin1());
    EXPECT_EQ(objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_NCHUNKS")), QByteArray("3"));
    // Three chunks and the NCHUNKS object that holds their number as text.
    ASSERT_EQ(objects.size(), 4) << QJsonDocument(dump).toJson().toStdString();
    EXPECT_EQ(objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK0")).size(), 15280);
    EXPECT_EQ(objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK1")).size(), 15280);
    EXPECT_EQ(objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK2")).size(), 9440);
}

// A chunk whose write fails on the first of the adapter's tries: the retry
// starts from the entry that try left, and every chunk is stored whole.
TEST_F(ProviderRoad, LogUploadWithAChunkWriteThatFailsOnceStoresWholeChunks)
{
    const QString staging = QStringLiteral("/opt/vek/logs/stagingdirectory");
    QDir().mkpath(CNYRInterface::scratchDirectory());
    QDir().mkpath(staging);
    FakeEngine engine;
    engine.size = 40000;
    CEngineLogs::setRegistered(&engine);
    QString error;
    // Only the first write to CHUNK1 fails; CHUNK0 and CHUNK2 are not affected. The gather as a
    // whole must still answer 0.
    ASSERT_TRUE(m_sim->act(QStringLiteral("blob_write_fault"),
                           {{"key", "FWU_KIVRUKDETAILLOG_CHUNK1"}, {"count", 1}}, &error))
        << error.toStdString();
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    CNYRInterface nyr(&adapter, true, false);
    const int rc = nyr.gatherOfflineLogs(staging, QStringLiteral("Stage"));
    CEngineLogs::setRegistered(nullptr);
    ASSERT_EQ(rc, 0);
    // The same bytes FakeEngine wrote for this size, made afresh, so the chunks are checked by
    // content and not just by length.
    const QByteArray archive = vektest::pseudoRandomBytes(40000);
    const QJsonObject dump = m_sim->control({{"action", "blob_dump"}, {"namespace", "tmp"}});
    QMap<QString, QByteArray> objects;
    for (const QJsonValue &v : dump.value("objects").toArray())
        objects[v.toObject().value("key").toString()] = QByteArray::fromBase64(v.toObject().value("data").toString().toLatin1());
    ASSERT_EQ(objects.size(), 4) << QJsonDocument(dump).toJson().toStdString();
    EXPECT_EQ(objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_NCHUNKS")), QByteArray("3"));
    // Chunk i starts at i * 15280. For i = 2 that is 30560, and mid() returns the remaining 9440
    // bytes although 15280 are asked for.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK%1").arg(i)), archive.mid(i * 15280, 15280))
            << i;
}

} // namespace
