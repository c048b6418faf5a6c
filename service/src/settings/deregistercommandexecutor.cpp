/*
 * Takes the VEK service off the system and, on request, its provider registration off the
 * controller together with the lock files. execute stops a running service first and uninstalls it
 * only once it has stopped. The provider step follows whatever became of the service, and the two
 * outcomes are merged into one exit code. Messages go to the user and the service outcome to the
 * audit as well.
 */
#include "settings/deregistercommandexecutor.h"

#include "adapter/nyradapter.h"
#include "application/servicecommandsupport.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"

#include <QDir>
#include <QFile>

using namespace servicecommand;

CDeregisterCommandExecutor::CDeregisterCommandExecutor(bool automode, bool silent,
                                                       const CKIVToolsServiceManagerSharedPtr &serviceManager,
                                                       const QSharedPointer<CCommandExecutor> &stopExecutor,
                                                       CNYRAdapter *adapter, CVEKMetadataInterface *metadata,
                                                       bool removeProvider, bool deleteLockFiles)
    : CCommandExecutor(automode, silent, metadata),
      m_serviceManager(requireServiceManager(serviceManager)),
      m_stopExecutor(stopExecutor),
      m_adapter(adapter),
      m_metadataInterface(metadata),
      m_removeProvider(removeProvider),
      m_deleteLockFiles(deleteLockFiles)
{
}

CDeregisterCommandExecutor::~CDeregisterCommandExecutor() = default;

bool CDeregisterCommandExecutor::isCommandAllowed()
{
    return true;
}

// Returns 0 only if every requested part succeeded, apart from the lock files, whose removal is
// merely logged. A service that is not running counts as stopped and is still uninstalled.
int CDeregisterCommandExecutor::execute()
{
    isCommandAllowed();
    QString serviceMessage;
    QString auditText;
    int result = 0;
    bool stopped = true;
    if (m_serviceManager->getServiceStatus() == CKIVToolsServiceManager::ServiceRunning) {
        // The stop result doubles as the command's result: a nonzero code skips the uninstall and
        // is returned to the caller.
        result = m_serviceManager->stopService();
        stopped = result == 0;
    } else {
        displayMessage(QStringLiteral("VEK is not running as a service"));
    }
    if (!stopped) {
        serviceMessage = QStringLiteral("Failed to stop service. Service deregistration failed");
        auditText = QStringLiteral("VEK failed to stop its service. Service deregistration failed");
    } else {
        result = deregisterService();
        serviceMessage = result == 0 ? QStringLiteral("Service deregistration successful")
                                     : QStringLiteral("Service deregistration failed");
        auditText = result == 0 ? QStringLiteral("VEK service deregistration successful")
                                : QStringLiteral("VEK service deregistration failed");
    }
    displayMessage(serviceMessage, true, true, SeverityInfo, 7);
    auditServiceEvent(auditText);
    // Without the provider flag the command ends here, so lock files are deleted only in runs that
    // also remove the provider.
    if (!m_removeProvider)
        return result;

    // The provider goes even when the service could not be stopped; the
    // result still tells that the service part failed, and a provider left
    // registered fails the command too.
    const bool removed = removeProviderRegistration() == 0;
    // This comes after the provider removal because that step still works through the adapter,
    // which has a lock file of its own.
    if (m_deleteLockFiles)
        removeLockFiles();
    // An earlier service error keeps its own code: a stop result of 5 stays 5, while 0 with a
    // failed provider removal becomes 1.
    if (result == 0 && !removed)
        result = 1;
    return result;
}

int CDeregisterCommandExecutor::deregisterService()
{
    // The stopped service may still be finishing its last REST call. A
    // minute without a word looks like a hang: say what the pause is for.
    displayMessage(QStringLiteral("Waiting %1 seconds for the VEK service's last controller call to end before "
                                  "deregistering it")
                       .arg(DeregisterWaitMs / 1000));
    // The wait has to come before the uninstall and blocks the calling thread for its whole
    // length.
    CGlobal::sleepMs(DeregisterWaitMs);
    return m_serviceManager->uninstallService();
}

int CDeregisterCommandExecutor::removeProviderRegistration()
{
    QString etag;
    // No adapter or no registration means there is nothing to remove, which counts as success. The
    // etag passed to isRegistered is the one handed on to deregisterProvider.
    if (!m_adapter || !m_adapter->isRegistered(etag))
        return 0;
    const int removed = m_adapter->deregisterProvider(etag);
    // The controller answers the removal with 204, which the adapter gives
    // as 20 ("succeeded, empty reply"): a removal as much as 0 is.
    if (removed != 0 && removed != RemovedWithEmptyReply) {
        displayMessage(QStringLiteral("Failed to remove the VEK NYR Provider"), true, true, SeverityError);
        return removed;
    }
    displayMessage(QStringLiteral("Successfully removed VEK NYR Provider"));
    // The three namespaces are invalidated only after a confirmed removal; after a failure the
    // provider may still be registered, and they are left as they are.
    for (const QString &ns : {VEK_NAMESPACE, SETTINGS_NAMESPACE, SYSTEM_INVENTORY_NAMESPACE})
        m_metadataInterface->invalidateNamespace(ns);
    return 0;
}

void CDeregisterCommandExecutor::removeLockFiles()
{
    // Where the instance locks and the adapter keep them.
    const QList<QPair<QDir, QString>> locks = {
        {CGlobal::s_tempDir, QStringLiteral("arorest.lock")},
        {CGlobal::s_appDir, QStringLiteral("ondemand.lock")},
        {CGlobal::s_appDir, QStringLiteral("service.lock")},
    };
    for (const auto &lock : locks) {
        const QDir &dir = lock.first;
        // A missing folder is logged and skipped, so the remaining locks are still handled.
        if (!dir.exists()) {
            VEK_LOG(LOG_INFO, QStringLiteral("Unable to access folder  %1").arg(dir.absolutePath()));
            continue;
        }
        const QString path = dir.absoluteFilePath(lock.second);
        if (!QFile::exists(path))
            continue;
        // The removal happens while the log text is being chosen, so this line must stay even if
        // the message is no longer wanted. A failed deletion does not change the command's result.
        VEK_LOG(LOG_INFO, (QFile::remove(path) ? QStringLiteral("Deleted %1") : QStringLiteral("Failed to delete %1"))
                              .arg(path));
    }
}
