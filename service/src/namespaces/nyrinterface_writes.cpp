// One-member writes into the controller's namespaces, and the agent's
// operation bookkeeping in its root namespace and Settings.
//
// A setter compares with this process's cached copy, never with the
// controller: "changed" means different from what was last read or written
// here. A failed write leaves the new value in the cache.
#include "nyrinterface.h"

#include <QDateTime>

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/constants.h"

namespace {

// Field type codes of the adapter's one-member PATCH.
enum FieldType { FieldBool = 0, FieldInt = 1, FieldDouble = 2, FieldText = 3, FieldRecord = 5, FieldRecordList = 6 };

const QString kRequestorKey = QStringLiteral("OperationRequestor");
const QString kLocalAdministrator = QStringLiteral("OS Administrator");
const QString kProductRequestor = QStringLiteral("KivCendra");

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// A null return makes writeMember stop before it assigns or sends anything.
CHIntent *CNYRInterface::writableCache(const QString &ns)
{
    // Every cached namespace but the task queue, which is only ever read.
    if (ns == UPDATE_TASK_QUEUE_NAMESPACE)
        return nullptr;
    // The cast drops const from the record that cachedRecord returns, so a setter's assign changes
    // that same object and not a copy.
    return const_cast<CHIntent *>(cachedRecord(ns));
}

// The new value is not a parameter: the adapter gets the cached record, so the caller must have
// assigned the value there first. The system inventory and xe task settings calls pass the whole
// record without key or typeCode; the other branches name the one field.
int CNYRInterface::sendMember(const QString &ns, const QString &key, int typeCode, QString &etag)
{
    if (ns == VEK_NAMESPACE)
        return m_adapter->patchRootField(m_root, key, typeCode, etag);
    if (ns == SETTINGS_NAMESPACE)
        return m_adapter->patchSettingsField(m_settings, key, typeCode, etag);
    if (ns == SYSTEM_INVENTORY_NAMESPACE)
        return m_adapter->putSystemInventory(m_systemInventory, etag);
    if (ns == SERVER_SETTINGS_NAMESPACE)
        return m_adapter->patchBaselineSettingsField(m_baselineSettings, key, typeCode, etag);
    if (ns == XE_TASKSETTINGS_NAMESPACE)
        return m_adapter->patchXeTaskSettings(m_xeTaskSettings, etag);
    if (ns == TASKSETTINGS_NAMESPACE)
        return m_adapter->patchTaskSettingsField(m_taskSettings, key, typeCode, etag);
    // A namespace that matches no branch answers 0 without any request.
    return 0;
}

// Shared path of the typed setters: refresh the cache, compare, assign, send. With 5 cached,
// setInt of 5 returns 0 with no request, while setInt of 6 changes the cache and goes on to
// sendMember.
int CNYRInterface::writeMember(const QString &ns, const QString &key, int typeCode, QString &etag,
                               const MemberTest &unchanged, const MemberAssign &assign)
{
    const int read = readNamespace(ns, etag, false);
    // After a failed read the cached record is neither compared nor changed, and the caller gets
    // the read's own code.
    if (read != 0)
        return read;
    CHIntent *cache = writableCache(ns);
    if (!cache)
        return read;
    // An empty test skips the comparison, so the member is then written on each call.
    if (unchanged && unchanged(*cache))
        return 0;
    // This has to come before the send, because sendMember takes the value out of the cached
    // record.
    assign(*cache);
    return sendMember(ns, key, typeCode, etag);
}

// The comparison is exact, unlike sameText: with "idle" cached, writing "Idle" counts as a change
// and is sent. A null and an empty QString compare equal, so swapping one for the other sends
// nothing.
int CNYRInterface::setString(const QString &ns, const QString &key, const QString &value, QString &etag)
{
    return writeMember(
        ns, key, FieldText, etag,
        [&](const CHIntent &r) {
            bool ok = false;
            return r.getString(key, &ok) == value;
        },
        [&](CHIntent &r) { r.setString(key, value); });
}

int CNYRInterface::setInt(const QString &ns, const QString &key, int value, QString &etag)
{
    return writeMember(
        ns, key, FieldInt, etag,
        [&](const CHIntent &r) {
            bool ok = false;
            return r.getInt(key, &ok) == value;
        },
        [&](CHIntent &r) { r.setInt(key, value); });
}

// Doubles are compared bit-exact in effect, without a tolerance: a computed 0.1 + 0.2 differs from
// a cached 0.3 and is sent.
int CNYRInterface::setNumber(const QString &ns, const QString &key, double value, QString &etag)
{
    return writeMember(
        ns, key, FieldDouble, etag,
        [&](const CHIntent &r) {
            bool ok = false;
            return r.getDouble(key, &ok) == value;
        },
        [&](CHIntent &r) { r.setDouble(key, value); });
}

int CNYRInterface::setBool(const QString &ns, const QString &key, bool value, QString &etag)
{
    return writeMember(
        ns, key, FieldBool, etag,
        [&](const CHIntent &r) {
            bool ok = false;
            return r.getBool(key, &ok) == value;
        },
        [&](CHIntent &r) { r.setBool(key, value); });
}

// Records are not compared with the cached member, so once the read succeeds even identical
// content is sent again.
int CNYRInterface::setObject(const QString &ns, const QString &key, const HSharedPtr &value, QString &etag)
{
    return writeMember(ns, key, FieldRecord, etag, MemberTest(), [&](CHIntent &r) {
        r.removeMember(key);
        r.setHIntent(key, value);
    });
}

int CNYRInterface::setObjectList(const QString &ns, const QString &key, const HIntentList &value, QString &etag)
{
    return writeMember(ns, key, FieldRecordList, etag, MemberTest(), [&](CHIntent &r) {
        r.removeMember(key);
        r.setHIntentList(key, value);
    });
}

// ---- bookkeeping ----

int CNYRInterface::getOperationMode(QString &mode)
{
    QString etag;
    const int result = readNamespace(SETTINGS_NAMESPACE, etag, false);
    bool ok = false;
    // The mode is taken from the cache whatever the read answered, so it can be filled while the
    // result is non-zero; callers need to check both.
    mode = m_settings.getString(QStringLiteral("OperationMode"), &ok);
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("operationMode is empty"));
        mode.clear();
    }
    return result;
}

int CNYRInterface::getRootNamespaceType(QString &type, QString &etag)
{
    const int result = readNamespace(VEK_NAMESPACE, etag, false);
    bool ok = false;
    // The member that holds the type depends on the protocol the adapter speaks.
    type = m_root.getString(m_adapter->isRedfish() ? ODATA_TYPE_KEY : TYPE_KEY, &ok);
    if (!ok)
        type.clear();
    return result;
}

int CNYRInterface::setLastOperationTime(QString &etag)
{
    QDateTime now = QDateTime::currentDateTimeUtc();
    // Cuts the time to whole seconds, so 14:05:09.731 becomes 14:05:09. Two calls within the same
    // second produce the same text, and setString then finds the second one unchanged.
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    const QString text = now.toString(Qt::ISODate);
    const int result = setString(VEK_NAMESPACE, QStringLiteral("LastOperationTime"), text, etag);
    if (result != 0)
        VEK_LOG(LOG_WARN, QStringLiteral("Setting Last Operation Time is failed"));
    else
        VEK_LOG(LOG_INFO, QStringLiteral("Last Operation Time is set to %1").arg(text));
    return result;
}

// The answer is the flag alone; the read runs first to refresh it, and its result code is dropped.
bool CNYRInterface::hasValidBaselineSettings()
{
    QString etag;
    readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false);
    return m_baselineSettingsValid;
}

// Picks the requestor from the product's InstallState. "Pending" gives it to the product,
// "Uninitialized" takes it back from the product, and in any other state the product gets it only
// while queued updates are on. Otherwise it stays as it is.
int CNYRInterface::updateOperationRequestor(QString &etag)
{
    const QString current = getString(VEK_NAMESPACE, kRequestorKey, etag);
    // The validity check must stay on the left: it also refreshes m_baselineSettings, which the
    // code below reads. With the operands swapped, a requestor other than the product would skip
    // that refresh.
    if (!hasValidBaselineSettings() && sameText(current, kProductRequestor))
        return setString(VEK_NAMESPACE, kRequestorKey, kLocalAdministrator, etag);

    bool ok = false;
    const HSharedPtr installState = m_baselineSettings.getHIntent(QStringLiteral("InstallState"), &ok);
    if (installState.isNull()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to read from kivserversettings"));
        return 0;
    }
    const bool queuedUpdates = m_baselineSettings.getBool(QStringLiteral("EnableAroQueuedUpdates"), &ok);
    const QString state = installState->getString(QStringLiteral("State"), &ok);
    VEK_LOG(LOG_INFO, QStringLiteral("state is  %1").arg(state));

    if (sameText(state, QStringLiteral("Pending")))
        return setString(VEK_NAMESPACE, kRequestorKey, kProductRequestor, etag);
    if (sameText(state, QStringLiteral("Uninitialized"))) {
        // Settings are reset only when the product held the role. If the local administrator
        // already has it, nothing is written.
        if (!sameText(current, kProductRequestor))
            return 0;
        // This write decides the return value; the outcome of the reset after it is not passed on.
        const int result = setString(VEK_NAMESPACE, kRequestorKey, kLocalAdministrator, etag);
        resetSettingsToIdle(etag);
        return result;
    }
    if (queuedUpdates)
        return setString(VEK_NAMESPACE, kRequestorKey, kProductRequestor, etag);
    return 0;
}

// The result covers the task queue read alone, and is 0 when none was asked for. A failed
// requestor update shows only in the log.
int CNYRInterface::setOperationRequestor(bool readTaskQueue, bool updateRequestor, QString &etag)
{
    int result = 0;
    if (readTaskQueue)
        result = m_adapter->getTaskQueue(m_taskQueue, etag);
    if (updateRequestor) {
        if (updateOperationRequestor(etag) == 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Successfully set the Operation Requestor to %1")
                                  .arg(getString(VEK_NAMESPACE, kRequestorKey, etag)));
        else
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to set the operation requestor"));
        // The time is stamped whether or not the requestor update succeeded.
        setLastOperationTime(etag);
    }
    return result;
}

int CNYRInterface::resetSettingsToIdle(QString &etag)
{
    // Every write is attempted; the first failure is the answer, so a refused
    // RequestStatus is not hidden by a later write that went through.
    int result = 0;
    // Keeps the first non-zero code: results of 0, 5, 0, 7, 0 give 5.
    const auto keep = [&result](int r) {
        if (result == 0)
            result = r;
    };
    keep(setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Idle"), etag));
    keep(setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), QString(), etag));
    // Lists are written without a comparison, so this goes out even when the cached list is
    // already empty, unlike the text members around it.
    keep(setObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs"), HIntentList(), etag));
    // shouldUseQueuedUpdate treats "None" the same as an empty baseline.
    keep(setString(SETTINGS_NAMESPACE, QStringLiteral("UriBaseline"), QStringLiteral("None"), etag));
    keep(setString(SETTINGS_NAMESPACE, QStringLiteral("UriBaselineVersion"), QString(), etag));
    return result;
}

// Bypasses writeMember: a freshly constructed record replaces the cached one with no read or
// comparison before it, and the etag that comes back is dropped.
int CNYRInterface::clearSystemInventory()
{
    m_systemInventory = CKIVToolsSystemInventoryNS();
    QString etag;
    return m_adapter->putSystemInventory(m_systemInventory, etag);
}

int CNYRInterface::setScheduleStatus(int state, QString &etag)
{
    // Stored first because getScheduleStatusText takes no state argument. The new state also stays
    // in place when the Schedule is missing and the call answers 1.
    m_scheduleState = state;
    const QString text = getScheduleStatusText();
    const HSharedPtr schedule = getObject(SETTINGS_NAMESPACE, QStringLiteral("Schedule"), etag);
    if (schedule.isNull()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Schedule is null in VEK settings unable to set status = %1.").arg(text));
        return 1;
    }
    // The status sits inside the Schedule record, so the whole record is written back through
    // setObject, which does no comparison that could hold the write back.
    schedule->setString(QStringLiteral("ScheduleStatus"), text);
    const int result = setObject(SETTINGS_NAMESPACE, QStringLiteral("Schedule"), schedule, etag);
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Schedule status set = %1. retCode=%2").arg(text).arg(result), 7);
    return result;
}
