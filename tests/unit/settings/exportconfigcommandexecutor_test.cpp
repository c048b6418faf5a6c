// The configuration export: the file against hand-written golden files, the
// internal block and its gates, the version gates, the console echo, the
// inventory file, the failures that keep an old file whole, and the values
// that would not import again.
#include "settingsfixture.h"

#include "commands/commandexecutorfactory.h"
#include "settings/exportconfigcommandexecutor.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace settingstest;

namespace {

class Export : public SettingsTest
{
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(QDir().mkpath(kStaging));
        storeRoot({{"StagingDirectory", kStaging},
              {"PollingIntervalInMinutes", 30},
              {"Mode", "autostage"},
              {"ServiceVersion", "3.0.0.104"},
              {"IsSelfUpdate", false},
              {"VEKCompName", "kivvek-3.0.0"},
              {"SelfUpdateStatus", "InProgress"},
              {"OperationRequestor", "OS Administrator"},
              {"KIVRUKPID", 4242},
              {"Verify", "true"}});
        storeSettings({{"InstallationOptions/Rewrite", true},
                  {"InstallationOptions/Downgrade", false},
                  {"InstallationOptions/FirmwareOnly", false},
                  {"InstallationOptions/SoftwareOnly", true},
                  {"RebootOptions/Action", "IfNeeded"},
                  {"RebootOptions/RebootMessage", "Rebooting for updates"},
                  {"RebootOptions/DelaySeconds", 300},
                  {"OptionalComponents/DVX", true},
                  {"OptionalComponents/SNMP", true},
                  {"OptionalComponents/WBEM", true},
                  {"SaveLogs", true},
                  {"TpmByPassFlag", false},
                  {"IgnoreWarnings", false},
                  {"StageRetryCount", 3},
                  {"EnableAroQueuedUpdates", false},
                  {"RebootAllowed", true},
                  {"RequestStatus", "Installing"},
                  {"UriBaselineVersion", "2026.09"},
                  {"UriBaseline", "https://admin:secret@repo.example/bundle.iso"},
                  {"InstallOrStageOccurredViaMode", "None"},
                  {"UpdateSubOperationAllowed", "Ignore"},
                  {"DirectDeploy", false}});
    }

    int run(bool isBackup, bool everything, const QString &file, QString *console = nullptr, bool silent = false)
    {
        CExportConfigCommandExecutor exporter(false, silent, isBackup, m_metadata.get(),
                                              HIntentList{parameter("FILENAME", file)}, everything);
        int result = -1;
        const QString out = printed([&] { result = exporter.execute(); });
        if (console)
            *console = out;
        return result;
    }
    QByteArray written(const QString &file) { return vektest::readFile(file); }

    const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
    const QString kInventory = kStaging + QStringLiteral("/ExportedSystemInventoryData.json");
    const QString kFile = QStringLiteral("/var/tmp/export/c.dat");
};

} // namespace

TEST_F(Export, FilesOfTheCommandLineAndTheBackups)
{
    QDir().mkpath(QStringLiteral("/var/tmp/export"));
    const QByteArray plain = golden("export_commandline.dat");
    const QByteArray full = golden("export_selfupdate.dat");
    QByteArray deployBackup = full;
    deployBackup.replace("[<ISSELFUPDATE>]\ntrue\n", "[<ISSELFUPDATE>]\nfalse\n");
    const struct
    {
        const char *name;
        bool selfUpdate;
        bool isBackup;
        bool everything;
        QByteArray file;
        bool inventory;
    } cases[] = {
        {"command line", false, false, false, plain, false},
        {"command line while updating itself", true, false, false, full, true},
        {"set backup while updating itself", true, true, false, plain, false},
        {"deploy backup", false, true, true, deployBackup, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(kInventory);
        storeRoot({{"IsSelfUpdate", c.selfUpdate}});
        EXPECT_EQ(run(c.isBackup, c.everything, kFile), 0);
        EXPECT_EQ(written(kFile), c.file);
        EXPECT_EQ(QFile::exists(kInventory), c.inventory);
        if (c.inventory) {
            const QJsonObject inventory = QJsonDocument::fromJson(written(kInventory)).object();
            EXPECT_FALSE(inventory.isEmpty());
            EXPECT_FALSE(inventory.contains("Type"));
            EXPECT_FALSE(inventory.contains("@odata.type"));
        }
    }
}

TEST_F(Export, ServiceVersionGates)
{
    QDir().mkpath(QStringLiteral("/var/tmp/export"));
    const struct
    {
        const char *version;
        bool subOperation;
        bool stagingDirectory;
    } cases[] = {{"2.5.9", false, true},  {"2.6", true, true},     {"3.0.0.104", true, true}, {"1.9", false, true},
                 {"", false, true},       {"2.3.5", false, false}, {"2.3.50", false, false},  {"2.3.4", false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        storeRoot({{"ServiceVersion", c.version}});
        QString console;
        ASSERT_EQ(run(true, true, kFile, &console), 0);
        const QByteArray file = written(kFile);
        EXPECT_EQ(file.contains("[<UPDATESUBOPERATIONALLOWED>]\nIgnore\n"), c.subOperation);
        EXPECT_EQ(file.contains("[<STAGINGDIRECTORY>]\n"), c.stagingDirectory);
    }
    // The version is logged only with the internal block.
    const int before = logLines(LOG_INFO, QStringLiteral("major = 2 minor=3 submajor=4 "));
    EXPECT_EQ(before, 1);
    ASSERT_EQ(run(false, false, kFile), 0);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("major = 2 minor=3 submajor=4 ")), before);
}

TEST_F(Export, ConsoleEcho)
{
    QDir().mkpath(QStringLiteral("/var/tmp/export"));
    storeRoot({{"ServiceVersion", "2.3.5"}});
    QString console;
    ASSERT_EQ(run(false, false, kFile, &console), 0);
    const QString mode = QStringLiteral("Mode") + QString(46, QLatin1Char('.')) + QStringLiteral(":  autostage") +
                         QString(41, QLatin1Char(' ')) + QLatin1Char('\n');
    EXPECT_TRUE(console.startsWith(QStringLiteral("Exporting configuration setting to /var/tmp/export/c.dat\n")))
        << qPrintable(console);
    EXPECT_TRUE(console.contains(mode)) << qPrintable(console);
    EXPECT_FALSE(console.contains(QStringLiteral("StagingDirectory"))); // with its entry
    EXPECT_FALSE(console.contains(QStringLiteral("repo.example")));       // no internal line
    EXPECT_TRUE(console.endsWith(QStringLiteral("\nExported to /var/tmp/export/c.dat successfully\n")));
    // The opening line, 13 entries, the echo's own line end, the closing line.
    EXPECT_EQ(console.count(QLatin1Char('\n')), 1 + 13 + 1 + 1);
    // A value longer than the column is not cut.
    const QString longText(60, QLatin1Char('x'));
    EXPECT_EQ(CExportConfigCommandExecutor::consoleLine(QStringLiteral("RebootMessage"), longText),
              QStringLiteral("RebootMessage") + QString(37, QLatin1Char('.')) + QStringLiteral(":  ") + longText +
                  QLatin1Char('\n'));
    // Silent (as every backup is): nothing printed.
    ASSERT_EQ(run(true, false, kFile, &console, true), 0);
    EXPECT_TRUE(console.isEmpty());
}

TEST_F(Export, AFailedWriteKeepsTheOldFileAndFails)
{
    // A missing folder.
    QString console;
    EXPECT_EQ(run(false, false, QStringLiteral("/var/tmp/nowhere/c.dat"), &console), 1);
    EXPECT_EQ(console, QStringLiteral("Failed to export: Unable to create /var/tmp/nowhere/c.dat file\n"));
    // A full file system: the old file stays byte for byte.
    const QString small = QStringLiteral("/var/tmp/full");
    QDir().mkpath(small);
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=64k"), 0);
    const QString file = small + QStringLiteral("/c.dat");
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("[<MODE>]\nondemand\n"), file));
    {
        const int fd = ::open(QFile::encodeName(small + QStringLiteral("/filler")).constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray block(4096, 'f');
        while (::write(fd, block.constData(), block.size()) > 0) {
        }
        ::close(fd);
    }
    EXPECT_EQ(run(false, false, file, &console), 1);
    EXPECT_EQ(written(file), QByteArray("[<MODE>]\nondemand\n"));
    EXPECT_TRUE(console.startsWith(QStringLiteral("Failed to export: Unable to create"))) << qPrintable(console);
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
}

// Only a regular file is written, never through a link: what a link points
// to stays byte for byte, a FIFO nobody reads does not block, and a device
// that fails the write (/dev/full) is a failed export.
TEST_F(Export, OnlyARegularFileIsWrittenAndNeverThroughALink)
{
    const QString folder = QStringLiteral("/var/tmp/export-target");
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = folder + QStringLiteral("/target");
    ASSERT_TRUE(vektest::writeFile(target, "root's own\n"));
    ASSERT_TRUE(QFile::link(target, folder + QStringLiteral("/link.dat")));
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/planted"), folder + QStringLiteral("/dangling.dat")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("/fifo.dat")).constData(), 0600), 0);
    for (const QString &path : {folder + QStringLiteral("/link.dat"), folder + QStringLiteral("/dangling.dat"),
                                QStringLiteral("/dev/full"), folder + QStringLiteral("/fifo.dat")}) {
        SCOPED_TRACE(path.toStdString());
        QString console;
        EXPECT_EQ(run(false, false, path, &console), 1);
        EXPECT_EQ(console, QStringLiteral("Failed to export: Unable to create %1 file\n").arg(path));
        EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Failed to export: Unable to create %1 file").arg(path)), 1);
    }
    EXPECT_EQ(written(target), QByteArray("root's own\n"));
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/link.dat")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/planted")));
    // A regular file there is replaced.
    const QString file = folder + QStringLiteral("/c.dat");
    ASSERT_TRUE(vektest::writeFile(file, "old\n"));
    EXPECT_EQ(run(false, false, file), 0);
    EXPECT_TRUE(written(file).startsWith("[<FORCE>]\n"));
    QDir(folder).removeRecursively();
}

// The folder is opened one name at a time: a link on the way is followed
// only when root owns it, wherever it leads, also when a link of root's
// leads on to another's.
TEST_F(Export, ALinkOnTheWayIsFollowedOnlyWhenRootOwnsIt)
{
    const QString way = QStringLiteral("/var/tmp/export-way");
    QDir(way).removeRecursively();
    const QString rootOnly = way + QStringLiteral("/rootonly");
    ASSERT_TRUE(QDir().mkpath(rootOnly));
    ASSERT_EQ(::chmod(QFile::encodeName(rootOnly).constData(), 0700), 0);
    const auto link = [&](const char *target, const char *name, uid_t owner) {
        const QByteArray at = QFile::encodeName(way + QLatin1Char('/') + QLatin1String(name));
        return ::symlink(target, at.constData()) == 0 && ::lchown(at.constData(), owner, owner) == 0;
    };
    ASSERT_TRUE(link("/var/tmp/export-way/rootonly", "theirs", 1000));
    ASSERT_TRUE(link("/var/tmp/export-way/rootonly", "roots", 0));
    ASSERT_TRUE(link("rootonly", "relative", 0));
    ASSERT_TRUE(link("/var/tmp/export-way/theirs", "rootstotheirs", 0));
    const struct
    {
        const char *path;
        const char *refusedLink; // null: written into the root-only folder
    } cases[] = {
        {"/var/tmp/export-way/theirs/vek.cfg", "/var/tmp/export-way/theirs"},
        {"/var/tmp/export-way/rootstotheirs/vek.cfg", "/var/tmp/export-way/theirs"},
        {"/var/tmp/export-way/roots/vek.cfg", nullptr},
        {"/var/tmp/export-way/relative/vek.cfg", nullptr},
    };
    const QString file = rootOnly + QStringLiteral("/vek.cfg");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        QFile::remove(file);
        const QString path = QLatin1String(c.path);
        QString console;
        EXPECT_EQ(run(false, false, path, &console), c.refusedLink ? 1 : 0);
        if (c.refusedLink) {
            EXPECT_EQ(console, QStringLiteral("Failed to export: Unable to create %1 file\n").arg(path));
            EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("The folder of %1 was not opened: %2: it is a link not owned by root")
                                              .arg(path, QLatin1String(c.refusedLink))),
                      1);
            EXPECT_FALSE(QFileInfo::exists(file));
        } else {
            EXPECT_TRUE(written(file).startsWith("[<FORCE>]\n"));
        }
    }
    QDir(way).removeRecursively();
}

// A line break would end the value's line and what follows would import as
// settings of their own: that entry is left out and named, the rest is
// written, by the command and by the silent backups alike (a two-line
// reboot message from the controller is a legitimate value).
TEST_F(Export, AValueHoldingALineBreakIsLeftOutAndNamed)
{
    QDir().mkpath(QStringLiteral("/var/tmp/export"));
    const QString good = QStringLiteral("/var/tmp/export/good.dat");
    const struct
    {
        const char *key;
        bool root;
        const char *member;
        const char *broken;
        const char *good;
    } cases[] = {
        {"STAGINGDIRECTORY", true, "StagingDirectory", "/var/tmp/stage\n[<MODE>]\nautodeploy",
         "/opt/vek/tmp/stagingdirectory"},
        {"REBOOTMESSAGE", false, "RebootOptions/RebootMessage", "Rebooting for updates\r\nSave your work",
         "Rebooting for updates"},
        {"MODE", true, "Mode", "autostage\r", "autostage"},
        {"VEKCOMPNAME", true, "VEKCompName", "kivvek\n3.0.0", "kivvek-3.0.0"},
    };
    for (const auto &c : cases) {
        const auto store = [&](const char *value) {
            const QJsonObject members{{QLatin1String(c.member), QLatin1String(value)}};
            c.root ? storeRoot(members) : storeSettings(members);
        };
        for (const bool backup : {false, true}) {
            SCOPED_TRACE(std::string(c.key) + (backup ? ", backup" : ", command"));
            // The backups carry the internal block, the command does not.
            const bool inFile = backup || QByteArray(c.key) != "VEKCOMPNAME";
            store(c.good);
            ASSERT_EQ(run(backup, backup, good, nullptr, backup), 0);
            QByteArray expected = written(good);
            const QByteArray entry = QByteArray("[<") + c.key + ">]\n" + c.good + "\n";
            EXPECT_EQ(expected.count(entry), inFile ? 1 : 0);
            expected.replace(entry, QByteArray());

            store(c.broken);
            globaltest::startEmptyLog();
            ASSERT_TRUE(vektest::writeFile(kFile, "[<MODE>]\nondemand\n"));
            QString console;
            EXPECT_EQ(run(backup, backup, kFile, &console, backup), inFile ? 1 : 0);
            EXPECT_EQ(written(kFile), expected);
            if (!inFile)
                continue;
            EXPECT_EQ(logLines(LOG_WARN, QStringLiteral("Configuration setting %1 not exported: its value holds a "
                                                        "line break")
                                             .arg(QLatin1String(c.key))),
                      1);
            if (backup) {
                EXPECT_EQ(console, QString());
            } else {
                EXPECT_TRUE(console.startsWith(QStringLiteral("Exporting configuration setting to %1\n").arg(kFile)))
                    << console.toStdString();
                EXPECT_TRUE(console.endsWith(
                    QStringLiteral("\nExported to /var/tmp/export/c.dat without %1: a value holds a line break\n")
                        .arg(QLatin1String(c.key))))
                    << console.toStdString();
            }
        }
        store(c.good);
    }
}

// Every entry left out is named.
TEST_F(Export, EveryValueHoldingALineBreakIsNamed)
{
    QDir().mkpath(QStringLiteral("/var/tmp/export"));
    storeSettings({{"RebootOptions/RebootMessage", "Rebooting\nnow"}});
    storeRoot({{"Mode", "autostage\n"}});
    QString console;
    EXPECT_EQ(run(false, false, kFile, &console), 1);
    EXPECT_TRUE(console.endsWith(QStringLiteral(
        "\nExported to /var/tmp/export/c.dat without REBOOTMESSAGE, MODE: a value holds a line break\n")))
        << console.toStdString();
    const QByteArray file = written(kFile);
    EXPECT_TRUE(file.startsWith("[<FORCE>]\n"));
    EXPECT_FALSE(file.contains("[<REBOOTMESSAGE>]"));
    EXPECT_FALSE(file.contains("[<MODE>]"));
    EXPECT_TRUE(file.contains("[<REBOOTALLOWED>]\ntrue\n"));
}

TEST_F(Export, ValuesThatWouldNotImportAreLeftOut)
{
    QDir().mkpath(QStringLiteral("/var/tmp/export"));
    // Values no import takes, from other writers of the namespaces.
    storeSettings({{"RebootOptions/DelaySeconds", 30}, {"RebootOptions/Action", "Sometimes"}});
    storeRoot({{"PollingIntervalInMinutes", 1441}});
    QString console;
    ASSERT_EQ(run(false, false, kFile, &console), 0);
    const QByteArray file = written(kFile);
    for (const char *key : {"REBOOTDELAY", "ACTION", "POLLINGINTERVALINMINUTES"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(file.contains(QByteArray("[<") + key + ">]"));
        EXPECT_EQ(logLines(LOG_WARN, QStringLiteral("Configuration setting %1 not exported: its value would not import")
                                         .arg(QLatin1String(key))),
                  1);
    }
    EXPECT_FALSE(console.contains(QStringLiteral("RebootDelay")));
    EXPECT_FALSE(console.contains(QStringLiteral("1441")));
    EXPECT_TRUE(file.contains("[<FORCE>]\nREWRITE,SOFTWARE\n[<REBOOTMESSAGE>]\nRebooting for updates\n"
                              "[<STAGINGDIRECTORY>]"));
}

TEST_F(Export, OptionLists)
{
    storeSettings({{"InstallationOptions/Rewrite", false}, {"InstallationOptions/SoftwareOnly", false},
              {"OptionalComponents/SNMP", false}});
    CExportConfigCommandExecutor exporter(false, true, false, m_metadata.get(), HIntentList{}, false);
    EXPECT_EQ(exporter.getInstallationOptions(), QStringLiteral("None"));
    EXPECT_EQ(exporter.getOptionalComponents(), QStringLiteral("DVX,WBEM"));
    storeSettings({{"InstallationOptions/Downgrade", true}, {"InstallationOptions/FirmwareOnly", true},
              {"InstallationOptions/Rewrite", true}, {"InstallationOptions/SoftwareOnly", true}});
    EXPECT_EQ(exporter.getInstallationOptions(), QStringLiteral("REWRITE,DOWNGRADE,FIRMWARE,SOFTWARE"));
}

TEST_F(Export, DefaultFileNameAndTheInventoryWithoutAStagingDirectory)
{
    // No FILENAME record: the program's folder, 24-hour clock.
    const QString name = CExportConfigCommandExecutor::getDefaultFileName();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^/opt/vek/bin/VektoolsConfiguration_\\d\\d-\\d\\d-\\d{4}_"
                                                  "([01]\\d|2[0-3])-[0-5]\\d-[0-5]\\d\\.dat$"))
                    .match(name)
                    .hasMatch())
        << qPrintable(name);
    CExportConfigCommandExecutor other(false, true, false, m_metadata.get(),
                                       HIntentList{parameter("filename", "/var/tmp/x.dat")}, false);
    EXPECT_TRUE(other.fileName().startsWith(QStringLiteral("/opt/vek/bin/VektoolsConfiguration_")));
    // The inventory export fails without its folder; the file is still 0.
    storeRoot({{"StagingDirectory", "/var/tmp/gone"}});
    CExportConfigCommandExecutor deploy(false, true, true, m_metadata.get(),
                                        HIntentList{parameter("FILENAME", "/var/tmp/d.dat")}, true);
    EXPECT_EQ(deploy.execute(), 0);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Staging Directory /var/tmp/gone does not exists; system inventory "
                                                 "export failed")),
              1);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Failed to export system inventory content")), 1);
}

TEST_F(Export, TheBackupBuilderWritesSilentlyWhereItsNameSays)
{
    storeRoot({{"IsSelfUpdate", true}});
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    const QSharedPointer<CCommandExecutor> backup = CCommandExecutorFactory::buildConfigBackupExecutor(
        false, true, QStringLiteral("backup_cfg.dat"), m_metadata.get(), false);
    ASSERT_TRUE(backup);
    QString console = printed([&] { EXPECT_EQ(backup->execute(), 0); });
    EXPECT_TRUE(console.isEmpty());
    EXPECT_EQ(vektest::readFile(QStringLiteral("/opt/vek/vital/backup_cfg.dat")), golden("export_commandline.dat"));
}

// The inventory goes into the staging directory as a regular file of its
// own: never through a link or into a FIFO planted at its name, and never
// into a folder the policy refuses.
TEST_F(Export, TheInventoryIsWrittenNeitherThroughALinkNorIntoARefusedFolder)
{
    QDir().mkpath(QStringLiteral("/var/tmp/export"));
    storeRoot({{"IsSelfUpdate", true}});
    const QString target = QStringLiteral("/var/tmp/export/target");
    ASSERT_TRUE(vektest::writeFile(target, "precious"));
    ASSERT_TRUE(QFile::link(target, kInventory));
    EXPECT_EQ(run(false, false, kFile), 0);
    EXPECT_EQ(written(target), "precious");
    EXPECT_TRUE(QFileInfo(kInventory).isSymLink());
    ASSERT_TRUE(QFile::remove(kInventory));
    ASSERT_EQ(::mkfifo(QFile::encodeName(kInventory).constData(), 0600), 0);
    EXPECT_EQ(run(false, false, kFile), 0);
    EXPECT_FALSE(QFileInfo(kInventory).isFile());
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Could not write to %1; system inventory export failed").arg(kInventory)),
              2);
    ASSERT_TRUE(QFile::remove(kInventory));

    const QString logs = QStringLiteral("/opt/vek/tmp/logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    storeRoot({{"StagingDirectory", logs}});
    EXPECT_EQ(run(false, false, kFile), 0);
    EXPECT_FALSE(QFileInfo::exists(logs + QStringLiteral("/ExportedSystemInventoryData.json")));
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Staging directory /opt/vek/tmp/logs is not allowed: is one of the "
                                                 "agent's own folders")),
              1);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Failed to export system inventory content")), 3);
}
