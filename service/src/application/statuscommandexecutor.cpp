/*
 * Prints either the general status report or a short server-settings block, chosen by
 * m_serverSettings. For the block, the controller's security state decides between the full task
 * status and the USB-based high-security form. printTaskStatus reads the stored settings, adjusts
 * the force flags and the deploy state, prints them, and then derives its result from the same
 * adjusted states, so a change to what is shown can also change the exit code.
 */
#include "application/statuscommandexecutor.h"

#include "adapter/nyradapter.h"
#include "application/report.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "media/usbmedia.h"

#include <stdexcept>

CStatusCommandExecutor::CStatusCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                               bool offline, bool serverSettings)
    : CCommandExecutor(automode, silent, metadata), m_statusMetadata(metadata), m_offline(offline),
      m_serverSettings(serverSettings)
{
}

CStatusCommandExecutor::~CStatusCommandExecutor() = default;

bool CStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

void CStatusCommandExecutor::printStatusLine(const QString &label, const QString &value)
{
    CGlobal::printConsole(CReport::formatLine(label, value), true);
}

int CStatusCommandExecutor::execute()
{
    if (!m_serverSettings) {
        CReport report(m_statusMetadata, QString(), false);
        report.generate(m_offline);
        return 0;
    }
    // The preset stands when there is no adapter, which leads to the full task status.
    QString security = QStringLiteral("Production");
    if (CNYRAdapter *adapter = m_statusMetadata->adapter())
        adapter->getSecurityState(security);
    if (security.compare(QLatin1String("Production"), Qt::CaseInsensitive) == 0)
        return printTaskStatus();
    printHighSecurityTaskStatus();
    return 0;
}

void CStatusCommandExecutor::printHighSecurityTaskStatus()
{
    QString mountPoint;
    const bool mounted = CUsbMedia::findUsbMountPoints(mountPoint, QStringList{QStringLiteral("installset.json")});
    // "Pending" needs both a successful search and a mount point that is not empty; otherwise the
    // deploy state reads "Uninitialized". The other two states are fixed to "NA" in this form.
    printStatusLine(QStringLiteral("Task Status"),
                    QStringLiteral("Bios:NA; LocalStorage:NA; Deploy:") +
                        (mounted && !mountPoint.isEmpty() ? QStringLiteral("Pending") : QStringLiteral("Uninitialized")));
    printStatusLine(QStringLiteral("Aro Security Mode"), QStringLiteral("High Security"));
}

int CStatusCommandExecutor::printTaskStatus()
{
    const COperatingSystemSettingsNS baseline = m_statusMetadata->loadOperatingSystemSettingsNS();
    // Chooses how forcing is shown: as separate Downgrade and Rewrite lines when true, or folded
    // into the single Force Deploy line when false.
    const bool forceOptions = m_statusMetadata->nyrInterface()->hasXeForceOptions();
    // The getters need this flag, but its value is not looked at here; each value is used as the
    // getter returns it.
    bool ok = false;
    const HSharedPtr installState = baseline.getHIntent(QStringLiteral("InstallState"), &ok);
    if (!installState) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to read InstallState from kivserversettings namespace"));
        return 0;
    }
    QString deployState = installState->getString(QStringLiteral("State"), &ok);
    QString baselineUri = baseline.getString(QStringLiteral("BaselineUri"), &ok);
    const QString applianceUri = baseline.getString(QStringLiteral("ApplianceUri"), &ok);
    const QString installType = baseline.getString(QStringLiteral("InstallType"), &ok);
    bool force = baseline.getBool(QStringLiteral("ForceInstall"), &ok);

    bool downgrade = false;
    bool rewrite = false;
    const QString settings = QStringLiteral("CVEKSettingsData");
    const QString optionsKey = QStringLiteral("InstallationOptions");
    // The record store answers an empty record for one never stored.
    if (const HSharedPtr options = m_statusMetadata->hasField(settings, optionsKey)
                                       ? m_statusMetadata->getObject(settings, optionsKey)
                                       : HSharedPtr()) {
        rewrite = options->getBool(QStringLiteral("Rewrite"), &ok);
        downgrade = options->getBool(QStringLiteral("Downgrade"), &ok);
        // With force options the stored ForceInstall is dropped in favour of the two separate
        // flags. Without them either flag turns into force: Rewrite true and ForceInstall false
        // print "Force Deploy" as Yes and no further lines. With them the same record prints Force
        // Deploy No, Downgrade No and Rewrite Yes.
        if (forceOptions) {
            force = false;
        } else if (downgrade || rewrite) {
            force = true;
            downgrade = false;
            rewrite = false;
        }
    }

    printStatusLine(QStringLiteral("Update Manager URL"), applianceUri);
    printStatusLine(QStringLiteral("Deploy Type"), installType);

    QString bios;
    QString storage;
    HIntentList tasks;
    // Task settings that cannot be read count as an empty list, so the rest of the block is still
    // printed and a result is still returned.
    try {
        tasks = m_statusMetadata->getObjectList(XE_TASKSETTINGS_NAMESPACE, QStringLiteral("TaskSettings"));
    } catch (const std::exception &) {
        tasks.clear();
    }
    CReport::taskStates(tasks, bios, storage);
    CNYRAdapter *adapter = m_statusMetadata->adapter();
    // On a Redfish adapter "Staged" and "Installing" are turned into "Pending". This changes the
    // printed line and also the result, since the check at the end reads the altered value and
    // returns 0.
    if (adapter && adapter->isRedfish() &&
        (deployState.compare(QLatin1String("Staged"), Qt::CaseInsensitive) == 0 ||
         deployState.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0))
        deployState = QStringLiteral("Pending");
    printStatusLine(QStringLiteral("Task Status"),
                    CReport::taskStatusPrefix(bios, storage) + QStringLiteral("Deploy:%1").arg(deployState));

    // Masks the URI in place, so it has to run before the line is printed.
    CGlobal::maskUri(baselineUri);
    printStatusLine(QStringLiteral("Baseline URI"), baselineUri);
    printStatusLine(QStringLiteral("Force Deploy"), !forceOptions && force ? QStringLiteral("Yes") : QStringLiteral("No"));
    // Needs force to be off, either because ForceInstall was not set or because the options record
    // cleared it above.
    if (forceOptions && !force) {
        printStatusLine(QStringLiteral("Downgrade"), downgrade ? QStringLiteral("Yes") : QStringLiteral("No"));
        printStatusLine(QStringLiteral("Rewrite"), rewrite ? QStringLiteral("Yes") : QStringLiteral("No"));
    }
    printStatusLine(QStringLiteral("Aro Security Mode"), QStringLiteral("Production"));

    auto pending = [](const QString &state) { return state.compare(QLatin1String("Pending"), Qt::CaseInsensitive) == 0; };
    // One pending state is enough. A deploy state of "Staged" without Redfish, with neither
    // storage nor BIOS pending, falls through to the log entry and 1.
    if (pending(deployState) || pending(storage) || pending(bios))
        return 0;
    VEK_LOG(LOG_ERROR, QStringLiteral("Cannot proceed offline update wit Deploy: %1, LocalStorage: %2, Bios: %3")
                           .arg(deployState, storage, bios));
    return 1;
}
