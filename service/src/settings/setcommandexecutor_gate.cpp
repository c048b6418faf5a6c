/*
 * Answers whether a setting may take a new value at this moment, judging by the request state, the
 * stored mode and the requestor. checkParameterAllowed picks the rule by the setting's key and
 * hands a mode change on to checkModeTransition, which falls back on the mode table in
 * tableAllows. Nothing is stored here; the code reads metadata and returns a verdict. Some
 * refusals show a message, others only log or return false, so a caller cannot count on the user
 * having been told.
 */
#include "settings/setcommandexecutor.h"

#include "records/settingkeys.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"
#include "settings/settingstext.h"

namespace {

using settingstext::is;
using settingstext::isAnyOf;

// A request under way: a state that ends in "ing", but not Pending.
bool isBusy(const QString &state)
{
    // "Staging" and "Installing" count as busy, while "Staged", "StageFailed" and an empty state
    // do not.
    return !is(state, "Pending") && state.endsWith(QLatin1String("ing"), Qt::CaseInsensitive);
}

bool isMode(const QString &mode)
{
    return isAnyOf(mode, {"ondemand", "autostage", "autodeploy", "autodeployreboot"});
}

// The rows of the mode table for an automatic stored mode; `requested` is one
// of the four modes and differs from `current`.
bool tableAllows(const QString &current, const QString &requested, const QString &state)
{
    // Without this test an unknown word would pass the autostage row below, which accepts whatever
    // is not "ondemand".
    if (!isMode(requested))
        return false;
    // Leaving autostage for another automatic mode passes in whatever state, even Staging; only
    // the step down to ondemand has to wait until staging is over.
    if (is(current, "autostage"))
        return is(requested, "ondemand") ? !is(state, "Staging") : true;
    // This is a list of allowed states, so a new state is refused until it is added here. Staging,
    // Staged and Installing are refused by being absent.
    if (is(current, "autodeploy"))
        return isAnyOf(state, {"Pending", "StageFailed", "InstallFailed", "InstalledPendingReboot", "Activated",
                               "ActivateFailed", "Scheduled", "ScheduleFailed"});
    // The same list as for autodeploy without InstalledPendingReboot: while that reboot is
    // outstanding, this mode stays as it is.
    if (is(current, "autodeployreboot"))
        return isAnyOf(state, {"Pending", "StageFailed", "InstallFailed", "Activated", "ActivateFailed", "Scheduled",
                               "ScheduleFailed"});
    // Reached for a stored "ondemand", which has no row here, and for an empty or unknown stored
    // mode.
    return false;
}

} // namespace

// The tests run from the widest permission to the narrowest and the first that passes wins. Going
// from ondemand to autodeploy during Staging fails them all: the state is busy, the table has no
// ondemand row and the self-update exception asks for Installing.
bool CSetCommandExecutor::checkModeTransition(const QString &newMode)
{
    const QString current = m_metadata->getString(QStringLiteral("KIVVEK"), QStringLiteral("Mode"));
    const bool selfUpdate = m_metadata->getBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"));
    // Repeating the stored mode is let through, because setMode has its own answer to that,
    // including turning a disabled service on again.
    if (current.compare(newMode, Qt::CaseInsensitive) == 0)
        return true;
    const QString state = m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    if (is(state, "Idle"))
        return true;
    if (is(current, "ondemand") && !isBusy(state))
        return true;
    if (tableAllows(current, newMode, state))
        return true;
    // The agent's own update is never held up by its mode.
    if (selfUpdate && is(state, "Installing"))
        return true;
    displayMessage(QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state").arg(current, newMode, state), true,
                   true, SeverityWarning, 0);
    return false;
}

bool CSetCommandExecutor::checkParameterAllowed(int key, const QString &value)
{
    const QString state = m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    const QString requestor = m_metadata->getString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor"));
    // Shows the message at once and returns false, so that a case can refuse in one return
    // statement.
    const auto refuse = [this](const QString &message) {
        displayMessage(message, true, true, SeverityError, 0);
        return false;
    };
    switch (key) {
    // No state stands in the way of these; a bad value is left to the writer, as with the range of
    // the polling interval.
    case SettingPollingIntervalInMinutes:
    case SettingIgnoreWarnings:
    case SettingAction:
    case SettingRebootMessage:
    case SettingRebootDelay:
    case SettingSaveLogs:
    case SettingTpmBypassFlag:
    case SettingRebootAllowed:
    case SettingAroUserName:
    case SettingAroPassword:
    case SettingDirectDeploy:
    case SettingUpdateSubOperationAllowed:
        return true;
    case SettingMode:
        return checkModeTransition(value);
    case SettingStagingDirectory:
        // Wider than the Staging test of the cases below: Installing blocks a change of directory
        // too.
        if (isBusy(state))
            return refuse(QStringLiteral("Failed to set StagingDirectory: Current deploy status is %1. Staging "
                                         "directory cannot be changed in this state.")
                              .arg(state));
        return true;
    case SettingForce:
        if (is(state, "Staging"))
            return refuse(
                QStringLiteral("Failed to set ForceOptions: ForceOptions cannot be set in the %1 state").arg(state));
        return true;
    case SettingOptionalComponents:
        if (is(state, "Staging"))
            return refuse(QStringLiteral("Failed to set OptionalComponents: OptionalComponents cannot be set in the %1 "
                                         "state")
                              .arg(state));
        return true;
    case SettingBaselineUri:
        // "None" is exempt from the queue test only; it still has to pass the state and requestor
        // tests that follow.
        if (m_metadata->hasTaskQueueEntries() && !is(value, "None"))
            return refuse(QStringLiteral("Set baselineuri can be set only when Aro task queue is empty"));
        if (is(state, "Staging"))
            return refuse(
                QStringLiteral("Failed to set Baseline URI: Baseline URI cannot be set in the %1 state").arg(state));
        // A self-update run skips the requestor test but not the two tests above it.
        if (m_isSelfUpdateRun)
            return true;
        {
            const QString current =
                m_metadata->getString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor"));
            if (isAnyOf(current, {"OS Administrator", "Aro Threnn Pack"}))
                return true;
        }
        return refuse(QStringLiteral("Failed to set Baseline URI: Server is under Cendra control, Baseline URI cannot "
                                     "be changed. Contact your Cendra administrator to change baseline"));
    case SettingStageRetryCount:
        // Refused without a message, unlike the other settings blocked by Staging.
        return !is(state, "Staging");
    case SettingOperationRequestor:
    case SettingIsSelfUpdate:
    case SettingSelfUpdateStatus:
    case SettingVekCompName:
    case SettingKivRukPid:
    case SettingRequestStatus:
    case SettingBaselineVersion:
    case SettingVerify:
        // Outside a self-update run these are refused silently.
        return m_isSelfUpdateRun;
    case SettingInstallStageOccurredMode:
        if (isAnyOf(state, {"Staging", "Installing"})) {
            VEK_LOG(LOG_INFO, QStringLiteral("Failed to set StageDeployOccuredViaMode \n"));
            return false;
        }
        return true;
    case SettingEnableAroQueuedUpdates:
        // An empty or unknown requestor matches neither test and ends at the last refusal, which
        // names the state instead of the requestor.
        if (is(requestor, "OS Administrator"))
            return true;
        if (isAnyOf(requestor, {"KivCendra", "Brel Cendra"}))
            return refuse(QStringLiteral("Setting enable Aro queued update flag is not allowed when system is under %1 "
                                         "control. Contact your Cendra administrator to change the flag")
                              .arg(requestor));
        return refuse(QStringLiteral("Setting enable Aro queued update flag is not allowed in state %1").arg(state));
    default:
        // AROCERTIFICATE only comes from the command line, which takes it
        // out first; any other id is no setting.
        return false;
    }
}
