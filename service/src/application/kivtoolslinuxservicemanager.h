#pragma once
// CKIVToolsLinuxServiceManager: the service manager of Linux and ESXi hosts.
//
// Registration is the presence of the service script "vekd.sh"; running is a
// pid file "/var/run/vmware/daemon-vek-vek.pid" that names a living process
// of the service program (the service loop writes it at start and removes it
// at its end). Start and
// stop requests go by platform:
//   - ESXi: "esxcli daemon control start|stop -s vek" from "/opt/vek/bin/";
//   - Linux under systemd with the unit "vek.service" installed:
//     "systemctl start|stop vek.service";
//   - Linux without such a unit: the start launches the service program with
//     "/svc" in a session of its own, and the stop sends SIGTERM to the
//     process of the pid file, only when that is the service program.
// Only whether the request could be launched (or the signal sent) is judged.
// The manager remembers only whether it sent a start or a stop request
// itself; neither flag is ever cleared.
#include <QString>
#include <QStringList>

#include "application/kivtoolsservicemanager.h"

class CNYRInterface;

class CKIVToolsLinuxServiceManager : public CKIVToolsServiceManager
{
public:
    // `nyrInterface` is not owned and may be null (nothing is then read).
    explicit CKIVToolsLinuxServiceManager(CNYRInterface *nyrInterface);
    ~CKIVToolsLinuxServiceManager() override;

    int getServiceStatus() override;
    int startService() override;
    int stopService() override;
    // Both answer 0 and change nothing on the host.
    int installService(const QString &applicationPath) override;
    int uninstallService() override;
    bool isSystemdDistribution() override;

    // The distribution rule for a given OS name and version text: "Red Hat
    // Linux" 7 or later, "SUSE Linux" 15 or later (names compared with case).
    static bool isSystemdDistribution(const QString &osName, const QString &osVersion);

    CNYRInterface *nyrInterface() const { return m_nyrInterface; }
    bool isStartPending() const { return m_startPending; }
    bool isStopPending() const { return m_stopPending; }

    // How a request reaches the platform.
    enum class RequestRoute { EsxiDaemonControl, Systemd, OwnProcess };
    RequestRoute requestRoute();

    // ---- module settings (tests point them at scratch places and stand-ins) ----
    // Present when systemd runs ("/run/systemd/system").
    static QString s_systemdRuntimeDirectory;
    // Where an installed "vek.service" lives ("/etc/systemd/system/",
    // "/lib/systemd/system/").
    static QStringList s_systemdUnitDirectories;
    // The service program of a host without a service framework: started with
    // "/svc", and the only program the stop signals. Empty: the running
    // executable, known by its name "vek".
    static QString s_serviceProgram;

    // Fixed texts.
    static const char *const SystemdScriptDirectory; // "/usr/lib/systemd/scripts/"
    static const char *const AgentDirectory;         // "/opt/vek/bin/"
    static const char *const ServiceScriptName;      // "vekd.sh"
    static const char *const ServicePidFile;         // "/var/run/vmware/daemon-vek-vek.pid"
    static const char *const SystemdUnitName;        // "vek.service"

    // The pid of the service when the pid file holds a decimal pid of a
    // living process that is the service program (as the stop signals it);
    // 0 otherwise. The file itself is never touched.
    static int livingServicePid();

private:
    // OS name and version as the platform utilities tell them, asked once per
    // manager: the host does not change under a running command.
    void probePlatform();
    void readServiceState();
    int sendRequest(bool start);
    bool launchOwnService();
    bool signalOwnService();

    CNYRInterface *m_nyrInterface = nullptr; // not owned
    bool m_startPending = false;
    bool m_stopPending = false;
    bool m_probed = false;
    bool m_esxi = false;
    QString m_osName;
    QString m_osVersion;
};
