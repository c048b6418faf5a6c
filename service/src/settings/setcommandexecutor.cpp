#include "settings/setcommandexecutor.h"

#include "adapter/nyradapter.h"
#include "records/settingkeys.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "settings/settingstext.h"
#include "staging/stagingdirectorypolicy.h"

#include <QFileInfo>

namespace {

using settingstext::is;
using settingstext::isAnyOf;

const QString kRoot = QStringLiteral("KIVVEK");
const QString kSettings = QStringLiteral("Settings");
constexpr int kRefused = 15;
constexpr int kInvalid = 16;

// The tree removal leaves hidden entries, and so the directory, in place:
// the agent's marker goes first (and comes back when the removal fails).
bool removePreviousDirectory(const QString &directory)
{
    const QString marker = directory + QLatin1Char('/') + QLatin1String(CStagingDirectoryPolicy::MarkerName);
    const bool marked = QFileInfo(marker).isFile() && QFile::remove(marker);
    if (CGlobal::removeDirectory(directory))
        return true;
    if (marked)
        CStagingDirectoryPolicy::markOwned(directory);
    return false;
}

} // namespace

CSetCommandExecutor::CSetCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                         const HIntentList &parameters,
                                         QSharedPointer<CCommandExecutor> registerExecutor,
                                         QSharedPointer<CCommandExecutor> deregisterExecutor,
                                         QSharedPointer<CCommandExecutor> configBackupExecutor, bool isImport)
    : CCommandExecutor(automode, silent, metadata),
      m_parameters(parameters),
      m_registerExecutor(std::move(registerExecutor)),
      m_deregisterExecutor(std::move(deregisterExecutor)),
      m_configBackupExecutor(std::move(configBackupExecutor)),
      m_isImport(isImport)
{
}

CSetCommandExecutor::~CSetCommandExecutor() = default;

void CSetCommandExecutor::setParameters(const HIntentList &parameters)
{
    m_parameters.clear();
    m_parameters = parameters;
}

int CSetCommandExecutor::execute()
{
    CKIVToolsNS root = m_metadata->loadToolsNS();
    CKIVToolsSettingsNS settings = m_metadata->loadToolsSettingsNS();
    QString optionsMessages;
    QString serviceMessages;
    bool rootChanged = false;
    bool settingsChanged = false;
    bool newRequest = false;
    bool registerService = false;
    bool deregisterService = false;
    bool removePrevious = false;
    bool modeGiven = false;
    QString previousDirectory;
    int result = 0;

    for (const HSharedPtr &record : m_parameters) {
        if (!record)
            continue;
        bool ok = false;
        const int key = record->getInt(QStringLiteral("parameter_index"), &ok);
        if (!ok)
            continue;
        const QString value = record->getString(QStringLiteral("parameter_value"), &ok);
        if (key == SettingIsSelfUpdate && is(value, "true"))
            m_isSelfUpdateRun = true;
        if (!ok)
            continue;
        if (!checkParameterAllowed(key, value)) {
            result = kRefused;
            continue;
        }
        if (!isValidBaselineUri(key, value)) {
            displayMessage(QStringLiteral("Argument value provided is invalid %1").arg(key), true, true, SeverityError,
                           0);
            result = kInvalid;
            continue;
        }
        switch (key) {
        case SettingPollingIntervalInMinutes:
            rootChanged |= setPollingInterval(value.toInt(), root, serviceMessages);
            break;
        case SettingMode: {
            // The restore after the agent updated itself while its last
            // update ran on demand comes back in autostage.
            QString mode = value;
            bool read = false;
            const QString occurred = settings.getString(QStringLiteral("InstallOrStageOccurredViaMode"), &read);
            CNYRAdapter *adapter = m_metadata->adapter();
            if (adapter && adapter->isRedfish() && read && m_isSelfUpdateRun && m_isImport &&
                (is(occurred, "DeployedInOnDemandAroQueuedMode") || is(occurred, "DeployedInOnDemandMode")))
                mode = QStringLiteral("autostage");
            rootChanged |= setMode(mode, root, serviceMessages, &registerService, &deregisterService);
            modeGiven = true;
            break;
        }
        case SettingStagingDirectory: {
            bool read = false;
            const QString previous = root.getString(QStringLiteral("StagingDirectory"), &read);
            if (!read)
                continue;
            previousDirectory = previous;
            rootChanged |= setStagingDirectory(previous, value, root, serviceMessages, &removePrevious);
            break;
        }
        case SettingForce:
            settingsChanged |= setForceOptions(value, settings, optionsMessages);
            break;
        case SettingIgnoreWarnings:
            settingsChanged |= setIgnoreWarnings(value, settings, optionsMessages);
            break;
        case SettingOptionalComponents:
            settingsChanged |= setOptionalComponents(value, settings, optionsMessages);
            break;
        case SettingAction:
            settingsChanged |= setRebootOptions(value, QString(), -1, settings, optionsMessages);
            break;
        case SettingRebootMessage:
            settingsChanged |= setRebootOptions(QString(), value, -1, settings, optionsMessages);
            break;
        case SettingRebootDelay:
            settingsChanged |= setRebootOptions(QString(), QString(), value.toInt(), settings, optionsMessages);
            break;
        case SettingBaselineUri:
            settingsChanged |= setBaselineUri(value, settings, optionsMessages, &newRequest, false);
            settings.setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
            break;
        case SettingSaveLogs:
            settingsChanged |= setSaveLogs(value, settings, optionsMessages);
            break;
        case SettingStageRetryCount:
            settingsChanged |= setStageRetryCount(value.toInt(), settings, serviceMessages);
            break;
        case SettingTpmBypassFlag:
            settingsChanged |= setTpmBypassFlag(value, settings, optionsMessages);
            break;
        case SettingOperationRequestor:
            rootChanged |= setOperationRequestor(value, root);
            if (is(value, "OS Administrator")) {
                settings.setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
                settingsChanged = true;
            }
            break;
        case SettingIsSelfUpdate:
            rootChanged |= setIsSelfUpdate(value, root);
            break;
        case SettingSelfUpdateStatus:
            rootChanged |= setSelfUpdateStatus(value, root);
            break;
        case SettingVekCompName:
            rootChanged |= setVekCompName(value, root);
            break;
        case SettingKivRukPid:
            rootChanged |= setRukPid(value, root);
            break;
        case SettingRequestStatus:
            settingsChanged |= setRequestStatus(value, settings);
            break;
        case SettingBaselineVersion:
            settingsChanged |= setBaselineVersion(value, settings);
            break;
        case SettingInstallStageOccurredMode:
            settingsChanged |= setInstallOrStageOccurredViaMode(value, settings);
            break;
        case SettingVerify:
            rootChanged |= setVerify(value, root);
            break;
        case SettingRebootAllowed:
            settingsChanged |= setRebootAllowed(value, settings, optionsMessages);
            break;
        case SettingEnableAroQueuedUpdates:
            settingsChanged |= setEnableAroQueuedUpdates(value, settings, optionsMessages);
            // Switching the controller's queued updates on clears the
            // baseline, and a baseline given earlier raises no request.
            if (settingsChanged && !m_isImport && is(value, "true")) {
                optionsMessages += QLatin1Char('\n');
                newRequest = false;
                bool ignored = false;
                setBaselineUri(QStringLiteral("None"), settings, optionsMessages, &ignored, true);
                settings.setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
            }
            break;
        case SettingDirectDeploy:
            settingsChanged |= setDirectDeploy(value, settings);
            break;
        case SettingUpdateSubOperationAllowed:
            settingsChanged |= setUpdateSubOperationAllowed(value, settings);
            break;
        default:
            // The credentials were handled before the executor was built.
            break;
        }
    }

    if (!optionsMessages.isEmpty())
        displayMessage(optionsMessages, false, true, SeverityInfo, 0);
    if (!serviceMessages.isEmpty())
        displayMessage(serviceMessages, false, true, SeverityInfo, 0);

    bool settingsWritten = true;
    if (settingsChanged) {
        result = m_metadata->writeToolsSettingsNS(settings);
        if (result != 0) {
            settingsWritten = false;
            displayMessage(QStringLiteral("Failed to write into VEK settings namespace"), true, true, SeverityError, 0);
        } else if (newRequest) {
            if (m_metadata->setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Pending")) == 0)
                VEK_LOG_CODE(LOG_INFO, QStringLiteral("Install state set to pending"), 7);
            else
                VEK_LOG(LOG_ERROR, QStringLiteral("Failed to set deploy state to pending"));
        }
    }
    if (settingsWritten && rootChanged) {
        result = m_metadata->writeToolsNS(root);
        if (result != 0) {
            displayMessage(QStringLiteral("Failed to write into VEK namespace"), true, true, SeverityError, 0);
        } else {
            if (removePrevious && QFileInfo(previousDirectory).isDir()) {
                // Only a directory of the agent's own goes: the previous path
                // came from outside and the removal runs as root.
                QString why;
                if (!CStagingDirectoryPolicy::mayClear(previousDirectory, why))
                    VEK_LOG(LOG_INFO, QStringLiteral("Previous staging directory %1 kept: not the agent's own")
                                          .arg(previousDirectory));
                else if (removePreviousDirectory(previousDirectory))
                    displayMessage(QStringLiteral("Previous staging directory %1 deleted").arg(previousDirectory));
                else
                    displayMessage(QStringLiteral("Failed to remove previous staging directory %1").arg(previousDirectory),
                                   true, true, SeverityError, 0);
            }
            if (modeGiven && CGlobal::isEsxi70())
                m_metadata->setString(kRoot, QStringLiteral("ServiceState"),
                                      CGlobal::isServiceMode() ? QStringLiteral("Running")
                                                               : QStringLiteral("Disabled"));
            if (registerService && m_registerExecutor)
                result = m_registerExecutor->execute();
            else if (deregisterService && m_deregisterExecutor)
                result = m_deregisterExecutor->execute();
        }
    }
    if (newRequest) {
        if (m_metadata->setString(kRoot, QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator")) ==
            0) {
            VEK_LOG(LOG_INFO, QStringLiteral("Set operation requestor to OS Administrator"));
            m_metadata->setBool(kSettings, QStringLiteral("DirectDeploy"), false);
        } else {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to set operation requestor to OS Administrator"));
        }
    }
    if (result != 0)
        return result;
    if (m_configBackupExecutor)
        m_configBackupExecutor->execute();
    return 0;
}
