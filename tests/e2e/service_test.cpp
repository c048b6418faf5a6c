// The installed vek run as the service (`vek /svc`) against the controller
// simulator in Production on the host channel: the pid file and its folder,
// the first pass, the state published to the controller, and the stop, by
// SIGTERM from outside or by `vek -stop` from a second process.
#include "e2efixture.h"
#include "testhelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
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
        if (m_runCovered)
            ::umount2("/run", MNT_DETACH);
        AgentTest::TearDown();
    }

    QStringList serviceLog() { return vektest::agentLogRecords(QStringLiteral("vekservice")); }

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

    std::unique_ptr<vektest::AgentProcess> m_service;
    bool m_runCovered = false;
};

TEST_F(ServiceRun, SigtermDuringAWaitStopsTheServiceCleanly)
{
    startService();
    ASSERT_FALSE(HasFatalFailure());
    QElapsedTimer sinceStop;
    sinceStop.start();
    ASSERT_TRUE(m_service->signal(SIGTERM));
    const vektest::AgentRun run = m_service->wait(15000);
    expectStopped(run, sinceStop.elapsed());
}

TEST_F(ServiceRun, StopVerbFromASecondProcessStopsItTheSameWay)
{
    // Registered as a service: the script only has to exist.
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/bin/vekd.sh"), "#!/bin/sh\n"));
    startService();
    ASSERT_FALSE(HasFatalFailure());
    QElapsedTimer sinceStop;
    sinceStop.start();
    vektest::AgentProcess stop;
    ASSERT_TRUE(stop.start({"-stop"}));
    const vektest::AgentRun run = m_service->wait(15000);
    const qint64 serviceEnded = sinceStop.elapsed();
    // The verb looks again 20 s after its request.
    const vektest::AgentRun stopRun = stop.wait(45000);
    EXPECT_TRUE(stopRun.finished);
    EXPECT_EQ(stopRun.status, 0) << stopRun.out.constData();
    EXPECT_TRUE(stopRun.lines().contains(QStringLiteral("VEK Service stopped successfully"))) << stopRun.out.constData();
    expectStopped(run, serviceEnded);
}

} // namespace
