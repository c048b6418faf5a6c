#include "settings/setcommandexecutor.h"

#include "adapter/nyradapter.h"
#include "records/settingkeys.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "settings/settingstext.h"
#include "records/stagingdirectorypolicy.h"

#include <QFileInfo>

namespace {

using settingstext::is;
using settingstext::isAnyOf;

const QString kRoot = QStringLiteral("KIVVEK");
const QString kSettings = QStringLiteral("Settings");
constexpr int kRefused = 15;
constexpr int kInvalid = 16;
// A setting its writer refused, or a closing step that failed.
constexpr int kNotCarriedOut = 1;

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
    m_refusedInPart = false;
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
    // The folder before the command: the one to remove once another is set,
    // however many values the command gave.
    bool previousRead = false;
    const QString previousDirectory = root.getString(QStringLiteral("StagingDirectory"), &previousRead);
    int result = 0;
    // The code of the last setting refused or not carried out: the command
    // fails, and what was accepted is still stored.
    int refusal = 0;
    const auto toRoot = [&rootChanged, &refusal](bool accepted) {
        rootChanged |= accepted;
        if (!accepted)
            refusal = kNotCarriedOut;
    };
    const auto toSettings = [&settingsChanged, &refusal](bool accepted) {
        settingsChanged |= accepted;
        if (!accepted)
            refusal = kNotCarriedOut;
    };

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
            refusal = kRefused;
            continue;
        }
        if (!isValidBaselineUri(key, value)) {
            displayMessage(QStringLiteral("Argument value provided is invalid %1").arg(key), true, true, SeverityError,
                           0);
            refusal = kInvalid;
            continue;
        }
        switch (key) {
        case SettingPollingIntervalInMinutes:
            toRoot(setPollingInterval(value.toInt(), root, serviceMessages));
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
            // The stored mode asked again is no refusal.
            const bool unchanged = isStoredMode(mode);
            const bool accepted = setMode(mode, root, serviceMessages, &registerService, &deregisterService);
            rootChanged |= accepted;
            if (!accepted && !unchanged)
                refusal = kNotCarriedOut;
            modeGiven = true;
            break;
        }
        case SettingStagingDirectory: {
            bool read = false;
            const QString previous = root.getString(QStringLiteral("StagingDirectory"), &read);
            if (!read) {
                refusal = kNotCarriedOut;
                continue;
            }
            toRoot(setStagingDirectory(previous, value, root, serviceMessages, &removePrevious));
            break;
        }
        case SettingForce:
            toSettings(setForceOptions(value, settings, optionsMessages));
            break;
        case SettingIgnoreWarnings:
            toSettings(setIgnoreWarnings(value, settings, optionsMessages));
            break;
        case SettingOptionalComponents:
            toSettings(setOptionalComponents(value, settings, optionsMessages));
            break;
        case SettingAction:
            toSettings(setRebootOptions(value, QString(), -1, settings, optionsMessages));
            break;
        case SettingRebootMessage:
            toSettings(setRebootOptions(QString(), value, -1, settings, optionsMessages));
            break;
        case SettingRebootDelay:
            toSettings(setRebootOptions(QString(), QString(), value.toInt(), settings, optionsMessages));
            break;
        case SettingBaselineUri:
            toSettings(setBaselineUri(value, settings, optionsMessages, &newRequest, false));
            settings.setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
            break;
        case SettingSaveLogs:
            toSettings(setSaveLogs(value, settings, optionsMessages));
            break;
        case SettingStageRetryCount:
            toSettings(setStageRetryCount(value.toInt(), settings, serviceMessages));
            break;
        case SettingTpmBypassFlag:
            toSettings(setTpmBypassFlag(value, settings, optionsMessages));
            break;
        case SettingOperationRequestor:
            toRoot(setOperationRequestor(value, root));
            if (is(value, "OS Administrator")) {
                settings.setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
                settingsChanged = true;
            }
            break;
        case SettingIsSelfUpdate:
            toRoot(setIsSelfUpdate(value, root));
            break;
        case SettingSelfUpdateStatus:
            toRoot(setSelfUpdateStatus(value, root));
            break;
        case SettingVekCompName:
            toRoot(setVekCompName(value, root));
            break;
        case SettingKivRukPid:
            toRoot(setRukPid(value, root));
            break;
        case SettingRequestStatus:
            toSettings(setRequestStatus(value, settings));
            break;
        case SettingBaselineVersion:
            toSettings(setBaselineVersion(value, settings));
            break;
        case SettingInstallStageOccurredMode:
            toSettings(setInstallOrStageOccurredViaMode(value, settings));
            break;
        case SettingVerify:
            toRoot(setVerify(value, root));
            break;
        case SettingRebootAllowed:
            toSettings(setRebootAllowed(value, settings, optionsMessages));
            break;
        case SettingEnableAroQueuedUpdates:
            toSettings(setEnableAroQueuedUpdates(value, settings, optionsMessages));
            // Switching the controller's queued updates on clears the
            // baseline, and a baseline given earlier raises no request.
            if (settingsChanged && !m_isImport && is(value, "true")) {
                newRequest = false;
                bool ignored = false;
                setBaselineUri(QStringLiteral("None"), settings, optionsMessages, &ignored, true);
                settings.setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
            }
            break;
        case SettingDirectDeploy:
            toSettings(setDirectDeploy(value, settings));
            break;
        case SettingUpdateSubOperationAllowed:
            toSettings(setUpdateSubOperationAllowed(value, settings));
            break;
        default:
            // The credentials were handled before the executor was built.
            break;
        }
    }

    // Each writer's text is whole lines: the buffers are shown as they are,
    // without a line break of their own after the last one.
    for (QString *messages : {&optionsMessages, &serviceMessages}) {
        if (messages->endsWith(QLatin1Char('\n')))
            messages->chop(1);
        displayMessage(*messages, false, true, SeverityInfo, 0);
    }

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
            const QString current = root.getString(QStringLiteral("StagingDirectory"), &previousRead);
            QString why;
            if (removePrevious && previousRead && current != previousDirectory &&
                QFileInfo(previousDirectory).isDir()) {
                // Only a directory of the agent's own goes: the previous path
                // came from outside and the removal runs as root. Nor one
                // that holds the setting, or lies in it.
                if (!CStagingDirectoryPolicy::mayClear(previousDirectory, why))
                    VEK_LOG(LOG_INFO, QStringLiteral("Previous staging directory %1 kept: not the agent's own")
                                          .arg(previousDirectory));
                else if (nestedDirectories(current, previousDirectory, why))
                    VEK_LOG(LOG_INFO, QStringLiteral("Previous staging directory %1 kept: the new one %2")
                                          .arg(previousDirectory, why));
                else {
                    switch (CStagingDirectoryPolicy::removeDirectory(previousDirectory, why)) {
                    case CStagingDirectoryPolicy::Removal::Removed:
                        displayMessage(QStringLiteral("Previous staging directory %1 deleted").arg(previousDirectory));
                        break;
                    case CStagingDirectoryPolicy::Removal::Emptied:
                        // A mount point cannot go; emptied, the setting is carried out.
                        displayMessage(QStringLiteral("Previous staging directory %1 emptied; it is a mount point "
                                                      "and stays")
                                           .arg(previousDirectory));
                        break;
                    case CStagingDirectoryPolicy::Removal::Failed:
                        if (!why.isEmpty())
                            VEK_LOG(LOG_ERROR, why);
                        displayMessage(
                            QStringLiteral("Failed to remove previous staging directory %1").arg(previousDirectory),
                            true, true, SeverityError, 0);
                        refusal = kNotCarriedOut;
                        break;
                    }
                }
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
    // The backup follows what is stored: also when some settings were
    // refused beside the ones written.
    m_refusedInPart = refusal != 0;
    if (m_configBackupExecutor && (refusal == 0 || settingsChanged || rootChanged))
        m_configBackupExecutor->execute();
    return refusal;
}
