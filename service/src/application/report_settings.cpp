// CReport: the settings section (task status, update manager, baseline, force
// and optional components, schedule window, user action, current operation,
// controller security).
#include "application/report.h"

#include <QDateTime>

#include <stdexcept>

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"

namespace {
// Gathers the settings part of the report into m_settingsValues under the label constants; the
// lines themselves are written elsewhere from that record. writeSettingsSection reads the stored
// settings, the live task list and the controller adapter in numbered steps, and a source without
// an answer mostly leaves its label at the value it had before. The order matters: the request
// status from step 1 and the schedule status from step 5 are inputs to writeOperationStatus in
// step 6, and step 7 tests the request status again.
const QString kRoot = QStringLiteral("CVEKData");
const QString kSettings = QStringLiteral("CVEKSettingsData");

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// Live lists come from the controller cache, whose reads may throw on a
// member of another type; the report reads that as no list.
// The stored sub-record of the agent's settings, or none: the record store
// answers an empty record for a sub-record that was never stored.
HSharedPtr storedObject(CVEKMetadataInterface *metadata, const QString &key)
{
    // The null result is what lets the steps for force options, optional components and schedule
    // skip themselves. Taking the empty record for a stored one would, for example, report the
    // optional components as "None" though nobody ever set them.
    return metadata->hasField(kSettings, key) ? metadata->getObject(kSettings, key) : HSharedPtr();
}

// Returning an empty list keeps one unreadable member from ending the whole report; taskStates
// then finds nothing and both states print as N/A.
HIntentList liveList(CVEKMetadataInterface *metadata, const QString &ns, const QString &key)
{
    try {
        return metadata->getObjectList(ns, key);
    } catch (const std::exception &) {
        return HIntentList();
    }
}
} // namespace

// Both outputs are written only on a match, so the caller's initial values survive when no task of
// that type is found. Type names are compared without regard to case.
void CReport::taskStates(const HIntentList &tasks, QString &bios, QString &storage)
{
    for (const HSharedPtr &item : tasks) {
        bool ok = false;
        const HSharedPtr properties = item ? item->getHIntent(QStringLiteral("Properties"), &ok) : HSharedPtr();
        const HSharedPtr baseline =
            properties ? properties->getHIntent(QStringLiteral("BaselineSettings"), &ok) : HSharedPtr();
        if (!baseline)
            continue;
        const QString type = baseline->getString(QStringLiteral("Type"), &ok);
        if (!ok)
            continue;
        const HSharedPtr results = properties->getHIntent(QStringLiteral("TaskResults"), &ok);
        if (!results)
            continue;
        const QString state = results->getString(QStringLiteral("TaskState"), &ok);
        if (type.compare(QLatin1String("BIOS"), Qt::CaseInsensitive) == 0)
            bios = state;
        else if (type.compare(QLatin1String("STORAGE"), Qt::CaseInsensitive) == 0)
            storage = state;
    }
}

// The text ends in a blank so that the caller can append its own part. With "Completed" and an
// empty storage state it is "Bios:Completed; LocalStorage:N/A; ", to which the settings section
// adds "Deploy:" and the request status.
QString CReport::taskStatusPrefix(const QString &bios, const QString &storage)
{
    QString text = bios.isEmpty() ? QStringLiteral("Bios:N/A; ") : QStringLiteral("Bios:%1; ").arg(bios);
    text += storage.isEmpty() ? QStringLiteral("LocalStorage:N/A; ") : QStringLiteral("LocalStorage:%1; ").arg(storage);
    return text;
}

// Expects m_settingsValues to exist and m_xeForceOptions to be decided beforehand, as step 3
// chooses its labels by it.
void CReport::writeSettingsSection(bool offline)
{
    CHIntent &values = *m_settingsValues;
    auto set = [&](const char *label, const QString &value) { values.setString(QLatin1String(label), value); };
    bool ok = false;

    // 1. Task status.
    QString bios;
    QString storage;
    // Online, the task list is not read and both states stay empty, which taskStatusPrefix shows
    // as N/A.
    if (offline)
        taskStates(liveList(m_metadata, TASKSETTINGS_NAMESPACE, QStringLiteral("TaskSettings")), bios, storage);
    // Kept in the member because writeOperationStatus reads the state from there instead of
    // fetching it again.
    m_requestStatus = m_metadata->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString requestor = m_metadata->getString(kRoot, QStringLiteral("OperationRequestor"));
    set(kTaskStatus, taskStatusPrefix(bios, storage) + QStringLiteral("Deploy:%1").arg(m_requestStatus));
    VEK_LOG(LOG_INFO, QStringLiteral("State = %1 Update Manager = %2").arg(m_requestStatus, requestor));

    // 2. Update manager, then the plain values.
    if (requestor.compare(QLatin1String("KivCendra"), Qt::CaseInsensitive) == 0) {
        set(kSystemUpdateManager, QStringLiteral("Brel Cendra"));
        const QString url = m_metadata->getString(SERVER_SETTINGS_NAMESPACE, QStringLiteral("ApplianceUri"));
        if (!url.isEmpty())
            set(kUpdateManagerUrl, url);
        set(kDeployType, m_metadata->getString(SERVER_SETTINGS_NAMESPACE, QStringLiteral("InstallType")));
    } else if (m_metadata->isManagedByKordo()) {
        set(kSystemUpdateManager, QStringLiteral("Kordo Manager"));
    } else {
        set(kSystemUpdateManager, requestor);
    }
    set(kStagingDirectory, m_metadata->getString(kRoot, QStringLiteral("StagingDirectory")));
    QString baselineUri = m_metadata->getString(kSettings, QStringLiteral("UriBaseline"));
    // Changes the string in place, so it must run before the URI enters the record; otherwise the
    // report would show it unmasked.
    CGlobal::maskUri(baselineUri);
    set(kBaselineUri, baselineUri);
    const QString version = m_metadata->getString(kSettings, QStringLiteral("UriBaselineVersion"));
    set(kBaselineVersion, version.isEmpty() ? QStringLiteral("Waiting for staging") : version);
    set(kModeOfOperation, m_metadata->getString(kRoot, QStringLiteral("Mode")));
    values.setInt(QLatin1String(kPollingInterval), m_metadata->getInt(kRoot, QStringLiteral("PollingIntervalInMinutes")));

    // 3. Force options.
    if (const HSharedPtr options = storedObject(m_metadata, QStringLiteral("InstallationOptions"))) {
        // With separate options known, each gets its own line and the combined one reads "No".
        // Otherwise either of them turns the combined line to "Yes", and with neither set that
        // line keeps its earlier value.
        const bool rewrite = options->getBool(QStringLiteral("Rewrite"), &ok);
        const bool downgrade = options->getBool(QStringLiteral("Downgrade"), &ok);
        if (m_xeForceOptions) {
            set(kDowngrade, yesNo(downgrade));
            set(kRewrite, yesNo(rewrite));
            set(kForceDeploy, QStringLiteral("No"));
        } else if (rewrite || downgrade) {
            set(kForceDeploy, QStringLiteral("Yes"));
        }
    }

    // 4. Optional components.
    if (const HSharedPtr optional = storedObject(m_metadata, QStringLiteral("OptionalComponents"))) {
        // With DVX and WBEM switched on the line reads "DVX,WBEM"; the order is that of the list
        // below, not of the stored record.
        QStringList names;
        for (const char *name : {"DVX", "SNMP", "WBEM"})
            if (optional->getBool(QLatin1String(name), &ok))
                names << QLatin1String(name);
        set(kOptionalComponents, names.isEmpty() ? QStringLiteral("None") : names.join(QLatin1Char(',')));
    }

    // 5. Schedule: the 15-minute window after the scheduled time.
    const HSharedPtr schedule = storedObject(m_metadata, QStringLiteral("Schedule"));
    if (!schedule) {
        VEK_LOG(LOG_INFO, QStringLiteral("Schedule is null"));
    } else {
        const QString dateTime = schedule->getString(QStringLiteral("DateTime"), &ok);
        if (!dateTime.isEmpty()) {
            set(kScheduledTime, QStringLiteral("%1(+15 minutes window to execute the schedule)").arg(dateTime));
            // The remaining time is measured against the controller's clock, not the host's, and
            // the same reading is printed beside it.
            const QString now = m_metadata->getControllerDateTime();
            set(kCurrentAroTime, now);
            QString status = schedule->getString(QStringLiteral("ScheduleStatus"), &ok);
            if (status.compare(QLatin1String("Waiting"), Qt::CaseInsensitive) == 0) {
                const QDateTime scheduled = QDateTime::fromString(dateTime, Qt::ISODate);
                const QDateTime current = QDateTime::fromString(now, Qt::ISODate);
                // A time that does not parse leaves the status as stored:
                // counting it as 0 minutes would state a time nobody knows.
                if (scheduled.isValid() && current.isValid()) {
                    // Positive while the scheduled time lies ahead. The division cuts towards
                    // zero: 90 seconds ahead gives 1, 30 seconds ahead gives 0 and counts as
                    // passed, 959 seconds late gives -15 and is still inside the window, 960
                    // seconds late gives -16 and is missed.
                    const qint64 minutes = current.secsTo(scheduled) / 60;
                    if (minutes > 0)
                        status = QStringLiteral("%1 (%2 minutes remaining until deployment)").arg(status).arg(minutes);
                    else if (minutes >= -15)
                        status = QStringLiteral("%1 (%2 minutes have passed since the scheduled time, schedule will "
                                                "be executed in next polling interval)")
                                     .arg(status)
                                     .arg(-minutes);
                    else
                        status = QStringLiteral("Missed (More than 15 minutes have passed since the scheduled "
                                                "time, schedule could not be honored)");
                }
            }
            set(kScheduledStatus, status);
        }
    }

    // 6. Queued updates and the user action.
    const bool queued = m_metadata->getBool(kSettings, QStringLiteral("EnableAroQueuedUpdates"));
    values.setBool(QLatin1String(kEnableAroQueuedUpdates), queued);
    const int updateMode = m_metadata->getUpdateMode();
    VEK_LOG(LOG_INFO, QStringLiteral("Update mode = %1").arg(updateMode));
    // In this range the update mode doubles as a message number, and the resolution of that
    // message replaces the hint that the request state would give.
    if (updateMode >= 86 && updateMode <= 91) {
        const QString name = messageIdName(updateMode);
        VEK_LOG(LOG_INFO, QStringLiteral("Message code = %1").arg(name));
        set(kUserActionNeeded, getResolutionMessage(name, false, false));
    } else {
        // On true there is no text to show and the label keeps its earlier value. On false the
        // hint is stored even when it is still empty, as happens for a state that no rule knows.
        QString hint;
        if (!writeOperationStatus(offline, hint))
            set(kUserActionNeeded, hint);
    }

    // 7. The operation in progress.
    if (!queued && !offline &&
        (m_requestStatus == QLatin1String("Staging") || m_requestStatus == QLatin1String("Installing") ||
         m_requestStatus == QLatin1String("Activating"))) {
        const HIntentList records = m_metadata->getObjectList(QStringLiteral("Settings"), QStringLiteral("AdditionalMessageIDs"));
        // Just the first record is shown; without one, or with an empty id, the line for the
        // current operation stays as it was.
        const HSharedPtr first = records.isEmpty() ? HSharedPtr() : records.first();
        const QString id = first ? first->getString(QStringLiteral("MessageID"), &ok) : QString();
        if (!id.isEmpty()) {
            // The first part of the id names the registry and the last part the message.
            // "VEK.1.0.SomeName" is looked up as SomeName in the agent's own file, while another
            // prefix leads to the engine's file in the staging directory. An id without a dot is
            // both parts at once.
            const QStringList parts = id.split(QLatin1Char('.'));
            const bool own = parts.first().compare(QLatin1String("KIVVEK"), Qt::CaseInsensitive) == 0 ||
                             parts.first().compare(QLatin1String("VEK"), Qt::CaseInsensitive) == 0;
            const QString name = parts.last();
            if (name != messageIdName(34)) {
                bool argsRead = false;
                QStringList args = first->getStringList(QStringLiteral("MessageArgs"), &argsRead);
                // Of a longer argument list only the last three fit this text. With five arguments
                // the third, fourth and fifth remain, and the third goes to the lowest marker.
                if (name.contains(QLatin1String("ComponentDeploymentInProgress")) && args.size() > 3)
                    args = args.mid(args.size() - 3);
                QString text = getResolutionMessage(name, true, !own);
                // If the arguments cannot be read, the text is shown with its markers still in it.
                if (argsRead)
                    text = fillPlaceholders(text, args);
                set(kCurrentOperationStatus, text);
            }
        }
    }

    // 8. Controller security and CAC state.
    CNYRAdapter *adapter = m_metadata->adapter();
    // The adapter may be null, and a result other than 0 means no answer; in both cases the label
    // is not set, so this starting text does not reach the report.
    QString security = QStringLiteral("None");
    if (adapter && adapter->getSecurityState(security) == 0)
        set(kAroSecurityMode, security);
    bool certificateLogin = false;
    bool strictCac = false;
    if (adapter && adapter->getCacState(certificateLogin, strictCac) == 0) {
        set(kAroCacSmartcard, certificateLogin ? QStringLiteral("On") : QStringLiteral("Off"));
        set(kAroCacStrict, strictCac ? QStringLiteral("On") : QStringLiteral("Off"));
    }
}
