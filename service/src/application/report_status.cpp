// CReport: the "User Action Needed" hint from the request state, and the
// resolution texts of the message registries.
#include "application/report.h"

#include <QDir>

#include "global/cglobal.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/vekmetadatainterface.h"

// Works out what the user has to do next. writeOperationStatus takes the request state left in
// m_requestStatus and goes through a chain of rules on mode, requestor and allowed sub-operations,
// where the first match picks one of the fixed texts below by its index. Failed states take their
// text from a message registry instead, which getResolutionMessage reads from a JSON file. The
// rules refer to the texts by number, so the order of this table must not change without them.
const char *const CReport::kHints[19] = {
    "",
    "Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and \"deployreboot\" "
    "commands are not allowed.",
    "If the mode is one of the auto modes, wait for the service to start the operation / If the mode is onDemand, "
    "execute any command to update the status",
    "To perform the firmware updates import the server to Cendra or use Aro Threnn Pack. If imported into Cendra "
    "create a server profile with a firmware baseline and apply the profile to the server.",
    "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components",
    "An instance of RUK is found to be running. Stage/Deploy operation cannot be performed when RUK is running.",
    "None",
    "The update state is waiting for a user triggered action. Provide further instructions from Management "
    "Appliance to allow the update to proceed.",
    "Currently VEK Service is not running, VEK service must be running at the scheduled time for deployment to "
    "happen.",
    "Current mode is not supported for schedule, please make sure that mode is changed to AutoDeployReboot before "
    "schedule time.",
    "Current mode is not supported for schedule, please make sure that mode is changed to "
    "AutoDeploy/AutoDeployReboot before schedule time.",
    "Staging is in progress and will take several minutes to complete",
    "Execute \"deploy\" or \"deployreboot\" command to deploy the components",
    "The current mode of VEK is not sufficient to proceed with update. Upgrade the VEK mode to proceed.",
    "Deploy is in progress, user needs to wait for the operation to complete",
    "Verification is automatic, user needs to wait until the state moves to Activated",
    "Execute verify command after the system gets rebooted",
    "None. Activation is complete and node is updated with the current baseline",
    "Execute \"activate\" or \"deployreboot\" command to reboot the system to activate the components",
};

namespace {
bool sameText(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}
// Used where one word stands for a family: "AutoStage", "AutoDeploy" and "AutoDeployReboot" all
// contain "auto", while "OnDemand" does not.
bool containsText(const QString &a, const char *b)
{
    return a.contains(QLatin1String(b), Qt::CaseInsensitive);
}
} // namespace

// Must run after the settings section has stored the request status and the schedule status, as
// both are inputs here. States are compared exactly, whereas modes, requestors and sub-operations
// are compared without regard to case.
bool CReport::writeOperationStatus(bool offline, QString &userAction)
{
    const QString root = QStringLiteral("CVEKData");
    const QString settings = QStringLiteral("CVEKSettingsData");
    const QString mode = m_metadata->getString(root, QStringLiteral("Mode"));
    const QString requestor = m_metadata->getString(root, QStringLiteral("OperationRequestor"));
    const QString subOps = m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("UpdateSubOperationAllowed"));
    const HIntentList records = m_metadata->getObjectList(settings, QStringLiteral("AdditionalMessageIDs"));
    const QStringList ids = CVEKMetadataInterface::collectMessageIDs(records);
    const QString operationMode = m_metadata->getString(settings, QStringLiteral("OperationMode"));
    QString engineRunningId;
    // The search below compares complete ids, prefix included, so the full form is needed and not
    // the bare name from messageIdName.
    CGlobal::fullMessageId(50, engineRunningId);
    const bool engineRunning = ids.contains(engineRunningId, Qt::CaseInsensitive);
    // Where nothing is left for the user to do, the answer is "None", unless the records say that
    // a running RUK blocks the operation.
    const int engineHint = engineRunning ? 5 : 6;

    // Returns false, the answer for a text that is ready to show, so that a rule can store its
    // hint and leave in one statement.
    auto hint = [&](int n) {
        userAction = QString::fromLatin1(kHints[n]);
        return false;
    };
    const QString &state = m_requestStatus;

    // Comes before the state rules, so a mode conflict hides whatever the request state would say.
    if (!offline && sameText(operationMode, "Offline"))
        return hint(1);
    if (state == QLatin1String("Idle"))
        return hint(sameText(requestor, "KivCendra") || sameText(requestor, "Aro Threnn Pack") ? 2 : 3);
    if (state == QLatin1String("Pending") || state == QLatin1String("Scheduled")) {
        bool ok = false;
        // Reads the status as the schedule step wrote it, possibly with the minutes added, hence
        // the search for a part. A missed schedule no longer contains "Waiting" and falls through
        // to the mode rules below.
        if (containsText(m_settingsValues->getString(QLatin1String(kScheduledStatus), &ok), "Waiting")) {
            if (!CGlobal::isServiceProcessRunning())
                return hint(8);
            // Here the whole name has to match: "AutoStage" is refused although it contains
            // "auto", and gets hint 9 or 10 depending on the requestor.
            if (sameText(mode, "autodeploy") || sameText(mode, "autodeployreboot"))
                return hint(engineHint);
            return hint(sameText(requestor, "KivCendra") ? 9 : 10);
        }
        if (sameText(mode, "ondemand"))
            return hint(4);
        // An allowed sub-operation lifts the wait for the appliance. In mode "AutoDeploy" with
        // "Stage" allowed the result is the engine hint; with nothing allowed the next rule gives
        // 7.
        if (containsText(subOps, "ignore") || containsText(subOps, "stage"))
            return hint(engineHint);
        if (containsText(mode, "auto"))
            return hint(7);
        return hint(engineHint);
    }
    if (state == QLatin1String("Staging"))
        return hint(11);
    if (state == QLatin1String("Staged")) {
        if (sameText(mode, "ondemand"))
            return hint(12);
        // This mode stops after staging. If deployment is already allowed, the mode is what holds
        // it back (13); otherwise the user has to start it (12).
        if (sameText(mode, "autostage"))
            return hint(containsText(subOps, "deploy") ? 13 : 12);
        if (containsText(subOps, "ignore") || containsText(subOps, "deploy"))
            return hint(engineHint);
        if (containsText(mode, "auto"))
            return hint(7);
        return hint(engineHint);
    }
    if (state == QLatin1String("Installing"))
        return hint(14);
    if (state == QLatin1String("InstalledPendingReboot")) {
        // None of these modes reboots by itself. "AutoDeploy" with "Reboot" allowed gives 13,
        // without it 18; "OnDemand" contains no "auto" and so gives 18 in either case.
        if (sameText(mode, "ondemand") || sameText(mode, "autostage") || sameText(mode, "autodeploy"))
            return hint(containsText(subOps, "reboot") && containsText(mode, "auto") ? 13 : 18);
        // Of the known modes just "AutoDeployReboot" gets this far; it has nothing to ask once the
        // reboot is allowed, and waits for the appliance otherwise.
        if (containsText(subOps, "ignore") || containsText(subOps, "reboot"))
            return hint(6);
        return hint(sameText(mode, "autodeployreboot") ? 7 : 6);
    }
    if (state == QLatin1String("Activating")) {
        if (sameText(mode, "ondemand"))
            return hint(sameText(m_metadata->getString(root, QStringLiteral("Verify")), "autoVerify") ? 15 : 16);
        return hint(6);
    }
    if (state == QLatin1String("Activated"))
        return hint(17);
    // An unknown or empty state ends here with userAction untouched. What follows applies to the
    // four failed states.
    if (state != QLatin1String("StageFailed") && state != QLatin1String("InstallFailed") &&
        state != QLatin1String("ActivateFailed") && state != QLatin1String("ScheduleFailed"))
        return false;

    // Failure resolution: the last additional record that is not a success
    // or failed-dependency note.
    bool remembered = false;
    QString name;
    bool own = false;
    QStringList args;
    // Only the first n records, n the number of non-empty ids: the state
    // writer pads the list with empty ids.
    for (const HSharedPtr &record : records.mid(0, ids.size())) {
        bool ok = false;
        const QStringList parts = record->getString(QStringLiteral("MessageID"), &ok).split(QLatin1Char('.'));
        const QString last = parts.last();
        // Skipped records do not clear what an earlier one left, so a real failure followed by
        // such a note is still the one reported.
        if (last == messageIdName(34) || last == messageIdName(111))
            continue;
        // The loop goes on after a hit, and each later match replaces name, registry and arguments
        // together, so the arguments belong to the message they are filled into.
        name = last;
        own = sameText(parts.first(), "KIVVEK") || sameText(parts.first(), "VEK");
        args = record->getStringList(QStringLiteral("MessageArgs"), &ok);
        remembered = true;
    }
    if (remembered) {
        const QString text = getResolutionMessage(name, true, !own);
        // A remembered record without a text ends the search; the stored MessageID below is tried
        // only when no record was remembered.
        if (text.isEmpty())
            return true;
        userAction = fillPlaceholders(text, args);
        return false;
    }
    // This path asks for the resolution alone, always from the agent's own registry, and fills in
    // no arguments.
    const QString text =
        getResolutionMessage(m_metadata->getString(settings, QStringLiteral("MessageID")), false, false);
    if (text.isEmpty())
        return true;
    userAction = text;
    return false;
}

// Reads and parses the file anew on each call. The failures are logged and answered with an empty
// text, which callers take as "nothing to show". Markers stay in the result; filling them is left
// to the caller.
QString CReport::getResolutionMessage(const QString &messageId, bool withMessage, bool fromStagingDirectory)
{
    const QString path =
        fromStagingDirectory
            ? QDir(m_metadata->getString(QStringLiteral("CVEKData"), QStringLiteral("StagingDirectory")))
                      .absolutePath() +
                  QStringLiteral("/RUKRegistryEN.json")
            : CGlobal::s_appDir.absolutePath() + QStringLiteral("/../data/VEKRegistryEN_Redfish.json");
    QString content;
    if (!CGlobal::readTextFile(content, path)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Reading Contents from file %1 failed").arg(path));
        return QString();
    }
    const HSharedPtr document = CHIntent::fromJson(content);
    if (!document) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path));
        return QString();
    }
    bool ok = false;
    const HSharedPtr messages = document->getHIntent(QStringLiteral("Messages"), &ok);
    if (!messages) {
        VEK_LOG(LOG_ERROR, QStringLiteral("File %1 does not contain 'Messages' section").arg(path));
        return QString();
    }
    // An empty id is not looked up but handled like an unknown one, so it ends in the same log
    // entry.
    const HSharedPtr entry = messageId.isEmpty() ? HSharedPtr() : messages->getHIntent(messageId, &ok);
    if (!entry) {
        VEK_LOG(LOG_ERROR, QStringLiteral("File %1 does not contain %2 code").arg(path, messageId));
        return QString();
    }
    QString result = entry->getString(QStringLiteral("Resolution"), &ok);
    if (!ok)
        result.clear();
    // Message and resolution are joined without a separator, so a blank between them has to come
    // from the registry. A resolution of "None" is dropped: with the message "Done." the result is
    // "Done." and not "Done.None".
    if (withMessage) {
        const QString message = entry->getString(QStringLiteral("Message"), &ok);
        result = result.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0 ? message : message + result;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Resolution message is%1").arg(result));
    return result;
}
