// DEREGISTER through execute: the service part (stop, the fixed pause, the
// deregistration), the provider removal with the local records it drops, the
// lock files of the installer's run, and the service-only form of the chains.
#include "../deployment/lifecycletesthelpers.h"

#include "records/recordfile.h"
#include "settings/deregistercommandexecutor.h"

#include <QFileInfo>

using namespace servicecommandtest;
using namespace lifecycletest;

namespace {

const QString kNotRunning = QStringLiteral("VEK is not running as a service");
const QString kDeregistered = QStringLiteral("Service deregistration successful");
const QString kRemoved = QStringLiteral("Successfully removed VEK NYR Provider");
const QString kRemovalFailed = QStringLiteral("Failed to remove the VEK NYR Provider");
const QString kStopFailed = QStringLiteral("Failed to stop service. Service deregistration failed");
// Said before the pause, so a console that goes quiet for a minute says why.
const QString kWaiting =
    QStringLiteral("Waiting 60 seconds for the VEK service's last controller call to end before deregistering it");

class DeregisterVerb : public ServiceCommandTest
{
protected:
    void SetUp() override
    {
        ServiceCommandTest::SetUp();
        g_sleeps.clear();
        CGlobal::setSleepFunction(&recordSleep);
        m_savedAppDir = CGlobal::s_appDir;
    }
    void TearDown() override
    {
        CGlobal::setSleepFunction(nullptr);
        CGlobal::s_appDir = m_savedAppDir;
        ServiceCommandTest::TearDown();
    }
    int run(const QSharedPointer<ServiceManager> &manager, bool removeProvider, bool lockFiles, QStringList *out)
    {
        auto stop = QSharedPointer<CountingExecutor>::create(0);
        CDeregisterCommandExecutor dereg(false, false, manager, stop, m_adapter.get(), m_metadata.get(),
                                         removeProvider, lockFiles);
        int result = -1;
        *out = printed([&] { result = dereg.execute(); });
        EXPECT_EQ(stop->calls, 0);
        return result;
    }
    bool providerPresent()
    {
        QString etag;
        return m_adapter->isRegistered(etag);
    }
    bool localRecordsPresent()
    {
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory"})
            if (!QFileInfo::exists(CRecordFile::path(QLatin1String(name))))
                return false;
        return true;
    }
    QDir m_savedAppDir;
};

} // namespace

TEST_F(DeregisterVerb, ServicePartAndProviderRemoval)
{
    const struct
    {
        const char *name;
        QList<int> statuses;
        int stopResult, uninstallResult;
        bool removeProvider;
        int result;
        QStringList console;
        int stops, uninstalls;
        bool providerAfter;
        bool removalRefused;
    } cases[] = {
        {"chain, not running", {10}, 0, 0, false, 0, {kNotRunning, kWaiting, kDeregistered}, 0, 1, true, false},
        {"chain, running", {9}, 0, 0, false, 0, {kWaiting, kDeregistered}, 1, 1, true, false},
        {"chain, stop fails", {9}, 4, 0, false, 4, {kStopFailed}, 1, 0, true, false},
        {"chain, deregistration fails", {11}, 0, 2, false, 2,
         {kNotRunning, kWaiting, "Service deregistration failed"}, 0, 1, true, false},
        // The provider goes even when the stop failed, and the result still
        // says the service part failed.
        {"verb, stop fails", {9}, 4, 0, true, 4, {kStopFailed, kRemoved}, 1, 0, false, false},
        {"verb, not running", {10}, 0, 0, true, 0, {kNotRunning, kWaiting, kDeregistered, kRemoved}, 0, 1, false,
         false},
        // A provider the controller refuses to remove fails the command.
        {"verb, removal refused", {10}, 0, 0, true, 1, {kNotRunning, kWaiting, kDeregistered, kRemovalFailed}, 0, 1,
         true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!providerPresent())
            registerAgent();
        ASSERT_TRUE(localRecordsPresent());
        auto manager = QSharedPointer<ServiceManager>::create(c.statuses);
        manager->stopResult = c.stopResult;
        manager->uninstallResult = c.uninstallResult;
        g_sleeps.clear();
        // The provider's removal is the one DELETE of the verb: its three tries.
        if (c.removalRefused) {
            ASSERT_TRUE(m_sim->act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                                                  {"status", 500},
                                                                  {"count", 3},
                                                                  {"match", QJsonObject{{"method", "DELETE"}}}}));
        }
        QStringList console;
        EXPECT_EQ(run(manager, c.removeProvider, false, &console), c.result);
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(manager->stopCalls, c.stops);
        EXPECT_EQ(manager->uninstallCalls, c.uninstalls);
        // The pause comes before every deregistration, also of a service
        // that was not running.
        EXPECT_EQ(g_sleeps, times(c.uninstalls, 60000));
        EXPECT_EQ(providerPresent(), c.providerAfter);
        EXPECT_EQ(localRecordsPresent(), c.providerAfter);
    }
}

TEST_F(DeregisterVerb, NoProviderLeavesTheRecordsAndSaysNothingOfIt)
{
    QString etag;
    ASSERT_TRUE(m_adapter->isRegistered(etag));
    ASSERT_EQ(m_adapter->deregisterProvider(etag), 20);
    ASSERT_TRUE(localRecordsPresent());
    QStringList console;
    EXPECT_EQ(run(QSharedPointer<ServiceManager>::create(QList<int>{10}), true, false, &console), 0);
    EXPECT_EQ(console, (QStringList{kNotRunning, kWaiting, kDeregistered}));
    EXPECT_TRUE(localRecordsPresent());
}

TEST_F(DeregisterVerb, AuditRecords)
{
    const struct
    {
        QList<int> statuses;
        int stopResult;
        QString auditText;
    } cases[] = {
        {{10}, 0, "VEK service deregistration successful"},
        {{9}, 1, "VEK failed to stop its service. Service deregistration failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.auditText.toStdString());
        auto manager = QSharedPointer<ServiceManager>::create(c.statuses);
        manager->stopResult = c.stopResult;
        const int syslogged = m_syslog.countHolding(c.auditText.toUtf8());
        const int controllerRecords = healthLogRecordsHolding(c.auditText);
        QStringList console;
        run(manager, false, false, &console);
        EXPECT_EQ(m_syslog.countHolding(c.auditText.toUtf8()) - syslogged, 1);
        EXPECT_GT(healthLogRecordsHolding(c.auditText), controllerRecords);
    }
}

TEST_F(DeregisterVerb, TheInstallersRunDeletesTheLockFilesWhereTheyAreKept)
{
    CGlobal::s_appDir = QDir(m_scratch.path());
    const QStringList locks = {CGlobal::s_tempDir.absoluteFilePath(QStringLiteral("arorest.lock")),
                               CGlobal::s_appDir.absoluteFilePath(QStringLiteral("ondemand.lock")),
                               CGlobal::s_appDir.absoluteFilePath(QStringLiteral("service.lock"))};
    const auto makeLocks = [&] {
        for (const QString &path : locks)
            ASSERT_TRUE(globaltest::writeText(path, QByteArray()));
    };
    for (bool removeProvider : {false, true}) {
        // Without the installer flag, or in the chains' form, none is touched.
        makeLocks();
        QStringList console;
        run(QSharedPointer<ServiceManager>::create(QList<int>{10}), removeProvider, !removeProvider, &console);
        for (const QString &path : locks)
            EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        registerAgent();
    }

    makeLocks();
    globaltest::startEmptyLog();
    QStringList console;
    EXPECT_EQ(run(QSharedPointer<ServiceManager>::create(QList<int>{10}), true, true, &console), 0);
    QStringList deleted;
    for (const QString &record : globaltest::logRecords(globaltest::logText())) {
        const int at = record.indexOf(QLatin1String("Deleted"));
        if (at >= 0)
            deleted << record.mid(at + 7);
    }
    QStringList expected;
    for (const QString &path : locks) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
        expected << QString(path).remove(QLatin1Char(' '));
    }
    EXPECT_EQ(deleted, expected);

    // Missing files are passed over without a line; a missing folder is
    // named for each lock kept there.
    CGlobal::s_appDir = QDir(m_scratch.path() + QStringLiteral("/gone"));
    registerAgent();
    run(QSharedPointer<ServiceManager>::create(QList<int>{10}), true, true, &console);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Unable to access folder  ") + CGlobal::s_appDir.absolutePath()), 2);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Deleted")), 3);
}

TEST_F(DeregisterVerb, AnEmptyServiceManagerIsRefused)
{
    try {
        CDeregisterCommandExecutor(false, false, CKIVToolsServiceManagerSharedPtr(),
                                   QSharedPointer<CountingExecutor>::create(0), m_adapter.get(), m_metadata.get(), true,
                                   true);
        ADD_FAILURE() << "must throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Uninitialized pointer of type CKIVToolsServiceManagerSharedPtr");
    }
}
