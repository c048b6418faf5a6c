// Construction, the gate and the task-command names of the queued-update
// executor.
#include "aroqueuedupdateexecutor.h"

#include <QElapsedTimer>

#include "aroupdatetask.h"
#include "engine/securityutilitylinux.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "install.h"
#include "namespaces/vekmetadatainterface.h"

const char *const CAROQueuedUpdateExecutor::kInstalledVersion = "2022.09.00";
const char *const CAROQueuedUpdateExecutor::kAgentMark = "!VEK!";

CAROQueuedUpdateExecutor::CAROQueuedUpdateExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata,
                                                   CNYRAdapter *adapter, QSharedPointer<CCommandExecutor> clearStaging,
                                                   QSharedPointer<CCommandExecutor> reboot,
                                                   QSharedPointer<CSecurityUtilityLinux> securityUtility,
                                                   bool rebootAllowed, bool offlineEnvironment,
                                                   const QString &returnCode)
    : CCommandExecutor(quiet, silent, metadata),
      m_metadataInterface(metadata),
      m_adapter(adapter),
      m_clearStaging(std::move(clearStaging)),
      m_reboot(std::move(reboot)),
      m_rebootAllowed(rebootAllowed),
      m_offline(offlineEnvironment),
      m_returnCode(returnCode),
      m_security(std::move(securityUtility))
{
    // The adapter is shared with the item accessor and owned by neither, so it must outlive this
    // executor.
    m_taskQueue = std::make_unique<CAROUpdateTask>(m_adapter);
    m_install = std::make_unique<CInstall>();
    m_payload = HSharedPtr(new CHIntent());
    // Downloaded code runs only from a package in the built-in trust list;
    // without a security utility nothing is trusted.
    QSharedPointer<CSecurityUtilityLinux> security = m_security;
    // The check captures its own shared pointer and not this executor. m_security is declared
    // after m_install and so is destroyed first; the copy keeps the utility alive as long as the
    // installer holds the check.
    m_install->setPackageCheck([security](const QString &path) {
        return security && CSecurityUtilityLinux::isTrustedPackage(path);
    });
    // A timer started on the spot reports its own start time, which is the current reading. Only
    // differences between two readings mean anything: 5000 and then 3605000 are 3600000 ms apart,
    // exactly kWaitDeadlineMs.
    m_clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer.msecsSinceReference();
    };
    m_sleep = [](int milliseconds) { CGlobal::sleepMs(milliseconds); };
    m_bootTime = [](QDateTime &bootTime) { return CGlobal::getEsxiBootTime(bootTime); };
}

// Defined here because the unique_ptr members need CAROUpdateTask and CInstall as complete types
// to delete them, and the header only declares those names.
CAROQueuedUpdateExecutor::~CAROQueuedUpdateExecutor() = default;

// The tests run in a fixed order: mode against environment, a running engine, then requestor and
// request state. The first refusal shows its message and ends the gate, so later reasons stay
// unreported.
bool CAROQueuedUpdateExecutor::isCommandAllowed()
{
    bool numeric = false;
    // toInt must run before numeric is read, which the left-to-right order of && ensures. " 1 "
    // turns the flag on; an unset variable or "yes" does not. The flag skips only the mode test
    // below.
    const bool miniIso = qEnvironmentVariable("MINISOHALCYX").trimmed().toInt(&numeric) == 1 && numeric;
    if (miniIso)
        VEK_LOG(LOG_INFO, QStringLiteral("MINISOHALCYX flag is enabled\n"));
    const QString mode = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("OperationMode"));
    if (!miniIso) {
        // The comparison is exact, so an empty mode or "offline" in small letters counts as online
        // and is refused in an offline environment.
        const bool offlineMode = mode == QLatin1String("Offline");
        if (m_offline && !offlineMode) {
            displayMessage(QStringLiteral("Deploy Command, Mode is recognised as Online but Environment is Offline. "
                                          "Command will not proceed"),
                           true, true, SeverityError);
            return false;
        }
        if (!m_offline && offlineMode) {
            displayMessage(QStringLiteral("Deploy Command, Mode is recognised as Offline, but the Environment is "
                                          "Online. Command will not proceed"),
                           true, true, SeverityError);
            return false;
        }
    }
    if (CGlobal::isRukServiceRunning()) {
        displayMessage(QStringLiteral("An instance of RUK is already running. Deployment not allowed"));
        return false;
    }
    const QString requestor = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"));
    const QString state = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    // An administrator's request passes whatever the request state is. Any other requestor needs
    // one of the four states below, in any letter case.
    if (requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
        return true;
    for (const char *allowed : {"Staged", "Installing", "InstalledPendingReboot", "Scheduled"})
        if (state.compare(QLatin1String(allowed), Qt::CaseInsensitive) == 0)
            return true;
    displayMessage(QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting deployment until "
                                  "staged or installing or scheduled state is reached")
                       .arg(requestor, state));
    return false;
}

int CAROQueuedUpdateExecutor::getCommandType(const QString &command)
{
    // Each row carries its own code, so the order of rows is free. The whole name must match:
    // "resetbmc" gives 2, while "Reset" or an empty text falls through to OtherCommand, 5.
    static const struct
    {
        const char *name;
        Command code;
    } kCommands[] = {{"ApplyUpdate", ApplyUpdate}, {"ResetServer", ResetServer}, {"ResetBmc", ResetBmc},
                     {"HardPowerCycle", HardPowerCycle}, {"Wait", Wait}};
    for (const auto &c : kCommands)
        if (command.compare(QLatin1String(c.name), Qt::CaseInsensitive) == 0)
            return c.code;
    return OtherCommand;
}
