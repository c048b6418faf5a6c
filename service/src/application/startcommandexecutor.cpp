/*
 * Starts the agent's service and reports whether it came up. execute probes the controller first
 * and keeps the answer in m_controllerAvailable, which isCommandAllowed reads, so the gate means
 * something only after that probe. Next come the mode check, a look at the service state, the
 * start request, one fixed wait and a second look that picks the message and the result.
 */
#include "application/startcommandexecutor.h"

#include "adapter/nyradapter.h"
#include "application/kivtoolsapplication.h"
#include "application/servicecommandsupport.h"
#include "global/constants.h"
#include "namespaces/vekmetadatainterface.h"

using namespace servicecommand;

namespace {

const char kStartFailed[] = "Failed to start VEK Service";
const char kStartFailedAudit[] = "VEK failed to start its service";

} // namespace

// requireServiceManager throws from the initializer list, so no executor exists with an empty
// manager and execute can use it unchecked. The metadata pointer must be valid whenever the
// controller answers, because the gate and the mode check then read through it.
CStartCommandExecutor::CStartCommandExecutor(bool automode, bool silent,
                                             const CKIVToolsServiceManagerSharedPtr &serviceManager,
                                             CVEKMetadataInterface *metadata, CNYRAdapter *adapter, bool force)
    : CCommandExecutor(automode, silent, metadata),
      m_serviceManager(requireServiceManager(serviceManager)),
      m_adapter(adapter),
      m_metadataInterface(metadata),
      m_force(force)
{
}

CStartCommandExecutor::~CStartCommandExecutor() = default;

bool CStartCommandExecutor::isCommandAllowed()
{
    if (!m_controllerAvailable)
        return true;
    const QString requestStatus = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    const bool isSelfUpdate = m_metadataInterface->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
    // "Staging" is refused unless forced. "Installing" passes when the agent is updating itself,
    // and "Staged", "Pending" or an empty state pass because nothing is under way.
    if (!isOperationUnderWay(requestStatus) || isSelfUpdateInstall(requestStatus, isSelfUpdate) || m_force)
        return true;
    displayMessage(QStringLiteral("Current deploy status is %1. start command is not allowed").arg(requestStatus));
    return false;
}

int CStartCommandExecutor::execute()
{
    QString versionText;
    // A null adapter counts as no controller, and so does a nonzero version check. This has to be
    // set before the gate runs, or the gate would work with the initial false.
    m_controllerAvailable = m_adapter && m_adapter->checkControllerVersion(versionText) == 0;
    if (!isCommandAllowed())
        return 1;
    // Without the controller the mode cannot be read: go on as in an
    // automatic mode.
    if (m_controllerAvailable) {
        const QString mode = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
        // A substring test, so a mode passes if "auto" stands anywhere in it, while an empty mode
        // is refused. m_force does not lift this check; it only opens the gate above.
        if (!mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
            displayMessage(QStringLiteral("This operation is not allowed as the mode is onDemand"));
            return 1;
        }
    }
    switch (m_serviceManager->getServiceStatus()) {
    case CKIVToolsServiceManager::ServiceRunning:
        displayMessage(QStringLiteral("VEK Service is already running"));
        return 0;
    case CKIVToolsServiceManager::ServiceNotRegistered:
        displayMessage(QStringLiteral("Failed to get details of VEK Service; VEK may not be registered as a service"));
        return 1;
    case CKIVToolsServiceManager::ServiceStopped:
        break;
    // Returns without a message and without sending a second request.
    default: // a start or stop request pending
        return 1;
    }
    if (m_serviceManager->startService() != 0) {
        displayMessage(QString::fromLatin1(kStartFailed), true, true, SeverityError, 7);
        auditServiceEvent(QString::fromLatin1(kStartFailedAudit));
        return 1;
    }
    // Twenty seconds without a word look like a hang: say what they are for.
    displayMessage(QStringLiteral("Waiting %1 seconds for the VEK service to start before checking its status")
                       .arg(StartWaitMs / 1000));
    CKIVTOOLSApplication::waitMilliseconds(StartWaitMs);
    QString text;
    switch (m_serviceManager->getServiceStatus()) {
    case CKIVToolsServiceManager::ServiceRunning:
        text = QStringLiteral("VEK Service started successfully");
        break;
    case CKIVToolsServiceManager::ServiceStartPending:
        // Sent, but the service has not written its pid file yet.
        text = QStringLiteral("VEK Service accepted the start request successfully\nCheck the service status after some time");
        break;
    // Still stopped, unregistered or stopping after the wait: the request went out but the service
    // did not come up, so it is audited with the same text as a request that failed.
    default:
        displayMessage(QString::fromLatin1(kStartFailed), true, true, SeverityInfo, 7);
        auditServiceEvent(QString::fromLatin1(kStartFailedAudit));
        return 1;
    }
    displayMessage(text, true, true, SeverityInfo, 7);
    auditServiceEvent(text);
    return 0;
}
