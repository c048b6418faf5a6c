#include "application/stopcommandexecutor.h"

#include "adapter/nyradapter.h"
#include "application/kivtoolsapplication.h"
#include "application/servicecommandsupport.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"

using namespace servicecommand;

void (*CStopCommandExecutor::s_pollSleep)(int) = &CGlobal::sleepMs;
qint64 (*CStopCommandExecutor::s_clockMs)() = &CGlobal::StageTimer::monotonicNowMs;

namespace {

const char kStopped[] = "VEK Service stopped successfully";

bool isOnDemand(const QString &mode)
{
    return mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive);
}

} // namespace

CStopCommandExecutor::CStopCommandExecutor(bool automode, bool silent,
                                           const CKIVToolsServiceManagerSharedPtr &serviceManager,
                                           CNYRAdapter *adapter, CVEKMetadataInterface *metadata)
    : CCommandExecutor(automode, silent, metadata),
      m_serviceManager(requireServiceManager(serviceManager)),
      m_adapter(adapter),
      m_metadataInterface(metadata)
{
}

CStopCommandExecutor::~CStopCommandExecutor() = default;

bool CStopCommandExecutor::isCommandAllowed()
{
    QString etag;
    if (!m_controllerAvailable || !m_adapter || !m_adapter->isRegistered(etag))
        return true;
    const QString requestStatus = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    // 85 (the legacy request) is also the code held before any decision.
    const int updateMode = m_metadataInterface->getUpdateMode();
    const QString requestor = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"));
    const bool isSelfUpdate = m_metadataInterface->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
    if (updateMode == CNYRInterface::UpdateModeQueuedInProgress
        && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0) {
        displayMessage(QStringLiteral("Stop command is not allowed when Aro queued update is in progress"));
        return false;
    }
    if (isOperationUnderWay(requestStatus) && !isSelfUpdateInstall(requestStatus, isSelfUpdate)
        && (updateMode == CNYRInterface::UpdateModeLegacy || updateMode == CNYRInterface::UpdateModeQueuedInProgress)) {
        displayMessage(QStringLiteral("Current deploy status is %1. stop command is not allowed").arg(requestStatus));
        return false;
    }
    if (requestStatus.compare(QLatin1String("Scheduled"), Qt::CaseInsensitive) == 0) {
        displayMessage(QStringLiteral("A deploy request has been Scheduled at %1. Scheduled deploy request will not "
                                      "be processed when the service is stopped.")
                           .arg(m_metadataInterface->getScheduledDateTime()));
    }
    // The acceptance is told once the request has gone to a running
    // service (execute): before it, it would read as if the service had
    // already taken a request not yet sent.
    return true;
}

int CStopCommandExecutor::execute()
{
    QString versionText;
    m_controllerAvailable = m_adapter && m_adapter->checkControllerVersion(versionText) == 0;
    const QString mode = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
    if (!isCommandAllowed())
        return GateRefused;

    switch (m_serviceManager->getServiceStatus()) {
    case CKIVToolsServiceManager::ServiceRunning:
        break;
    case CKIVToolsServiceManager::ServiceStopped:
        displayMessage(QStringLiteral("VEK is not running as a service"));
        return finish(mode);
    case CKIVToolsServiceManager::ServiceNotRegistered:
        VEK_LOG(LOG_WARN,
                QStringLiteral("Failed to get details of VEK Service; VEK may not be registered as a service\n"));
        // fall through
    default:
        if (isOnDemand(mode))
            displayMessage(QStringLiteral("This operation is not allowed as the mode is onDemand"));
        return 1;
    }

    // The request goes out while no REST call of the service is running and
    // none can begin: the service holds this lock around each of them.
    if (m_adapter)
        m_adapter->lock();
    displayMessage(QStringLiteral("VEK Service is running; stopping it"));
    const bool sent = m_serviceManager->stopService() == 0;
    if (m_adapter)
        m_adapter->unlock();
    // A request that could not be launched shows as a running service
    // after the wait.
    if (sent)
        displayMessage(QStringLiteral("VEK Service accepted the stop request successfully"));

    // Twenty seconds without a word look like a hang: say what they are for.
    displayMessage(QStringLiteral("Waiting %1 seconds for the VEK service to stop before checking its status")
                       .arg(StopWaitMs / 1000));
    CKIVTOOLSApplication::waitMilliseconds(StopWaitMs);
    int status = m_serviceManager->getServiceStatus();
    if (status == CKIVToolsServiceManager::ServiceStopped) {
        displayMessage(QString::fromLatin1(kStopped));
        return finish(mode);
    }
    if (status != CKIVToolsServiceManager::ServiceStopPending)
        return couldNotStop();

    CGlobal::StageTimer stopwatch;
    stopwatch.m_clock = s_clockMs;
    stopwatch.start();
    displayMessage(QStringLiteral("Waiting for VEK Service to stop"));
    for (;;) {
        s_pollSleep(PollIntervalMs);
        status = m_serviceManager->getServiceStatus();
        if (stopwatch.elapsed() > PollLimitMs) {
            if (status == CKIVToolsServiceManager::ServiceStopPending) {
                // The service is still finishing its work: it publishes
                // "Stopped" itself when its loop ends. Nothing is written and
                // no success is claimed.
                displayMessage(QStringLiteral("VEK Service is performing an operation, Check the service status "
                                              "after the operation is completed"),
                               true, true, SeverityWarning, 0);
                return 1;
            }
            break;
        }
        if (status != CKIVToolsServiceManager::ServiceStopPending)
            break;
    }
    if (status != CKIVToolsServiceManager::ServiceStopped)
        return couldNotStop();
    displayMessage(QString::fromLatin1(kStopped));
    return finish(mode);
}

int CStopCommandExecutor::couldNotStop()
{
    displayMessage(QStringLiteral("VEK Service could not be stopped"));
    return 1;
}

int CStopCommandExecutor::finish(const QString &mode)
{
    // The result of the write does not change the outcome of the stop.
    m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("ServiceState"),
                                   isOnDemand(mode) ? QStringLiteral("Disabled") : QStringLiteral("Stopped"));
    VEK_LOG_CODE(LOG_INFO, QString::fromLatin1(kStopped), 7);
    auditServiceEvent(QString::fromLatin1(kStopped));
    return 0;
}
