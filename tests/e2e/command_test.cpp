// The installed vek run as a command against the controller simulator on the
// host channel: console, exit status, records, log lines and what reached the
// controller.
#include "e2efixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include "testhelpers.h"

namespace {

using e2e::AgentTest;

// Held without the line end; the comparison below appends it, so the console must show this text
// and nothing more.
const QString kInvalid = QStringLiteral(
    "Command or parameter(s) is invalid or out-of-range. Use vek /help to get available commands and syntax.");

// An empty REST journal after the run proves the second half of the name. Of the two console lines
// only the second is compared, by its full text.
TEST_F(AgentTest, VersionPrintsTwoLinesAndAsksTheControllerNothing)
{
    const vektest::AgentRun run = vek({"-version"});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    ASSERT_EQ(run.lines().size(), 2) << run.out.constData();
    EXPECT_EQ(run.lines().at(1), QStringLiteral("Integrated Vektools version 3.0.0."));
    EXPECT_TRUE(restRequests().isEmpty()) << restRequests().join('\n').toStdString();
}

// What is planted at the command's log file is neither waited on nor written
// through: a FIFO blocks nothing, a link's target keeps its bytes, and the
// log goes on in the next file.
TEST_F(AgentTest, ALinkOrAFifoAtTheLogFileBlocksNothing)
{
    const QString logFile = QStringLiteral("/opt/vek/tmp/vek_1.log");
    const QString victim = QStringLiteral("/opt/vek/victim");
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link");
        // The second round finds the FIFO of the first still there, and neither mkfifo nor link
        // replaces an existing name, so the path is cleared first.
        QFile::remove(logFile);
        // Removing the second log as well leaves that name free for the run to continue in.
        QFile::remove(QStringLiteral("/opt/vek/tmp/vek_2.log"));
        ASSERT_TRUE(vektest::writeFile(victim, "keep me"));
        if (fifo) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(logFile).constData(), 0644), 0);
        } else {
            ASSERT_TRUE(QFile::link(victim, logFile));
        }
        // Opening a FIFO that has no partner at the other end can block for good. The time limit
        // turns such a hang into a run that did not finish, which the next check reports.
        const vektest::AgentRun run = vek({"-version"}, QProcessEnvironment(), 20000);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
        // The whole of stderr is compared, so the notice must appear exactly once and with nothing
        // beside it.
        EXPECT_EQ(run.err, QByteArray("vek: not logging to /opt/vek/tmp/vek_1.log: it is not a regular file\n"));
        EXPECT_EQ(vektest::readFile(victim), QByteArray("keep me"));
        EXPECT_GE(vektest::findLogRecord(log(), "Arguments=-version"), 0);
    }
}

// On a fresh install a data file that does not parse is named once in the
// log, and the command that needs it fails at once instead of reading, three
// times each, the namespaces the registration could not create.
TEST_F(AgentTest, ADataFileThatDoesNotParseFailsTheStatusAtOnce)
{
    // Four ways not to parse: an empty file, an object cut off inside a string, 100000 arrays
    // opened and not closed, which also strains a parser that recurses, and a lone brace.
    const struct
    {
        const char *file;
        QByteArray content;
    } cases[] = {
        {"VEKProvider_Lyn10.json", ""},
        {"VEK_Lyn10.json", "{\"Mode\": \"auto"},
        {"VEKSettings_Lyn10.json", QByteArray(100000, '[')},
        {"VEKTasksettings.json", "{"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = QStringLiteral("/opt/vek/data/") + QLatin1String(c.file);
        // The good content is kept for putting back. Were it empty, the restore would leave a
        // broken file for the cases that follow, so the test stops here.
        const QByteArray good = vektest::readFile(path);
        ASSERT_FALSE(good.isEmpty());
        // Records left by an earlier case would make this more than a fresh install, so each case
        // starts without them.
        for (const QString &name : QDir(QStringLiteral("/opt/vek/vital")).entryList({"*.json"}, QDir::Files))
            QFile::remove(QStringLiteral("/opt/vek/vital/") + name);
        // The old logs go too, because the count below covers the whole log and must see the
        // records of this run alone.
        for (const QString &name : QDir(QStringLiteral("/opt/vek/tmp")).entryList({"vek_*.log"}, QDir::Files))
            QFile::remove(QStringLiteral("/opt/vek/tmp/") + name);
        ASSERT_TRUE(vektest::writeFile(path, c.content));
        const vektest::AgentRun run = vek({"-status"}, QProcessEnvironment(), 30000);
        // Restored before the results are checked, so each case runs with one broken file and the
        // next one starts from good data.
        ASSERT_TRUE(vektest::writeFile(path, good));
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.status, 1) << run.out.constData();
        // Much tighter than the 30 s the run is allowed: a command that finishes, but only after
        // repeated reads and waits, fails here.
        EXPECT_LT(run.ms, 12000);
        int named = 0;
        // Each record adds 1 when it is an error and its text is exactly the expected sentence,
        // otherwise 0. Two records for the same file give 2 and fail the check as surely as none.
        for (const QString &record : log())
            named += record.startsWith(QLatin1String("[ERROR]")) &&
                     vektest::agentLogText(record) == QStringLiteral("The file %1 does not parse as JSON").arg(path);
        EXPECT_EQ(named, 1) << logExcerpt({"does not parse", "Failed to"});
    }
}

// Looks at one plain command from three sides: the first line of the report, the record files it
// leaves, and the order of its steps in the log.
TEST_F(AgentTest, StatusWithAnEmptyQueueReportsAndLogsTheCommandSteps)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    const vektest::AgentRun run = vek({"-status"});
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    ASSERT_FALSE(run.lines().isEmpty());
    // The label is filled with dots to 40 characters: 21 for the words and 19 dots, then a colon
    // and a space. The value after it is left open.
    EXPECT_TRUE(run.lines().first().startsWith(QStringLiteral("System Update Manager") + QString(19, '.') + ": "))
        << run.out.constData();
    for (const char *record : {"CVEKData", "CVEKSettingsData", "CSystemInventory"})
        EXPECT_TRUE(vektest::agentRecordFileExists(QLatin1String(record))) << record;
    // The records have to appear in this order, not merely somewhere in the log. A step that is
    // not found gives -1 in the list.
    const QList<int> at = vektest::findLogRecordsInOrder(
        log(), {"Executing OnDemand mode command", "Executing command 2", "Mode of update is detected as 84.",
                "Object creation successfull, executing the command 2"});
    // On failure the positions are printed as one line of numbers, where a -1 shows which step was
    // missing.
    EXPECT_FALSE(at.contains(-1)) << "log positions: " << QStringList([&] {
        QStringList s;
        for (int i : at)
            s << QString::number(i);
        return s;
    }()).join(' ').toStdString();
}


// The console must hold the one message and its line end, and the exit status must be 1, whichever
// way the command line is refused.
TEST_F(AgentTest, CommandLinesThatDoNotParse)
{
    const struct
    {
        QStringList args;
        const char *esxiVersion;
        QString console;
    } cases[] = {
        {{"--silent"}, "7.0.3", kInvalid},
        {{"-nosuchverb"}, "7.0.3", kInvalid},
        // On ESXi 7.0.0 the parser refuses START itself.
        {{"-START"}, "7.0.0", QStringLiteral("Command not allowed.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // The ESXi version is passed in the environment of this one run, so the cases do not
        // affect each other. The first two use 7.0.3 to keep the version out of their result.
        const vektest::AgentRun run =
            vek(c.args, e2e::withVariable(QStringLiteral("VEK_FAKE_ESXI_VERSION"), QLatin1String(c.esxiVersion)));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(QString::fromUtf8(run.out), c.console + QLatin1Char('\n'));
    }
}

TEST_F(AgentTest, StageWithAnEmptyQueueHasNothingToDo)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    // The log may already hold records from before this command, so its size is noted and the
    // searches below start from there.
    const int from = log().size();
    const vektest::AgentRun run = vek({"-stage"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(QString::fromUtf8(run.out),
              QStringLiteral("No action needed, firmware deployment request and Aro task queue both are empty.\n"));
    const QStringList records = log();
    // The mode is detected but no object creation follows, which places the early end between
    // these two steps. The -status test above expects both records in that order.
    EXPECT_GE(vektest::findLogRecord(records, QStringLiteral("Mode of update is detected as 84."), from), 0);
    // findLogRecord gives a negative index when nothing matches, so less than 0 means the record
    // is absent.
    EXPECT_LT(vektest::findLogRecord(records, QStringLiteral("Object creation"), from), 0);
}

// A stand-in for a running service: a process named vek started as "vek /svc"
// (a script, so the kernel names it after the file), blocked on a FIFO that
// nobody writes. Seen only inside this binary's PID namespace.
class StandInService
{
public:
    // Leaves a process that can be found by name and arguments. Nothing here reports a failure, so
    // the test has to ask running() before it relies on the process.
    StandInService()
    {
        QDir().mkpath(kDir);
        // The name must be that of the script plus .fifo, because the script opens "$0.fifo" and
        // $0 is its own path. A FIFO left from an earlier run is unlinked first, since mkfifo
        // fails on an existing name.
        const QByteArray fifo = QFile::encodeName(kDir + QStringLiteral("/vek.fifo"));
        ::unlink(fifo.constData());
        ::mkfifo(fifo.constData(), 0600);
        // The shell blocks while opening the FIFO for reading, as no writer ever comes, so the
        // process stays alive without using the processor and without a time limit.
        vektest::writeFile(kDir + QStringLiteral("/vek"), "#!/bin/sh\nread line < \"$0.fifo\"\n");
        // The owner needs read as well as execute permission: the kernel starts the interpreter,
        // which then opens the script itself.
        QFile::setPermissions(kDir + QStringLiteral("/vek"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        m_process.start(kDir + QStringLiteral("/vek"), {QStringLiteral("/svc")});
        m_process.waitForStarted(5000);
        // Running as the script itself, not the shell before it reads it.
        for (int i = 0; i < 500; ++i) {
            // For a script the kernel puts the interpreter first in the command line and the
            // script's path after it, so the path is searched for anywhere in it. The loop gives
            // up after 500 waits of 10 ms, about 5 s.
            const QByteArray cmdline = vektest::readFile(QStringLiteral("/proc/%1/cmdline").arg(m_process.processId()));
            if (cmdline.contains(QFile::encodeName(kDir + QStringLiteral("/vek"))))
                break;
            QThread::msleep(10);
        }
    }
    // The script would not end by itself, so it is killed. Waiting for it afterwards reaps the
    // process, so that a later test does not find a vek that is already dead.
    ~StandInService()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    const QString kDir = QStringLiteral("/opt/vek/tmp/standin");
    QProcess m_process;
};

// The gate needs both the recovery file and a running service. The same state is then used for a
// form of the command that must pass.
TEST_F(AgentTest, UnfinishedInitialisationRefusesCommandsWhileTheServiceRuns)
{
    ASSERT_TRUE(vektest::writeFile(e2e::kRecoveryFile, "1"));
    // Lives until the end of the test, so both commands below run beside it.
    StandInService service;
    ASSERT_TRUE(service.running());

    const vektest::AgentRun refused = vek({"-status"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(QString::fromUtf8(refused.out),
              QStringLiteral("VEK initialization is in progress, please retry the command later.\n"));

    // The server-settings form skips the gate and runs.
    const vektest::AgentRun runs = vek({"-status", "serversettings"});
    EXPECT_EQ(runs.status, 0) << runs.out.constData();
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Object creation successfull, executing the command 2")), 0);
    // The command that got through must leave the recovery file alone; it does not end the
    // unfinished initialisation.
    EXPECT_TRUE(QFileInfo::exists(e2e::kRecoveryFile));
}

// The command itself succeeds, and the change to Offline must show both in the controller's
// settings document and in the agent's own record file, so that the two agree.
TEST_F(AgentTest, MiniIsoSwitchesTheAgentOfflineAfterTheCommand)
{
    const vektest::AgentRun run = vek({"-status"}, e2e::withVariable(QStringLiteral("MINISOHALCYX"), "1"));
    EXPECT_EQ(run.status, 0) << run.out.constData();
    const QStringList records = log();
    EXPECT_GE(vektest::findLogRecord(records, QStringLiteral("MINISOHALCYX flag is enabled")), 0);
    EXPECT_GE(vektest::findLogRecord(records,
                                     QStringLiteral("Setting operation mode to offline after command completion in MINI ISO")),
              0);
    EXPECT_EQ(controllerDoc(e2e::kAgentSettingsPath).value("OperationMode").toString(), QStringLiteral("Offline"));
    EXPECT_EQ(vektest::agentRecordFile(QStringLiteral("CVEKSettingsData")).value("OperationMode").toString(),
              QStringLiteral("Offline"));
    // Audit type 7 also reaches the controller's health log.
    bool inHealthLog = false;
    // Each entry is turned into JSON text and searched as a whole, so the match does not depend on
    // the field that carries the message.
    for (const QJsonObject &r : m_sim->journal(QStringLiteral("healthlog")))
        inHealthLog = inHealthLog || QJsonDocument(r).toJson().contains("command completion in MINI ISO");
    EXPECT_TRUE(inHealthLog);
}

// The log record must show the command line without its first word and with the password replaced,
// while the user name stays readable.
TEST_F(AgentTest, InstallerWordIsLoggedWithThePasswordMasked)
{
    const vektest::AgentRun run = vek({"-installer", "-set", "AROUSERNAME=u", "AROPASSWORD=s3cret"});
    EXPECT_TRUE(run.finished);
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Detected Installer parameter, truncating it to -set "
                                                           "AROUSERNAME=u AROPASSWORD=<********>")),
              0);
    // The password is looked for as plain bytes in every file under these directories. The empty
    // list compared with means no file contains it.
    EXPECT_EQ(vektest::filesContaining({"/opt/vek", "/tmp", "/var/tmp", "/var/log/ruk"}, "s3cret"), QStringList());
    EXPECT_FALSE(run.out.contains("s3cret"));
}

// The level is set in the constructor because googletest runs that before SetUp, so the value is
// in place when the fixture starts its work.
class HighSecurity : public AgentTest
{
protected:
    HighSecurity() { m_security = 4; }
};

TEST_F(HighSecurity, SavedCredentialsAreUsedByTheNextCommand)
{
    // The account has to exist on the simulator with this password before -set runs, otherwise the
    // log-in with it would be refused.
    act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", "Hs-pass-1"}}}}}});
    const vektest::AgentRun set = vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=Hs-pass-1"});
    EXPECT_TRUE(set.lines().contains(QStringLiteral(
        "Successfully saved Aro credentials. Use the command vek -cleararocreds to clear stored Aro credentials.")))
        << set.out.constData();
    // Credentials alone change no setting: nothing is written, and the
    // command ends with 0.
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(vektest::agentRecordFile(QStringLiteral("CVEKAroDetails")).value("username").toString(),
              QStringLiteral("vekadmin"));
    // The record file keeps the user name in plain text, but the password must not be found in
    // that form anywhere under these directories.
    EXPECT_EQ(vektest::filesContaining({"/opt/vek", "/tmp", "/var/tmp"}, "Hs-pass-1"), QStringList());

    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    // Marks the end of the journal, so that the log-ins made by -set are not taken for those of
    // the next command.
    const int before = m_sim->journal(QStringLiteral("security")).size();
    // No credentials are given here, so a successful log-in as vekadmin can only come from the
    // stored ones.
    const vektest::AgentRun status = vek({"-status"});
    EXPECT_EQ(status.status, 0) << status.out.constData();
    bool loggedIn = false;
    // Step, user and result have to match within one entry: a refused log-in of vekadmin, or a
    // successful one of another user, does not count.
    for (const QJsonObject &r : m_sim->journal(QStringLiteral("security")).mid(before))
        loggedIn = loggedIn || (r.value("step").toString() == QLatin1String("login") &&
                                r.value("user").toString() == QLatin1String("vekadmin") && r.value("ok").toBool());
    EXPECT_TRUE(loggedIn);
    EXPECT_TRUE(status.lines().contains(QStringLiteral("Aro Security Mode") + QString(23, '.') + ": " +
                                        QStringLiteral("High Security").leftJustified(40)))
        << status.out.constData();
}

// Credentials the controller refuses are not tried again in the same
// process: a wrong password given to SET and stored credentials that went
// stale each make at most three log-in attempts (an account lock-out counts
// them), channel and REST log-ins together; and after the refusal no request
// opens a secured channel, so each command sets up two: the one that reads
// the security state and the one the refused log-in needs.
TEST_F(HighSecurity, RefusedCredentialsAreNotTriedAgainAndAgain)
{
    // Counts the secured channels set up since a mark in the security journal, taking one
    // certificate step for one channel.
    const auto securedChannels = [this](int fromSecurity) {
        int n = 0;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("security")).mid(fromSecurity))
            n += r.value("step").toString() == QLatin1String("certificate");
        return n;
    };
    // Adds up both kinds of attempt since the marks, successful or not: steps whose name starts
    // with login in the security journal, and POSTs to the session collection in the REST journal.
    // Two of the first and one of the second make 3, which is still within the limit.
    const auto logIns = [this](int fromSecurity, int fromRest) {
        int n = 0;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("security")).mid(fromSecurity))
            n += r.value("step").toString().startsWith(QLatin1String("login"));
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest")).mid(fromRest))
            n += r.value("method").toString() == QLatin1String("POST") &&
                 r.value("path").toString().contains(QLatin1String("SessionService/Sessions"), Qt::CaseInsensitive);
        return n;
    };
    // Sends the simulator a new password for vekadmin. Doing this after -set is what makes the
    // stored credentials stale.
    const auto users = [this](const char *password) {
        act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", password}}}}}});
    };
    users("Hs-pass-1");
    int security = m_sim->journal(QStringLiteral("security")).size();
    int rest = m_sim->journal(QStringLiteral("rest")).size();
    const vektest::AgentRun wrong = vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=wrong-pass"});
    EXPECT_TRUE(wrong.lines().contains(QStringLiteral("Aro cannot be accessed with the username and password supplied.")))
        << wrong.out.constData();
    const int wrongLogIns = logIns(security, rest);
    EXPECT_LE(wrongLogIns, 3) << "-set with a wrong password";
    const int wrongChannels = securedChannels(security);
    EXPECT_LE(wrongChannels, 2) << "-set with a wrong password";

    // The right password has to be stored first, and with success, or the -status run below would
    // have no credentials that could go stale.
    const vektest::AgentRun set = vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=Hs-pass-1"});
    ASSERT_EQ(set.status, 0) << set.out.constData();
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    users("Hs-pass-2");
    // Both marks are taken afresh, because the successful -set and the stopping of the service may
    // have added entries that do not belong to -status.
    security = m_sim->journal(QStringLiteral("security")).size();
    rest = m_sim->journal(QStringLiteral("rest")).size();
    const vektest::AgentRun status = vek({"-status"});
    EXPECT_TRUE(status.finished);
    const int staleLogIns = logIns(security, rest);
    EXPECT_LE(staleLogIns, 3) << "-status with stale credentials";
    const int staleChannels = securedChannels(security);
    EXPECT_LE(staleChannels, 2) << "-status with stale credentials";
    // The limits alone would hide a rise from, say, 1 attempt to 3, so the counts and times are
    // printed even when the test passes.
    std::fprintf(stderr, "log-in attempts (secured channels): -set with a wrong password %d (%d, %lld ms), -status "
                         "with stale credentials %d (%d, %lld ms)\n",
                 wrongLogIns, wrongChannels, static_cast<long long>(wrong.ms), staleLogIns, staleChannels,
                 static_cast<long long>(status.ms));
}

// Stored credentials the controller now refuses, the service stopped: the
// console names the credentials, not the stopped service, as the cause.
TEST_F(HighSecurity, RefusedCredentialsGetTheCredentialsHintWithTheServiceStopped)
{
    act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", "Hs-pass-1"}}}}}});
    ASSERT_EQ(vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=Hs-pass-1"}).status, 0);
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", "Hs-pass-2"}}}}}});
    // Without its pid file the service counts as not running, the state for which the next test
    // expects the restart hint. Here the refused credentials must win over it.
    QFile::remove(QStringLiteral("/var/run/vmware/daemon-vek-vek.pid"));
    const vektest::AgentRun run = vek({"-status"});
    EXPECT_TRUE(run.finished);
    // value(0) gives an empty string when the command printed nothing, so the check fails with the
    // output shown, where at(0) would break the test program.
    EXPECT_EQ(run.lines().value(0),
              QStringLiteral("Aro is in a higher security mode. VEK needs credentials to communicate with Aro. Use vek "
                             "-set arousername=<username> aropassword=<password> to set the Aro credentials. If Aro is "
                             "in CAC mode, then use vek -addcertificate <path_to_certificate_file> to set the "
                             "certificate details"))
        << run.out.constData();
}

// Without stored credentials the agent cannot log in; the console says why
// once, before the report, and the report still names the security mode.
TEST_F(HighSecurity, WithoutCredentialsTheConsoleSaysWhatIsMissing)
{
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    // A process the kernel calls "vek" stands for the running service: a
    // copy of sleep under that name.
    const QString standIn = QStringLiteral("/opt/vek/tmp/service-stand-in/vek");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(standIn).path()));
    // QFile::copy does not overwrite, so a copy left by an earlier run would make the next step
    // fail.
    QFile::remove(standIn);
    // The copy keeps the permissions of the original and so can be started, and the kernel names
    // the process after the file, which gives it the name vek.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), standIn));
    QProcess service;
    // The sleep has to outlast all three cases, since the last one needs the process alive.
    service.start(standIn, {QStringLiteral("60")});
    ASSERT_TRUE(service.waitForStarted());
    const QString notRunning =
        QStringLiteral("VEK service is not running. Execute '/opt/vek/bin/vekd.sh restart' and retry the command.");
    enum Pid { NoPidFile, ServicePid, OtherPid };
    const struct
    {
        Pid pid;
        QString reason;
    } cases[] = {
        {NoPidFile, notRunning},
        {OtherPid, notRunning}, // pid 1 is no service of ours
        {ServicePid, QStringLiteral("Aro is in a higher security mode. VEK needs credentials to communicate with Aro. Use vek -set "
                              "arousername=<username> aropassword=<password> to set the Aro credentials. If Aro is in CAC "
                              "mode, then use vek -addcertificate <path_to_certificate_file> to set the certificate details")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pid == NoPidFile ? "no pid file" : c.pid == OtherPid ? "pid of another program" : "pid file");
        const QString pidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");
        // Each case starts without a pid file, so NoPidFile needs no further step and the others
        // do not inherit the earlier content.
        QFile::remove(pidFile);
        if (c.pid != NoPidFile) {
            ASSERT_TRUE(vektest::writeFile(
                pidFile, (c.pid == ServicePid ? QByteArray::number(service.processId()) : QByteArray("1")) + "\n"));
        }
        const vektest::AgentRun run = vek({"-status"});
        // The missing log-in does not make -status fail: it explains itself, prints the report and
        // ends with 0.
        EXPECT_EQ(run.status, 0);
        const QStringList lines = run.lines();
        // Guards the three at() calls below, which must not be given an index beyond the end of
        // the list.
        ASSERT_GE(lines.size(), 3) << run.out.constData();
        EXPECT_EQ(lines.at(0), c.reason);
        EXPECT_EQ(lines.at(1),
                  QStringLiteral("The configuration changes for the command will be saved once the details are provided"));
        EXPECT_TRUE(lines.at(2).startsWith(QStringLiteral("System Update Manager") + QString(19, '.') + ": "))
            << run.out.constData();
        // Label and dots again make 40 characters, 17 and 23, and the value is padded with spaces
        // to 40, so the whole line has to match. Its place in the report is not checked.
        EXPECT_TRUE(lines.contains(QStringLiteral("Aro Security Mode") + QString(23, '.') + ": " +
                                   QStringLiteral("High Security").leftJustified(40)))
            << run.out.constData();
    }
    // Ends the sleep at once instead of leaving it to run out, and the wait then reaps the
    // process.
    service.kill();
    service.waitForFinished(5000);
}

} // namespace
