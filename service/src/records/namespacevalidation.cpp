// The content checks of the namespace records: what the agent depends on in a
// namespace document before it takes it over or sends it.
#include "namespacerecords.h"

#include "global/cglobal.h"
#include "global/constants.h"
#include "records/settingkeys.h"
#include "records/settingvalue.h"
#include "global/logger.h"
#include "records/namespacecontentcheck.h"

// ---- the management product's task settings ----

namespace {

// Matches the whole name without regard to case, so "BIOS" and "Storage" count, while "bios
// settings" does not. The answer decides whether taskElementValid also demands ProgramName and
// Order.
bool isConfigurationTask(const QString &type)
{
    return type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0
        || type.compare(QLatin1String("storage"), Qt::CaseInsensitive) == 0;
}

// One task description; each fault logs its own line (a missing "Type"
// excepted) and fails the element.
bool taskElementValid(const CHIntent &element)
{
    // One flag serves every getter below, so it has to be tested right after each read, before the
    // next one overwrites it. Steps that later reads depend on return at once; only ProgramName
    // and Order are checked side by side.
    bool ok = false;
    const HSharedPtr properties = element.getHIntent(QStringLiteral("Properties"), &ok);
    if (!ok || properties.isNull()) {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to read Properties from kivserversettings/tasksettings namespace"));
        return false;
    }
    // TaskResults is a sibling of BaselineSettings under Properties, not a child of it, which is
    // why properties is kept for the later read.
    const HSharedPtr baseline = properties->getHIntent(QStringLiteral("BaselineSettings"), &ok);
    if (!ok || baseline.isNull()) {
        VEK_LOG(LOG_WARN,
                QStringLiteral("Unable to read BaselineSettings from kivserversettings/tasksettings namespace"));
        return false;
    }
    const QString type = baseline->getString(QStringLiteral("Type"), &ok);
    if (!ok)
        return false;
    // Collects the ProgramName and Order faults so that a task lacking both logs two lines before
    // it is refused. A type other than bios or storage leaves this true and goes straight on to
    // TaskResults.
    bool valid = true;
    if (isConfigurationTask(type)) {
        // An empty name is refused like a missing one, since the text alone would not tell the two
        // apart in the condition.
        const QString program = baseline->getString(QStringLiteral("ProgramName"), &ok);
        if (!ok || program.isEmpty()) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Error in ProgramName value %1 read from kivserversettings/tasksettings "
                                              "namespace is invalid")
                                   .arg(program));
            valid = false;
        }
        // Only readability as an integer is judged here; no range is applied to the value and
        // duplicates between tasks are not looked for.
        const qint64 order = baseline->getLongLong(QStringLiteral("Order"), &ok);
        if (!ok) {
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("Error in Order value %1 read from kivserversettings/tasksettings namespace is invalid")
                        .arg(order));
            valid = false;
        }
    }
    // A configuration task that failed above stops here, so its TaskResults are not examined and
    // faults in them stay out of the log until the first ones are corrected.
    if (!valid)
        return false;
    const HSharedPtr results = properties->getHIntent(QStringLiteral("TaskResults"), &ok);
    if (!ok || results.isNull()) {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to read TaskResults from kivserversettings/tasksettings namespace"));
        return false;
    }
    const QString state = results->getString(QStringLiteral("TaskState"), &ok);
    if (!ok) {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to read TaskSate from kivserversettings/tasksettings namespace"));
        return false;
    }
    static const QStringList kStates = {QStringLiteral("Pending"), QStringLiteral("Running"), QStringLiteral("Failed"),
                                        QStringLiteral("Activated"), QStringLiteral("Idle")};
    // Unlike the task type, the state is compared with exact case: "Pending" passes, while
    // "pending" or an empty state is refused.
    if (!kStates.contains(state)) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("TaskSate value %1 read from kivserversettings/tasksettings namespace is invalid").arg(state));
        return false;
    }
    return true;
}

} // namespace

// Clears the output before anything else, so a caller never sees elements left from an earlier
// call, even when the answer is false.
bool CXETaskSettingsNS::taskSettingsList(HIntentList &tasks) const
{
    const QString list = QStringLiteral("TaskSettings");
    tasks.clear();
    // The stored type is tested before reading because an empty JSON array carries no element to
    // show that it holds records. Such a list fails this test and is accepted by its size of 0
    // below; a list of another kind with elements, such as plain strings, is refused.
    if (memberType(list) == CHIntent::hIntentListTypeId()) {
        bool ok = false;
        tasks = getHIntentList(list, &ok);
        return true;
    }
    return listSize(list) == 0;
}

// An empty task list is valid, because the loop then finds nothing to object to. Only a member
// that taskSettingsList refuses, or a bad element, gives false.
bool CXETaskSettingsNS::readTaskSettings() const
{
    HIntentList tasks;
    if (!taskSettingsList(tasks)) {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to read TaskSettings from kivserversettings/tasksettings namespace"));
        return false;
    }
    bool valid = true;
    // The loop does not stop at the first bad element, so with three tasks of which the first and
    // third are faulty, both get logged. The null test must come first, as the element is
    // dereferenced right after it; a null element fails without a line of its own.
    for (const HSharedPtr &element : tasks)
        if (element.isNull() || !taskElementValid(*element))
            valid = false;
    return valid;
}

// ---- the agent's root and Settings documents ----
//
// Both checks run every step whatever the earlier ones found, so one look at
// the log shows every fault of a document; the record is never changed (a
// value judged by the shared setting rules is a private copy).

namespace {

// Returns only the verdict of the shared rule. The caller's text stays as it was read, so the log
// lines show what the document really contained.
bool settingAccepted(SettingKeyId key, const QString &value)
{
    QString copy = value;
    return validateSettingValue(key, copy, false);
}

bool oneOfIgnoringCase(const QString &value, const QStringList &names)
{
    return names.contains(value, Qt::CaseInsensitive);
}

// A baseline URI step: present, and accepted by the BASELINEURI rule; a
// refused value is logged only masked.
bool baselineUriValid(const CHIntent &record, const QString &member, const QString &missing, const QString &invalid)
{
    bool ok = false;
    // A missing member and a present but empty one take different ways: the first fails here, the
    // second is left to the BASELINEURI rule.
    const QString uri = record.getString(member, &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, missing);
        return false;
    }
    if (settingAccepted(SettingBaselineUri, uri))
        return true;
    // maskUri works in place, so it gets its own copy. Logging uri directly in this branch would
    // put the unmasked text into the log.
    QString masked = uri;
    CGlobal::maskUri(masked);
    VEK_LOG(LOG_INFO, invalid.arg(masked));
    return false;
}

bool rebootOptionsValid(const CHIntent &settings)
{
    bool ok = false;
    const HSharedPtr options = settings.getHIntent(QStringLiteral("RebootOptions"), &ok);
    if (!ok || options.isNull()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find reboot options in vek settings namespace"));
        return false;
    }
    // From here on the three members are independent, so each is checked even if an earlier one
    // failed, and one pass can log up to three lines.
    bool valid = true;
    // Both limits are included: 60 and 3600 seconds pass, 59 and 3601 fail. The range is tested
    // only after a successful read, so a missing delay is reported as missing and not as out of
    // range.
    const int delay = options->getInt(QStringLiteral("DelaySeconds"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find reboot delay in vek settings namespace"));
        valid = false;
    } else if (delay < 60 || delay > 3600) {
        VEK_LOG(LOG_INFO, QStringLiteral("Reboot delay value %1 is invalid").arg(delay));
        valid = false;
    }
    const QString message = options->getString(QStringLiteral("RebootMessage"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find reboot message in vek settings namespace"));
        valid = false;
    } else if (!settingAccepted(SettingRebootMessage, message)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Reboot message value %1 is invalid").arg(message));
        valid = false;
    }
    const QString action = options->getString(QStringLiteral("Action"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find reboot action in vek settings namespace"));
        valid = false;
    } else if (!oneOfIgnoringCase(action, {QStringLiteral("Always"), QStringLiteral("Never"), QStringLiteral("Yes"),
                                           QStringLiteral("No"), QStringLiteral("IfNeeded")})) {
        VEK_LOG(LOG_INFO, QStringLiteral("Reboot action value %1 is invalid").arg(action));
        valid = false;
    }
    return valid;
}

} // namespace

bool CKIVToolsNS::validateContent() const
{
    bool valid = true;
    bool ok = false;

    // The limits are inclusive, from 2 minutes to 1440, which is one day; 1 and 1441 are refused.
    const int interval = getInt(QStringLiteral("PollingIntervalInMinutes"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find polling interval in vek settings namespace"));
        valid = false;
    } else if (interval < 2 || interval > 1440) {
        VEK_LOG(LOG_INFO, QStringLiteral("PollingIntervalInMinutes value %1 is invalid").arg(interval));
        valid = false;
    }

    const QString staging = getString(QStringLiteral("StagingDirectory"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find Staging directory in vek settings namespace"));
        valid = false;
    } else if (!settingAccepted(SettingStagingDirectory, staging)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Staging directory value %1 is invalid").arg(staging));
        valid = false;
    }

    const QString mode = getString(QStringLiteral("Mode"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find mode in vek namespace"));
        valid = false;
    } else if (!settingAccepted(SettingMode, mode)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Mode value %1 is invalid").arg(mode));
        valid = false;
    }

    // The requestor has to equal one of three names, compared without regard to case. Both of its
    // faults are logged as errors, whereas the earlier steps use the info level.
    const QString requestor = getString(QStringLiteral("OperationRequestor"), &ok);
    if (!ok) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to find OperationRequestor in kivvek namespace"));
        valid = false;
    } else if (!oneOfIgnoringCase(requestor, {QStringLiteral("KivCendra"), QStringLiteral("OS Administrator"),
                                              QStringLiteral("Aro Threnn Pack")})) {
        VEK_LOG(LOG_ERROR, QStringLiteral("OperationRequestor value %1 is invalid").arg(requestor));
        valid = false;
    }
    return valid;
}

bool CKIVToolsSettingsNS::validateContent() const
{
    bool valid = true;
    bool ok = false;

    // The &= operator always evaluates its right side. Writing valid = valid && ... instead would
    // skip the later checks after a first fault, and their log lines would be lost.
    valid &= baselineUriValid(*this, QStringLiteral("UriBaseline"),
                              QStringLiteral("Unable to find Baseline uri in vek settings namespace"),
                              QStringLiteral("Baseline uri value %1 is invalid"));
    valid &= baselineUriValid(*this, QStringLiteral("AdditionalBaseline"),
                              QStringLiteral("Unable to find Additional Baseline uri in vek settings namespace"),
                              QStringLiteral("Additional Baseline uri value %1 is invalid"));

    const QString status = getString(QStringLiteral("RequestStatus"), &ok);
    // "Idle" and the shared list of the deploy states.
    static const QStringList kRequestStates = QStringList(QStringLiteral("Idle")) + DEPLOY_STATE_LIST;
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find request status in vek settings namespace"));
        valid = false;
    } else if (!oneOfIgnoringCase(status, kRequestStates)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Request Status value %1 is invalid").arg(status));
        valid = false;
    }

    const QString operationMode = getString(QStringLiteral("OperationMode"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find Operation Mode in vek settings namespace"));
        valid = false;
    } else if (!oneOfIgnoringCase(operationMode, {QStringLiteral("Offline"), QStringLiteral("Online")})) {
        VEK_LOG(LOG_INFO, QStringLiteral("Operation Mode value %1 is invalid").arg(operationMode));
        valid = false;
    }

    valid &= rebootOptionsValid(*this);

    // The value itself is dropped because true and false are equally acceptable; the call is made
    // only to learn through ok whether the flag can be read.
    getBool(QStringLiteral("RebootAllowed"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find reboot allowed flag in vek settings namespace"));
        valid = false;
    }
    return valid;
}

// ---- the check the adapter and the local record store ask ----

namespace {

// Connects the interface to the validateContent methods of the two record classes. It holds no
// state, so one constant instance can serve all callers.
class RecordContentCheck : public INamespaceContentCheck
{
public:
    bool validateRootDocument(const CHIntent &document) const override
    {
        return asRecord<CKIVToolsNS>(document).validateContent();
    }
    bool validateSettingsDocument(const CHIntent &document) const override
    {
        return asRecord<CKIVToolsSettingsNS>(document).validateContent();
    }

private:
    // The document as the record class whose check it needs; a document of
    // that class already is one.
    template <class Record>
    static const Record &asRecord(const CHIntent &document)
    {
        // A document that already has the needed class is checked directly, without a copy. This
        // is also why the result is a reference: it may point to the caller's own object.
        if (const Record *record = dynamic_cast<const Record *>(&document))
            return *record;
        // The scratch record outlives the return, so the reference stays usable, but the next
        // conversion to the same class on this thread overwrites it. Both callers use it at once
        // and do not keep it. Being per thread, it keeps two threads that check documents at the
        // same time from writing into one record.
        thread_local Record scratch;
        scratch.assign(document);
        return scratch;
    }
};

} // namespace

// The instance is created on the first call, which C++ guarantees to happen once even with several
// threads, and then lasts until the program exits. Callers may therefore keep its address without
// owning it.
const INamespaceContentCheck &namespaceContentCheck()
{
    static const RecordContentCheck check;
    return check;
}
