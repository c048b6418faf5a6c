// The initialisation after an installation of the agent's package: the
// provider registered again, the backup and user configurations imported,
// the mode repaired, the imported files and at last the recovery marker
// removed. The order is fixed: the marker goes only once both imports
// succeeded, so a failed import is tried again at the next run.
#include "deployment/installfinishcommandexecutor.h"

#include <QFileInfo>

#include "adapter/nyradapter.h"
#include "application/kivtoolsapplication.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"

int CInstallFinishCommandExecutor::importConfigFile(const char *path, const QString &logLine)
{
    const QString file = QLatin1String(path);
    if (!QFileInfo::exists(file))
        return 0;
    VEK_LOG(LOG_INFO, logLine);
    return CKIVTOOLSApplication::importSettingsFromBackup(m_automode, m_metadataInterface, m_nyradapter,
                                                          m_nyrinterface, m_offlineenvironment, file, false);
}

void CInstallFinishCommandExecutor::repairMode()
{
    if (!m_nyradapter || !m_nyradapter->isRedfish() || m_offlineenvironment) {
        VEK_LOG(LOG_INFO, QStringLiteral("Mode is offline or system is not Lyn10 or above \n"));
        return;
    }
    const QString mode = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
    const QString state = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("ServiceState"));
    VEK_LOG(LOG_INFO, QStringLiteral("Current Mode is %1 current service state  is %2 \n").arg(mode, state));
    if (mode.compare(QLatin1String("autostage"), Qt::CaseInsensitive) == 0
        && state.compare(QLatin1String("Disabled"), Qt::CaseInsensitive) == 0)
        CKIVTOOLSApplication::setModeAutostage(m_metadataInterface, m_nyradapter, m_nyrinterface,
                                               m_offlineenvironment, true);
}

bool CInstallFinishCommandExecutor::initialiseAfterInstallation()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Performing the initialization related to installation"));
    // Whether the provider came back or not, the imports go on.
    if (m_registerproviderexecutor)
        m_registerproviderexecutor->execute();

    const int backupResult = importConfigFile(BackupConfigFile, QStringLiteral("Importing backup config"));
    repairMode();
    const int userResult = importConfigFile(UserConfigFile, QStringLiteral("Importing user config"));

    if (backupResult == 0 && CGlobal::removeFile(QLatin1String(BackupConfigFile)))
        VEK_LOG(LOG_INFO, QStringLiteral("Backup config file successfully deleted after import"));
    if (userResult != 0)
        return false;
    if (CGlobal::removeFile(QLatin1String(UserConfigFile)))
        VEK_LOG(LOG_INFO, QStringLiteral("User config file successfully deleted after import"));
    if (backupResult != 0 || !QFileInfo::exists(QLatin1String(RecoveryFile)))
        return false;

    VEK_LOG(LOG_INFO, QStringLiteral("Recovery file exists, removing it"));
    if (!CGlobal::removeFile(QLatin1String(RecoveryFile)))
        return false;
    VEK_LOG(LOG_INFO, QStringLiteral("Recovery file successfully deleted after initialisation"));
    return true;
}
