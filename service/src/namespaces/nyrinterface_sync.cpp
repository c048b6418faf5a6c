// The management product's request, carried from its baseline settings into
// the agent's Settings so the rest of the agent sees an ordinary request; the
// product's install schedule; the agent's configuration tasks back into the
// product's task settings.
//
// Only the cached product settings are used (as the last namespace read left
// them), and every write goes through the comparing setters.
#include "nyrinterface.h"

#include <QDateTime>

#include "adapter/nyradapter.h"
#include "records/settingkeys.h"
#include "records/settingvalue.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/messageids.h"

namespace {

// Schedule state codes.
enum ScheduleState {
    // These numbers must stay in step with the bare case labels in getScheduleStatusText, which
    // turns the same codes into the status text. Zero is left out on purpose: syncSchedule uses it
    // for "no change".
    ScheduleIdle = 1,
    SchedulePending = 2,
    ScheduleCouldNotHonor = 3,
    ScheduleWaitingForStageAndDeploy = 4,
    ScheduleWaitingForRetryStageAndDeploy = 5,
    ScheduleWaitingForDeploy = 6,
    ScheduleDeployInProgress = 7,
    ScheduleCompleted = 8,
};

constexpr int kAuditCodeType = 7;

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The words are compared whole and without regard to case, so "staged" matches "Staged" but
// "Stage" does not.
bool isOneOf(const QString &text, std::initializer_list<const char *> words)
{
    for (const char *w : words)
        if (sameText(text, QLatin1String(w)))
            return true;
    return false;
}

// The read's success flag is dropped here, so callers judge by the text alone. Use it only where a
// missing member and an unreadable one need no separate handling.
QString textOf(const CHIntent &record, const QString &key)
{
    bool ok = false;
    return record.getString(key, &ok);
}

// Whether the registry-qualified id of message `code` is among `ids`.
bool hasMessage(const QStringList &ids, int code)
{
    QString full;
    CGlobal::fullMessageId(code, full);
    for (const QString &id : ids)
        if (sameText(id, full))
            return true;
    return false;
}

// A failed write is reported and then passed over, so the caller's remaining writes still run. The
// text needs a %1 placeholder for the result code.
void logFailure(int result, const QString &text)
{
    if (result != 0)
        VEK_LOG(LOG_ERROR, text.arg(result));
}

} // namespace

// Decides whether syncFromXe may carry the request over. It is not a pure test: on the paths that
// set copyFlag it also writes EnableAroQueuedUpdates into the agent's Settings before it answers
// true.
bool CNYRInterface::mayFollowXeRequest(const QString &productState, const QString &agentState,
                                       bool followProductState, QString &etag)
{
    const QString sameStates =
        QStringLiteral("Not syncing the values from XE, as the State in VEK Settings and XE namespace are same.");
    const QString installType = textOf(m_baselineSettings, QStringLiteral("InstallType"));
    // An offline request is refused when the agent runs online, whichever mode the caller asked
    // for. The state comparison below only adds a second log line; the answer is false either way.
    if (sameText(installType, QStringLiteral("FirmwareOnlyOffline")) && !m_offlineEnvironment) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("Not syncing the values from XE, as Environment is Online but the request is Offline"));
        if (followProductState && sameText(agentState, productState))
            VEK_LOG(LOG_INFO, sameStates);
        return false;
    }
    bool copyFlag = false;
    // When following the product's state, equal states mean there is nothing to carry: product
    // "Staged" against agent "staged" ends here. Without following, equal states are no obstacle,
    // and the request passes on a Redfish adapter or when the record at least has an InstallType.
    if (followProductState) {
        if (sameText(agentState, productState)) {
            VEK_LOG(LOG_INFO, sameStates);
            return false;
        }
        copyFlag = true;
    } else if (m_adapter->isRedfish()) {
        copyFlag = true;
    } else if (!m_baselineSettings.hasMember(QStringLiteral("InstallType"))) {
        return false;
    }
    // Any type but bool stops the whole sync, not just the copying of this flag. A request
    // accepted through the InstallType test alone never reaches this check.
    if (copyFlag) {
        const QString key = QStringLiteral("EnableAroQueuedUpdates");
        if (m_baselineSettings.memberType(key) != QMetaType::Bool)
            return false;
        bool ok = false;
        setBool(SETTINGS_NAMESPACE, key, m_baselineSettings.getBool(key, &ok), etag);
    }
    return true;
}

// Writes the request into the agent's Settings member by member. With followProductState the agent
// mirrors work already under way, so the baseline is cleared and the product's MessageID is kept;
// without it the request is a new one, so the baseline is set and the MessageID emptied.
void CNYRInterface::followXeRequest(const CHIntent &installState, const QString &productState,
                                    bool followProductState, QString &etag)
{
    const QString settings = SETTINGS_NAMESPACE;
    bool ok = false;
    // "None" stands for no baseline. It stays when BaselineUri is empty or holds the literal text
    // "null" in any case, so neither is stored as an address.
    QString baseline = QStringLiteral("None");
    if (!followProductState) {
        const QString address = textOf(m_baselineSettings, QStringLiteral("BaselineUri"));
        if (!address.isEmpty() && !sameText(address, QStringLiteral("null")))
            baseline = address;
        // The address becomes the agent's own baseline, which must be one the
        // agent would take from its administrator.
        QString checked = baseline;
        // The check comes before the first write of this method, so a refused baseline leaves
        // RequestStatus and the members below as they were. It is given the copy, and the
        // unaltered address is what gets stored later. The log shows the masked form of the
        // address.
        if (!validateSettingValue(SettingBaselineUri, checked, true)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Not syncing the values from XE, as its baseline URI %1 is not "
                                              "supported")
                                   .arg(CGlobal::maskedUri(baseline)));
            return;
        }
    }

    int result = setString(settings, QStringLiteral("RequestStatus"), productState, etag);
    if (result == 0)
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("Successfully set the requestStatus in VEK settings to %1").arg(productState),
                     kAuditCodeType);
    else
        logFailure(result, QStringLiteral("Setting requestStatus in VEK settings failed and retCode = %1"));

    logFailure(setBool(settings, QStringLiteral("IgnoreWarnings"), true, etag),
               QStringLiteral("Setting ignoreWarnings in VEK settings failed and retCode = %1"));

    // The list comes from the caller's copy of the install state, so the setters here cannot
    // change it while it is being carried over. Both branches below write it.
    const HIntentList messages = installState.getHIntentList(QStringLiteral("AdditionalMessageIDs"), &ok);
    if (followProductState) {
        logFailure(setString(settings, QStringLiteral("UriBaseline"), QStringLiteral("None"), etag),
                   QStringLiteral("Clearing UriBaseline in VEK settings failed and retCode = %1"));
        logFailure(setString(settings, QStringLiteral("UriBaselineVersion"), QString(), etag),
                   QStringLiteral("Clearing UriBaselineVersion in VEK settings failed and retCode = %1"));
        logFailure(setString(settings, QStringLiteral("MessageID"), textOf(installState, QStringLiteral("MessageID")),
                             etag),
                   QStringLiteral("Syncing MessageID to VEK settings failed and retCode = %1"));
        logFailure(setObjectList(settings, QStringLiteral("AdditionalMessageIDs"), messages, etag),
                   QStringLiteral("Syncing Additional MessageIDs to VEK settings failed and retCode = %1"));
    } else {
        logFailure(setString(settings, QStringLiteral("UriBaseline"), baseline, etag),
                   QStringLiteral("Setting UriBaseline in kivvek settings failed and retCode = %1"));
        logFailure(setString(settings, QStringLiteral("UriBaselineVersion"), QString(), etag),
                   QStringLiteral("Resetting UriBaselineVersion in VEK settings failed and retCode = %1"));
        logFailure(setString(settings, QStringLiteral("MessageID"), QString(), etag),
                   QStringLiteral("Resetting MessageID in VEK settings failed and retCode = %1"));
        setObjectList(settings, QStringLiteral("AdditionalMessageIDs"), messages, etag);
        setString(settings, QStringLiteral("InstallOrStageOccurredViaMode"), QString(), etag);
    }

    // A record is passed in ready made, so buildInstallationOptions fills this one instead of
    // creating its own type. For example, ForceInstall true with "FirmwareAndOSDrivers", on a
    // product without both Downgrade and Rewrite, sets all four options to true.
    HSharedPtr options(new CHIntent());
    buildInstallationOptions(m_baselineSettings, options);
    logFailure(setObject(settings, QStringLiteral("InstallationOptions"), options, etag),
               QStringLiteral("Setting InstallationOptions in VEK settings failed and retCode = %1"));

    // The wait time matters only to an offline agent. A request that does not name one writes 0,
    // so the value of an earlier request does not linger.
    if (m_offlineEnvironment) {
        const QString key = QStringLiteral("WaitTimeInSeconds");
        if (m_baselineSettings.hasMember(key)) {
            if (setInt(settings, key, m_baselineSettings.getInt(key, &ok), etag) != 0)
                VEK_LOG(LOG_ERROR, QStringLiteral("Failed to set WAITTIMEINSECONDS in VEK settings"));
        } else {
            setInt(settings, key, 0, etag);
        }
    }

    // The mode follows the request's InstallType, not the environment: an offline agent given
    // "FirmwareOnly" is set to "Online". The opposite case, an offline request on an online agent,
    // was already turned away by mayFollowXeRequest.
    const bool offline = sameText(textOf(m_baselineSettings, QStringLiteral("InstallType")),
                                  QStringLiteral("FirmwareOnlyOffline"));
    const QString mode = offline ? QStringLiteral("Offline") : QStringLiteral("Online");
    result = setString(settings, QStringLiteral("OperationMode"), mode, etag);
    logFailure(result, offline ? QStringLiteral("Setting OperationMode to offline in VEK settings failed and retCode = %1")
                               : QStringLiteral("Setting OperationMode to online in VEK settings failed and retCode = %1"));
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Aro Interface : Set the Operation mode to %1").arg(mode), kAuditCodeType);
}

// Runs the sync in order: read the product's install state, carry the request if allowed, then
// write the schedule and the sub-operation permission. It returns 1 when there is no usable
// install state, otherwise the result of the last of those closing writes; failures inside
// followXeRequest are only logged.
int CNYRInterface::syncFromXe(QString &etag, bool followProductState)
{
    bool ok = false;
    const HSharedPtr installState =
        m_baselineSettingsValid ? m_baselineSettings.getHIntent(QStringLiteral("InstallState"), &ok) : HSharedPtr();
    if (!m_baselineSettingsValid || installState.isNull()) {
        if (m_baselineSettingsValid)
            VEK_LOG(LOG_WARN, QStringLiteral("Could not get Install state from XE namespace"));
        flushAuditLog(CGlobal::s_logger);
        return 1;
    }
    // The product's record is read from a copy: the setters below may replace
    // members of the cache.
    const CHIntent request(*installState);
    const QString productState = textOf(request, QStringLiteral("State"));
    // This typed read throws when Settings can be read but RequestStatus is absent or not text. A
    // namespace that cannot be read gives an empty string instead, which then differs from any
    // named product state.
    const QString agentState = getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), etag);

    // The order of the two tests matters: for "Uninitialized" mayFollowXeRequest is not called, so
    // its write of EnableAroQueuedUpdates does not happen either.
    if (!sameText(productState, QStringLiteral("Uninitialized"))
        && mayFollowXeRequest(productState, agentState, followProductState, etag)) {
        // "Pending" is a request to take up in either mode. Other states are carried only when
        // following the product: "Staged" is copied with followProductState true and only logged
        // with it false.
        const bool follow = sameText(productState, QStringLiteral("Pending"))
                            || (followProductState && !isOneOf(productState, {"Uninitialized", "Idle"}));
        if (follow)
            followXeRequest(request, productState, followProductState, etag);
        else
            VEK_LOG(LOG_WARN, QStringLiteral("Could not sync the values as OS Settings State is: %1").arg(productState));
    }

    // The schedule is synced even when the request was not carried over, because its state depends
    // on the product's progress and not on that decision.
    HSharedPtr schedule(new CHIntent());
    syncSchedule(productState, m_baselineSettings, schedule, etag);
    int result = setObject(SETTINGS_NAMESPACE, QStringLiteral("Schedule"), schedule, etag);
    const QString permission = textOf(request, QStringLiteral("UpdateSubOperationAllowed"));
    if (!permission.isEmpty())
        result = setString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"), permission, etag);

    flushAuditLog(CGlobal::s_logger);
    return result;
}

// Works out the agent's schedule state from the product's state, the schedule options and the way
// the last step ran, then fills the record the caller stores. The status text is read from
// m_scheduleState at the end, so any change of state has to come first.
void CNYRInterface::syncSchedule(const QString &productState, const CHIntent &baselineSettings, HSharedPtr &schedule,
                                 QString &etag)
{
    bool ok = false;
    QStringList ids;
    QString via;
    const HSharedPtr installState = baselineSettings.getHIntent(QStringLiteral("InstallState"), &ok);
    // Without an install state the ids and the mode stay empty, so no message matches below and
    // neither automatic mode is recognised.
    if (!installState.isNull()) {
        ids = getMessageIds(installState->getHIntentList(QStringLiteral("AdditionalMessageIDs"), &ok));
        via = textOf(*installState, QStringLiteral("InstallOrStageOccurredViaMode"));
    }

    QString dateTime;
    QString options;
    const HSharedPtr installSchedule = baselineSettings.getHIntent(QStringLiteral("InstallSchedule"), &ok);
    // The presence of the DateTime member decides, not its content: an unreadable time still
    // counts as a schedule. Without it the state is set to idle and both texts are stored empty.
    if (installSchedule.isNull() || !installSchedule->hasMember(QStringLiteral("DateTime"))) {
        m_scheduleState = ScheduleIdle;
        VEK_LOG(LOG_INFO, QStringLiteral("Schedule State reset to  Idle"));
    } else {
        dateTime = textOf(*installSchedule, QStringLiteral("DateTime"));
        options = textOf(*installSchedule, QStringLiteral("ScheduleOptions"));
        const QDateTime scheduled = QDateTime::fromString(dateTime, Qt::ISODate);
        VEK_LOG(LOG_INFO, QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                              .arg(dateTime, options));

        const bool autoStaged = sameText(via, QStringLiteral("StagedInAutoMode"));
        const bool autoDeployed = sameText(via, QStringLiteral("DeployedInAutoMode"));
        const bool alongWithDeploy = sameText(options, QStringLiteral("StageAlongWithDeploy"));
        // Zero survives in two cases, and the earlier state is then kept: "StageFailed" without
        // automatic staging, and "Installing" with neither automatic deployment nor a self update.
        int code = 0; // 0: no change
        if (sameText(productState, QStringLiteral("Pending"))) {
            code = alongWithDeploy ? ScheduleWaitingForStageAndDeploy : SchedulePending;
        } else if (isOneOf(productState, {"Staging", "Staged"})) {
            // This branch asks the controller for its time, which can block: up to three tries
            // with a wait between them, 20 seconds in all at the default wait of 10000 ms.
            if (autoStaged) {
                // Whole minutes from now to the schedule; negative once it is
                // at least one minute past. Unreadable times give 0.
                const QDateTime now = QDateTime::fromString(getControllerDateTimeWithRetry(etag), Qt::ISODate);
                // The division drops the fraction towards zero. A schedule 90 seconds past gives
                // -1 and counts as passed; one 59 seconds past gives 0 and does not.
                const bool passed = now.secsTo(scheduled) / 60 < 0;
                if (alongWithDeploy
                    || (sameText(options, QStringLiteral("StageImmediatelyAndRetryAtDeployTime")) && passed))
                    code = ScheduleDeployInProgress;
                else
                    code = ScheduleWaitingForDeploy;
            } else {
                code = alongWithDeploy ? ScheduleWaitingForStageAndDeploy : ScheduleWaitingForDeploy;
            }
        } else if (sameText(productState, QStringLiteral("StageFailed"))) {
            // After a failed automatic staging only "StageImmediately" counts as missed; the other
            // options end as completed.
            if (autoStaged)
                code = sameText(options, QStringLiteral("StageImmediately")) ? ScheduleCouldNotHonor
                                                                             : ScheduleCompleted;
        } else if (sameText(productState, QStringLiteral("Scheduled"))) {
            // The missed message is tested before the retry message, so it wins when the ids hold
            // both.
            if (hasMessage(ids, ScheduleMissed))
                code = ScheduleCouldNotHonor;
            else if (hasMessage(ids, RetryStageAtScheduleTime))
                code = ScheduleWaitingForRetryStageAndDeploy;
            else
                code = ScheduleWaitingForDeploy;
        } else if (sameText(productState, QStringLiteral("Installing"))) {
            // The automatic mode is tested first, which spares the namespace read. That read
            // throws if the namespace is readable but IsSelfUpdate is absent or not a bool.
            if (autoDeployed || getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), etag))
                code = ScheduleDeployInProgress;
        } else if (isOneOf(productState,
                           {"InstallFailed", "InstalledPendingReboot", "Activating", "Activated", "ActivateFailed"})) {
            // Automatic deployment or a self update closes the schedule. Otherwise the install
            // happened apart from the schedule, which stays open unless a message says it was
            // missed.
            if (autoDeployed || getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), etag))
                code = ScheduleCompleted;
            else if (hasMessage(ids, ScheduleMissed))
                code = ScheduleCouldNotHonor;
            else if (hasMessage(ids, RetryStageAtScheduleTime))
                code = ScheduleWaitingForRetryStageAndDeploy;
            else if (alongWithDeploy)
                code = ScheduleWaitingForStageAndDeploy;
            else
                code = ScheduleWaitingForDeploy;
        } else if (sameText(productState, QStringLiteral("ScheduleFailed"))) {
            code = ScheduleCouldNotHonor;
        } else {
            // States that no branch names, such as "NotFound", fall back to idle even though a
            // schedule is present.
            code = ScheduleIdle;
        }
        if (code != 0)
            setScheduleStatus(code, etag);
    }

    if (schedule.isNull())
        schedule = HSharedPtr(new CHIntent());
    // All members are written each time, empty where there is no schedule, so the stored record
    // keeps the same shape and no old date stays in it.
    schedule->setString(QStringLiteral("DateTime"), dateTime);
    schedule->setString(QStringLiteral("ScheduleOptions"), options);
    schedule->setString(QStringLiteral("ScheduleType"), QString());
    schedule->setInt(QStringLiteral("Recurrence"), 1);
    schedule->setString(QStringLiteral("ScheduledDelayedDateTime"), QString());
    // The text comes from the state as it now stands, also when code was 0: state 7 gives "In
    // Progress", while 2, 4, 5 and 6 all give "Waiting".
    schedule->setString(QStringLiteral("ScheduleStatus"), getScheduleStatusText());
}

// Works on a copy of the agent's task settings and writes its list to the product's namespace.
int CNYRInterface::syncTaskSettings(int taskIndex)
{
    QString etag;
    CTaskSettingsNS copy;
    int result = copyTaskSettings(copy, etag);
    bool ok = false;
    const HIntentList list = copy.getHIntentList(QStringLiteral("TaskSettings"), &ok);
    // The index only decides whether to write; the whole list is sent, not the one task. With
    // three tasks 0 to 2 pass, while -1 and 3 are logged as nothing to sync.
    if (ok && taskIndex >= 0 && taskIndex < list.size())
        result = setObjectList(XE_TASKSETTINGS_NAMESPACE, QStringLiteral("TaskSettings"), list, etag);
    else
        VEK_LOG(LOG_ERROR, QStringLiteral("Nothing to sync"));
    return result;
}
