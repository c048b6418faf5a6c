#pragma once
// What the lifecycle executors' suites share: a service manager whose
// installation and deregistration answers a case chooses, and a stand-in for
// the executors a chain member runs (start, stop) that counts its runs.
#include "../application/servicecommandfixture.h"

#include "../commands/commandtesthelpers.h"
#include "commands/commandexecutor.h"
#include "commands/status.h"

#include <QDateTime>

namespace lifecycletest {

class ServiceManager : public servicecommandtest::ScriptedServiceManager
{
public:
    explicit ServiceManager(QList<int> statuses) : ScriptedServiceManager(std::move(statuses)) {}
    int installService(const QString &path) override
    {
        ++installCalls;
        installedPath = path;
        return installResult;
    }
    int uninstallService() override
    {
        ++uninstallCalls;
        return uninstallResult;
    }
    int installResult = 0;
    int uninstallResult = 0;
    int installCalls = 0;
    int uninstallCalls = 0;
    QString installedPath;
};

class CountingExecutor : public CCommandExecutor
{
public:
    explicit CountingExecutor(int result) : CCommandExecutor(false, false, nullptr), m_result(result) {}
    int execute() override
    {
        ++calls;
        return m_result;
    }
    int calls = 0;

private:
    int m_result;
};

// The host's boot time as a case fixes it, and the boot-time source that
// answers it (boottime::setSource(&fixedBoot); null restores the query).
inline QDateTime g_boot;
inline QDateTime fixedBoot()
{
    return g_boot;
}

// The sleeps of CGlobal::sleepMs, recorded instead of slept.
inline QList<long> g_sleeps;
inline int recordSleep(const struct timespec *request, struct timespec *)
{
    g_sleeps << long(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    return 0;
}

// `n` times `ms`: the waits a case expects.
inline QList<long> times(int n, long ms)
{
    QList<long> out;
    for (int i = 0; i < n; ++i)
        out << ms;
    return out;
}

} // namespace lifecycletest
