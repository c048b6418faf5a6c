// The README's table of verbs, held to the installed vek: each row one verb
// in one situation, with the exit status the table gives it there and a line
// the console shows. No row runs the update engine or waits on the service:
// -deregister (its minute's wait) is held by lifecycle_test, -addcertificate
// (its prompts) by settingsverbs_test, the update roads by their own files.
#include "e2efixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <algorithm>

#include "testhelpers.h"

namespace {

using e2e::AgentTest;
using e2e::kAgentSettingsPath;
using e2e::kRootPath;

const QString kInvalid = QStringLiteral(
    "Command or parameter(s) is invalid or out-of-range. Use vek /help to get available commands and syntax.");
const QString kNotSupported = QStringLiteral("VEK is not supported on pre-Lyn10(Lyn9/Lyn8) systems.");
const QString kNoAction =
    QStringLiteral("No action needed, firmware deployment request and Aro task queue both are empty.");
const QString kCopyright = QStringLiteral("Copyright (C) 2026 Brel. All rights reserved.");
const QString kHelpFile = QStringLiteral("/opt/vek/data/OnDemandHelp.txt");
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kWork = QStringLiteral("/tmp/e2e/verbs");
const QString kInstallerLock = QStringLiteral("/tmp/installer.lock");
// A fixed boot time for the esxcli stand-in, so the recorded one can match it.
const qint64 kBootTime = 1798000000;

// A status line as the report prints it: the label padded with dots to 40
// characters, ": ", then the value.
QString statusLine(const QString &label, const QString &value)
{
    return label.leftJustified(40, QLatin1Char('.')) + QStringLiteral(": ") + value;
}

enum class Situation {
    Idle,                 // RequestStatus Idle, automatic mode, queued updates on, empty queue (84)
    OnDemand,             // as Idle, Mode ondemand
    Legacy,               // as Idle, queued updates off (85)
    Staged,               // RequestStatus Staged
    PendingRebootNoBoot,  // InstalledPendingReboot, the host's boot time unchanged since the deploy
    PendingReboot,        // InstalledPendingReboot
    BootTimeUnreadable,   // as PendingRebootNoBoot, esxcli's uptime query fails
    RebootWanted,         // as PendingRebootNoBoot, Mode ondemand, queued updates off (85)
    RebootRefusedByHost,  // as RebootWanted, the host refuses the reboot
    Activated,            // RequestStatus Activated
    NoHelpFile,           // the installed help file missing
    StagingDirectoryThere,  // the default staging directory exists, marked
    ProductRequestPending,  // the management product's request Pending
    Staging,              // RequestStatus Staging
    Installing,           // RequestStatus Installing
    UnsupportedServer,    // no controller on the PCI bus
    InstallerRunning,     // the installer's lock file is there
};

// How the row's line is looked for in the console output.
enum class Match {
    Line,       // one line of the output is exactly this
    LineStart,  // one line of the output begins with this
    Only,       // the output is exactly this line (an empty text: no output at all)
};

struct Row
{
    const char *situationName;
    Situation situation;
    QStringList args;
    int status;
    Match match;
    QString line;
};

class VerbsTable : public AgentTest
{
protected:
    // The state each row starts from; a row's own situation is laid over it.
    void baseState()
    {
        change(kAgentSettingsPath, QStringLiteral("CVEKSettingsData"),
               {{"RequestStatus", "Idle"}, {"EnableAroQueuedUpdates", true}});
        change(kRootPath, QStringLiteral("CVEKData"),
               {{"Mode", "autostage"}, {"ServiceState", "Stopped"}, {"Verify", "autoVerify"},
                {"IsSelfUpdate", false}});
    }

    void stagingDirectoryThere()
    {
        EXPECT_TRUE(QDir().mkpath(kStaging));
        EXPECT_TRUE(vektest::writeFile(kStaging + QStringLiteral("/.vekstaging"), ""));
    }

    QProcessEnvironment enter(Situation s)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("VEK_FAKE_ESXI_BOOT_TIME"), QString::number(kBootTime));
        const auto settings = [&](const QJsonObject &m) {
            change(kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), m);
        };
        switch (s) {
        case Situation::Idle:
        case Situation::NoHelpFile:
            break;
        case Situation::OnDemand:
            change(kRootPath, QStringLiteral("CVEKData"), {{"Mode", "ondemand"}});
            break;
        case Situation::Legacy:
            settings({{"EnableAroQueuedUpdates", false}});
            break;
        case Situation::Staged:
            settings({{"RequestStatus", "Staged"}});
            break;
        case Situation::Staging:
            settings({{"RequestStatus", "Staging"}});
            break;
        case Situation::Installing:
            settings({{"RequestStatus", "Installing"}});
            break;
        case Situation::RebootRefusedByHost:
            env.insert(QStringLiteral("VEK_FAKE_ESXCLI_REBOOT_STATUS"), QStringLiteral("1"));
            [[fallthrough]];
        case Situation::RebootWanted:
            // While queued updates are enabled the queue decides about
            // reboots; the deployment left its staging directory.
            change(kRootPath, QStringLiteral("CVEKData"), {{"Mode", "ondemand"}});
            settings({{"EnableAroQueuedUpdates", false}});
            stagingDirectoryThere();
            [[fallthrough]];
        case Situation::PendingRebootNoBoot:
            change(kRootPath, QStringLiteral("CVEKData"),
                   {{"LastBootUptime",
                     QDateTime::fromSecsSinceEpoch(kBootTime).toString(QStringLiteral("yyyyMMddhhmmss"))}});
            settings({{"RequestStatus", "InstalledPendingReboot"}});
            break;
        case Situation::Activated:
            settings({{"RequestStatus", "Activated"}});
            break;
        case Situation::PendingReboot:
            settings({{"RequestStatus", "InstalledPendingReboot"}});
            break;
        case Situation::BootTimeUnreadable:
            env = enter(Situation::PendingRebootNoBoot);
            // An empty value unsets it.
            env.insert(QStringLiteral("VEK_FAKE_ESXI_BOOT_TIME"), QString());
            env.insert(QStringLiteral("VEK_FAKE_ESXI_UPTIME"), QStringLiteral("fail"));
            break;
        case Situation::StagingDirectoryThere:
            stagingDirectoryThere();
            break;
        case Situation::ProductRequestPending:
            // The product's request, whole, as the product writes it.
            act(QStringLiteral("namespaces_seed"),
                {{"server_settings", true},
                 {"task_queue", QJsonArray()},
                 {"baseline", QJsonObject{{"Name", "FirmwareDriverBaselineSettings"},
                                          {"BaselineUri", "None"},
                                          {"ApplianceUri", ""},
                                          {"InstallType", "FirmwareOnly"},
                                          {"ForceInstall", false},
                                          {"EnableAroQueuedUpdates", true},
                                          {"InstallState", QJsonObject{{"State", "Pending"}}}}}});
            // The verb reads the local copy of the product's request, which
            // the other commands refresh before they run.
            EXPECT_TRUE(vek({"-isselfupdate"}).finished);
            break;
        case Situation::UnsupportedServer:
            env.insert(QStringLiteral("VEK_FAKE_PCI_VENDOR"), QStringLiteral("0000"));
            break;
        case Situation::InstallerRunning:
            EXPECT_TRUE(vektest::writeFile(kInstallerLock, ""));
            break;
        }
        return env;
    }
};

TEST_F(VerbsTable, EachVerbEndsWithTheStatusTheReadmeGives)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(QDir().mkpath(kWork + QStringLiteral("/nokeys")));
    ASSERT_TRUE(vektest::writeFile(kWork + QStringLiteral("/range.dat"), "[<POLLINGINTERVALINMINUTES>]\n1\n"));
    ASSERT_TRUE(vektest::writeFile(kWork + QStringLiteral("/two.dat"),
                                   "[<REBOOTALLOWED>]\nyes\n[<ENABLEAROQUEUEDUPDATES>]\ntrue\n"));
    ASSERT_TRUE(vektest::writeFile(kWork + QStringLiteral("/target"), "keep"));
    ASSERT_TRUE(QFile::link(kWork + QStringLiteral("/target"), kWork + QStringLiteral("/link.dat")));
    const QString exported = kWork + QStringLiteral("/exported.dat");

    using S = Situation;
    using M = Match;
    const Row rows[] = {
        {"idle", S::Idle, {"-help"}, 0, M::Line, kCopyright},
        {"no help file", S::NoHelpFile, {"-help"}, 1, M::Line,
         QStringLiteral("Failed to read the ../data/OnDemandHelp.txt content")},
        {"idle", S::Idle, {"-version"}, 0, M::Line, kCopyright},
        {"idle", S::Idle, {"-version"}, 0, M::Line, QStringLiteral("Integrated Vektools version 3.0.0.")},
        {"idle", S::Idle, {"-version", "short"}, 0, M::Only, QStringLiteral("3.0.0.")},
        {"idle", S::Idle, {"-status"}, 0, M::LineStart, statusLine(QStringLiteral("System Update Manager"), {})},
        // Production, nothing pending for an offline update.
        {"idle", S::Idle, {"-status", "serversettings"}, 1, M::LineStart,
         statusLine(QStringLiteral("Aro Security Mode"), QStringLiteral("Production"))},
        // Each result one line, no blank line after it.
        {"idle", S::Idle, {"-set", "pollingintervalinminutes=30"}, 0, M::Only,
         QStringLiteral("Set PollingIntervalInMinutes : 30")},
        {"idle", S::Idle, {"-set", "savelogs=true", "pollingintervalinminutes=30"}, 0, M::Only,
         QStringLiteral("Set SaveLogs: True\nSet PollingIntervalInMinutes : 30")},
        {"idle", S::Idle, {"-set", "pollingintervalinminutes=1"}, 1, M::Line,
         QStringLiteral("Invalid options: Value given is out of range (2-1440)")},
        {"idle", S::Idle, {"-importconfig", kWork + QStringLiteral("/range.dat")}, 1, M::Line,
         QStringLiteral("Invalid options: Value given is out of range (2-1440)")},
        {"idle", S::Idle, {"-importconfig", kWork + QStringLiteral("/two.dat")}, 0, M::Only,
         QStringLiteral("Importing configuration settings\n"
                        "Successfully set reboot allowed flag to : true\n"
                        "Successfully set Enable Aro queued update to : true\n"
                        "Configuration settings imported successfully and will take effect during stage/deploy "
                        "operation")},
        // A file that cannot be read is named with the reason.
        {"no such file", S::Idle, {"-importconfig", kWork + QStringLiteral("/none.dat")}, 1, M::Only,
         QStringLiteral("Importing configuration settings\nConfig file %1 cannot be read: it does not exist")
             .arg(kWork + QStringLiteral("/none.dat"))},
        {"a directory", S::Idle, {"-importconfig", kWork + QStringLiteral("/nokeys")}, 1, M::Line,
         QStringLiteral("Config file %1 cannot be read: it is a directory").arg(kWork + QStringLiteral("/nokeys"))},
        {"a link", S::Idle, {"-importconfig", kWork + QStringLiteral("/link.dat")}, 1, M::Line,
         QStringLiteral("Config file %1 cannot be read: it is a link").arg(kWork + QStringLiteral("/link.dat"))},
        {"idle", S::Idle, {"-exportconfig", exported}, 0, M::Line,
         QStringLiteral("Exported to %1 successfully").arg(exported)},
        {"a link at the path", S::Idle, {"-exportconfig", kWork + QStringLiteral("/link.dat")}, 1, M::Line,
         QStringLiteral("Failed to export: Unable to create %1 file").arg(kWork + QStringLiteral("/link.dat"))},
        {"queue empty (84)", S::Idle, {"-stage"}, 1, M::Only, kNoAction},
        {"queue empty (84)", S::Idle, {"-deploy"}, 1, M::Only, kNoAction},
        {"queue empty (84)", S::Idle, {"-deployreboot"}, 1, M::Only, kNoAction},
        {"legacy (85)", S::Legacy, {"-stage"}, 1, M::Only, QStringLiteral("Firmware update request is not supported")},
        {"idle", S::Idle, {"-activate", "force"}, 1, M::Line,
         QStringLiteral("Current deploy status is Idle. Activation cannot be performed.")},
        {"pending reboot", S::RebootWanted, {"-activate", "force"}, 0, M::Only,
         QStringLiteral("System is going to be rebooted in 10 seconds")},
        {"the host refuses the reboot", S::RebootRefusedByHost, {"-activate", "force"}, 1, M::Only,
         QStringLiteral("Reboot Failed")},
        {"idle", S::Idle, {"-verify"}, 1, M::Line,
         QStringLiteral("Current deploy status is Idle. Verify command is not allowed")},
        // Already verified, no service to release: nothing to do, and nothing done.
        {"activated", S::Activated, {"-verify"}, 1, M::Only, QString()},
        {"no reboot since the deploy", S::PendingRebootNoBoot, {"-verify"}, 1, M::Line,
         QStringLiteral("Requires reboot to activate some of the components. Use -activate command to reboot")},
        // A boot time recorded, the current one unknown: nothing verified.
        {"boot time unreadable", S::BootTimeUnreadable, {"-verify"}, 1, M::Line,
         QStringLiteral("Requires reboot to activate some of the components. Use -activate command to reboot")},
        {"pending reboot", S::PendingReboot, {"-verify", "force"}, 0, M::Line,
         QStringLiteral("Force Verification successful")},
        // No installation to finish (no recovery marker): nothing printed.
        {"idle", S::Idle, {"-deployfinish"}, 1, M::Only, QString()},
        {"staging directory there", S::StagingDirectoryThere, {"-clearstaging"}, 0, M::Only,
         QStringLiteral("Cleared Staging directory")},
        {"staged", S::Staged, {"-clearstaging"}, 1, M::Only,
         QStringLiteral("Current deploy status is Staged. Staging directory cannot be cleared in this state")},
        {"on demand", S::OnDemand, {"-register"}, 0, M::Line, QStringLiteral("Registration successful")},
        {"on demand", S::OnDemand, {"-start"}, 1, M::Line,
         QStringLiteral("This operation is not allowed as the mode is onDemand")},
        {"on demand, not running", S::OnDemand, {"-stop"}, 0, M::Line,
         QStringLiteral("VEK is not running as a service")},
        {"idle", S::Idle, {"-isselfupdate"}, 1, M::Only, QStringLiteral("no")},
        {"online", S::Idle, {"-configure", "options=BIOS"}, 1, M::Only,
         QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue")},
        {"no key file", S::Idle, {"-importkeys", "dir=" + kWork + QStringLiteral("/nokeys")}, 1, M::Line,
         QStringLiteral("The Import of public keys has failed. Check Logs for more details.")},
        // Refused outside the agent's own update; the refusal reaches the log only.
        {"idle", S::Idle, {"-importconfigfromzab"}, 1, M::Only, QString()},
        // The credentials record holds nothing: nothing left to remove.
        {"idle", S::Idle, {"-cleararocreds"}, 0, M::Only, QStringLiteral("Removed Aro credentials from database.")},
        {"staging", S::Staging, {"-cleararocreds"}, 1, M::Only,
         QStringLiteral("Current deploy status is Staging. Aro credentials cannot be cleared in this state")},
        {"idle", S::Idle, {"-clearcertificate"}, 0, M::Only,
         QStringLiteral("Removed Aro certificate details from database.")},
        {"installing", S::Installing, {"-clearcertificate"}, 1, M::Only,
         QStringLiteral("Current deploy status is Installing. Aro certificates cannot be cleared in this state")},
        {"idle", S::Idle, {"-nosuchverb"}, 1, M::Only, kInvalid},
        {"idle", S::Idle, {"-version", "long"}, 1, M::Only, kInvalid},
        {"installer running", S::InstallerRunning, {"-status"}, 1, M::Only,
         QStringLiteral("VEK installation is in progress, please retry the command later.")},
        {"no controller on the PCI bus", S::UnsupportedServer, {"-help"}, 1, M::Only, kNotSupported},
        {"no controller on the PCI bus", S::UnsupportedServer, {"-version"}, 1, M::Only, kNotSupported},
        {"no controller on the PCI bus", S::UnsupportedServer, {"-status"}, 1, M::Only, kNotSupported},
        {"no controller on the PCI bus", S::UnsupportedServer, {"-set", "pollingintervalinminutes=30"}, 1, M::Only,
         kNotSupported},
        // Last: the product's request stays for the rest of the run.
        {"product request pending", S::ProductRequestPending, {"-status", "serversettings"}, 0, M::LineStart,
         statusLine(QStringLiteral("Task Status"), QStringLiteral("Bios:N/A; LocalStorage:N/A; Deploy:Pending"))},
    };
    const QByteArray help = vektest::readFile(kHelpFile);
    for (const Row &row : rows) {
        SCOPED_TRACE(("vek " + row.args.join(' ') + " (" + QLatin1String(row.situationName) + ")").toStdString());
        baseState();
        ASSERT_FALSE(HasFatalFailure());
        const QProcessEnvironment env = enter(row.situation);
        if (row.situation == Situation::NoHelpFile) {
            ASSERT_TRUE(QFile::remove(kHelpFile));
        }
        const vektest::AgentRun run = vek(row.args, env);
        if (row.situation == Situation::NoHelpFile) {
            ASSERT_TRUE(vektest::writeFile(kHelpFile, help));
        }
        if (row.situation == Situation::InstallerRunning) {
            ASSERT_TRUE(QFile::remove(kInstallerLock));
        }
        EXPECT_EQ(run.status, row.status) << run.out.constData() << run.err.constData();
        const QStringList lines = run.lines();
        switch (row.match) {
        case Match::Line:
            EXPECT_TRUE(lines.contains(row.line)) << run.out.constData();
            break;
        case Match::LineStart:
            EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
                                    [&](const QString &l) { return l.startsWith(row.line); }))
                << run.out.constData();
            break;
        case Match::Only:
            EXPECT_EQ(run.out.toStdString(), row.line.isEmpty() ? std::string() : row.line.toStdString() + '\n');
            break;
        }
    }
    // A refused export leaves what the link names alone.
    EXPECT_EQ(vektest::readFile(kWork + QStringLiteral("/target")), QByteArray("keep"));
}

// On a controller in a higher security mode the server-settings form has two
// lines and nothing to refuse.
class VerbsTableHighSecurity : public AgentTest
{
protected:
    VerbsTableHighSecurity() { m_security = 4; }
};

TEST_F(VerbsTableHighSecurity, ServerSettingsPrintsTwoLinesAndSucceeds)
{
    act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", "Hs-pass-3"}}}}}});
    ASSERT_EQ(vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=Hs-pass-3"}).status, 0);
    const vektest::AgentRun run = vek({"-status", "serversettings"});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.lines(),
              (QStringList{statusLine(QStringLiteral("Task Status"),
                                      QStringLiteral("Bios:NA; LocalStorage:NA; Deploy:Uninitialized").leftJustified(40)),
                           statusLine(QStringLiteral("Aro Security Mode"),
                                      QStringLiteral("High Security").leftJustified(40))}))
        << run.out.constData();
}

} // namespace
