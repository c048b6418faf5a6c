// Construction, the routing of reads between the controller and the local
// records, and the reads and small forwarders that belong to reading.
#include "vekmetadatainterface.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "records/jsoninterface.h"

// Answers reads of namespace members, whole namespaces and schedule or mode state, each from one
// of two sources: the controller through m_nyr or the local records through m_store. The typed
// getters share one route: isLiveNamespace picks the source, and recordClassForNamespace turns the
// namespace into the store's class name. The other reads have their source fixed in the method.
// What the local side returns is as fresh as the last synchronisation or write that filled the
// record.
CVEKMetadataInterface::CVEKMetadataInterface(CNYRInterface *nyr, CJsonInterface *store, bool offline)
    : m_offline(offline), m_nyr(nyr), m_store(store)
{
}

CVEKMetadataInterface::~CVEKMetadataInterface() = default;

// Null when the object was built without a controller interface.
CNYRAdapter *CVEKMetadataInterface::adapter() const
{
    return m_nyr ? m_nyr->adapter() : nullptr;
}

// ---- routing ----

QString CVEKMetadataInterface::recordClassForNamespace(const QString &ns)
{
    // The typed writes, initNamespace and invalidateNamespace use this mapping too, so reads and
    // writes of one namespace meet in the same record. Changing a class name here alone would part
    // them from the constants in the synchronisation and write code.
    if (ns == VEK_NAMESPACE)
        return QStringLiteral("CVEKData");
    if (ns == SETTINGS_NAMESPACE)
        return QStringLiteral("CVEKSettingsData");
    if (ns == SYSTEM_INVENTORY_NAMESPACE)
        return QStringLiteral("CSystemInventory");
    if (ns == SERVER_SETTINGS_NAMESPACE)
        return QStringLiteral("CXEData");
    // Other names pass through unchanged, the live namespaces among them.
    return ns;
}

// typedWrite applies the same test and returns before touching the store, so adding a namespace
// here moves both its reads and its writes to the controller alone.
bool CVEKMetadataInterface::isLiveNamespace(const QString &ns)
{
    return ns == UPDATE_TASK_QUEUE_NAMESPACE || ns == XE_TASKSETTINGS_NAMESPACE || ns == TASKSETTINGS_NAMESPACE;
}

// ---- typed reads ----
// The live read's etag is not kept: only writes and synchronisation store
// etags with the local records.

int CVEKMetadataInterface::getInt(const QString &ns, const QString &key) const
{
    QString etag;
    // Only the chosen branch runs, so a local read makes no controller call. For example,
    // SETTINGS_NAMESPACE is not live and reads key from "CVEKSettingsData", while
    // TASKSETTINGS_NAMESPACE goes to m_nyr under its own name.
    return isLiveNamespace(ns) ? m_nyr->getInt(ns, key, etag) : m_store->getInt(recordClassForNamespace(ns), key);
}

double CVEKMetadataInterface::getNumber(const QString &ns, const QString &key) const
{
    QString etag;
    return isLiveNamespace(ns) ? m_nyr->getDouble(ns, key, etag)
                               : m_store->getNumber(recordClassForNamespace(ns), key);
}

bool CVEKMetadataInterface::getBool(const QString &ns, const QString &key) const
{
    QString etag;
    return isLiveNamespace(ns) ? m_nyr->getBool(ns, key, etag) : m_store->getBool(recordClassForNamespace(ns), key);
}

QString CVEKMetadataInterface::getString(const QString &ns, const QString &key) const
{
    QString etag;
    return isLiveNamespace(ns) ? m_nyr->getString(ns, key, etag)
                               : m_store->getString(recordClassForNamespace(ns), key);
}

QStringList CVEKMetadataInterface::getStringList(const QString &ns, const QString &key) const
{
    QString etag;
    return isLiveNamespace(ns) ? m_nyr->getStringList(ns, key, etag)
                               : m_store->getStringList(recordClassForNamespace(ns), key);
}

HSharedPtr CVEKMetadataInterface::getObject(const QString &ns, const QString &key) const
{
    QString etag;
    return isLiveNamespace(ns) ? m_nyr->getObject(ns, key, etag)
                               : m_store->getObject(recordClassForNamespace(ns), key);
}

HIntentList CVEKMetadataInterface::getObjectList(const QString &ns, const QString &key) const
{
    QString etag;
    return isLiveNamespace(ns) ? m_nyr->getObjectList(ns, key, etag)
                               : m_store->getObjectList(recordClassForNamespace(ns), key);
}

// ---- other reads ----

bool CVEKMetadataInterface::hasField(const QString &ns, const QString &key) const
{
    // A live name maps to a record class without a file.
    return m_store->hasKey(recordClassForNamespace(ns), key);
}

// Gives the inventory last stored by a synchronisation, a registration or writeSystemInventory;
// the controller is not asked.
int CVEKMetadataInterface::getSystemInventory(CHIntent &out) const
{
    return m_store->copySystemInventoryTo(out);
}

// The copy can carry the "etag" and "isWriteSynced" bookkeeping members. writeToolsNS strips them
// before sending, so a loaded record can be changed and handed back to it.
CKIVToolsNS CVEKMetadataInterface::loadToolsNS() const
{
    CKIVToolsNS record;
    m_store->copyVEKDataTo(record);
    return record;
}

CKIVToolsSettingsNS CVEKMetadataInterface::loadToolsSettingsNS() const
{
    CKIVToolsSettingsNS record;
    m_store->copyVEKSettingsDataTo(record);
    return record;
}

COperatingSystemSettingsNS CVEKMetadataInterface::loadOperatingSystemSettingsNS() const
{
    COperatingSystemSettingsNS record;
    m_store->copyXEDataTo(record);
    return record;
}

// Read from the controller, as this namespace has no local record. The result code is dropped, so
// the caller gets the record as the read left it.
CXETaskSettingsNS CVEKMetadataInterface::loadXETaskSettingsNS() const
{
    CXETaskSettingsNS record;
    QString etag;
    m_nyr->copyXeTaskSettings(record, etag);
    return record;
}

CTaskSettingsNS CVEKMetadataInterface::loadTaskSettingsNS() const
{
    CTaskSettingsNS record;
    QString etag;
    m_nyr->copyTaskSettings(record, etag);
    return record;
}

bool CVEKMetadataInterface::isXEDataInitialised() const
{
    return m_store->isXEDataInitialised();
}

QString CVEKMetadataInterface::getOperationMode() const
{
    // Stays empty if the call does not fill it, as the result is not checked.
    QString mode;
    m_nyr->getOperationMode(mode);
    VEK_LOG(LOG_INFO, QStringLiteral("operation mode: %1").arg(mode));
    return mode;
}

QString CVEKMetadataInterface::getControllerDateTime() const
{
    QString etag;
    const QString text = m_nyr->getControllerDateTimeWithRetry(etag);
    // An empty text means the query failed; it is still returned, so callers must test for it.
    if (text.isEmpty())
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to query current Aro time from DB"));
    return text;
}

QString CVEKMetadataInterface::getScheduleOption() const
{
    return m_store->getScheduleOptions();
}

// Local state: setScheduleStatus stores it before telling the controller, and syncFromXe refreshes
// it from there.
int CVEKMetadataInterface::getScheduleState() const
{
    return m_store->scheduleStatus();
}

bool CVEKMetadataInterface::isScheduledDeployPending() const
{
    return m_store->isScheduleActive();
}

QString CVEKMetadataInterface::scheduleStatusText() const
{
    return m_store->scheduleStatusName();
}

QString CVEKMetadataInterface::scheduleStateName(int state)
{
    // 0, negative values and values above 8 are "Idle"; the store's table
    // of detailed names is the same one.
    return CJsonInterface::scheduleStatusDetailName(state);
}

QString CVEKMetadataInterface::getScheduledDateTime() const
{
    const QString text = m_store->getScheduleDateTime();
    // Empty is the failure value here too, logged and passed on.
    if (text.isEmpty())
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read scheduled date-time from DB"));
    return text;
}

int CVEKMetadataInterface::checkUpdateMode() const
{
    const int mode = m_nyr->shouldUseQueuedUpdate();
    // 1 stands for a failed check and is returned like the other results, so callers must not take
    // it for an update mode.
    if (mode == 1)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to check update mode from NYR"));
    return mode;
}

int CVEKMetadataInterface::getUpdateMode() const
{
    return m_nyr->getUpdateMode();
}

bool CVEKMetadataInterface::hasTaskQueueEntries() const
{
    return m_nyr->hasTaskQueueEntries();
}

bool CVEKMetadataInterface::isKastraMode() const
{
    return m_nyr->isKastraMode();
}

int CVEKMetadataInterface::parseServerSettings() const
{
    return m_nyr->parseServerSettings();
}

QStringList CVEKMetadataInterface::collectMessageIDs(const HIntentList &records)
{
    return CJsonInterface::collectMessageIds(records);
}

int CVEKMetadataInterface::getControllerVersion(int &generation, float &firmwareVersion, bool direct) const
{
    // The adapter needs a place for the text, but callers get only the two numbers and the return
    // code.
    QString versionText;
    return adapter()->getControllerVersion(generation, firmwareVersion, versionText, direct);
}

int CVEKMetadataInterface::checkControllerVersion() const
{
    QString versionText;
    return adapter()->checkControllerVersion(versionText);
}

bool CVEKMetadataInterface::isManagedByKordo() const
{
    // Goes through the adapter, so like the version reads it needs a controller interface.
    return adapter()->isManagedByKordo();
}
