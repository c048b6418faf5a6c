// The service manager and STOP against the controller simulator in the
// Production state (security state 3):
//   - getServiceStatus with the agent's root namespace already loaded (target
//     median <= 0.5 ms, no controller request), beside the bare system calls
//     of the same tests (lstat of the script, the pid file read, signal 0);
//   - STOP of the stand-in service that ends within the first wait, the waits
//     injected (the wait lasts only until the pid file is gone), including the
//     ServiceState write (target <= 50 ms), beside the bare work: SIGTERM to
//     the pid, the wait for the pid file to go and the one PATCH through the
//     session.
#include "adapter/nyradapter.h"
#include "adapter/redfishlib.h"
#include "application/kivtoolsapplication.h"
#include "application/kivtoolslinuxservicemanager.h"
#include "application/stopcommandexecutor.h"
#include "arosimprocess.h"
#include "benchroad.h"
#include "channel/pask.h"
#include "datafiles.h"
#include "global/cglobal.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using benchroad::medianOf;

const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");
const QString kScript = QStringLiteral("/opt/vek/bin/vekd.sh");

bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    return vektest::waitFor(condition, ms, 200);
}

// The stand-in service, up with its pid file; its pid, 0 when it did not come up.
int startService()
{
    qint64 pid = 0;
    const QString program = vektest::fakebinDir() + QStringLiteral("/fakeservice");
    if (!CGlobal::startDetachedProcess(QStringLiteral("/opt/vek/bin/"), program, {QStringLiteral("/svc")}, pid))
        return 0;
    if (!waitFor([] { return QFileInfo::exists(kPidFile); }))
        return 0;
    return int(pid);
}

int waitUntilStopped(const struct timespec *, struct timespec *)
{
    waitFor([] { return !QFileInfo::exists(kPidFile); });
    return 0;
}

void noSleep(int) {}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!benchroad::prepareAgent())
        return 1;
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    vektest::prependPath(vektest::fakebinDir());

    vektest::ArosimProcess::Options options = vektest::benchSimulatorOptions(3);
    options.journal = true;
    vektest::ArosimProcess sim(options);
    if (!vektest::startBenchSimulator(sim))
        return 1;
    PaskInitialize(nullptr);
    int rc = 1;
    {
        CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
        CNYRInterface nyr(&adapter, false, false);
        CJsonInterface store(&adapter);
        CVEKMetadataInterface metadata(&nyr, &store, false);
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            store.ensureRecordInitialised(QLatin1String(name));
        QFile script(kScript);
        QString etag;
        if (metadata.registerProvider(true) != 0 || nyr.readNamespace(QStringLiteral("KIVVEK"), etag, false) != 0
            || !script.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "set-up failed\n");
        } else {
            script.close();
            bool ok = true;

            // ---- getServiceStatus, the root namespace loaded ----
            const int statusRounds = 2001;
            QFile pidFile(kPidFile);
            ok = pidFile.open(QIODevice::WriteOnly) && pidFile.write(QByteArray::number(qint64(::getpid()))) > 0;
            pidFile.close();
            CKIVToolsLinuxServiceManager manager(&nyr);
            ok = ok && manager.getServiceStatus() == 9; // the platform is probed once per manager
            const int from = sim.journal(QStringLiteral("rest")).size();
            const double statusMs =
                medianOf(statusRounds, [] { return true; }, [&] { return manager.getServiceStatus() == 9; });
            const int statusRequests = sim.journal(QStringLiteral("rest")).size() - from;
            const QByteArray scriptPath = QFile::encodeName(kScript);
            const double bareStatusMs = medianOf(statusRounds, [] { return true; }, [&] {
                struct stat st;
                int pid = 0;
                return ::lstat(scriptPath.constData(), &st) == 0 && CGlobal::readLinuxServicePidFromFile(pid)
                       && ::kill(pid, 0) == 0;
            });
            QFile::remove(kPidFile);

            // ---- STOP of a service that ends within the first wait ----
            const int stopRounds = 21;
            CKIVTOOLSApplication::setSleepFunction(&waitUntilStopped);
            CStopCommandExecutor::s_pollSleep = &noSleep;
            int servicePid = 0;
            auto prepare = [&] {
                if (metadata.setString(QStringLiteral("KIVVEK"), QStringLiteral("ServiceState"),
                                       QStringLiteral("Running"))
                    != 0)
                    return false;
                servicePid = startService();
                return servicePid > 0;
            };
            const double stopMs = ok ? medianOf(stopRounds, prepare, [&] {
                CKIVToolsServiceManagerSharedPtr stopManager(new CKIVToolsLinuxServiceManager(&nyr));
                CStopCommandExecutor stop(true, false, stopManager, &adapter, &metadata);
                return stop.execute() == 0;
            }) : -1;
            CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
            const double bareStopMs = ok ? medianOf(stopRounds, prepare, [&] {
                if (::kill(servicePid, SIGTERM) != 0 || !waitFor([] { return !QFileInfo::exists(kPidFile); }))
                    return false;
                QByteArray out;
                QString tag;
                return session.executeRedfishCall(QStringLiteral("rawpatch"),
                                                  QStringLiteral("/redfish/v1/systems/1/kivvek/"),
                                                  QStringLiteral("{\"ServiceState\":\"Stopped\"}"), out, tag, 0)
                       == 0;
            }) : -1;
            CKIVTOOLSApplication::setSleepFunction(nullptr);

            ok = ok && statusMs >= 0 && bareStatusMs >= 0 && stopMs >= 0 && bareStopMs >= 0;
            if (!ok) {
                std::fprintf(stderr, "a round failed (status %.3f / %.3f ms, stop %.2f / %.2f ms)\n", statusMs,
                             bareStatusMs, stopMs, bareStopMs);
            } else {
                std::printf("Service manager and STOP against the simulator, state 3, median\n");
                std::printf("  %-42s %8.4f ms, %d requests (target <= 0.5 ms, 0 requests); bare calls %8.4f ms, "
                            "ratio %.2fx%s\n",
                            "getServiceStatus, root namespace loaded", statusMs, statusRequests, bareStatusMs,
                            statusMs / bareStatusMs, vektest::missedUnless(statusMs <= 0.5 && statusRequests == 0));
                std::printf("  %-42s %8.2f ms (target <= 50 ms); bare kill, wait and PATCH %8.2f ms, ratio %.2fx%s\n",
                            "STOP, service ends in the first wait", stopMs, bareStopMs, stopMs / bareStopMs,
                            vektest::missedUnless(stopMs <= 50));
                rc = 0;
            }
        }
    }
    PaskTerminate();
    sim.stop();
    return rc;
}
