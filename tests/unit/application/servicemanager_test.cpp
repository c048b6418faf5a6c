// The service manager: status codes from the script, the pid file and its own
// requests; start and stop requests by platform, each seen in the call log of
// the stand-in that received it.
#include "servicetesthelpers.h"

#include <QCoreApplication>
#include <QDirIterator>

#include <sys/stat.h>

using globaltest::countLogLines;
using namespace servicetest;

namespace {

using Manager = CKIVToolsLinuxServiceManager;

// The log keeps the text without its line break.
const QString kStopFailed = QStringLiteral("Stopping VEK service failed");

// Inherits the whole set-up: each case starts on the ESXi PATH with the fake service as the
// service program. The manager's static settings are put back in TearDown, so a test may change
// them without restoring them.
class ServiceManagerTest : public ServiceCase
{
};

// Sets the manager's request flags the only way they can be set: by requests
// that were sent. The stand-in accepts them and does nothing.
void sendRequests(Manager &manager, bool start, bool stop)
{
    qputenv("VEK_FAKE_DAEMON_FAIL", "1");
    if (start) {
        ASSERT_EQ(manager.startService(), 0);
    }
    if (stop) {
        ASSERT_EQ(manager.stopService(), 0);
    }
    qunsetenv("VEK_FAKE_DAEMON_FAIL");
}

} // namespace

TEST_F(ServiceManagerTest, StatusFromScriptPidFileAndFlags)
{
    // A link whose target is missing counts as a script: the DanglingLink row expects 9, just like
    // ScriptFile with the same pid file.
    enum Script { NoScript, ScriptFile, DanglingLink };
    // Live: a living process of the service program; Foreign: a living
    // process of another program (a pid taken over after a crash).
    enum Pid { NoPidFile, Live, Foreign, Stale, Garbage, Empty, Directory, Fifo, Link };
    struct Case
    {
        Script script;
        Pid pid;
        bool startSent;
        bool stopSent;
        int expected;
    };
    // Without a script the answer is 11 whatever the rest says. With one, a live service gives 9,
    // or 14 once a stop was sent; no live service gives 10, or 13 once a start was sent. So with
    // both requests sent, Live gives 14 and Garbage gives 13, while a start sent to a Live service
    // stays 9 and a stop sent without one stays 10.
    const Case cases[] = {
        {NoScript, Live, false, false, 11},      {NoScript, NoPidFile, true, true, 11},
        {NoScript, Live, true, true, 11},        {ScriptFile, Live, false, false, 9},
        {DanglingLink, Live, false, false, 9},   {ScriptFile, NoPidFile, false, false, 10},
        {ScriptFile, Stale, false, false, 10},   {ScriptFile, Garbage, false, false, 10},
        {ScriptFile, Empty, false, false, 10},   {ScriptFile, Directory, false, false, 10},
        {ScriptFile, Fifo, false, false, 10},    {ScriptFile, Link, false, false, 10},
        {ScriptFile, NoPidFile, true, false, 13},
        {ScriptFile, Stale, true, false, 13},    {ScriptFile, Live, true, false, 9},
        {ScriptFile, Live, false, true, 14},     {ScriptFile, NoPidFile, false, true, 10},
        {ScriptFile, Live, true, true, 14},      {ScriptFile, Garbage, true, true, 13},
        {ScriptFile, Foreign, false, false, 10}, {ScriptFile, Foreign, true, false, 13},
        {ScriptFile, Foreign, false, true, 10},
    };
    // This test program stands for the service program.
    Manager::s_serviceProgram = QCoreApplication::applicationFilePath();
    // Live rows write this process's own pid: it runs the program just set as the service program
    // and outlives every row.
    const int self = int(::getpid());
    const qint64 sleeper = startHelper(QStringLiteral("sleep"), {QStringLiteral("30")});
    // Until the child has executed sleep, its exe link can still name this test program, and a
    // Foreign row would then pass for Live.
    ASSERT_TRUE(waitFor([sleeper] {
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(sleeper)).symLinkTarget().endsWith(QLatin1String("sleep"));
    }));
    const int dead = deadPid();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "script " << c.script << " pid " << c.pid << " start " << c.startSent
                                        << " stop " << c.stopSent);
        QFile::remove(kScript);
        // QFile::remove clears a file, a link or a FIFO but not a directory, so the Directory row
        // needs the recursive removal that follows. What one row leaves behind would otherwise be
        // read by the next.
        QFile::remove(kPidFile);
        QDir(kPidFile).removeRecursively();
        if (c.script == ScriptFile)
            writeScript();
        if (c.script == DanglingLink) {
            ASSERT_TRUE(QFile::link(QStringLiteral("/opt/vek/bin/missing.sh"), kScript));
        }
        switch (c.pid) {
        case NoPidFile: break;
        case Live: writePidFile(QByteArray::number(self)); break;
        case Foreign: writePidFile(QByteArray::number(sleeper)); break;
        case Stale: writePidFile(QByteArray::number(dead)); break;
        case Garbage: writePidFile("12ab"); break;
        case Empty: writePidFile(""); break;
        case Directory: ASSERT_TRUE(QDir().mkpath(kPidFile)); break;
        // A plain open of a FIFO for reading blocks while nobody writes to it, so this row also
        // proves that the status check comes back at all.
        case Fifo: ASSERT_EQ(::mkfifo(QFile::encodeName(kPidFile).constData(), 0644), 0); break;
        // The expected answer is 10 although the target names a live service process: a pid file
        // that is a link does not count.
        case Link: // to a file that holds a live pid
            ASSERT_TRUE(globaltest::writeText(scratch.file(QStringLiteral("pid")), QByteArray::number(self)));
            ASSERT_TRUE(QFile::link(scratch.file(QStringLiteral("pid")), kPidFile));
            break;
        }
        // The request flags belong to the manager object, so a fresh one per row keeps the
        // requests of earlier rows out of the result.
        Manager manager(nullptr);
        sendRequests(manager, c.startSent, c.stopSent);
        // The log grows over all rows, so only the difference counts. Both counts are taken after
        // the requests were sent, which leaves just the lines written by the status check itself.
        const int startLines = countLogLines(LOG_INFO, QStringLiteral("VEK Start service request pending"));
        const int stopLines = countLogLines(LOG_INFO, QStringLiteral("VEK Stop service request pending"));
        EXPECT_EQ(manager.getServiceStatus(), c.expected);
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("VEK Start service request pending")) - startLines,
                  c.expected == 13 ? 1 : 0);
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("VEK Stop service request pending")) - stopLines,
                  c.expected == 14 ? 1 : 0);
        QFile::remove(kPidFile);
        QDir(kPidFile).removeRecursively();
    }
    // The rule reads the pid file and leaves it alone.
    writeScript();
    // With the script in place, unreadable content means 10, and the bytes must still be there
    // afterwards.
    writePidFile("garbage");
    Manager manager(nullptr);
    EXPECT_EQ(manager.getServiceStatus(), 10);
    EXPECT_EQ(vektest::readFile(kPidFile), QByteArray("garbage"));
}

// Accepts a positive decimal number with white space around it and nothing else. A sign, zero,
// trailing letters or a second number make the read fail, and pid is 0 after each failed read.
TEST_F(ServiceManagerTest, PidFileRead)
{
    // The last two rows are digits only but too large for an int: 99999999999 is beyond
    // 2147483647, and so is a run of 64 ones.
    const struct
    {
        QByteArray content;
        bool read;
        int pid;
    } cases[] = {
        {"4242", true, 4242},  {"4242\n", true, 4242}, {" 17 ", true, 17}, {"", false, 0},
        {"0", false, 0},       {"-5", false, 0},       {"+5", false, 0},   {"12ab", false, 0},
        {"1 2", false, 0},     {"99999999999", false, 0},
        {QByteArray(64, '1'), false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.constData());
        writePidFile(c.content);
        int pid = 0;
        EXPECT_EQ(CGlobal::readLinuxServicePidFromFile(pid), c.read);
        EXPECT_EQ(pid, c.pid);
    }
}

// The name must match exactly, including case, and the major version decides: Red Hat from 7 on,
// SUSE yes at 15.3 but no at 14.9. A high minor number does not help (6.99 is refused), and an
// empty or non-numeric version counts as not systemd.
TEST_F(ServiceManagerTest, SystemdDistributionRule)
{
    const struct
    {
        const char *name;
        const char *version;
        bool systemd;
    } cases[] = {
        {"Red Hat Linux", "7.9", true},   {"Red Hat Linux", "6.10", false}, {"Red Hat Linux", "7", true},
        {"Red Hat Linux", "8.4", true},   {"Red Hat Linux", "6.99", false}, {"red hat linux", "7.9", false},
        {"Red Hat Linux", "", false},     {"Red Hat Linux", "seven", false}, {"SUSE Linux", "15.3", true},
        {"SUSE Linux", "12.5", false},    {"SUSE Linux", "14.9", false},    {"suse linux", "15.3", false},
        {"VMware ESXi", "7.0.3", false},  {"VMware ESXi", "8.0", false},    {"Debian", "12", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.version);
        EXPECT_EQ(Manager::isSystemdDistribution(QString::fromLatin1(c.name), QString::fromLatin1(c.version)),
                  c.systemd);
    }
}

TEST_F(ServiceManagerTest, ScriptIsLookedUpInTheAgentDirectory)
{
    // The platform utilities always name the host "VMware ESXi", so the rule
    // never picks the systemd scripts directory, with or without "vmware".
    writeScript();
    for (bool esxi : {true, false}) {
        SCOPED_TRACE(esxi);
        if (esxi)
            useEsxi();
        else
            useOnly({});
        Manager manager(nullptr);
        EXPECT_FALSE(manager.isSystemdDistribution());
        // 10 and not 11 shows that the script written to the agent directory was found on both
        // kinds of host.
        EXPECT_EQ(manager.getServiceStatus(), 10);
    }
}

TEST_F(ServiceManagerTest, InstallAndUninstallChangeNothing)
{
    writeScript();
    writePidFile("4242");
    // Lists each path with its content in hex, so a changed byte shows up as well as an added or
    // removed entry. Hidden and System widen the listing to dot files, broken links and special
    // files; what lies under /opt/vek/tmp is left out of the comparison.
    auto snapshot = []() {
        QStringList entries;
        for (const QString &dir : {QStringLiteral("/opt/vek"), QStringLiteral("/var/run/vmware")}) {
            QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (!path.startsWith(QLatin1String("/opt/vek/tmp")))
                    entries << path + QLatin1Char(' ') + QString::fromLatin1(vektest::readFile(path).toHex());
            }
        }
        // The directory iterator promises no order, so two listings can only be compared once
        // sorted.
        entries.sort();
        return entries;
    };
    const QStringList before = snapshot();
    Manager manager(nullptr);
    EXPECT_EQ(manager.installService(QStringLiteral("/x")), 0);
    EXPECT_EQ(manager.uninstallService(), 0);
    EXPECT_EQ(snapshot(), before);
    // Install and uninstall return 0 without setting a request flag, and the empty esxcli log
    // shows that no daemon request went out.
    EXPECT_FALSE(manager.isStartPending());
    EXPECT_FALSE(manager.isStopPending());
    EXPECT_TRUE(vektest::readFile(esxcliLog()).isEmpty());
}

TEST_F(ServiceManagerTest, RouteByPlatform)
{
    using Route = Manager::RequestRoute;
    enum Unit { NoUnit, EtcUnit, LibUnit };
    // ESXi wins even where systemd runs and a unit exists. The systemd route needs both the
    // runtime directory and a unit in either directory; if one of them is missing, the agent
    // handles the process itself.
    const struct
    {
        bool esxi;
        bool systemdRuns;
        Unit unit;
        Route route;
    } cases[] = {
        {true, true, EtcUnit, Route::EsxiDaemonControl}, {true, false, NoUnit, Route::EsxiDaemonControl},
        {false, true, EtcUnit, Route::Systemd},          {false, true, LibUnit, Route::Systemd},
        {false, true, NoUnit, Route::OwnProcess},        {false, false, EtcUnit, Route::OwnProcess},
        {false, false, NoUnit, Route::OwnProcess},
    };
    const QStringList units = Manager::s_systemdUnitDirectories;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.esxi << c.systemdRuns << c.unit);
        // Directories made for an earlier row would count as a running systemd or an installed
        // unit in this one.
        QDir(Manager::s_systemdRuntimeDirectory).removeRecursively();
        for (const QString &dir : units)
            QDir(dir).removeRecursively();
        if (c.esxi)
            useEsxi();
        else
            useOnly({QStringLiteral("systemctl")});
        if (c.systemdRuns)
            QDir().mkpath(Manager::s_systemdRuntimeDirectory);
        // Index 0 is the etc directory and index 1 the lib directory, in the order SetUp lists
        // them. Both paths end in a slash, so the unit name is simply appended.
        if (c.unit != NoUnit)
            globaltest::writeText(units.at(c.unit == EtcUnit ? 0 : 1) + "vek.service", "[Unit]\n");
        Manager manager(nullptr);
        EXPECT_EQ(int(manager.requestRoute()), int(c.route));
    }
}

TEST_F(ServiceManagerTest, EsxiDaemonControlStartsAndStops)
{
    writeScript();
    Manager manager(nullptr);
    ASSERT_EQ(manager.getServiceStatus(), 10);
    ASSERT_EQ(manager.startService(), 0);
    EXPECT_TRUE(manager.isStartPending());
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Starting VEK service Succeeded")), 1);
    // startService returns once the request is accepted; the pid file appears later, and the
    // status can only become 9 after that.
    ASSERT_TRUE(waitFor(pidFilePresent));
    // The start flag is still set here, but a live service outranks it, so the answer is 9 and not
    // 13.
    EXPECT_EQ(manager.getServiceStatus(), 9);
    ASSERT_EQ(manager.stopService(), 0);
    EXPECT_TRUE(manager.isStopPending());
    ASSERT_TRUE(waitFor([] { return !pidFilePresent(); }));
    EXPECT_EQ(manager.getServiceStatus(), 13); // both requests sent, the file gone
    EXPECT_EQ(lines(esxcliLog()),
              QStringList({QStringLiteral("daemon control start -s vek"), QStringLiteral("daemon control stop -s vek")}));
    // One log line per daemon call, and both must have run in the agent's directory.
    const QStringList calls = lines(daemonLog());
    ASSERT_EQ(calls.size(), 2);
    for (const QString &call : calls)
        EXPECT_EQ(field(call, QStringLiteral("cwd")), QStringLiteral("/opt/vek/bin"));
    const QStringList events = lines(serviceLog());
    ASSERT_GE(events.size(), 3);
    EXPECT_TRUE(events.at(0).startsWith(QLatin1String("start /svc ")));
    EXPECT_TRUE(events.at(2).startsWith(QLatin1String("term ")));
}

TEST_F(ServiceManagerTest, RequestThatCannotBeLaunchedLeavesTheFlags)
{
    writeScript();
    // ESXi without esxcli; Linux without a unit and without a service to stop.
    for (bool esxi : {true, false}) {
        SCOPED_TRACE(esxi);
        // With vmware but no esxcli on PATH the host is still taken for ESXi, so the request goes
        // that way and the launch fails.
        useOnly(esxi ? QStringList{QStringLiteral("vmware")} : QStringList{});
        // Without ESXi or systemd the request falls to the agent itself. A missing program makes
        // the start fail, and with no pid file there is nothing to stop.
        if (!esxi)
            Manager::s_serviceProgram = scratch.file(QStringLiteral("no-such-program"));
        const int startFailures = countLogLines(LOG_INFO, QStringLiteral("Starting VEK service failed"));
        const int stopFailures = countLogLines(LOG_INFO, kStopFailed);
        Manager manager(nullptr);
        EXPECT_EQ(manager.startService(), 1);
        EXPECT_EQ(manager.stopService(), 1);
        EXPECT_FALSE(manager.isStartPending());
        EXPECT_FALSE(manager.isStopPending());
        // A flag set by the failed start would turn this 10 into 13.
        EXPECT_EQ(manager.getServiceStatus(), 10);
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Starting VEK service failed")) - startFailures, 1);
        EXPECT_EQ(countLogLines(LOG_INFO, kStopFailed) - stopFailures, 1);
        // An absolute count, unlike the two above: neither round may log a success.
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Starting VEK service Succeeded")), 0);
    }
}

TEST_F(ServiceManagerTest, SystemdUnitStartsAndStops)
{
    writeScript();
    useSystemd();
    Manager manager(nullptr);
    ASSERT_EQ(manager.startService(), 0);
    ASSERT_TRUE(waitFor(pidFilePresent));
    ASSERT_EQ(manager.stopService(), 0);
    ASSERT_TRUE(waitFor([] { return !pidFilePresent(); }));
    // The whole log is compared, so the order and the number of systemctl calls are both fixed.
    EXPECT_EQ(lines(systemctlLog()),
              QStringList({QStringLiteral("start vek.service"), QStringLiteral("stop vek.service")}));
    EXPECT_TRUE(vektest::readFile(esxcliLog()).isEmpty());
}

TEST_F(ServiceManagerTest, WithoutAFrameworkTheAgentStartsAndSignalsItsOwnService)
{
    writeScript();
    useOnly({QStringLiteral("systemctl")}); // present, but no unit: not used
    Manager manager(nullptr);
    ASSERT_EQ(manager.startService(), 0);
    ASSERT_TRUE(waitFor(pidFilePresent));
    int pid = 0;
    ASSERT_TRUE(CGlobal::readLinuxServicePidFromFile(pid));
    // Detached: a session of its own, standard streams on /dev/null, in the
    // agent's directory.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)).symLinkTarget(),
                  QStringLiteral("/dev/null"));
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget(), QStringLiteral("/opt/vek/bin"));
    EXPECT_EQ(manager.getServiceStatus(), 9);
    ASSERT_EQ(manager.stopService(), 0);
    // Waiting for the fourth service event, and not for the pid file, makes sure the log is
    // complete before its lines are checked by index.
    ASSERT_TRUE(waitFor([this] { return lines(serviceLog()).size() == 4; }));
    EXPECT_FALSE(pidFilePresent());
    const QStringList events = lines(serviceLog());
    EXPECT_TRUE(events.at(0).startsWith(QLatin1String("start /svc ")));
    EXPECT_TRUE(events.at(2).startsWith(QLatin1String("term ")));
    EXPECT_TRUE(vektest::readFile(systemctlLog()).isEmpty());
}

TEST_F(ServiceManagerTest, OwnStopSignalsOnlyTheServiceProgram)
{
    writeScript();
    useOnly({});
    // A living process of another program named by the pid file.
    const qint64 sleeper = startHelper(QStringLiteral("sleep"), {QStringLiteral("30")});
    // The exe link must already name sleep, so that the manager judges the final program and not
    // the state before the exec.
    ASSERT_TRUE(waitFor([sleeper] {
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(sleeper)).symLinkTarget().endsWith(QLatin1String("sleep"));
    }));
    writePidFile(QByteArray::number(sleeper));
    Manager manager(nullptr);
    EXPECT_EQ(manager.getServiceStatus(), 10);
    EXPECT_EQ(manager.stopService(), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, kStopFailed), 1);
    EXPECT_FALSE(manager.isStopPending());
    // Signals take effect asynchronously. The pause gives a wrongly sent one time to end the
    // process before the check that it still lives.
    QThread::msleep(50);
    EXPECT_TRUE(CGlobal::isProcessAlive(int(sleeper)));
    EXPECT_EQ(manager.getServiceStatus(), 10);

    // The service program by its name, and with the default program (the
    // running executable, called "vek") the stand-in is not it.
    const int service = startStandIn();
    ASSERT_GT(service, 0);
    Manager::s_serviceProgram.clear();
    EXPECT_EQ(manager.stopService(), 1);
    QThread::msleep(50);
    EXPECT_TRUE(pidFilePresent());
    Manager::s_serviceProgram = fakeService();
    // Only the program setting has changed since the refused stop. Now it matches the running
    // process, the signal is sent, and the vanishing pid file shows that the service shut down.
    EXPECT_EQ(manager.stopService(), 0);
    EXPECT_TRUE(waitFor([] { return !pidFilePresent(); }));
}

