/*
 * Tells whether the agent's service is installed and running on a Linux or ESXi host, and asks the
 * host to start or stop it. Both requests pass through sendRequest, where requestRoute picks
 * esxcli, systemctl or direct handling of the process. A request that went out raises a flag,
 * which getServiceStatus combines with the pid file to tell pending from running or stopped.
 * Status and routing share one platform probe, kept in the object. The program and name from
 * serviceIdentity decide which process counts as the service, both for the status and before
 * SIGTERM is sent.
 */
#include "application/kivtoolslinuxservicemanager.h"

#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <exception>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"

QString CKIVToolsLinuxServiceManager::s_systemdRuntimeDirectory = QStringLiteral("/run/systemd/system");
QStringList CKIVToolsLinuxServiceManager::s_systemdUnitDirectories = {QStringLiteral("/etc/systemd/system/"),
                                                                      QStringLiteral("/lib/systemd/system/")};
QString CKIVToolsLinuxServiceManager::s_serviceProgram;

// The trailing slashes of these two directories matter: getServiceStatus appends the script name
// with no separator, so without one it would look for "/opt/vek/binvekd.sh".
const char *const CKIVToolsLinuxServiceManager::SystemdScriptDirectory = "/usr/lib/systemd/scripts/";
const char *const CKIVToolsLinuxServiceManager::AgentDirectory = "/opt/vek/bin/";
const char *const CKIVToolsLinuxServiceManager::ServiceScriptName = "vekd.sh";
const char *const CKIVToolsLinuxServiceManager::ServicePidFile = "/var/run/vmware/daemon-vek-vek.pid";
const char *const CKIVToolsLinuxServiceManager::SystemdUnitName = "vek.service";

CKIVToolsServiceManager::~CKIVToolsServiceManager() = default;

namespace {

// Any kind of entry counts, a dangling link included.
bool entryExists(const QString &path)
{
    struct stat st;
    // A failure of any kind, such as a parent directory that may not be searched, reads as no
    // entry.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString ownExecutable()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

// The service program's path and kernel name: s_serviceProgram when set,
// otherwise the running executable, named "vek".
void serviceIdentity(QString &program, QString &name)
{
    const QString &configured = CKIVToolsLinuxServiceManager::s_serviceProgram;
    if (configured.isEmpty()) {
        program = ownExecutable();
        name = QStringLiteral("vek");
    } else {
        // The path is resolved through links, but the name is taken before that: a link
        // "/tmp/agent" to "/opt/vek/bin/vek" gives the target as program and "agent" as name,
        // which is how the kernel names a process started through the link. A file that does not
        // exist gives an empty program.
        program = QFileInfo(configured).canonicalFilePath();
        name = QFileInfo(configured).fileName();
    }
}

// SIGTERM through a pid descriptor taken before the process was checked, so a
// pid that a new process took over in between is never signalled.
bool sendTerminate(int pid, const QString &program, const QString &name)
{
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    const bool havePidFd = fd >= 0;
    // Only a kernel without this call goes on to plain kill below. Any other error, such as the
    // process having ended already, gives up without a signal.
    if (!havePidFd && errno != ENOSYS)
        return false;
#else
    const bool havePidFd = false;
    const long fd = -1;
#endif
    bool sent = false;
    if (CGlobal::isProcessOfProgram(pid, program, name)) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
        // The else takes the kill call after the #endif as its branch; in a build without the two
        // system calls that line stands alone.
        if (havePidFd)
            sent = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGTERM, nullptr, 0) == 0;
        else
#endif
            sent = ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("The pid file names process %1, which is not the VEK service").arg(pid));
    }
    if (havePidFd)
        ::close(static_cast<int>(fd));
    return sent;
}

} // namespace

CKIVToolsLinuxServiceManager::CKIVToolsLinuxServiceManager(CNYRInterface *nyrInterface)
    : m_nyrInterface(nyrInterface)
{
}

CKIVToolsLinuxServiceManager::~CKIVToolsLinuxServiceManager() = default;

int CKIVToolsLinuxServiceManager::livingServicePid()
{
    QString program;
    QString name;
    serviceIdentity(program, name);
    return CGlobal::livingServicePid(program, name);
}

void CKIVToolsLinuxServiceManager::readServiceState()
{
    // Loads the agent's root namespace into the interface's cache for the
    // verbs that follow; the value itself does not count, and a failing read
    // (the member missing or of another type throws) changes nothing.
    if (!m_nyrInterface)
        return;
    QString etag;
    try {
        m_nyrInterface->getString(VEK_NAMESPACE, QStringLiteral("ServiceState"), etag);
    } catch (const std::exception &) {
    }
}

int CKIVToolsLinuxServiceManager::getServiceStatus()
{
    // Done before the first return, so the cache is loaded even when the service turns out not to
    // be registered.
    readServiceState();
    const QString directory = QString::fromLatin1(isSystemdDistribution() ? SystemdScriptDirectory : AgentDirectory);
    if (!entryExists(QStringLiteral("%1%2").arg(directory, QLatin1String(ServiceScriptName))))
        return ServiceNotRegistered;
    // A stop request counts only while a process still lives, a start request only while none
    // does. With a single stop request sent, the answer is 14 until the process is gone and 10
    // after that.
    if (livingServicePid() > 0) {
        if (m_stopPending) {
            VEK_LOG(LOG_INFO, QStringLiteral("VEK Stop service request pending"));
            return ServiceStopPending;
        }
        return ServiceRunning;
    }
    if (m_startPending) {
        VEK_LOG(LOG_INFO, QStringLiteral("VEK Start service request pending"));
        return ServiceStartPending;
    }
    return ServiceStopped;
}

int CKIVToolsLinuxServiceManager::startService()
{
    if (sendRequest(true) != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Starting VEK service failed"));
        return 1;
    }
    // Raised only after the request went out, so a failed start does not turn a stopped service
    // into a pending one.
    m_startPending = true;
    VEK_LOG(LOG_INFO, QStringLiteral("Starting VEK service Succeeded"));
    return 0;
}

int CKIVToolsLinuxServiceManager::stopService()
{
    if (sendRequest(false) != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Stopping VEK service failed \n"));
        return 1;
    }
    m_stopPending = true;
    return 0;
}

int CKIVToolsLinuxServiceManager::installService(const QString &applicationPath)
{
    Q_UNUSED(applicationPath);
    return 0;
}

int CKIVToolsLinuxServiceManager::uninstallService()
{
    return 0;
}

bool CKIVToolsLinuxServiceManager::isSystemdDistribution()
{
    probePlatform();
    return m_esxi && isSystemdDistribution(m_osName, m_osVersion);
}

bool CKIVToolsLinuxServiceManager::isSystemdDistribution(const QString &osName, const QString &osVersion)
{
    // The leading number of the text ("7.9" is 7, "7.9.2009" too); no number is 0.
    const QByteArray text = osVersion.trimmed().toLatin1();
    const double value = std::strtod(text.constData(), nullptr);
    // strtod also reads "inf" and "nan"; both become 0 here, since an infinite value would pass
    // either minimum below. For "SUSE Linux", "12.5" is cut to 12 and refused, "15.4" to 15 and
    // accepted.
    const double major = std::isfinite(value) ? std::trunc(value) : 0.0;
    if (osName == QLatin1String("Red Hat Linux"))
        return major >= 7;
    if (osName == QLatin1String("SUSE Linux"))
        return major >= 15;
    return false;
}

void CKIVToolsLinuxServiceManager::probePlatform()
{
    if (m_probed)
        return;
    // Set whatever isEsxi answers, so a "no" is remembered as well.
    m_probed = true;
    m_esxi = CGlobal::isEsxi(m_osName, m_osVersion);
}

// ESXi is settled before any look at systemd. Elsewhere the runtime directory and an installed
// unit are both needed; systemd without the unit falls through to OwnProcess. The file checks are
// made on each request, unlike the probe, so a unit installed meanwhile changes the next route.
CKIVToolsLinuxServiceManager::RequestRoute CKIVToolsLinuxServiceManager::requestRoute()
{
    probePlatform();
    if (m_esxi)
        return RequestRoute::EsxiDaemonControl;
    if (QFileInfo(s_systemdRuntimeDirectory).isDir()) {
        for (const QString &directory : s_systemdUnitDirectories) {
            if (entryExists(QDir(directory).filePath(QLatin1String(SystemdUnitName))))
                return RequestRoute::Systemd;
        }
    }
    return RequestRoute::OwnProcess;
}

int CKIVToolsLinuxServiceManager::sendRequest(bool start)
{
    const QString action = start ? QStringLiteral("start") : QStringLiteral("stop");
    qint64 pid = 0;
    switch (requestRoute()) {
    case RequestRoute::EsxiDaemonControl:
        return CGlobal::startDetachedProcess(QLatin1String(AgentDirectory), QStringLiteral("esxcli"),
                                             {QStringLiteral("daemon"), QStringLiteral("control"), action,
                                              QStringLiteral("-s"), QStringLiteral("vek")},
                                             pid)
                   ? 0
                   : 1;
    case RequestRoute::Systemd:
        return CGlobal::startDetachedProcess(QStringLiteral("/"), QStringLiteral("systemctl"),
                                             {action, QLatin1String(SystemdUnitName)}, pid)
                   ? 0
                   : 1;
    case RequestRoute::OwnProcess:
        return (start ? launchOwnService() : signalOwnService()) ? 0 : 1;
    }
    return 1;
}

bool CKIVToolsLinuxServiceManager::launchOwnService()
{
    const QString program = s_serviceProgram.isEmpty() ? ownExecutable() : s_serviceProgram;
    // Empty when the link to the running executable could not be read.
    if (program.isEmpty())
        return false;
    qint64 pid = 0;
    return CGlobal::startDetachedProcess(QLatin1String(AgentDirectory), program, {QStringLiteral("/svc")}, pid);
}

bool CKIVToolsLinuxServiceManager::signalOwnService()
{
    const int pid = livingServicePid();
    // Zero and negative numbers must not reach the signal: kill takes them as process groups, 0
    // being the caller's own.
    if (pid <= 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("The pid file names no living process"));
        return false;
    }
    QString program;
    QString name;
    serviceIdentity(program, name);
    // The process is matched again in there, as it may have ended since the pid file was read.
    return sendTerminate(pid, program, name);
}
