// Construction, the item write-back and the component download, the name
// converters and the read of one repository component.
#include "taskqueue/aroupdatetask.h"

#include "adapter/nyradapter.h"

namespace {

// Names in code order from 1; matched ignoring case, the first equal wins.
const char *const kTaskStates[] = {"Pending", "InProgress", "Complete", "Expired", "Exception"};
// An entry's place gives its code, so inserting a name in the middle would shift the codes after
// it: AfterDeviceReset at index 2 gives 3.
const char *const kActivations[] = {"Immediately", "AfterReboot", "AfterDeviceReset", "AfterHardPowerCycle"};
const char *const kCriticalities[] = {"Optional", "Recommended", "Critical"};

// The array length is deduced from the argument, so a table can grow without a count to maintain.
// 0 is free to mean "no such name" because codes start at 1.
template <size_t N>
int codeOf(const char *const (&names)[N], const QString &name)
{
    for (size_t i = 0; i < N; ++i)
        if (name.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return int(i) + 1;
    return 0;
}

// The controller's updater names in the agent's words.
QString agentUpdaterName(const QString &entry)
{
    if (entry.compare(QLatin1String("Bmc"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("ARO");
    if (entry.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("RUK/VEK");
    // Other names pass unchanged, so an updater without an agent name of its own is kept in the
    // list.
    return entry;
}

} // namespace

CAROUpdateTask::CAROUpdateTask(CNYRAdapter *adapter) : m_adapter(adapter)
{
}

// When the source has no usable text, the target key is left untouched and a value already in the
// record survives.
void CAROUpdateTask::copyText(const CHIntent &source, const char *key, CHIntent &record, const char *target)
{
    bool ok = false;
    const QString value = source.getString(QLatin1String(key), &ok);
    if (ok && !value.isEmpty())
        record.setString(QLatin1String(target), value);
}

QStringList CAROUpdateTask::readTextList(CHIntent &source, const char *key)
{
    // The source may give one text or a list. A single "Bmc" is first turned into a list with one
    // entry, inside the source itself, which is why it is not const.
    const QString name = QLatin1String(key);
    if (source.memberType(name) == QMetaType::QString)
        source.convertMemberToList(name);
    bool ok = false;
    return source.getStringList(name, &ok);
}

int CAROUpdateTask::taskStateFromName(const QString &name)
{
    return codeOf(kTaskStates, name);
}

QString CAROUpdateTask::taskStateName(int code)
{
    // Guards the table access below: 5 gives "Exception", while 0 and 6 give "Unknown".
    if (code < 1 || code > int(sizeof kTaskStates / sizeof kTaskStates[0]))
        return QStringLiteral("Unknown");
    return QLatin1String(kTaskStates[code - 1]);
}

int CAROUpdateTask::activationFromName(const QString &name)
{
    return codeOf(kActivations, name);
}

int CAROUpdateTask::criticalityFromName(const QString &name)
{
    return codeOf(kCriticalities, name);
}

int CAROUpdateTask::patchTaskQueueItem(const QString &itemUri, QSharedPointer<CHIntent> body)
{
    QString response;
    return m_adapter->patchResource(body, itemUri, QString(), response);
}

int CAROUpdateTask::downloadComponent(const QString &componentFileName, const QString &destinationPath)
{
    if (componentFileName.isEmpty() || destinationPath.isEmpty())
        return 1;
    return m_adapter->downloadComponent(componentFileName, destinationPath, false);
}

int CAROUpdateTask::readRepositoryComponent(const QString &componentUri, QSharedPointer<CHIntent> &component)
{
    HSharedPtr response;
    QString responseText;
    const int result = m_adapter->getResource(componentUri, response, responseText);
    // A result of 0 without a body also returns here, so 0 alone does not prove that the component
    // is non-null.
    if (result != 0 || !response)
        return result;
    // A record passed in by the caller is filled further, not replaced.
    if (!component)
        component = HSharedPtr(new CHIntent());
    // The list reads below may change the source, which touches only this local response.
    CHIntent &source = *response;
    CHIntent &record = *component;
    bool ok = false;

    // The id is the URI with a C in front, which keeps it apart from item ids, which start with T.
    const QString uri = source.getString(QStringLiteral("@odata.id"), &ok);
    if (ok && !uri.isEmpty())
        record.setString(QStringLiteral("id"), QLatin1Char('C') + uri);
    copyText(source, "Name", record, "name");
    copyText(source, "Filename", record, "filename");
    copyText(source, "Version", record, "version");
    // The flag belongs to the read just before it and must be tested before the next read
    // overwrites it.
    const bool locked = source.getBool(QStringLiteral("Locked"), &ok);
    if (ok)
        record.setBool(QStringLiteral("locked"), locked);
    copyText(source, "ComponentType", record, "componenttype");
    copyText(source, "ComponentUri", record, "componenturi");
    // An absent key stays unset, but a text outside the vocabulary is stored as 0; "AfterReboot"
    // is stored as 2.
    const QString activates = source.getString(QStringLiteral("Activates"), &ok);
    if (ok)
        record.setLongLong(QStringLiteral("activates"), activationFromName(activates));
    QStringList updaters = readTextList(source, "UpdatableBy");
    if (!updaters.isEmpty()) {
        // The entries are renamed in place by reference, before the list is stored.
        for (QString &entry : updaters)
            entry = agentUpdaterName(entry);
        record.setStringList(QStringLiteral("updatableby"), updaters);
    }
    const QString criticality = source.getString(QStringLiteral("Criticality"), &ok);
    if (ok)
        record.setLongLong(QStringLiteral("criticality"), criticalityFromName(criticality));
    // Read as 64-bit, since a size above 2147483647 bytes would not fit an int.
    const qint64 size = source.getLongLong(QStringLiteral("SizeBytes"), &ok);
    if (ok)
        record.setLongLong(QStringLiteral("sizebytes"), size);
    copyText(source, "DeviceClass", record, "deviceguid");
    const QStringList targets = readTextList(source, "Targets");
    if (!targets.isEmpty())
        record.setStringList(QStringLiteral("targetguids"), targets);
    // Set on every successful read, so that parameters from an earlier fill do not linger when the
    // entry has none.
    const QString parameters = source.getString(QStringLiteral("ExecutionParameters"), &ok);
    record.setString(QStringLiteral("executionparameters"), ok ? parameters : QString());
    copyText(source, "Configuration", record, "configuration");
    return 0;
}
