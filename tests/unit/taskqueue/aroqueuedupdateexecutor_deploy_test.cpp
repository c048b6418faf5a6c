// One queued component against the simulator's repository: the failure rows
// with their State and Result, the plain-name test before any download, the
// own component, the parameters, the configuration file and the trust rule,
// with the built-in test package and an untrusted twin.
#include "queuedupdatefixture.h"

#include <QTemporaryDir>

#include <sys/stat.h>

#include "../global/globaltesthelpers.h"
#include "engine/securityutilitylinux.h"
#include "taskqueue/install.h"

namespace {

const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");

using qutest::record;

// A queue item record as the reader leaves it, with its component.
HSharedPtr itemWith(const QJsonObject &component)
{
    QJsonObject doc{{"state", 1}, {"command", "ApplyUpdate"}, {"updatableby", QJsonArray{"RuntimeAgent"}}};
    if (!component.isEmpty())
        doc.insert(QStringLiteral("component"), component);
    return record(doc);
}

QJsonObject component(const QString &file, const QJsonObject &more = QJsonObject())
{
    QJsonObject c{{"filename", file}, {"updatableby", QJsonArray{"RUK/VEK"}}, {"name", "NIC firmware"},
                  {"executionparameters", ""}, {"sizebytes", 4096}};
    for (auto it = more.begin(); it != more.end(); ++it)
        c.insert(it.key(), it.value());
    return c;
}

class Deploy : public qutest::QueuedUpdateRoad
{
protected:
    void SetUp() override
    {
        qutest::QueuedUpdateRoad::SetUp();
        if (HasFatalFailure())
            return;
        globaltest::useFakebin();
        ASSERT_TRUE(m_drivers.isValid());
        ASSERT_TRUE(m_served.isValid());
        qputenv("VEK_FAKE_ESXCLI_DIR", QFile::encodeName(m_drivers.path()));
        qputenv("VEK_FAKE_ESXCLI_ARGV_LOG", QFile::encodeName(m_drivers.filePath(QStringLiteral("argv"))));
        qputenv("VEK_FAKE_COMPONENT_RECORD", QFile::encodeName(m_drivers.filePath(QStringLiteral("record"))));
        // ESXi 6.7: the ".vmexe" executables.
        qputenv("VEK_FAKE_ESXI_VERSION", "6.7.0");
        ASSERT_TRUE(act(QStringLiteral("component_repository"), {{"components", QJsonArray()}, {"directory", m_served.path()}}));
        QDir(kStaging).removeRecursively();
        QDir().mkpath(kStaging);
        QDir().mkpath(QStringLiteral("/var/zuv"));
        build();
        executor->setStagingDirectory(kStaging);
    }
    void TearDown() override
    {
        qunsetenv("VEK_FAKE_ESXCLI_DIR");
        qunsetenv("VEK_FAKE_ESXCLI_ARGV_LOG");
        qunsetenv("VEK_FAKE_COMPONENT_RECORD");
        qunsetenv("VEK_FAKE_ESXI_VERSION");
        qutest::QueuedUpdateRoad::TearDown();
    }
    // The executor with a real security utility: the built-in list decides.
    void buildTrusting()
    {
        executor = std::make_unique<CAROQueuedUpdateExecutor>(false, true, m_metadata.get(), m_adapter.get(), clear,
                                                              reboot, QSharedPointer<CSecurityUtilityLinux>::create(),
                                                              false, false, QString());
        executor->setStagingDirectory(kStaging);
    }
    // Why the built-in test package cannot be used here; null when it can.
    static const char *trustedPackageUnavailable()
    {
#ifndef VEK_TEST_TRUST
        return "another trust set is embedded";
#else
        // A trust set made before it listed the package: remove <build>/testtrust.
        if (!QFileInfo::exists(QStringLiteral(VEK_TEST_TRUST "/private/components/fw1.zip")))
            return "the test trust set predates fw1.zip";
        return nullptr;
#endif
    }
    // The repository serves the built-in test package under `name`.
    bool serveTrustedPackage(const QString &name)
    {
#ifdef VEK_TEST_TRUST
        return QFile::copy(QStringLiteral(VEK_TEST_TRUST "/private/components/fw1.zip"), m_served.filePath(name));
#else
        Q_UNUSED(name);
        return false;
#endif
    }
    bool serve(const QString &name, const QByteArray &bytes)
    {
        return globaltest::writeText(m_served.filePath(name), bytes);
    }
    // The repository serves a zip of `name` holding the component fixture as
    // each of `executables`.
    void serveZipOf(const QString &name, const QStringList &executables)
    {
        QTemporaryDir tree;
        ASSERT_TRUE(tree.isValid());
        for (const QString &executable : executables)
            ASSERT_TRUE(QFile::copy(vektest::sourceDir() + QStringLiteral("/tests/support/fakecomponent.sh"),
                                    tree.filePath(executable)));
        QByteArray out, err;
        ASSERT_EQ(vektest::runProgram(QStringLiteral("sh"),
                                      {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && zip -q -r \"$2\" ."),
                                       QStringLiteral("sh"), tree.path(), m_served.filePath(name)},
                                      &out, &err),
                  0)
            << err.constData();
    }
    QString payloadText(const char *key)
    {
        bool ok = false;
        return executor->payload()->getString(QLatin1String(key), &ok);
    }
    QString payloadResult()
    {
        bool ok = false;
        const HSharedPtr r = executor->payload()->getHIntent(QStringLiteral("Result"), &ok);
        return r ? r->getString(QStringLiteral("MessageId"), &ok) : QString();
    }
    QString argv()
    {
        QString text;
        CGlobal::readTextFile(text, m_drivers.filePath(QStringLiteral("argv")));
        return text;
    }

    QTemporaryDir m_drivers;
    QTemporaryDir m_served;
};

} // namespace

TEST_F(Deploy, FailuresBeforeTheInstallation)
{
    ASSERT_TRUE(serve(QStringLiteral("FW.ZIP"), "bytes"));
    const struct
    {
        const char *name;
        HSharedPtr item;
        const char *messageId;
        bool downloaded;
    } cases[] = {
        {"no component", itemWith(QJsonObject()), "UpdateBadParameter", false},
        {"controller's", itemWith(component(QStringLiteral("a.zip"), {{"updatableby", QJsonArray{"ARO"}}})),
         "UpdateBadParameter", false},
        {"path", itemWith(component(QStringLiteral("../x.zip"))), "UpdateBadParameter", false},
        {"dot dot", itemWith(component(QStringLiteral(".."))), "UpdateBadParameter", false},
        {"missing", itemWith(component(QStringLiteral("gone.zip"))), "UpdateRepositoryUnavailable", false},
        {"capital ZIP", itemWith(component(QStringLiteral("FW.ZIP"))), "UpdateInvalidOS", true},
    };
    for (const auto &c : cases) {
        executor->setCumulativeFlags(false, false);
        executor->payload()->clear();
        const int mark = logMark();
        EXPECT_EQ(executor->deployQueuedComponent(c.item), 96) << c.name;
        EXPECT_EQ(payloadText("State"), QStringLiteral("Exception")) << c.name;
        EXPECT_EQ(payloadResult(), QLatin1String(c.messageId)) << c.name;
        EXPECT_FALSE(executor->payload()->hasMember(QStringLiteral("ResultLog"))) << c.name;
        EXPECT_TRUE(executor->cumulativeFailure()) << c.name;
        bool asked = false;
        for (const QString &line : logSince(mark))
            asked = asked || line.startsWith(QLatin1String("Downloading component"));
        EXPECT_EQ(asked, QString::fromLatin1(c.name) == "missing" || c.downloaded) << c.name;
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/vek/x.zip")));
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/gone.zip")));
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/FW.ZIP")));
}

TEST_F(Deploy, OwnComponentAtTheRunningVersionIsUpToDate)
{
    // An unchecked package with an executable in it: the build query looks
    // inside, and nothing of it stays where a later installation unpacks.
    serveZipOf(QStringLiteral("vek.zip"), {QStringLiteral("a.vmexe")});
    m_metadata->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    const HSharedPtr item = itemWith(
        component(QStringLiteral("vek.zip"), {{"name", "  VEKTOOLS   for ESXi "}, {"version", " 2022.09.00 "}}));
    EXPECT_EQ(executor->deployQueuedComponent(item), 0);
    EXPECT_EQ(payloadText("State"), QStringLiteral("Complete"));
    EXPECT_EQ(payloadResult(), QStringLiteral("AlreadyUpToDate"));
    EXPECT_EQ(payloadText("ResultLog"), QStringLiteral("Component (vek.zip) is already up to date. skipping the update"));
    EXPECT_FALSE(argv().contains(QStringLiteral("install")));
    EXPECT_TRUE(argv().contains(QStringLiteral("/a.vmexe\n-n\nvek\n"))) << argv().toStdString();
    EXPECT_FALSE(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/vek")));
    EXPECT_TRUE(QDir(QStringLiteral("/opt/vek/tmp")).entryList({QStringLiteral("ownbuild-*")}, QDir::AllEntries).isEmpty());
}

TEST_F(Deploy, NewerOwnComponentThatFailsClearsTheSelfUpdateFlag)
{
    ASSERT_TRUE(serve(QStringLiteral("vek.zip"), "not a package"));
    const HSharedPtr item =
        itemWith(component(QStringLiteral("vek.zip"), {{"name", "Vektools"}, {"version", "2023.01.00"}}));
    const int mark = logMark();
    EXPECT_EQ(executor->deployQueuedComponent(item), 96);
    EXPECT_EQ(payloadText("State"), QStringLiteral("Exception"));
    EXPECT_TRUE(logged(mark, QStringLiteral("Self Update is detected")));
    EXPECT_TRUE(logged(mark, QStringLiteral("Setting isselfupdate flag to false as VEK component went into exception state")));
    EXPECT_FALSE(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
}

TEST_F(Deploy, TrustedPackageRunsWithItsParametersUntrustedTwinDoesNot)
{
    const char *unavailable = trustedPackageUnavailable();
    if (unavailable)
        GTEST_SKIP() << unavailable;
    ASSERT_TRUE(serveTrustedPackage(QStringLiteral("fw1.zip")));
    buildTrusting();
    const int mark = logMark();
    EXPECT_EQ(executor->deployQueuedComponent(
                  itemWith(component(QStringLiteral("fw1.zip"), {{"executionparameters", "a  b"}}))),
              0);
    EXPECT_EQ(payloadText("State"), QStringLiteral("Complete")) << logSince(mark).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(payloadResult(), QStringLiteral("Success"));
    EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (fw1.zip) with parameters (a  b)")));
    QString runs;
    CGlobal::readTextFile(runs, m_drivers.filePath(QStringLiteral("record")));
    EXPECT_TRUE(runs.contains(QStringLiteral("argc=3\na\n\nb\n"))) << runs.toStdString();
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/localhost/fw1.log")));

    // The same executable zipped again is not the listed package.
    QFile::remove(m_drivers.filePath(QStringLiteral("record")));
    serveZipOf(QStringLiteral("fw2.zip"), {QStringLiteral("cp1.vmexe")});
    buildTrusting();
    EXPECT_EQ(executor->deployQueuedComponent(itemWith(component(QStringLiteral("fw2.zip")))), 96);
    EXPECT_EQ(payloadText("State"), QStringLiteral("Exception"));
    EXPECT_EQ(payloadResult(), QStringLiteral("UpdateInvalidFile"));
    EXPECT_FALSE(QFileInfo::exists(m_drivers.filePath(QStringLiteral("record"))));
}

// What an installation leaves for the walk: the reboot a reset-required
// result owes, and the self-update flag of the agent's own newer package.
TEST_F(Deploy, InstalledComponentSetsTheWalksFlags)
{
    const char *unavailable = trustedPackageUnavailable();
    if (unavailable)
        GTEST_SKIP() << unavailable;
    ASSERT_TRUE(serveTrustedPackage(QStringLiteral("fw1.zip")));
    const struct
    {
        const char *name;
        QJsonObject component;
        const char *exitCode; // of the component's executable
        const char *result;
        bool reboot;
        bool selfUpdate;
    } cases[] = {
        {"a reset required", {}, "1", "SystemResetRequired", true, false},
        {"the agent's own newer package", {{"name", "Vektools"}, {"version", "2099.01.00"}}, "0", "Success", false,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        buildTrusting();
        executor->setCumulativeFlags(false, false);
        m_metadata->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
        qputenv("VEK_FAKE_COMPONENT_EXIT", c.exitCode);
        executor->deployQueuedComponent(itemWith(component(QStringLiteral("fw1.zip"), c.component)));
        qunsetenv("VEK_FAKE_COMPONENT_EXIT");
        EXPECT_EQ(payloadResult(), QLatin1String(c.result));
        EXPECT_EQ(executor->cumulativeReboot(), c.reboot);
        EXPECT_EQ(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")), c.selfUpdate);
    }
}

TEST_F(Deploy, ConfigurationFiles)
{
    QTemporaryDir cfg;
    ASSERT_TRUE(cfg.isValid());
    const QString folder = cfg.filePath(QStringLiteral("cfg-new/deeper"));
    auto configuration = [](const QJsonObject &doc) {
        return QString::fromLatin1(QJsonDocument(doc).toJson(QJsonDocument::Compact).toBase64());
    };
    ASSERT_TRUE(serve(QStringLiteral("nic.zip"), "not a package"));
    executor->installer()->setPackageCheck([](const QString &) { return true; });
    // "file" in lower case into a folder that does not exist yet.
    const QString path = folder + QStringLiteral("/nic.cfg");
    int mark = logMark();
    executor->deployQueuedComponent(itemWith(component(
        QStringLiteral("nic.zip"),
        {{"configuration", configuration({{"Type", "file"}, {"FileName", path}, {"Content", "speed=10G\n\u00e9"}})}})));
    EXPECT_EQ(QString::fromUtf8(vektest::readFile(path)), QStringLiteral("speed=10G\n\u00e9"));
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (nic.zip) with parameters ()")));

    // A planted link at the path is replaced, its target untouched.
    const QString target = cfg.filePath(QStringLiteral("cfg-new/target"));
    ASSERT_TRUE(globaltest::writeText(target, "keep"));
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(target, path));
    executor->deployQueuedComponent(itemWith(component(
        QStringLiteral("nic.zip"), {{"configuration", configuration({{"Type", "File"}, {"FileName", path}, {"Content", "new"}})}})));
    EXPECT_EQ(vektest::readFile(target), QByteArray("keep"));
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(vektest::readFile(path), QByteArray("new"));

    // Another type, JSON that does not parse, a relative name: logged only,
    // the installation still asked for.
    const struct
    {
        QString configuration;
        const char *line;
    } others[] = {
        {configuration({{"Type", "Registry"}, {"FileName", path}}),
         "Only file variable type is supported for component configuration"},
        {QString::fromLatin1(QByteArray("{not json").toBase64()),
         "Component configuration data can not be converted to JSON data"},
        {configuration({{"Type", "File"}, {"FileName", "relative.cfg"}, {"Content", "x"}}),
         "Unable to open component configuration file for edit relative.cfg."},
    };
    for (const auto &o : others) {
        mark = logMark();
        executor->deployQueuedComponent(
            itemWith(component(QStringLiteral("nic.zip"), {{"configuration", o.configuration}})));
        EXPECT_TRUE(logged(mark, QLatin1String(o.line))) << o.line;
        EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (nic.zip) with parameters ()"))) << o.line;
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("relative.cfg")));

    // A package the trust list does not hold writes nothing; its
    // installation is still asked for (and judged by the installer).
    executor->installer()->setPackageCheck(CInstall::PackageCheck());
    const QString untrusted = folder + QStringLiteral("/untrusted.cfg");
    mark = logMark();
    executor->deployQueuedComponent(itemWith(component(
        QStringLiteral("nic.zip"),
        {{"configuration", configuration({{"Type", "File"}, {"FileName", untrusted}, {"Content", "x"}})}})));
    EXPECT_FALSE(QFileInfo::exists(untrusted));
    EXPECT_TRUE(logged(mark, QStringLiteral("Component package %1/nic.zip is not in the list of trusted packages; its "
                                            "configuration file %2 is not written")
                                 .arg(kStaging, untrusted)));
    EXPECT_TRUE(logged(mark, QStringLiteral("Component Configuration file generation failed.")));
    EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (nic.zip) with parameters ()")));
}

TEST_F(Deploy, ConfigurationInTheAgentsOrASystemFolderEndsTheItem)
{
    auto configuration = [](const QString &path) {
        return QString::fromLatin1(
            QJsonDocument(QJsonObject{{"Type", "File"}, {"FileName", path}, {"Content", "* * * * * root touch /x\n"}})
                .toJson(QJsonDocument::Compact)
                .toBase64());
    };
    ASSERT_TRUE(serve(QStringLiteral("nic.zip"), "not a package"));
    QTemporaryDir links;
    ASSERT_TRUE(links.isValid());
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/bin")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/opt/vek/bin"), links.filePath(QStringLiteral("bin"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), links.filePath(QStringLiteral("etc"))));
    const struct
    {
        QString path;
        QString reason;
        QString written; // where the file would land
    } cases[] = {
        {"/opt/vek/.GPGimportkeys", "lies inside /opt/vek", ""},
        {"/opt/vek/bin/vekd.sh", "lies inside /opt/vek", ""},
        {"/opt/vek/tmp/new/x.cfg", "lies inside /opt/vek", ""},
        {"/usr/local/vek/vek_cfg.dat", "lies inside /usr/local/vek", ""},
        {"/etc/cron.d/vek-x", "lies inside /etc", ""},
        {"/var/zuv/x.cfg", "is a system directory", ""},
        {links.filePath("bin/vekd.sh"), "lies inside /opt/vek", "/opt/vek/bin/vekd.sh"},
        {links.filePath("etc/cron.d/vek-y"), "lies inside /etc", "/etc/cron.d/vek-y"},
    };
    executor->installer()->setPackageCheck([](const QString &) { return true; });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        executor->setCumulativeFlags(false, false);
        executor->payload()->clear();
        const int mark = logMark();
        EXPECT_EQ(executor->deployQueuedComponent(
                      itemWith(component(QStringLiteral("nic.zip"), {{"configuration", configuration(c.path)}}))),
                  96);
        EXPECT_EQ(payloadText("State"), QStringLiteral("Exception"));
        EXPECT_EQ(payloadResult(), QStringLiteral("UpdateBadParameter"));
        EXPECT_TRUE(executor->cumulativeFailure());
        EXPECT_FALSE(QFileInfo::exists(c.written.isEmpty() ? c.path : c.written));
        EXPECT_TRUE(logged(mark, QStringLiteral("Component configuration file %1 is not allowed: %2").arg(c.path, c.reason)))
            << logSince(mark).join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(logged(mark, QStringLiteral("Component Configuration file generation failed.")));
        bool deployed = false;
        for (const QString &line : logSince(mark))
            deployed = deployed || line.startsWith(QLatin1String("Deploying component"));
        EXPECT_FALSE(deployed);
    }
}
