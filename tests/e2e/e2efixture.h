#pragma once
// One end-to-end case: the build installed into the private /opt/vek, the
// controller simulator on the host channel's default device paths in the
// security state the case chose, and the installed `vek` run as a separate
// process against it. Every case starts from fresh records: its namespace,
// and so /opt/vek, is its own.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

#include "arosimprocess.h"
#include "installedagent.h"
#include "privatesyslog.h"

namespace e2e {

inline const QString kRecoveryFile = QStringLiteral("/usr/local/vek/vek_recovery.dat");
inline const QString kRootPath = QStringLiteral("/redfish/v1/systems/1/kivvek/");
inline const QString kAgentSettingsPath = QStringLiteral("/redfish/v1/systems/1/kivvek/settings/");
inline const QString kInventoryPath = QStringLiteral("/redfish/v1/systems/1/kivvek/systeminventory/");

class AgentTest : public ::testing::Test
{
protected:
    // Chosen by a case before SetUp runs (in its constructor).
    int m_security = 3;
    // The management product's settings (no request of its own) and an
    // empty update task queue: with queued updates enabled, code 84.
    bool m_seedEmptyQueue = true;

    void SetUp() override;
    void TearDown() override;

    // Runs the installed vek to its end (at most `timeoutMs`).
    vektest::AgentRun vek(const QStringList &args, const QProcessEnvironment &extra = QProcessEnvironment(),
                          int timeoutMs = 60000);
    // The records of the command log ("vek_<N>.log").
    QStringList log() { return vektest::agentLogRecords(QStringLiteral("vek")); }
    // The log records holding any of `needles`, one a line, for failure messages.
    std::string logExcerpt(const QStringList &needles, int from = 0);
    // One simulator control action that must succeed.
    void act(const QString &action, const QJsonObject &fields = QJsonObject());
    // The controller's copy of a resource.
    QJsonObject controllerDoc(const QString &path);
    // The members changed in the controller's copy of `path` and in the
    // agent's local record of `recordClass`; both must exist.
    void change(const QString &path, const QString &recordClass, const QJsonObject &members);
    // The agent installed as a service whose service was stopped: the
    // service script in place, then `vek -stop`, which registers the agent
    // and publishes `ServiceState` "Stopped". Until an agent in an automatic
    // mode has published another state than the installation's "Disabled",
    // every command but SET, STOP and START first registers and starts its
    // service.
    void installedServiceStopped();
    // The REST requests of the journal as "METHOD path", session requests included.
    QStringList restRequests();

    std::unique_ptr<vektest::ArosimProcess> m_sim;
    // The audit records the agent sends to syslog.
    vektest::PrivateSyslog m_syslog;
};

// A case that runs `vek /svc`: a private /run (a fresh host has no
// "/var/run/vmware") and the service process, killed if a case leaves it.
class ServiceTest : public AgentTest
{
protected:
    void SetUp() override;
    void TearDown() override;
    // The service's log records ("vekservice_<N>.log").
    QStringList serviceLog() { return vektest::agentLogRecords(QStringLiteral("vekservice")); }

    std::unique_ptr<vektest::AgentProcess> m_service;
    bool m_runCovered = false;
};

inline const QString kServicePidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");

// Every process of the installed agent still running in this binary's PID
// namespace (a service that daemon control or the service script started,
// whether or not it wrote its pid file) stopped, killed when it does not
// end, and reaped; each case ends with it.
void stopInstalledAgents();

// An environment with one variable set.
QProcessEnvironment withVariable(const QString &name, const QString &value);

// rpm as a stand-in in `binDir`, put first on PATH (the agent inherits it):
// each call journals its arguments, one a line, then "--end--", into
// `journal` before the real rpm runs. False when it cannot be written.
bool journalRpmCalls(const QString &binDir, const QString &journal);
// The calls journalled so far, each its argument list.
QList<QStringList> rpmCalls(const QString &journal);
// Expects every file named to rpm to lie under the agent's temporary
// directory, none to hold any of `outside` (bundle names, the staging
// directory, the image), every package of a --checksig to be a private
// copy ".../vekprivate.XXXXXX/pkg.rpm", and no private folder left over;
// answers how many packages the --checksig calls named.
int expectOnlyPrivateCopies(const QString &journal, const QStringList &outside);

// Kill loops: one trial's moment, minMs plus up to spanMs, from `seed`
// (advanced); the installed vek run with `args` and killed (SIGKILL) then,
// or found ended before; "STATE N, ..." of the states the trials left.
int nextKillMs(quint32 &seed, int minMs, int spanMs);
bool runAndKill(const QStringList &args, const QProcessEnvironment &env, int killAtMs);
QString stateCounts(const QMap<QString, int> &counts);

} // namespace e2e
