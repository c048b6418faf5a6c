#pragma once
// Shared bits of the service manager and verb suites: the stand-in service and
// the daemon-control stand-ins on a PATH of the case's choosing, their logs,
// and the clean-up of every stand-in service a case started.
#include "../global/globaltesthelpers.h"

#include "application/kivtoolslinuxservicemanager.h"

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace servicetest {

inline const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");
inline const QString kAgentDir = QStringLiteral("/opt/vek/bin/");
inline const QString kScript = QStringLiteral("/opt/vek/bin/vekd.sh");

inline QString fakeService()
{
    return vektest::fakebinDir() + QStringLiteral("/fakeservice");
}

// Waits up to `ms` for `condition`; whether it came true.
template <typename Condition>
bool waitFor(Condition condition, int ms = 10000)
{
    return vektest::waitFor(condition, ms);
}

inline QStringList lines(const QString &path)
{
    return QString::fromUtf8(vektest::readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The value of "key=" in a log line of the stand-ins.
inline QString field(const QString &line, const QString &key)
{
    for (const QString &word : line.split(QLatin1Char(' '))) {
        if (word.startsWith(key + QLatin1Char('=')))
            return word.mid(key.size() + 1);
    }
    return QString();
}

inline bool pidFilePresent()
{
    return QFileInfo::exists(kPidFile);
}

// A pid that no process holds: a child that has already been reaped.
inline int deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return int(child);
}

// The environment and module settings of one case: scratch directories, the
// stand-ins' logs, PATH, and a clean-up that kills every stand-in service the
// case started (their pids are in the service log).
class ServiceCase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        globaltest::startLog();
        QDir().mkpath(kAgentDir);
        m_runtimeDir = CKIVToolsLinuxServiceManager::s_systemdRuntimeDirectory;
        m_unitDirs = CKIVToolsLinuxServiceManager::s_systemdUnitDirectories;
        m_program = CKIVToolsLinuxServiceManager::s_serviceProgram;
        // Nothing of the host's systemd: a runtime directory that is missing
        // and unit directories of the case.
        CKIVToolsLinuxServiceManager::s_systemdRuntimeDirectory = scratch.file(QStringLiteral("run-systemd"));
        CKIVToolsLinuxServiceManager::s_systemdUnitDirectories =
            QStringList{scratch.file(QStringLiteral("etc-units/")), scratch.file(QStringLiteral("lib-units/"))};
        CKIVToolsLinuxServiceManager::s_serviceProgram = fakeService();
        qputenv("VEK_FAKE_SERVICE_PROGRAM", fakeService().toUtf8());
        qputenv("VEK_FAKE_SERVICE_LOG", serviceLog().toUtf8());
        qputenv("VEK_FAKE_DAEMON_LOG", daemonLog().toUtf8());
        qputenv("VEK_FAKE_ESXCLI_LOG", esxcliLog().toUtf8());
        qputenv("VEK_FAKE_SYSTEMCTL_LOG", systemctlLog().toUtf8());
        useEsxi();
    }

    void TearDown() override
    {
        for (const QString &line : lines(serviceLog())) {
            const int pid = field(line, QStringLiteral("pid")).toInt();
            if (pid > 0)
                ::kill(pid, SIGKILL);
        }
        for (qint64 pid : m_helpers)
            ::kill(pid_t(pid), SIGKILL);
        CKIVToolsLinuxServiceManager::s_systemdRuntimeDirectory = m_runtimeDir;
        CKIVToolsLinuxServiceManager::s_systemdUnitDirectories = m_unitDirs;
        CKIVToolsLinuxServiceManager::s_serviceProgram = m_program;
        QFile::remove(kPidFile);
    }

    QString serviceLog() const { return scratch.file(QStringLiteral("service.log")); }
    QString daemonLog() const { return scratch.file(QStringLiteral("daemon.log")); }
    QString esxcliLog() const { return scratch.file(QStringLiteral("esxcli.log")); }
    QString systemctlLog() const { return scratch.file(QStringLiteral("systemctl.log")); }

    // An ESXi host: every stand-in on PATH ("vmware -v" answers).
    void useEsxi() { qputenv("PATH", (vektest::fakebinDir() + QStringLiteral(":/usr/bin:/bin")).toUtf8()); }
    // A PATH with only the named stand-ins (then the system's programs).
    void useOnly(const QStringList &standIns)
    {
        const QString dir = scratch.file(QStringLiteral("path"));
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        for (const QString &name : standIns)
            QFile::link(vektest::fakebinDir() + QLatin1Char('/') + name, dir + QLatin1Char('/') + name);
        qputenv("PATH", (dir + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    }
    // A Linux host under systemd with "vek.service" in the first unit directory.
    void useSystemd()
    {
        useOnly({QStringLiteral("systemctl")});
        QDir().mkpath(CKIVToolsLinuxServiceManager::s_systemdRuntimeDirectory);
        globaltest::writeText(CKIVToolsLinuxServiceManager::s_systemdUnitDirectories.at(0) + "vek.service",
                              "[Service]\nExecStart=/opt/vek/bin/vek /svc\n");
    }
    // The stand-in service, started the way a framework would; its pid once
    // its pid file is written.
    int startStandIn(int startMs = 0, int stopMs = 0)
    {
        qputenv("VEK_FAKE_SERVICE_START_MS", QByteArray::number(startMs));
        qputenv("VEK_FAKE_SERVICE_STOP_MS", QByteArray::number(stopMs));
        qint64 pid = 0;
        EXPECT_TRUE(CGlobal::startDetachedProcess(kAgentDir, fakeService(), {QStringLiteral("/svc")}, pid));
        if (!waitFor(pidFilePresent))
            return 0;
        int written = 0;
        CGlobal::readLinuxServicePidFromFile(written);
        return written;
    }
    // Another program, left running for the case.
    qint64 startHelper(const QString &program, const QStringList &args)
    {
        qint64 pid = 0;
        EXPECT_TRUE(CGlobal::startDetachedProcess(QStringLiteral("/"), program, args, pid));
        m_helpers << pid;
        return pid;
    }
    void writePidFile(const QByteArray &content) { ASSERT_TRUE(globaltest::writeText(kPidFile, content)); }
    void writeScript() { ASSERT_TRUE(globaltest::writeText(kScript, "#!/bin/sh\n")); }

    globaltest::ScratchDir scratch;

private:
    QString m_runtimeDir;
    QStringList m_unitDirs;
    QString m_program;
    QList<qint64> m_helpers;
};

} // namespace servicetest
