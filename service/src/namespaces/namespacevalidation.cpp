// The content checks of the namespace records: what the agent depends on in a
// namespace document before it takes it over or sends it.
#include "namespacerecords.h"

#include "global/cglobal.h"
#include "global/logger.h"

// ---- the management product's task settings ----

namespace {

bool isConfigurationTask(const QString &type)
{
    return type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0
        || type.compare(QLatin1String("storage"), Qt::CaseInsensitive) == 0;
}

// One task description; each fault logs its own line (a missing "Type"
// excepted) and fails the element.
bool taskElementValid(const CHIntent &element)
{
    bool ok = false;
    // Every getter reports through the same `ok`, so it has to be tested before the next call
    // overwrites it. The null test guards the dereference that follows.
    const HSharedPtr properties = element.getHIntent(QStringLiteral("Properties"), &ok);
    if (!ok || properties.isNull()) {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to read Properties from kivserversettings/tasksettings namespace"));
        return false;
    }
    const HSharedPtr baseline = properties->getHIntent(QStringLiteral("BaselineSettings"), &ok);
    if (!ok || baseline.isNull()) {
        VEK_LOG(LOG_WARN,
                QStringLiteral("Unable to read BaselineSettings from kivserversettings/tasksettings namespace"));
        return false;
    }
    const QString type = baseline->getString(QStringLiteral("Type"), &ok);
    if (!ok)
        return false;
    // Collects the result instead of returning at once, so a task with both a bad ProgramName and
    // a bad Order logs both faults.
    bool valid = true;
    // Only "bios" and "storage", in any letter case, need a ProgramName and an Order; other types
    // go straight on to the TaskResults check.
    if (isConfigurationTask(type)) {
        const QString program = baseline->getString(QStringLiteral("ProgramName"), &ok);
        if (!ok || program.isEmpty()) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Error in ProgramName value %1 read from kivserversettings/tasksettings "
                                              "namespace is invalid")
                                   .arg(program));
            valid = false;
        }
        // Any value that reads as an integer passes, zero and negatives included; no range or
        // uniqueness is checked.
        const qint64 order = baseline->getLongLong(QStringLiteral("Order"), &ok);
        if (!ok) {
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("Error in Order value %1 read from kivserversettings/tasksettings namespace is invalid")
                        .arg(order));
            valid = false;
        }
    }
    // Returns before TaskResults is looked at, so an element that fails here logs nothing about
    // its state.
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
    // Exact, case-sensitive match, unlike the task type: "BIOS" counts as "bios", but "pending" is
    // refused.
    if (!kStates.contains(state)) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("TaskSate value %1 read from kivserversettings/tasksettings namespace is invalid").arg(state));
        return false;
    }
    return true;
}

} // namespace

// Gives true with the records in `tasks` when the member is a record list. A member of another
// type passes only if its list size is 0, and `tasks` then stays empty; otherwise the answer is
// false.
bool CXETaskSettingsNS::taskSettingsList(HIntentList &tasks) const
{
    const QString list = QStringLiteral("TaskSettings");
    tasks.clear();
    if (memberType(list) == CHIntent::hIntentListTypeId()) {
        bool ok = false;
        tasks = getHIntentList(list, &ok);
        return true;
    }
    return listSize(list) == 0;
}

// An empty task list is valid, since the loop then finds nothing to reject.
bool CXETaskSettingsNS::readTaskSettings() const
{
    HIntentList tasks;
    if (!taskSettingsList(tasks)) {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to read TaskSettings from kivserversettings/tasksettings namespace"));
        return false;
    }
    bool valid = true;
    // Goes on after a bad element so that the faults of later ones are logged too. The null test
    // comes first because the element is dereferenced for the check; a null element fails without
    // a log line of its own.
    for (const HSharedPtr &element : tasks)
        if (element.isNull() || !taskElementValid(*element))
            valid = false;
    return valid;
}
