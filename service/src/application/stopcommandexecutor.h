#pragma once
// CStopCommandExecutor: STOP asks the platform to stop the agent's service,
// under the controller REST lock that every REST call of the service holds,
// waits until the service has ended and publishes the new ServiceState
// ("Stopped", or "Disabled" in the onDemand mode). It refuses while the
// controller's queued update runs for the local administrator and, in the
// legacy and in-progress update modes, while a staging or an installation is
// under way; it warns when a scheduled deployment would be lost.
#include "application/kivtoolsservicemanager.h"
#include "commands/commandexecutor.h"

class CNYRAdapter;

class CStopCommandExecutor : public CCommandExecutor
{
public:
    // Throws std::runtime_error when `serviceManager` holds no object. None
    // of the pointers is owned.
    CStopCommandExecutor(bool automode, bool silent, const CKIVToolsServiceManagerSharedPtr &serviceManager,
                         CNYRAdapter *adapter, CVEKMetadataInterface *metadata);
    ~CStopCommandExecutor() override;

    // 0 when the service is stopped (or was not running) and ServiceState is
    // written; GateRefused when the gate refuses; 1 otherwise, also when the
    // stop is still pending after the polling (the service then publishes
    // its own state when it ends).
    int execute() override;
    bool isCommandAllowed() override;

    CKIVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    CNYRAdapter *adapter() const { return m_adapter; }
    bool isControllerAvailable() const { return m_controllerAvailable; }

    static const int GateRefused = 15;
    // The wait after the request, then plain sleeps between the polls for as
    // long as the stopwatch shows no more than PollLimitMs.
    static const int StopWaitMs = 20000;
    static const int PollIntervalMs = 10000;
    static const int PollLimitMs = 299999;
    // The polls' plain sleep (no events handled) and the stopwatch's clock
    // (monotonic milliseconds); tests replace them.
    static void (*s_pollSleep)(int milliseconds);
    static qint64 (*s_clockMs)();

private:
    // Publishes the new state, logs and audits the stop; 0.
    int finish(const QString &mode);
    int couldNotStop();

    CKIVToolsServiceManagerSharedPtr m_serviceManager;
    CNYRAdapter *m_adapter;
    CVEKMetadataInterface *m_metadataInterface;
    bool m_controllerAvailable = false;
};
