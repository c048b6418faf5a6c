// IMPORTCONFIGFROMZAB in process against the simulator playing the
// controller and the host's virtual DVD, with the mount stand-in mounting
// the bundle ISO for real: the gate, a busy virtual media, the package
// chosen by its name, a package without its file, and the console that only
// a refused value reaches.
#include "settingsfixture.h"
#include "../staging/stagingtesthelpers.h"

#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "settings/importconfigfromzabcommandexecutor.h"

#include <QJsonDocument>

using namespace settingstest;

namespace {

const QString kMedia = QStringLiteral("/tmp/zabmedia");
const QString kBundleUrl = QStringLiteral("https://127.0.0.1/bundle.iso");
const QString kPackages = QStringLiteral("/media/kivvekvmediaiso/packages/");

class ImportFromBundle : public SettingsTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tables.cover());
        m_savedPath = qgetenv("PATH");
        globaltest::useFakebin();
        SettingsTest::SetUp();
        if (HasFatalFailure())
            return;
        storeRoot({{"IsSelfUpdate", true}, {"Mode", "ondemand"}, {"PollingIntervalInMinutes", 30}});
        storeSettings({{"RequestStatus", "Installing"}, {"UriBaseline", kBundleUrl}});
        m_journalMark = journalSize();
    }
    void TearDown() override
    {
        qputenv("PATH", m_savedPath);
        SettingsTest::TearDown();
    }
    // The bundle ISO with configuration packages BUILD=content (an empty
    // content: a package without its file), served as the baseline.
    void bundle(const QList<QPair<QString, QByteArray>> &packages)
    {
        QStringList args{QStringLiteral(VEK_MKBUNDLE), QStringLiteral("confpkg"), kMedia + QStringLiteral("/tree"),
                         QStringLiteral("--iso"), kMedia + QStringLiteral("/bundle.iso")};
        QDir(kMedia).removeRecursively();
        for (const auto &p : packages) {
            QString source;
            if (!p.second.isEmpty()) {
                source = kMedia + QStringLiteral("/cfg") + p.first;
                ASSERT_TRUE(vektest::writeFile(source, p.second));
            }
            args << QStringLiteral("--package") << p.first + QLatin1Char('=') + source;
        }
        ASSERT_EQ(vektest::runProgram(QStringLiteral("python3"), args), 0);
        ASSERT_TRUE(m_sim->act(QStringLiteral("vmedia_host"),
                               {{"images", QJsonObject{{kBundleUrl, kMedia + QStringLiteral("/bundle.iso")}}}}));
        m_journalMark = journalSize();
    }
    // The factory's chain, built with the factory's silent flag clear.
    int run(QString *console = nullptr)
    {
        CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), false, false, false, false);
        QSharedPointer<CCommandExecutor> executor;
        HIntentList none;
        EXPECT_TRUE(factory.createExecutor(CommandImportConfigFromZab, none, executor, false));
        int result = -1;
        stagingtest::RecordedWaits waits;
        const QString out = printed([&] { result = executor ? executor->execute() : -1; });
        if (console)
            *console = out;
        return result;
    }
    QStringList vmediaPatches() { return virtualMediaPatches(m_journalMark); }

    static QString insert()
    {
        return QStringLiteral("{\"Image\":\"%1\",\"Oem\":{\"Brel\":{\"BootOnNextServerReset\":false}}}").arg(kBundleUrl);
    }
    static QString eject() { return QStringLiteral("{\"Image\":null}"); }

    stagingtest::KernelMediaTables m_tables;
    QByteArray m_savedPath;
    int m_journalMark = 0;
};

} // namespace

// Only while the agent updates itself and is Installing (any case); nothing
// is inserted otherwise.
TEST_F(ImportFromBundle, GateNeedsSelfUpdateAndInstalling)
{
    bundle({{QStringLiteral("2"), "[<POLLINGINTERVALINMINUTES>]\n20\n"}});
    struct Case
    {
        bool selfUpdate;
        const char *state;
        int result;
    };
    for (const Case &c : std::vector<Case>{{false, "Installing", 1}, {true, "Staged", 1}, {true, "installing", 0}}) {
        storeRoot({{"IsSelfUpdate", c.selfUpdate}});
        storeSettings({{"RequestStatus", c.state}});
        m_journalMark = journalSize();
        QString out;
        EXPECT_EQ(run(&out), c.result) << c.state;
        EXPECT_TRUE(out.isEmpty()) << out.toStdString();
        if (c.result != 0) {
            EXPECT_TRUE(vmediaPatches().isEmpty()) << c.state;
            EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Current deploy status is %1. ImportConfig command is not "
                                                        "allowed")
                                             .arg(QLatin1String(c.state))),
                      1);
        } else {
            EXPECT_EQ(vmediaPatches(), (QStringList{insert(), eject()}));
        }
    }
}

TEST_F(ImportFromBundle, BusyVirtualMediaGives29AndNoEject)
{
    bundle({{QStringLiteral("2"), "[<POLLINGINTERVALINMINUTES>]\n20\n"}});
    ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"max_connections", true}}));
    m_journalMark = journalSize();
    EXPECT_EQ(run(), 29);
    EXPECT_FALSE(vmediaPatches().contains(eject()));
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Unable to mount Zab because Aro virtual media is busy")), 1);
}

// Package names ordered as text: build 10 before build 2.
TEST_F(ImportFromBundle, PackageTenComesBeforePackageTwo)
{
    bundle({{QStringLiteral("2"), "[<POLLINGINTERVALINMINUTES>]\n20\n"},
            {QStringLiteral("10"), "[<POLLINGINTERVALINMINUTES>]\n40\n"}});
    QString out;
    EXPECT_EQ(run(&out), 0);
    EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("PollingIntervalInMinutes").toInt(), 40);
    EXPECT_EQ(vmediaPatches(), (QStringList{insert(), eject()}));
}

TEST_F(ImportFromBundle, PackageWithoutItsFileIsNamedInFullAndEjected)
{
    bundle({{QStringLiteral("3"), QByteArray()}});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Config file %1kivvek-1.0.1-3.linux.x86_64_conf/vek_cfg.dat does not "
                                                 "exist in Zab")
                                      .arg(kPackages)),
              1);
    EXPECT_EQ(vmediaPatches(), (QStringList{insert(), eject()}));
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Dismounting ISO")), 1);
}

// A refused value: its check's text is all the console shows; nothing is
// applied and the image goes out again.
TEST_F(ImportFromBundle, OnlyTheValueCheckReachesTheConsole)
{
    bundle({{QStringLiteral("2"), "[<POLLINGINTERVALINMINUTES>]\n20\n[<REBOOTDELAY>]\n30\n"}});
    QString out;
    EXPECT_EQ(run(&out), 1);
    EXPECT_TRUE(out.startsWith(QLatin1String("Invalid options"))) << out.toStdString();
    EXPECT_EQ(out.count(QLatin1Char('\n')), 1) << out.toStdString();
    EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("PollingIntervalInMinutes").toInt(), 30);
    EXPECT_EQ(vmediaPatches(), (QStringList{insert(), eject()}));
}

TEST_F(ImportFromBundle, PackagesFolderOfTheFirstMountPointThatHasOne)
{
    const QString root = kMedia + QStringLiteral("/points");
    QDir(root).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a/none")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/b/kiv/swpackages/KIVVEK-1.0.1-7.LINUX.X86_64_CONF")));
    ASSERT_TRUE(vektest::writeFile(root + QStringLiteral("/b/kiv/swpackages/kivvek-1.0.1-8.linux.x86_64_conf"), "a file"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/c/packages/kivvek-1.0.1-9.linux.x86_64_conf")));
    EXPECT_EQ(CImportConfigFromZABCommandExecutor::configurationFilePath(
                  {root + QStringLiteral("/a"), root + QStringLiteral("/b"), root + QStringLiteral("/c")}),
              root + QStringLiteral("/b/kiv/swpackages/KIVVEK-1.0.1-7.LINUX.X86_64_CONF/vek_cfg.dat"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/b/packages")));
    EXPECT_EQ(CImportConfigFromZABCommandExecutor::configurationFilePath({root + QStringLiteral("/b")}), QString());
    EXPECT_EQ(CImportConfigFromZABCommandExecutor::configurationFilePath({root + QStringLiteral("/a")}), QString());
}
