// Provider registration, its undo and recovery, and the provider's removal,
// over a controller played at the adapter's raw exchange.
#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "datafiles.h"
#include "namespacedocs.h"
#include "fakecontroller.h"
#include "records/namespacerecords.h"

#include <gtest/gtest.h>

using adaptertest::FakeController;
using globaltest::countLogLines;

namespace {

// Kept with its trailing slash because the tests build member addresses by appending "1/" and
// compare whole request strings such as "rawpost " plus this path.
const QString kProviders = QStringLiteral("/redfish/v1/Providers/");
const QString kRoot = QStringLiteral("/redfish/v1/systems/1/kivvek/");
// The ".." stays unresolved on purpose: the log message about the created file is compared with
// this exact text. The path also resolves on disk only while /opt/vek/bin exists, which is why
// SetUp makes that directory.
const QString kRecovery = QStringLiteral("/opt/vek/bin/../data/VEKRegisterSequence.json");

// Stands in for the adapter's wait between attempts, so tests that refuse a request three times in
// a row finish without real delays.
void noWait(int) {}

// Each test talks to a controller whose provider list starts empty and reads the result from three
// places: the ordered request list, the controller's stored documents and the log. Request strings
// have the form "verb path", so order and target are checked together.
class Registration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        QDir().mkpath(QStringLiteral("/opt/vek/bin"));
        // The hook is a static shared by all adapters in the process, so the old value is saved
        // before it is replaced and put back in TearDown.
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noWait;
        // The empty Members array is the starting state the tests count from: a registration that
        // stays in place makes it one entry, an undone one brings it back to none.
        controller.set(kProviders, R"({"Members":[]})");
        controller.attach(adapter);
        vektest::fillValidRoot(root);
        vektest::fillValidSettings(settings);
    }
    void TearDown() override
    {
        CNYRAdapter::s_retrySleep = m_savedSleep;
        // The unreadable-content case leaves its file in place by design; removing it here keeps
        // it out of the next test.
        QFile::remove(kRecovery);
    }
    int registerNow(bool force) { return adapter.registerProvider(root, settings, inventory, force); }

    // Everything a registration sends after the provider POST's read-back.
    static QStringList pages()
    {
        // Each of the four pages gives a write followed by its read-back, so the list holds eight
        // entries, the first being the write and the second the read of the root page itself.
        QStringList out;
        for (const char *p : {"", "settings/", "systeminventory/", "tasksettings/"})
            out << QStringLiteral("rawput ") + kRoot + p << QStringLiteral("rawget ") + kRoot + p;
        return out;
    }

    CNYRAdapter adapter{QStringLiteral("/opt/vek/bin"), false, true};
    FakeController controller;
    CKIVToolsNS root;
    CKIVToolsSettingsNS settings;
    CKIVToolsSystemInventoryNS inventory;
    // Holds the replaced wait function between SetUp and TearDown.
    void (*m_savedSleep)(int) = nullptr;
};

// A full registration is 20 requests: the POST and its read-back, eight page requests, then ten
// compressed uploads. The test cuts the list at those borders, so an added or moved request shifts
// the later slices and fails them.
TEST_F(Registration, RegistersInOrderOnceUnlessForced)
{
    ASSERT_EQ(registerNow(false), 0);
    const QStringList sent = controller.requests;
    ASSERT_GE(sent.size(), 12);
    EXPECT_EQ(sent.mid(0, 2), QStringList({QStringLiteral("rawpost ") + kProviders, QStringLiteral("rawget ") + kProviders}));
    EXPECT_EQ(sent.mid(2, 8), pages());
    const QStringList uploads = sent.mid(10);
    // Has to be fatal, since the lines below index entries 0 to 9 directly.
    ASSERT_EQ(uploads.size(), 10) << uploads.join('\n').toStdString();
    for (const QString &u : uploads)
        EXPECT_TRUE(u.startsWith(QStringLiteral("putcompressed "))) << u.toStdString();
    EXPECT_TRUE(uploads[0].contains(QStringLiteral("/en/")));
    EXPECT_TRUE(uploads[1].contains(QStringLiteral("/jp/")));
    // The first pair of uploads goes English then Japanese; the remaining four pairs go the other
    // way round. With i = 2, entry 2 is /jp/ and entry 3 is /en/, and so on up to entry 9.
    for (int i = 2; i < 10; i += 2) {
        EXPECT_TRUE(uploads[i].contains(QStringLiteral("/jp/"))) << uploads[i].toStdString();
        EXPECT_TRUE(uploads[i + 1].contains(QStringLiteral("/en/"))) << uploads[i + 1].toStdString();
    }
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Namespace path=/redfish/v1/systems/1/kivvek/")), 1);

    // After a success the adapter answers 0 without contacting the controller; with force set it
    // starts again from the provider POST.
    controller.requests.clear();
    EXPECT_EQ(registerNow(false), 0);
    EXPECT_TRUE(controller.requests.isEmpty());
    EXPECT_EQ(registerNow(true), 0);
    ASSERT_FALSE(controller.requests.isEmpty());
    EXPECT_EQ(controller.requests.first(), QStringLiteral("rawpost ") + kProviders);
}

TEST_F(Registration, FailedPageWithProviderRemovedReturnsTheFailure)
{
    // Three refusals use up every attempt at the root page. The total of three writes also shows
    // that the later pages are not tried once the first has failed, and the single DELETE is the
    // undo.
    controller.refuse("rawput", kRoot, 18, QByteArray(), 3);
    EXPECT_EQ(registerNow(false), 18);
    EXPECT_EQ(controller.requestsOf(QStringLiteral("rawput")).size(), 3);
    EXPECT_EQ(controller.requestsOf(QStringLiteral("rawdelete")).size(), 1);
    EXPECT_TRUE(controller.document(kProviders).value(QStringLiteral("Members")).toArray().isEmpty());
    EXPECT_FALSE(QFile::exists(kRecovery));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("VEK provider deregistered successfully")), 1);

    // Nothing is registered: the next call without force registers.
    controller.requests.clear();
    // The three refusals are spent by now, so this call can succeed. That it sends the POST
    // without force shows that the failed attempt was not remembered as a registration.
    EXPECT_EQ(registerNow(false), 0);
    EXPECT_EQ(controller.requests.first(), QStringLiteral("rawpost ") + kProviders);
}

TEST_F(Registration, APageThatChangedUnderUsKeepsTheProvider)
{
    // 412: the page is there and another writer changed it.
    controller.refuse("rawput", kRoot, 17, QByteArray(), 3);
    // The undo depends on the code: with 18 the provider is deleted again, with 17 it stays listed
    // and no recovery file is written, although the call still reports the failure.
    EXPECT_EQ(registerNow(false), 17);
    EXPECT_TRUE(controller.requestsOf(QStringLiteral("rawdelete")).isEmpty());
    EXPECT_EQ(controller.document(kProviders).value(QStringLiteral("Members")).toArray().size(), 1);
    EXPECT_FALSE(QFile::exists(kRecovery));
}

TEST_F(Registration, FailedUndoLeavesARecoveryFileThatIsReplayedAtOnce)
{
    struct Case
    {
        const char *page;
        int sequence;
    };
    for (const Case &c : {Case{"", 5}, Case{"settings/", 4}, Case{"tasksettings/", 2}}) {
        SCOPED_TRACE(c.page);
        // A new adapter and controller for each page, so neither refusals nor registration state
        // carry over from the previous case.
        CNYRAdapter fresh(QStringLiteral("/opt/vek/bin"), false, true);
        FakeController rest;
        rest.set(kProviders, R"({"Members":[]})");
        rest.attach(fresh);
        rest.refuse("rawput", kRoot + c.page, 18);
        // Refusing the DELETE of the member that the POST created is what makes the undo fail, and
        // the failed undo is what leads to the recovery file.
        rest.refuse("rawdelete", kProviders + "1/", 18);
        const QString created = QStringLiteral("Recovery file ") + kRecovery + QStringLiteral(" is created");
        // The log keeps growing over the three cases, so the message is counted relative to this
        // value.
        const int before = countLogLines(LOG_ERROR, created);
        EXPECT_EQ(fresh.registerProvider(root, settings, inventory, false), 18);
        EXPECT_EQ(countLogLines(LOG_ERROR, created), before + 1);
        // Replayed in the same call: registries (unless the sequence is 1)
        // and schemas, then removed.
        const QStringList uploads = rest.requestsOf(QStringLiteral("putcompressed"));
        // Pages are sent before uploads, so the failed registration itself never got as far as an
        // upload. All ten therefore come from the replay: two registries and eight schemas.
        EXPECT_EQ(uploads.size(), 10);
        EXPECT_FALSE(QFile::exists(kRecovery));
    }
}

TEST_F(Registration, RecoveryFileIsReplayedByWhatItHolds)
{
    struct Case
    {
        QByteArray content;
        int uploads;
        bool staysBehind;
    };
    // Sequence 1 skips the two registry uploads, hence 8 instead of 10. Content that does not
    // parse sends nothing and the file is left where it is.
    const Case cases[] = {
        {R"({"RegisterSequence":5})", 10, false},
        {R"({"RegisterSequence":1})", 8, false},
        {"not json", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        ASSERT_TRUE(vektest::writeFile(kRecovery, c.content));
        controller.requests.clear();
        adapter.recoverRegistration();
        // Comparing the total with the upload count as well shows that a replay sends uploads and
        // nothing else: no provider POST, no page and no DELETE.
        EXPECT_EQ(controller.requests.size(), c.uploads) << controller.requests.join('\n').toStdString();
        EXPECT_EQ(controller.requestsOf(QStringLiteral("putcompressed")).size(), c.uploads);
        EXPECT_EQ(QFile::exists(kRecovery), c.staysBehind);
    }
    EXPECT_GE(countLogLines(LOG_INFO, QStringLiteral("Failed to read from file ../data/VEKRegisterSequence.json")), 1);
}

TEST_F(Registration, RefusedPostDiagnosesAndReturnsItsCode)
{
    controller.refuse("rawpost", kProviders, 21);
    // Supplies a firmware version below the 2.30 limit, which makes the diagnosis after the
    // refused POST choose the upgrade advice. The advice goes to standard output, not to the log,
    // so the output is captured.
    adapter.setVersionRead([](bool, int &generation, float &version, QString &) {
        generation = 4;
        version = 2.20f;
        return 0;
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(registerNow(false), 21);
    // Pushes text still buffered by the C library into the capture before it is read.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Current Aro version is less than v2.30. Upgrade Aro firmware to v2.30 or higher"), std::string::npos) << out;
    // A refused POST ends the registration before any page is written, so there is nothing to
    // undo.
    EXPECT_TRUE(controller.requestsOf(QStringLiteral("rawput")).isEmpty());
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Failed to register VEK as external provider")), 1);
}

TEST_F(Registration, DeregisterRemovesTheAgentsProviderOnly)
{
    ASSERT_EQ(registerNow(false), 0);
    QString etag;
    // Drops the registration's own requests, so the lists below hold what the removal sent.
    controller.requests.clear();
    EXPECT_EQ(adapter.deregisterProvider(etag), 20); // the DELETE's 204
    EXPECT_EQ(controller.requestsOf(QStringLiteral("rawdelete")), QStringList(QStringLiteral("rawdelete ") + kProviders + "1/"));

    // None left: 0 and no DELETE.
    controller.requests.clear();
    // The result tells the cases apart: 20 when a provider was deleted, 0 when the list held none,
    // and the read's own code when the list could not be fetched.
    EXPECT_EQ(adapter.deregisterProvider(etag), 0);
    EXPECT_TRUE(controller.requestsOf(QStringLiteral("rawdelete")).isEmpty());

    // A provider list that cannot be read is a failure, not "none found".
    controller.refuse("rawget", kProviders, 18);
    EXPECT_EQ(adapter.deregisterProvider(etag), 18);
    EXPECT_TRUE(controller.requestsOf(QStringLiteral("rawdelete")).isEmpty());
}

} // namespace
