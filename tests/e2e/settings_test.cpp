// The settings verbs of the installed vek against the controller simulator:
// SET (credentials alone and refused, a setting already in place, settings
// written, settings refused, staging directories while a bundle is staged,
// two at once, the console through a pipe, and the switch back to autostage
// before another verb), EXPORTCONFIG into a new folder and onto a planted
// link, HELP, and CLEARAROCREDS after stored credentials.
#include "e2efixture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testhelpers.h"

namespace {

using e2e::AgentTest;

using e2e::kRootPath;
const QString kBackup = QStringLiteral("/opt/vek/vital/backup_cfg.dat");


class SettingsHighSecurity : public AgentTest
{
protected:
    SettingsHighSecurity() { m_security = 4; }
};

TEST_F(SettingsHighSecurity, StoredCredentialsAreCleared)
{
    act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", "Hs-pass-2"}}}}}});
    const vektest::AgentRun set = vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=Hs-pass-2"});
    // Credentials alone change no setting: nothing is written but the backup.
    EXPECT_EQ(set.status, 0) << set.out.constData() << set.err.constData();
    EXPECT_EQ(set.out.toStdString(), "Successfully saved Aro credentials. Use the command vek -cleararocreds to clear "
                                     "stored Aro credentials.\n");
    const QByteArray backup = vektest::readFile(kBackup);
    EXPECT_TRUE(backup.startsWith("[<FORCE>]\n")) << backup.constData();
    EXPECT_FALSE(backup.contains("Hs-pass-2") || backup.contains("vekadmin")) << backup.constData();
    ASSERT_EQ(vektest::agentRecordFile(QStringLiteral("CVEKAroDetails")).value("username").toString(),
              QStringLiteral("vekadmin"));

    const vektest::AgentRun clear = vek({"-cleararocreds"});
    EXPECT_EQ(clear.status, 0) << clear.out.constData() << clear.err.constData();
    EXPECT_TRUE(clear.lines().contains(QStringLiteral("Removed Aro credentials from database.")))
        << clear.out.constData();
    EXPECT_EQ(vektest::agentRecordFile(QStringLiteral("CVEKAroDetails")).value("username").toString(), QString());
}

// Credentials the controller refuses fail the command.
TEST_F(SettingsHighSecurity, RefusedCredentialsFailTheCommand)
{
    act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", "Hs-pass-2"}}}}}});
    const vektest::AgentRun set = vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=Wrong-pass-3"});
    EXPECT_EQ(set.status, 1) << set.out.constData() << set.err.constData();
    EXPECT_EQ(set.lines().value(0), QStringLiteral("Aro cannot be accessed with the username and password supplied."))
        << set.out.constData();
    EXPECT_TRUE(vektest::agentRecordFile(QStringLiteral("CVEKAroDetails")).value("username").toString().isEmpty());
}

TEST_F(AgentTest, ExportIntoANewFolderAndHelp)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const vektest::AgentRun exported = vek({"-exportconfig", "/var/tmp/vekexport/c.dat"});
    EXPECT_EQ(exported.status, 0) << exported.out.constData() << exported.err.constData();
    const QByteArray file = vektest::readFile(QStringLiteral("/var/tmp/vekexport/c.dat"));
    EXPECT_TRUE(file.startsWith("[<FORCE>]\n")) << file.constData();
    EXPECT_TRUE(file.contains("\n[<MODE>]\n")) << file.constData();
    EXPECT_TRUE(exported.lines().contains(QStringLiteral("Exported to /var/tmp/vekexport/c.dat successfully")))
        << exported.out.constData();
    QDir(QStringLiteral("/var/tmp/vekexport")).removeRecursively();

    const vektest::AgentRun help = vek({"-help"});
    EXPECT_EQ(help.status, 0) << help.out.constData() << help.err.constData();
    const QByteArray text = vektest::readFile(QStringLiteral("/opt/vek/data/OnDemandHelp.txt"));
    ASSERT_FALSE(text.isEmpty());
    EXPECT_EQ(help.out, QByteArray("Copyright (C) 2026 Brel. All rights reserved.\n") + text +
                            "\n");
}

} // namespace

namespace {

class SetVerb : public AgentTest
{
protected:
    // A management product's change of one member of the controller's copy.
    // The writes (PUT, PATCH, POST) below the agent's namespaces from the
    // `from`th REST request on, each "METHOD path body"; but what every
    // command's preparation writes: the time stamp, and the idle schedule
    // it takes over from a management product that has scheduled nothing.
    QString agentWrites(int from)
    {
        QStringList out;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest")).mid(from)) {
            const QString method = r.value("method").toString();
            const QString body = r.value("body").toString();
            const QJsonObject members = QJsonDocument::fromJson(body.toUtf8()).object();
            if (members.keys() == QStringList{QStringLiteral("LastOperationTime")})
                continue;
            const QJsonObject schedule = members.value(QStringLiteral("Schedule")).toObject();
            if (members.keys() == QStringList{QStringLiteral("Schedule")}
                && schedule.value(QStringLiteral("ScheduleStatus")).toString() == QLatin1String("Idle")
                && schedule.value(QStringLiteral("DateTime")).toString().isEmpty())
                continue;
            if (method != QLatin1String("GET") && r.value("path").toString().contains(QLatin1String("/kivvek/")))
                out << method + QLatin1Char(' ') + r.value("path").toString() + QLatin1Char(' ') + body;
        }
        return out.join(QLatin1Char('\n'));
    }
    void putMember(const QString &path, const QString &name, const QJsonValue &value)
    {
        QJsonObject doc = controllerDoc(path);
        ASSERT_FALSE(doc.isEmpty()) << path.toStdString();
        doc.insert(name, value);
        act(QStringLiteral("rest_put"), {{"path", path}, {"doc", doc}});
    }
};

// The stored mode with the service running: said so, nothing written, and
// the command still succeeds.
TEST_F(SetVerb, ModeAlreadySetWritesNoNamespace)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    putMember(kRootPath, QStringLiteral("ServiceState"), QStringLiteral("Running"));
    const int from = restRequests().size();
    const vektest::AgentRun run = vek({"-set", "mode=AutoStage"});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.out.toStdString(), "Mode already set to AutoStage\n");
    EXPECT_EQ(agentWrites(from).toStdString(), "");
    EXPECT_EQ(controllerDoc(kRootPath).value("Mode").toString(), QStringLiteral("autostage"));
}

// Three settings, the root one given first: the Settings side's text comes
// first, both namespaces are written, the local records hold what the
// controller holds, and the backup holds the new values.
TEST_F(SetVerb, SettingsAreWrittenAndBackedUp)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const vektest::AgentRun run = vek({"-set", "pollingintervalinminutes=30", "savelogs=true", "ignorewarnings=true"});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.out.toStdString(),
              "Set SaveLogs: True\nSet IgnoreWarnings: True\nSet PollingIntervalInMinutes : 30\n");
    EXPECT_EQ(controllerDoc(kRootPath).value("PollingIntervalInMinutes").toInt(), 30);
    EXPECT_EQ(vektest::agentRecordFile(QStringLiteral("CVEKData")).value("PollingIntervalInMinutes").toInt(), 30);
    const QJsonObject settings = vektest::agentRecordFile(QStringLiteral("CVEKSettingsData"));
    for (const char *member : {"SaveLogs", "IgnoreWarnings"}) {
        EXPECT_TRUE(controllerDoc(e2e::kAgentSettingsPath).value(QLatin1String(member)).toBool()) << member;
        EXPECT_TRUE(settings.value(QLatin1String(member)).toBool()) << member;
    }
    const QByteArray backup = vektest::readFile(kBackup);
    for (const char *entry : {"\n[<SAVELOGS>]\ntrue\n", "\n[<IGNOREWARNINGS>]\ntrue\n", "\n[<POLLINGINTERVALINMINUTES>]\n30\n"})
        EXPECT_TRUE(backup.contains(entry)) << entry << backup.constData();
}

// A two-line reboot message from the controller is a legitimate value: the
// backup a SET takes and EXPORTCONFIG leave that entry out and keep the rest;
// the export names it and fails.
TEST_F(SetVerb, ATwoLineRebootMessageIsLeftOutOfBackupAndExport)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    change(e2e::kAgentSettingsPath, QStringLiteral("CVEKSettingsData"),
           {{"RebootOptions", QJsonObject{{"Action", "IfNeeded"},
                                          {"DelaySeconds", 60},
                                          {"RebootMessage", "Rebooting this server\nSave your work"}}}});
    ASSERT_FALSE(HasFatalFailure());
    const vektest::AgentRun set = vek({"-set", "pollingintervalinminutes=30"});
    EXPECT_EQ(set.status, 0) << set.out.constData() << set.err.constData();
    const QByteArray backup = vektest::readFile(kBackup);
    EXPECT_TRUE(backup.contains("\n[<POLLINGINTERVALINMINUTES>]\n30\n")) << backup.constData();
    EXPECT_TRUE(backup.contains("[<REBOOTDELAY>]\n60\n")) << backup.constData();
    EXPECT_FALSE(backup.contains("REBOOTMESSAGE")) << backup.constData();

    const QString file = QStringLiteral("/var/tmp/vekexport/twolines.dat");
    const vektest::AgentRun exported = vek({"-exportconfig", file});
    EXPECT_EQ(exported.status, 1) << exported.out.constData() << exported.err.constData();
    EXPECT_EQ(exported.lines().value(exported.lines().size() - 1),
              QStringLiteral("Exported to /var/tmp/vekexport/twolines.dat without REBOOTMESSAGE: a value holds a "
                             "line break"))
        << exported.out.constData();
    const QByteArray written = vektest::readFile(file);
    EXPECT_TRUE(written.contains("\n[<POLLINGINTERVALINMINUTES>]\n30\n")) << written.constData();
    EXPECT_FALSE(written.contains("REBOOTMESSAGE")) << written.constData();
}

// While a bundle is being staged the force options are refused: the reason,
// nothing written, no backup, exit status 1.
TEST_F(SetVerb, OnlyRefusedSettingsFailTheCommand)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    putMember(e2e::kAgentSettingsPath, QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
    const int from = restRequests().size();
    const vektest::AgentRun run = vek({"-set", "force=ALL"});
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.out.toStdString(), "Failed to set ForceOptions: ForceOptions cannot be set in the Staging state\n");
    EXPECT_EQ(agentWrites(from).toStdString(), "");
    EXPECT_FALSE(QFileInfo::exists(kBackup));
}

// Staging directories while a bundle is staged: a folder inside the old one,
// a folder of dot-files and a system folder are refused (exit 1, the staged
// files where they were); the same new folder given twice is taken once and
// the staged files are where the setting points.
TEST_F(SetVerb, StagingDirectoriesKeepTheStagedFilesWhereTheSettingPoints)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const QString old = QStringLiteral("/opt/vek/tmp/stagingdirectory");
    const QString next = QStringLiteral("/mnt/e2e-next");
    ASSERT_TRUE(vektest::writeFile(old + QStringLiteral("/c.rpm"), "component"));
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/mnt/e2e-dots/.profile"), "PATH=/bin\n"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/mnt/e2e-dots/.git")));
    putMember(kRootPath, QStringLiteral("StagingDirectory"), old);
    putMember(e2e::kAgentSettingsPath, QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
    const struct
    {
        QStringList args;
        int status;
        std::string out;
        QString setting;
    } cases[] = {
        {{"stagingdirectory=" + old + "/inner"}, 1,
         "Failed to set StagingDirectory: Target directory is not allowed\n", old},
        {{"stagingdirectory=/mnt/e2e-dots"}, 1,
         "Failed to set StagingDirectory: Target directory is not empty: /mnt/e2e-dots holds .git, .profile\n",
         old},
        {{"stagingdirectory=/etc/cron.d"}, 1, "Failed to set StagingDirectory: Target directory is not allowed\n",
         old},
        {{"stagingdirectory=" + next, "stagingdirectory=" + next}, 0,
         ("Set StagingDirectory: " + next + "\nStaged components moved to " + next + "\nSet StagingDirectory: " +
          next + "\nPrevious staging directory " + old + " deleted\n")
             .toStdString(),
         next},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const vektest::AgentRun run = vek(QStringList{"-set"} + c.args);
        EXPECT_EQ(run.status, c.status) << run.out.constData() << run.err.constData();
        EXPECT_EQ(run.out.toStdString(), c.out);
        EXPECT_EQ(controllerDoc(kRootPath).value("StagingDirectory").toString(), c.setting);
        EXPECT_EQ(vektest::readFile(c.setting + QStringLiteral("/c.rpm")), QByteArray("component"));
    }
    EXPECT_FALSE(QFileInfo::exists(old + QStringLiteral("/inner")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/mnt/e2e-dots/.vekstaging")));
    QDir(next).removeRecursively();
    QDir(QStringLiteral("/mnt/e2e-dots")).removeRecursively();
}

// Away from a staging directory that is a mount point (a tmpfs here): the
// old one cannot go, so it is emptied and stays, the agent says so, and the
// exit status is the setting's.
TEST_F(SetVerb, AStagingDirectoryThatIsAMountPointIsEmptiedWhenTheSettingMoves)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const QString old = QStringLiteral("/mnt/e2e-mounted");
    const QString next = QStringLiteral("/mnt/e2e-after-mount");
    ASSERT_TRUE(QDir().mkpath(old));
    ASSERT_EQ(::mount("tmpfs", "/mnt/e2e-mounted", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0);
    ASSERT_TRUE(vektest::writeFile(old + QStringLiteral("/.vekstaging"), ""));
    ASSERT_TRUE(vektest::writeFile(old + QStringLiteral("/x64/c.rpm"), "component"));
    putMember(kRootPath, QStringLiteral("StagingDirectory"), old);
    putMember(e2e::kAgentSettingsPath, QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    const vektest::AgentRun run = vek({QStringLiteral("-set"), QStringLiteral("stagingdirectory=") + next});
    const QStringList left = QDir(old).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const bool mounted = vektest::readFile(QStringLiteral("/proc/self/mountinfo")).contains(" /mnt/e2e-mounted ");
    ::umount2("/mnt/e2e-mounted", MNT_DETACH);
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.out.toStdString(), "Set StagingDirectory: /mnt/e2e-after-mount\n"
                                     "Previous staging directory /mnt/e2e-mounted emptied; it is a mount point and "
                                     "stays\n");
    EXPECT_EQ(controllerDoc(kRootPath).value("StagingDirectory").toString(), next);
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    EXPECT_TRUE(mounted);
    QDir(next).removeRecursively();
    QDir(old).removeRecursively();
}

// An export onto a link an ordinary user planted in a folder open to all, or
// through such a link on the way to its folder: refused, exit 1, the link's
// target byte for byte.
TEST_F(AgentTest, ExportOntoAPlantedLinkLeavesItsTarget)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const QString pub = QStringLiteral("/var/tmp/e2e-pub");
    ASSERT_TRUE(QDir().mkpath(pub));
    ASSERT_EQ(::chmod(QFile::encodeName(pub).constData(), 01777), 0);
    const QString target = QStringLiteral("/var/tmp/e2e-precious");
    ASSERT_TRUE(vektest::writeFile(target, "root:x:0:0::/root:/bin/sh\n"));
    ASSERT_TRUE(QFile::link(target, pub + QStringLiteral("/vek.cfg")));
    ASSERT_EQ(::lchown(QFile::encodeName(pub + QStringLiteral("/vek.cfg")).constData(), 1000, 1000), 0);
    const vektest::AgentRun run = vek({"-exportconfig", pub + QStringLiteral("/vek.cfg")});
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.out.toStdString(), "Failed to export: Unable to create /var/tmp/e2e-pub/vek.cfg file\n");
    EXPECT_EQ(vektest::readFile(target), QByteArray("root:x:0:0::/root:/bin/sh\n"));
    EXPECT_TRUE(QFileInfo(pub + QStringLiteral("/vek.cfg")).isSymLink());

    // A folder on the way that is a user's link to a root-only folder.
    const QString rootOnly = QStringLiteral("/var/tmp/e2e-rootonly");
    ASSERT_TRUE(QDir().mkpath(rootOnly));
    ASSERT_EQ(::chmod(QFile::encodeName(rootOnly).constData(), 0700), 0);
    ASSERT_TRUE(vektest::writeFile(rootOnly + QStringLiteral("/vek.cfg"), "root's own\n"));
    const QString way = QStringLiteral("/var/tmp/e2e-u");
    ASSERT_TRUE(QFile::link(rootOnly, way));
    ASSERT_EQ(::lchown(QFile::encodeName(way).constData(), 1000, 1000), 0);
    const vektest::AgentRun through = vek({"-exportconfig", way + QStringLiteral("/vek.cfg")});
    EXPECT_EQ(through.status, 1) << through.out.constData() << through.err.constData();
    EXPECT_EQ(through.out.toStdString(), "Failed to export: Unable to create /var/tmp/e2e-u/vek.cfg file\n");
    EXPECT_EQ(vektest::readFile(rootOnly + QStringLiteral("/vek.cfg")), QByteArray("root's own\n"));
    EXPECT_EQ(QDir(rootOnly).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("vek.cfg")});
    QFile::remove(way);
    QDir(rootOnly).removeRecursively();
    QDir(pub).removeRecursively();
    QFile::remove(target);
}

// Standard output is a pipe here: each console line is on it as soon as it
// is written, not when the command ends. The switch to on demand pauses a
// minute before it deregisters the service; the line saying so comes first.
TEST_F(SetVerb, ConsoleLinesReachAPipeAsTheyAreWritten)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    vektest::AgentProcess set;
    ASSERT_TRUE(set.start({"-set", "mode=OnDemand"}));
    EXPECT_TRUE(set.waitForOutputWhileRunning("Set Mode: OnDemand\n", 30000));
    const vektest::AgentRun run = set.wait(1);
    EXPECT_TRUE(run.out.startsWith("Set Mode: OnDemand\n")) << run.out.constData();
}

// Two SETs of different keys at the same time: each waits for the other's
// read, change and write, and both values are kept, every time.
TEST_F(SetVerb, TwoSetsAtOnceKeepBothValues)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const int kTrials = 20;
    int lost = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(trial);
        const bool saveLogs = trial % 2 == 0;
        const int retries = 1 + trial % 5;
        vektest::AgentProcess first, second;
        ASSERT_TRUE(first.start({"-set", saveLogs ? "savelogs=true" : "savelogs=false"}));
        ASSERT_TRUE(second.start({"-set", QStringLiteral("stageretrycount=%1").arg(retries)}));
        const vektest::AgentRun a = first.wait(120000), b = second.wait(120000);
        ASSERT_TRUE(a.finished && b.finished);
        EXPECT_EQ(a.status, 0) << a.out.constData();
        EXPECT_EQ(b.status, 0) << b.out.constData();
        const QJsonObject local = vektest::agentRecordFile(QStringLiteral("CVEKSettingsData"));
        const QJsonObject controller = controllerDoc(e2e::kAgentSettingsPath);
        const bool kept = local.value("SaveLogs").toBool(!saveLogs) == saveLogs &&
                          local.value("StageRetryCount").toInt() == retries &&
                          controller.value("SaveLogs").toBool(!saveLogs) == saveLogs &&
                          controller.value("StageRetryCount").toInt() == retries;
        lost += !kept;
        EXPECT_TRUE(kept) << QJsonDocument(local).toJson().constData()
                          << QJsonDocument(controller).toJson().constData();
    }
    std::fprintf(stderr, "two -set at once: both values kept in %d of %d trials\n", kTrials - lost, kTrials);
}

// A fresh agent is in autostage with the installation's service state
// "Disabled": before a verb other than SET, STOP and START it registers and
// starts its service. Without the service script that fails, is said, and
// the verb still runs.
TEST_F(SetVerb, AFreshAgentRegistersItsServiceBeforeTheVerb)
{
    const vektest::AgentRun run = vek({"-status"});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    const QStringList lines = run.lines();
    ASSERT_GE(lines.size(), 3) << run.out.constData();
    EXPECT_EQ(lines.at(0), QStringLiteral("Failed to get details of VEK Service; VEK may not be registered as a service"));
    EXPECT_EQ(lines.at(1), QStringLiteral("Registration failed"));
    EXPECT_TRUE(lines.at(2).startsWith(QStringLiteral("System Update Manager") + QString(19, '.') + ": "))
        << run.out.constData();
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("current Mode is autostage current ServiceState  is Disabled")),
              0);
    // The failed registration made no backup.
    EXPECT_FALSE(QFileInfo::exists(kBackup));
}

} // namespace
