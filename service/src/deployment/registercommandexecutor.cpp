/*
 * Registers the agent as a system service when the mode, the caller or an unreachable controller
 * calls for it, and reports the outcome on the console and in the audit log. `execute` first finds
 * out whether the controller answers, since both the gate and the choice of the service path
 * depend on it. The service path installs the service if needed and starts it through the start
 * executor, whose result becomes the result of the registration. The staging folder is seen to
 * last and has no influence on that result.
 */
#include "deployment/registercommandexecutor.h"

#include "application/kivtoolsapplication.h"
#include "application/servicecommandsupport.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/stagingdirectorypolicy.h"

#include <QDir>

using namespace servicecommand;

// The service manager is checked while the members are initialised, so the methods use it without
// a null test. The start executor may be empty; `runStart` deals with that.
CRegisterCommandExecutor::CRegisterCommandExecutor(bool automode, bool silent,
                                                   const CKIVToolsServiceManagerSharedPtr &serviceManager,
                                                   const QSharedPointer<CCommandExecutor> &startExecutor,
                                                   const QString &applicationPath, CVEKMetadataInterface *metadata,
                                                   bool alwaysInstallService, bool skipServiceStart)
    : CCommandExecutor(automode, silent, metadata),
      m_serviceManager(requireServiceManager(serviceManager)),
      m_startExecutor(startExecutor),
      m_applicationPath(applicationPath),
      m_metadataInterface(metadata),
      m_alwaysInstallService(alwaysInstallService),
      m_skipServiceStart(skipServiceStart)
{
}

CRegisterCommandExecutor::~CRegisterCommandExecutor() = default;

// Relies on `m_controllerAccessible`, which is false until `execute` sets it: asked before that,
// the gate allows everything.
bool CRegisterCommandExecutor::isCommandAllowed()
{
    // Without the controller nothing can say an operation is running.
    if (!m_controllerAccessible)
        return true;
    const QString requestStatus = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    const bool isSelfUpdate = m_metadataInterface->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
    if (isSelfUpdateInstall(requestStatus, isSelfUpdate))
        return true;
    // Has to come before the suffix test, because "Pending" itself ends in "ing" and would be
    // refused there.
    if (requestStatus.compare(QLatin1String("Pending"), Qt::CaseInsensitive) == 0)
        return true;
    // The suffix stands for work in progress: "Staging" or "Activating" is refused, while
    // "Scheduled", "Activated" and an empty state pass.
    if (requestStatus.endsWith(QLatin1String("ing"), Qt::CaseInsensitive)) {
        displayMessage(
            QStringLiteral("Current deploy status is %1. Register command is not allowed").arg(requestStatus));
        return false;
    }
    return true;
}

int CRegisterCommandExecutor::execute()
{
    m_controllerAccessible = m_metadataInterface->checkControllerVersion() == 0;
    if (!isCommandAllowed())
        return GateRefused;
    VEK_LOG(LOG_INFO, QStringLiteral("Aro Accessibility = %1").arg(m_controllerAccessible ? 1 : 0));

    const QString mode =
        m_controllerAccessible ? m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode")) : QString();
    // On demand with a reachable controller the agent runs no service.
    int result = 0;
    // With a reachable controller, mode "onDemand" and no forced installation this is skipped;
    // `result` stays 0 and the registration still counts as successful.
    if (m_alwaysInstallService || mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)
        || !m_controllerAccessible)
        result = runServicePath();

    if (result == 0) {
        displayMessage(QStringLiteral("Registration successful"), true, true, SeverityInfo, 7);
        auditServiceEvent(QStringLiteral("VEK service is registered successfully"));
    } else {
        displayMessage(QStringLiteral("Registration failed"), true, true, SeverityError, 7);
        auditServiceEvent(QStringLiteral("VEK service registration failed"));
    }
    if (m_controllerAccessible)
        ensureStagingDirectory();
    return result;
}

int CRegisterCommandExecutor::runServicePath()
{
    const int state = m_serviceManager->getServiceStatus();
    // A status other than these two leads to an installation. An already running service also goes
    // through the start executor unless starting is skipped.
    if (state == CKIVToolsServiceManager::ServiceRunning || state == CKIVToolsServiceManager::ServiceStopped) {
        displayMessage(QStringLiteral("Service already registered"));
        return m_skipServiceStart ? 0 : runStart();
    }
    const int installed = m_serviceManager->installService(m_applicationPath);
    CKIVTOOLSApplication::waitMilliseconds(InstallWaitMs);
    VEK_LOG(LOG_INFO, QStringLiteral("installService status is = %1").arg(installed));
    // Past this test `installed` is either the installation's error or a 0 whose start was not
    // wanted.
    if (installed == 0 && !m_skipServiceStart)
        return runStart();
    return installed;
}

int CRegisterCommandExecutor::runStart()
{
    // A chain built without a start executor cannot start the service.
    const int result = m_startExecutor ? m_startExecutor->execute() : 1;
    VEK_LOG(LOG_INFO, QStringLiteral("start command retCode is = %1").arg(result));
    return result;
}

void CRegisterCommandExecutor::ensureStagingDirectory()
{
    // The folder receives bundles and engine files that run as root: it is
    // made as the staging road makes it (private and marked), and a path the
    // policy refuses is left alone. Neither changes the outcome.
    const QString staging = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    // The empty path is sorted out first because QDir takes it for the current directory. An
    // existing folder is left as it is.
    if (staging.isEmpty() || QDir(staging).exists())
        return;
    CStagingDirectoryPolicy::prepareDirectory(staging);
}
