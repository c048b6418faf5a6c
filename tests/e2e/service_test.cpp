// The installed vek run as the service (`vek /svc`) against the controller
// simulator in Production on the host channel: the pid file and its folder,
// the first pass, the state published to the controller, and the stop, by
// SIGTERM from outside or by `vek -stop` from a second process; what is
// planted at the pid file, a second service, a stale pid file, log files
// that are links or FIFOs and a hang-up signal; the installed service script
// saying whether the service came up, and the first command of a fresh
// install starting the service through daemon control once; and in High
// Security, stored credentials the controller no longer takes.
#include "e2efixture.h"
#include "testhelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

const QString kPidDirectory = QStringLiteral("/var/run/vmware");
const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");
const QString kAgentRoot = QStringLiteral("/redfish/v1/systems/1/kivvek/");
const QString kStartWait =
    QStringLiteral("Waiting 20 seconds for the VEK service to start before checking its status");
const QString kStopWait = QStringLiteral("Waiting 20 seconds for the VEK service to stop before checking its status");

// Polls `done` every 50 ms for at most `limitMs`.
bool waitUntil(int limitMs, const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (done())
            return true;
        if (timer.elapsed() > limitMs)
            return false;
        QThread::msleep(50);
    }
}

// One row of the system details table as the log holds it (line breaks
// dropped): the label and value after a bar and ten blanks, padded to 99
// characters, closed by a bar.
QString detailsRow(const QString &label, const QString &value)
{
    return (QStringLiteral("|          ") + label + QStringLiteral(": ") + value).leftJustified(99, QLatin1Char(' ')) +
           QLatin1Char('|');
}

class ServiceRun : public e2e::AgentTest
{
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        if (HasFatalFailure())
            return;
        // A fresh Linux host has no "/var/run/vmware": a private /run without it.
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
        m_runCovered = true;
        ASSERT_FALSE(QFileInfo::exists(kPidDirectory));
    }
    void TearDown() override
    {
        m_service.reset();
        e2e::stopInstalledAgents();
        if (m_runCovered)
            ::umount2("/run", MNT_DETACH);
        AgentTest::TearDown();
    }

    QStringList serviceLog() { return vektest::agentLogRecords(QStringLiteral("vekservice")); }

    // The installed service script in place, as the install lays it down.
    void installServiceScript()
    {
        const QString script = QStringLiteral("/opt/vek/bin/vekd.sh");
        QFile::remove(script);
        ASSERT_TRUE(QFile::copy(vektest::sourceDir() + QStringLiteral("/service/install/vekd.sh"), script));
        ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                      QFile::ExeOther));
    }
    // The service script run with the agent's environment (the stand-ins
    // first on PATH); its exit status, `out` its output.
    int serviceScript(const QString &action, QByteArray *out)
    {
        QProcess script;
        script.setProcessEnvironment(vektest::agentEnvironment());
        script.start(QStringLiteral("/opt/vek/bin/vekd.sh"), {action});
        if (!script.waitForFinished(60000)) {
            script.kill();
            script.waitForFinished(5000);
            return -1;
        }
        *out = script.readAllStandardOutput();
        return script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    }
    // The pid the pid file names, when that process is the installed agent.
    static int servicePid()
    {
        const int pid = vektest::readFile(kPidFile).toInt();
        const bool agent =
            pid > 0 && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == vektest::installedAgentPath();
        return agent ? pid : 0;
    }

    // The writes of the agent's root namespace, in the order they came.
    QList<QJsonObject> rootWrites()
    {
        QList<QJsonObject> writes;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest"))) {
            const QString method = r.value("method").toString();
            if ((method == QLatin1String("PATCH") || method == QLatin1String("PUT")) &&
                r.value("path").toString() == kAgentRoot)
                writes << QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
        }
        return writes;
    }

    // Starts `vek /svc` and waits for its pid file and the end of its first
    // pass; the pass's log lines and the published state are checked here.
    void startService()
    {
        m_service = std::make_unique<vektest::AgentProcess>();
        ASSERT_TRUE(m_service->start({"/svc"}));
        const QByteArray pid = QByteArray::number(m_service->pid());
        EXPECT_TRUE(waitUntil(10000, [&] { return vektest::readFile(kPidFile) == pid; }))
            << "the pid file holds \"" << vektest::readFile(kPidFile).constData() << "\", not " << pid.constData();
        struct stat info;
        ASSERT_EQ(::stat(kPidDirectory.toLocal8Bit().constData(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0755u);

        ASSERT_TRUE(waitUntil(30000, [&] { return vektest::findLogRecord(serviceLog(), "PollingIntervalInMinutes=") >= 0; }))
            << "no first pass within 30 s";
        // The stand-in "vmware" answers ESXi 7.0.3: the table has the OS rows.
        const QString details = QStringLiteral("OS and Aro details:") + QString(100, QLatin1Char('-')) +
                                detailsRow(QStringLiteral("ARO Type"), QStringLiteral("Aro5")) +
                                detailsRow(QStringLiteral("Firmware Version"), QStringLiteral("2.78")) +
                                detailsRow(QStringLiteral("OS Name"), QStringLiteral("VMware ESXi")) +
                                detailsRow(QStringLiteral("OS Version"), QStringLiteral("7.0.3")) +
                                QString(100, QLatin1Char('-'));
        const QList<int> at = vektest::findLogRecordsInOrder(
            serviceLog(), {"Service started", "Running automode on service start", details,
                           "Mode of update is detected as 84.", "PollingIntervalInMinutes=5 minutes"});
        EXPECT_FALSE(at.contains(-1)) << serviceLog().join('\n').toStdString();

        // The rest of the pass is local and quick: half a second on, the
        // service is in its wait.
        QThread::msleep(500);

        bool running = false;
        for (const QJsonObject &w : rootWrites())
            running = running || w.value("ServiceState").toString() == QLatin1String("Running");
        EXPECT_TRUE(running) << "no write of ServiceState \"Running\" reached the controller";
    }

    // What a stopped service leaves: status 0, the stop lines in order after
    // its last pass, no pid file, and "Stopped" as the last state written.
    void expectStopped(const vektest::AgentRun &run, qint64 sinceStopMs)
    {
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.status, 0);
        EXPECT_LT(sinceStopMs, 12000);
        const QStringList log = serviceLog();
        int lastPass = -1;
        for (int at = 0; (at = vektest::findLogRecord(log, "PollingIntervalInMinutes=", at)) >= 0; ++at)
            lastPass = at;
        const int notice = vektest::findLogRecord(log, "In killSignalHandler(); received kill signal", lastPass + 1);
        ASSERT_GE(notice, 0) << log.join('\n').toStdString();
        ASSERT_LT(notice + 1, log.size());
        EXPECT_EQ(vektest::agentLogText(log.at(notice + 1)), QStringLiteral("Service stopped"));
        EXPECT_GE(vektest::findLogRecord(log, "KivTools: deleteLinuxServicePidFile", notice + 2), 0)
            << log.mid(notice).join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(kPidFile));
        const QList<QJsonObject> writes = rootWrites();
        ASSERT_FALSE(writes.isEmpty());
        EXPECT_EQ(writes.last().value("ServiceState").toString(), QStringLiteral("Stopped"))
            << QJsonDocument(writes.last()).toJson().constData();
    }

    // `vek -stop` from a second process: it says so and ends with 0, and
    // the service ends as a stopped service does.
    void stopVerbAndExpectStopped()
    {
        QElapsedTimer sinceStop;
        sinceStop.start();
        vektest::AgentProcess stop;
        ASSERT_TRUE(stop.start({"-stop"}));
        const vektest::AgentRun run = m_service->wait(15000);
        const qint64 serviceEnded = sinceStop.elapsed();
        // The verb looks again 20 s after its request, and says so before.
        EXPECT_TRUE(stop.waitForOutputWhileRunning(kStopWait.toUtf8() + '\n', 15000));
        const vektest::AgentRun stopRun = stop.wait(45000);
        EXPECT_TRUE(stopRun.finished);
        EXPECT_EQ(stopRun.status, 0) << stopRun.out.constData();
        EXPECT_EQ(stopRun.lines(), (QStringList{QStringLiteral("VEK Service is running; stopping it"),
                                                QStringLiteral("VEK Service accepted the stop request successfully"),
                                                kStopWait, QStringLiteral("VEK Service stopped successfully")}))
            << stopRun.out.constData();
        expectStopped(run, serviceEnded);
    }

    // SIGTERM to the running service, then what a stopped service leaves.
    void terminateAndExpectStopped()
    {
        QElapsedTimer sinceStop;
        sinceStop.start();
        ASSERT_TRUE(m_service->signal(SIGTERM));
        const vektest::AgentRun run = m_service->wait(15000);
        expectStopped(run, sinceStop.elapsed());
    }

    std::unique_ptr<vektest::AgentProcess> m_service;
    bool m_runCovered = false;
};

TEST_F(ServiceRun, SigtermDuringAWaitStopsTheServiceCleanly)
{
    startService();
    ASSERT_FALSE(HasFatalFailure());
    terminateAndExpectStopped();
}

TEST_F(ServiceRun, StopVerbFromASecondProcessStopsItTheSameWay)
{
    // Registered as a service: the script only has to exist.
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/bin/vekd.sh"), "#!/bin/sh\n"));
    startService();
    ASSERT_FALSE(HasFatalFailure());
    stopVerbAndExpectStopped();
}

// The root service never writes through what is planted at its pid file's
// name or in a folder others may change: the run ends with 1 and the link's
// target keeps every byte.
TEST_F(ServiceRun, APlantedPidFileOrAnOpenPidFolderEndsTheRunWithOne)
{
    const QString victim = QStringLiteral("/opt/vek/tmp/victim");
    const QByteArray content = "root:x:0:0:root:/root:/bin/bash\n";
    const struct
    {
        const char *what;
        bool link;
        mode_t mode;
        const char *refusal;
    } cases[] = {
        {"a link at the pid file", true, 0755, nullptr},
        {"a pid folder open to all", false, 0777, "Refusing to use the directory /var/run/vmware: others may write to it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(kPidDirectory).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kPidDirectory));
        ASSERT_EQ(::chmod(QFile::encodeName(kPidDirectory).constData(), c.mode), 0);
        ASSERT_TRUE(vektest::writeFile(victim, content));
        if (c.link) {
            ASSERT_TRUE(QFile::link(victim, kPidFile));
        }
        const vektest::AgentRun run = vektest::runAgent({"/svc"}, QProcessEnvironment(), 30000);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(vektest::readFile(victim), content);
        EXPECT_EQ(QFileInfo(kPidFile).isSymLink(), c.link);
        if (!c.link) {
            EXPECT_FALSE(QFileInfo::exists(kPidFile));
        }
        const QStringList log = serviceLog();
        EXPECT_GE(vektest::findLogRecord(log, "writeLinuxServicePidToFile:not able to create a pid file"), 0);
        if (c.refusal) {
            EXPECT_GE(vektest::findLogRecord(log, QLatin1String(c.refusal)), 0) << log.join('\n').toStdString();
        }
        EXPECT_EQ(vektest::findLogRecord(log, "Starting polling loop"), -1);
    }
}

// One service at a time: a second one ends with 1 and leaves the first one's
// pid file alone, and the stop verb then stops the one that runs.
TEST_F(ServiceRun, ASecondServiceEndsWithOneAndTheStopStopsTheFirst)
{
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/bin/vekd.sh"), "#!/bin/sh\n"));
    startService();
    ASSERT_FALSE(HasFatalFailure());
    const QByteArray firstPid = QByteArray::number(m_service->pid());
    const vektest::AgentRun second = vektest::runAgent({"/svc"}, QProcessEnvironment(), 30000);
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(vektest::readFile(kPidFile), firstPid);
    EXPECT_GE(vektest::findLogRecord(serviceLog(), "Could not lock service lock file=/opt/vek/bin/service.lock"), 0)
        << serviceLog().join('\n').toStdString();
    EXPECT_TRUE(m_service->running());
    stopVerbAndExpectStopped();
}

// After a crash the pid file may name a process of another program: the
// start verb starts the service all the same.
TEST_F(ServiceRun, AStalePidFileNamingAnotherProgramGivesTheStartAStartedService)
{
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/bin/vekd.sh"), "#!/bin/sh\n"));
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(sleeper.waitForStarted());
    ASSERT_TRUE(QDir().mkpath(kPidDirectory));
    ASSERT_TRUE(vektest::writeFile(kPidFile, QByteArray::number(sleeper.processId())));

    // The daemon control stand-in starts the installed agent as the service.
    const vektest::AgentRun start = vektest::runAgent(
        {"-start"}, e2e::withVariable(QStringLiteral("VEK_FAKE_SERVICE_PROGRAM"), vektest::installedAgentPath()),
        45000);
    EXPECT_EQ(start.status, 0) << start.out.constData();
    EXPECT_FALSE(start.lines().contains(QStringLiteral("VEK Service is already running"))) << start.out.constData();
    EXPECT_TRUE(start.lines().contains(QStringLiteral("VEK Service started successfully"))) << start.out.constData();
    // The started service wrote its own pid over the stale one.
    int pid = 0;
    EXPECT_TRUE(waitUntil(10000, [&] {
        pid = vektest::readFile(kPidFile).toInt();
        return pid > 0 && pid != int(sleeper.processId()) &&
               QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == vektest::installedAgentPath();
    })) << vektest::readFile(kPidFile).constData();
    if (pid > 0 && pid != int(sleeper.processId()))
        ::kill(pid_t(pid), SIGKILL);
    sleeper.kill();
    sleeper.waitForFinished(5000);
}

// A hang-up does not end the service: it goes on polling with its pid file,
// and a SIGTERM afterwards stops it as ever.
TEST_F(ServiceRun, AHangUpIsIgnored)
{
    startService();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m_service->signal(SIGHUP));
    QThread::msleep(1000);
    EXPECT_TRUE(m_service->running());
    EXPECT_EQ(vektest::readFile(kPidFile), QByteArray::number(m_service->pid()));
    terminateAndExpectStopped();
}

// A FIFO or a link at the service's log file or at "database.log" blocks
// neither the service nor its pid file, and no link's target changes: the
// service log goes on in the next file, each entry said on standard error.
TEST_F(ServiceRun, AFifoOrALinkAtTheServiceLogOrTheDatabaseLogBlocksNothing)
{
    const QString victim = QStringLiteral("/opt/vek/vital-victim");
    const QString serviceLogFile = QStringLiteral("/opt/vek/tmp/vekservice_1.log");
    const QString databaseLog = QStringLiteral("/opt/vek/tmp/database.log");
    for (const bool fifoAtServiceLog : {true, false}) {
        SCOPED_TRACE(fifoAtServiceLog ? "FIFO at the service log, link at database.log"
                                      : "link at the service log, FIFO at database.log");
        // As on a fresh install: the run then opens "database.log" too.
        for (const QString &path : {serviceLogFile, databaseLog, QStringLiteral("/opt/vek/tmp/vekservice_2.log"),
                                    QStringLiteral("/opt/vek/vital/CVEKAroDetails.json"),
                                    QStringLiteral("/opt/vek/vital/vek.pdb")})
            QFile::remove(path);
        ASSERT_TRUE(vektest::writeFile(victim, "keep me"));
        const QString fifo = fifoAtServiceLog ? serviceLogFile : databaseLog;
        const QString link = fifoAtServiceLog ? databaseLog : serviceLogFile;
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        ASSERT_TRUE(QFile::link(victim, link));
        startService();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(QFileInfo(QStringLiteral("/opt/vek/tmp/vekservice_2.log")).isFile());
        EXPECT_EQ(vektest::readFile(victim), QByteArray("keep me"));
        ASSERT_TRUE(m_service->signal(SIGTERM));
        const vektest::AgentRun run = m_service->wait(15000);
        EXPECT_EQ(run.status, 0);
        for (const QString &path : {fifo, link})
            EXPECT_TRUE(run.err.contains(QStringLiteral("vek: not logging to %1: it is not a regular file\n")
                                             .arg(path)
                                             .toUtf8()))
                << run.err.constData();
        EXPECT_EQ(vektest::readFile(victim), QByteArray("keep me"));
    }
}

class ServiceHighSecurity : public e2e::ServiceTest
{
protected:
    ServiceHighSecurity() { m_security = 4; }
};

// Stored credentials that went stale cost the service one refused log-in in
// its first pass, and the secured channels that one needs (the state read
// and the log-in): every later request of the pass fails without a channel.
TEST_F(ServiceHighSecurity, StaleCredentialsAreTriedOnceInThePass)
{
    const auto users = [this](const char *password) {
        act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", password}}}}}});
    };
    users("Hs-pass-1");
    const vektest::AgentRun set = vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=Hs-pass-1"});
    ASSERT_EQ(set.status, 0) << set.out.constData();
    users("Hs-pass-2");
    const int from = m_sim->journal(QStringLiteral("security")).size();

    m_service = std::make_unique<vektest::AgentProcess>();
    ASSERT_TRUE(m_service->start({"/svc"}));
    QElapsedTimer pass;
    pass.start();
    ASSERT_TRUE(waitUntil(60000, [&] { return vektest::findLogRecord(serviceLog(), "PollingIntervalInMinutes=") >= 0; }))
        << "no first pass within 60 s";
    const qint64 passMs = pass.elapsed();
    int channels = 0;
    int refused = 0;
    for (const QJsonObject &r : m_sim->journal(QStringLiteral("security")).mid(from)) {
        const QString step = r.value("step").toString();
        channels += step == QLatin1String("certificate");
        refused += step == QLatin1String("login") && !r.value("ok").toBool();
    }
    std::fprintf(stderr, "first pass with stale credentials: %d secured channels, %d refused log-ins, %lld ms\n",
                 channels, refused, static_cast<long long>(passMs));
    EXPECT_EQ(refused, 1);
    EXPECT_LE(channels, 2);
    ASSERT_TRUE(m_service->signal(SIGTERM));
    EXPECT_TRUE(m_service->wait(15000).finished);
}

// The installed service script starts the service and says whether it came
// up: it waits for the pid file, or says at once when the service ended
// before writing it; a second start finds it running; the stop ends it.
TEST_F(ServiceRun, TheServiceScriptSaysWhetherTheServiceCameUp)
{
    installServiceScript();
    ASSERT_FALSE(HasFatalFailure());
    QByteArray out;
    // A file where the pid file's folder belongs: the service cannot write
    // its pid file and ends.
    ASSERT_TRUE(vektest::writeFile(kPidDirectory, "in the way"));
    EXPECT_EQ(serviceScript(QStringLiteral("start"), &out), 1);
    EXPECT_EQ(out, QByteArray("vek service did not start; see /opt/vek/tmp/vekservice_*.log\n"));
    ASSERT_TRUE(QFile::remove(kPidDirectory));

    EXPECT_EQ(serviceScript(QStringLiteral("start"), &out), 0);
    const int pid = servicePid();
    ASSERT_GT(pid, 0) << vektest::readFile(kPidFile).constData();
    EXPECT_EQ(out, QStringLiteral("vek service started (pid %1)\n").arg(pid).toUtf8());
    EXPECT_EQ(serviceScript(QStringLiteral("start"), &out), 0);
    EXPECT_EQ(out, QByteArray("vek service is already running\n"));
    EXPECT_EQ(serviceScript(QStringLiteral("stop"), &out), 0);
    EXPECT_EQ(out, QByteArray("vek service stopped\n"));
    EXPECT_FALSE(QFileInfo::exists(kPidFile));
}

// A fresh install (autostage, the published state still "Disabled", the
// service script in place): the first command registers and starts the
// service through daemon control, whose stand-in starts the installed agent
// as the host would; the start verb's one wait finds it running. The next
// command finds the service running and does not wait.
TEST_F(ServiceRun, TheFirstCommandOfAFreshInstallStartsItsServiceOnce)
{
    installServiceScript();
    ASSERT_FALSE(HasFatalFailure());
    const vektest::AgentRun first = vek({"-status"});
    EXPECT_EQ(first.status, 0) << first.out.constData() << first.err.constData();
    const QStringList lines = first.lines();
    ASSERT_GE(lines.size(), 5) << first.out.constData();
    EXPECT_EQ(lines.mid(0, 4), (QStringList{QStringLiteral("Service already registered"), kStartWait,
                                            QStringLiteral("VEK Service started successfully"),
                                            QStringLiteral("Registration successful")}))
        << first.out.constData();
    EXPECT_TRUE(lines.value(4).startsWith(QStringLiteral("System Update Manager"))) << first.out.constData();
    EXPECT_GT(servicePid(), 0) << vektest::readFile(kPidFile).constData();
    ASSERT_TRUE(waitUntil(30000, [&] { return vektest::findLogRecord(serviceLog(), "PollingIntervalInMinutes=") >= 0; }))
        << "no first pass of the started service within 30 s";
    EXPECT_EQ(controllerDoc(kAgentRoot).value("ServiceState").toString(), QStringLiteral("Running"));

    const vektest::AgentRun next = vek({"-status"});
    EXPECT_EQ(next.status, 0) << next.out.constData();
    EXPECT_LT(next.ms, 15000);
    ASSERT_FALSE(next.lines().isEmpty());
    EXPECT_TRUE(next.lines().first().startsWith(QStringLiteral("System Update Manager"))) << next.out.constData();
}

// On demand to an automatic mode: the service is registered and started,
// and the start's wait is told before it begins.
TEST_F(ServiceRun, SetModeAutomaticSaysWhatItWaitsFor)
{
    installServiceScript();
    ASSERT_FALSE(HasFatalFailure());
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    change(kAgentRoot, QStringLiteral("CVEKData"), {{"Mode", "ondemand"}, {"ServiceState", "Disabled"}});
    vektest::AgentProcess set;
    ASSERT_TRUE(set.start({"-set", "mode=autostage"}));
    EXPECT_TRUE(set.waitForOutputWhileRunning(kStartWait.toUtf8() + '\n', 15000));
    const vektest::AgentRun run = set.wait(60000);
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_EQ(run.lines(), (QStringList{QStringLiteral("Set Mode: autostage"),
                                        QStringLiteral("Service will be registered and started"),
                                        QStringLiteral("Service already registered"), kStartWait,
                                        QStringLiteral("VEK Service started successfully"),
                                        QStringLiteral("Registration successful")}))
        << run.out.constData();
}

} // namespace
