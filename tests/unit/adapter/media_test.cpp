// Virtual media, the controller's clock, the certificate log-in state and the
// manager questions, over a controller played at the adapter's raw exchange.
#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "fakecontroller.h"

#include <gtest/gtest.h>

using adaptertest::FakeController;
using globaltest::countLogLines;

namespace {

const QString kManagers = QStringLiteral("/redfish/v1/Managers/");
const QString kManager = QStringLiteral("/redfish/v1/Managers/1/");
const QString kMedia = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/");
const QString kDevice1 = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1/");
const QString kDevice2 = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");
const QString kMaxConnections = QStringLiteral("Maximum number of connections are already established");

void noWait(int) {}

class Media : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noWait;
        controller.set(kManagers, R"({"Members":[{"@odata.id":"/redfish/v1/Managers/1/"}]})");
        controller.set(kManager, R"({"VirtualMedia":{"@odata.id":"/redfish/v1/Managers/1/VirtualMedia/"}})");
        controller.set(kMedia, R"({"Members":[{"@odata.id":"/redfish/v1/Managers/1/VirtualMedia/1/"},)"
                               R"({"@odata.id":"/redfish/v1/Managers/1/VirtualMedia/2/"}]})");
        controller.set(kDevice1, R"({"MediaTypes":["Floppy","USBStick"],"Inserted":false})");
        controller.set(kDevice2, R"({"MediaTypes":["CD","dvd"],"Inserted":false,"Oem":{"Brel":{"x":1}}})");
        // An image URL inserts, null ejects.
        controller.onPatch = [](const QString &, QJsonObject &doc, const QJsonObject &patch) {
            doc[QStringLiteral("Image")] = patch.value(QStringLiteral("Image"));
            doc[QStringLiteral("Inserted")] = !patch.value(QStringLiteral("Image")).isNull();
        };
        controller.attach(adapter);
    }
    void TearDown() override { CNYRAdapter::s_retrySleep = m_savedSleep; }

    QStringList gets(const QStringList &paths)
    {
        QStringList out;
        for (const QString &p : paths)
            out << QStringLiteral("rawget ") + p;
        return out;
    }

    CNYRAdapter adapter{QStringLiteral("/opt/vek/bin"), false, true};
    FakeController controller;
    void (*m_savedSleep)(int) = nullptr;
};

TEST_F(Media, SearchWalksOnceAndEachMediaTypeKeepsItsOwnDevice)
{
    QString path;
    ASSERT_EQ(adapter.getVirtualMediaPath(path, QStringLiteral("DVD")), 0);
    EXPECT_EQ(path, kDevice2); // "dvd" among the types matches "DVD"
    EXPECT_EQ(controller.requests, gets({kManagers, kManager, kMedia, kDevice1, kDevice2}));

    controller.requests.clear();
    QString again;
    ASSERT_EQ(adapter.getVirtualMediaPath(again, QStringLiteral("DVD")), 0);
    EXPECT_EQ(again, kDevice2);
    EXPECT_TRUE(controller.requests.isEmpty());

    // A floppy image must not go to the DVD device: the floppy is searched.
    QString floppy;
    ASSERT_EQ(adapter.getVirtualMediaPath(floppy, QStringLiteral("Floppy")), 0);
    EXPECT_EQ(floppy, kDevice1);
    EXPECT_EQ(controller.requests, gets({kManagers, kManager, kMedia, kDevice1}));
}

TEST_F(Media, FailuresBelowTheManagersAreSkipped)
{
    struct Case
    {
        const char *name;
        std::function<void(FakeController &)> arrange;
        int result;
        QString path;
    };
    const QList<Case> cases = {
        {"single object as Members", [](FakeController &c) {
             c.set(kMedia, R"({"Members":{"@odata.id":"/redfish/v1/Managers/1/VirtualMedia/2/"}})");
         }, 0, kDevice2},
        {"a device whose GET fails", [](FakeController &c) { c.refuse("rawget", kDevice1, 18); }, 0, kDevice2},
        {"Managers GET fails", [](FakeController &c) { c.refuse("rawget", kManagers, 72); }, 72, QString()},
        {"no device of the type", [](FakeController &c) {
             c.set(kDevice2, R"({"MediaTypes":["CD"]})");
         }, 0, QString()},
        {"manager GET fails, last GET's code", [](FakeController &c) { c.refuse("rawget", kManager, 18); }, 18,
         QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CNYRAdapter fresh(QStringLiteral("/opt/vek/bin"), false, true);
        FakeController controller2 = controller;
        controller2.attach(fresh);
        c.arrange(controller2);
        QString path;
        EXPECT_EQ(fresh.getVirtualMediaPath(path, QStringLiteral("DVD")), c.result);
        EXPECT_EQ(path, c.path);
    }
}

TEST_F(Media, LegacyLayoutIsWalkedThroughLinks)
{
    CNYRAdapter legacy(QStringLiteral("/opt/vek/bin"), false, false);
    FakeController rest;
    rest.set(QStringLiteral("/rest/v1/Managers"), R"({"links":{"Member":[{"href":"/rest/v1/Managers/1"}]}})");
    rest.set(QStringLiteral("/rest/v1/Managers/1"), R"({"links":{"VirtualMedia":{"href":"/rest/v1/Managers/1/VirtualMedia"}}})");
    rest.set(QStringLiteral("/rest/v1/Managers/1/VirtualMedia"),
             R"({"links":{"Member":[{"href":"/rest/v1/Managers/1/VirtualMedia/1"},{"href":"/rest/v1/Managers/1/VirtualMedia/2"}]}})");
    rest.set(QStringLiteral("/rest/v1/Managers/1/VirtualMedia/1"), R"({"MediaTypes":["Floppy"]})");
    rest.set(QStringLiteral("/rest/v1/Managers/1/VirtualMedia/2"), R"({"MediaTypes":["DVD"]})");
    rest.attach(legacy);
    QString path, etag;
    ASSERT_EQ(legacy.findVirtualMediaLegacy(path, QStringLiteral("dvd"), etag), 0);
    EXPECT_EQ(path, QStringLiteral("/rest/v1/Managers/1/VirtualMedia/2"));
}

TEST_F(Media, MountSendsTheOemBlockForDvdOnlyAndReadsBack)
{
    QString etag;
    ASSERT_EQ(adapter.mountImage(QStringLiteral("https://192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 0);
    const int patch = controller.requests.indexOf(QStringLiteral("rawpatch ") + kDevice2);
    ASSERT_GE(patch, 0);
    EXPECT_EQ(controller.requestsOf(QStringLiteral("rawpatch")).size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(controller.bodies[patch].toUtf8()).object(),
              QJsonDocument::fromJson(R"({"Image":"https://192.0.2.10/b.iso","Oem":{"Brel":{"BootOnNextServerReset":false}}})").object());
    EXPECT_EQ(controller.requests.mid(patch + 1), QStringList(QStringLiteral("rawget ") + kDevice2));
    EXPECT_TRUE(adapter.isVirtualMediaMounted(QStringLiteral("DVD"), etag));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Aro Virtual media is mounted :YES")), 1);

    ASSERT_EQ(adapter.mountImage(QStringLiteral("https://192.0.2.10/f.img"), QStringLiteral("Floppy"), etag), 0);
    const int floppy = controller.requests.lastIndexOf(QStringLiteral("rawpatch ") + kDevice1);
    ASSERT_GE(floppy, 0);
    EXPECT_EQ(QJsonDocument::fromJson(controller.bodies[floppy].toUtf8()).object(),
              QJsonDocument::fromJson(R"({"Image":"https://192.0.2.10/f.img"})").object());
}

TEST_F(Media, UnmountSendsNullImage)
{
    QString etag;
    ASSERT_EQ(adapter.mountImage(QStringLiteral("https://192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 0);
    ASSERT_EQ(adapter.unmountImage(QStringLiteral("DVD")), 0);
    const int patch = controller.requests.lastIndexOf(QStringLiteral("rawpatch ") + kDevice2);
    EXPECT_EQ(controller.bodies[patch].simplified().remove(QLatin1Char(' ')), QStringLiteral("{\"Image\":null}"));
    EXPECT_GE(countLogLines(LOG_INFO, QStringLiteral("ret:0")), 1);
    EXPECT_FALSE(adapter.isVirtualMediaMounted(QStringLiteral("DVD"), etag));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Aro Virtual media is mounted :NO")), 1);
}

TEST_F(Media, RefusedPatchIsNotReadBackAndMaximumConnectionsGives29)
{
    QString etag;
    controller.refuse("rawpatch", kDevice2, 21, ("{\"error\":\"" + kMaxConnections.toLower() + "\"}").toUtf8());
    EXPECT_EQ(adapter.mountImage(QStringLiteral("https://192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 29);
    EXPECT_EQ(controller.requestsOf(QStringLiteral("rawpatch")).size(), 3);
    EXPECT_EQ(controller.requests.last(), QStringLiteral("rawpatch ") + kDevice2); // no read-back

    controller.refuse("rawpatch", kDevice2, 21, R"({"error":"bad image"})");
    EXPECT_EQ(adapter.mountImage(QStringLiteral("https://192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 21);
    controller.refuse("rawpatch", kDevice2, 72);
    EXPECT_EQ(adapter.mountImage(QStringLiteral("https://192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 72);

    CNYRAdapter none(QStringLiteral("/opt/vek/bin"), false, true);
    FakeController empty;
    empty.set(kManagers, R"({"Members":[]})");
    empty.attach(none);
    EXPECT_EQ(none.mountImage(QStringLiteral("https://192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 1);
    EXPECT_EQ(none.unmountImage(QStringLiteral("DVD")), 1);
    EXPECT_GE(countLogLines(LOG_INFO, QStringLiteral("Not able to retreive the virtual media path")), 2);
}

TEST_F(Media, ImageUrlWithCredentialsStaysOutOfTheLog)
{
    QString etag;
    controller.refuse("rawpatch", kDevice2, 21, R"({"error":{"message":"refused"}})");
    EXPECT_EQ(adapter.mountImage(QStringLiteral("https://user:s3cr3t-pw@192.0.2.10/b.iso"), QStringLiteral("DVD"), etag), 21);
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("s3cr3t-pw")));
}

TEST_F(Media, ControllerTimeAndCertificateState)
{
    const QString datetime = QStringLiteral("/redfish/v1/Managers/1/DateTime/");
    const QString cac = QStringLiteral("/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/");
    controller.set(datetime, R"({"DateTime":"2026-12-26T18:07:09+01:00"})");
    QString etag;
    EXPECT_EQ(adapter.getControllerDateTime(etag), QStringLiteral("2026-12-26T18:07:09+01:00"));
    controller.documents.remove(datetime);
    EXPECT_EQ(adapter.getControllerDateTime(etag), QString());
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Unable to get ARO Time at this moment.")), 1);

    controller.set(cac, R"({"CertificateLoginEnabled":true,"StrictCACModeEnabled":false})");
    bool login = false, strict = true;
    EXPECT_EQ(adapter.getCacState(login, strict), 0);
    EXPECT_TRUE(login);
    EXPECT_FALSE(strict);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("isCertificateLoginEnabled is - 1 and isStrictCACModeEnabled is - 0")), 1);
    controller.documents.remove(cac);
    login = false;
    strict = true;
    EXPECT_EQ(adapter.getCacState(login, strict), 72);
    EXPECT_FALSE(login);
    EXPECT_TRUE(strict);
    controller.set(cac, "no object here");
    EXPECT_EQ(adapter.getCacState(login, strict), 1);
    EXPECT_FALSE(login);

    EXPECT_TRUE(adapter.isControllerReachable(etag));
    controller.refuse("rawget", kManagers, 22);
    EXPECT_FALSE(adapter.isControllerReachable(etag));
}

TEST_F(Media, ManagedByKordoWhenAnyManagerEntrySaysSo)
{
    struct Case
    {
        const char *root;
        bool managed;
    };
    const Case cases[] = {
        {R"({"Oem":{"Brel":{"Manager":[{"ExternalManager":"Other"},{"ExternalManager":"kordo manager"},{}]}}})", true},
        {R"({"Oem":{"Brel":{"Manager":[{"ExternalManager":"Other"}]}}})", false},
        {R"({"Oem":{"Brel":{"Manager":[]}}})", false},
        {R"({"Name":"no Oem"})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        controller.set(QStringLiteral("/redfish/v1/"), c.root);
        EXPECT_EQ(adapter.isManagedByKordo(), c.managed);
    }
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Server Managed by KDR")), 1);
    controller.documents.remove(QStringLiteral("/redfish/v1/"));
    EXPECT_FALSE(adapter.isManagedByKordo());
}

} // namespace
