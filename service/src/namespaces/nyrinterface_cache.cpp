// The namespace caches: reads into them, copies of them, whole-record
// writes, and the product's task settings carried into the agent's.
//
// A cache is replaced only by a successful reply (the adapter assigns it, and
// the root, Settings and task-settings replies only after their content
// check), so a failed read leaves the previous content in place.
#include "nyrinterface.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"

namespace {

// These names are compared with == below, so the match is exact and case-sensitive: "settings"
// does not select the Settings cache and counts as an unknown namespace.
const QString kRoot = QStringLiteral("KIVVEK");
const QString kSettings = QStringLiteral("Settings");
const QString kInventory = QStringLiteral("SystemInventory");
const QString kTaskSettings = QStringLiteral("tasksettings");
const QString kBaseline = QStringLiteral("KivServerSettings");
const QString kXeTaskSettings = QStringLiteral("xetasksettings");
const QString kTaskQueue = QStringLiteral("updatetaskqueue");

// Result codes the cache tells apart.
constexpr int kEmptyReply = 20;
// A reply with this code is returned to the caller like other failures, but without running the
// adapter's communication diagnosis.
constexpr int kNotFound = 72;
// The service-log audit record.
constexpr int kServiceLogCode = 7;

} // namespace

// Maps a namespace name to the member that caches it. The pointer refers to the live member, so
// later reads and writes change what it shows; nullptr marks a name without a cache, which
// readNamespace and getNamespaceRecord both rely on.
const CHIntent *CNYRInterface::cachedRecord(const QString &ns) const
{
    if (ns == kRoot)
        return &m_root;
    if (ns == kSettings)
        return &m_settings;
    if (ns == kInventory)
        return &m_systemInventory;
    if (ns == kTaskSettings)
        return &m_taskSettings;
    if (ns == kBaseline)
        return &m_baselineSettings;
    if (ns == kXeTaskSettings)
        return &m_xeTaskSettings;
    if (ns == kTaskQueue)
        return &m_taskQueue;
    return nullptr;
}

// Tells whether an unforced read may be skipped. For the baseline settings the flag means "asked",
// not "holds content"; m_baselineSettingsValid carries the latter. The task queue has no flag and
// falls through to false, as unknown names do.
bool CNYRInterface::isNamespaceLoaded(const QString &ns) const
{
    if (ns == kRoot)
        return m_rootLoaded;
    if (ns == kSettings)
        return m_settingsLoaded;
    if (ns == kInventory)
        return m_systemInventoryLoaded;
    if (ns == kTaskSettings)
        return m_taskSettingsLoaded;
    if (ns == kBaseline)
        return m_baselineSettingsRead;
    if (ns == kXeTaskSettings)
        return m_xeTaskSettingsLoaded;
    return false;
}

// Fills the cache of one namespace if needed and returns 0 or a result code. The adapter is tested
// first, so without one even a loaded namespace gives 1. A 0 does not prove that content was read:
// unknown names, a queue request without Redfish and the skipped product reads give 0 too.
int CNYRInterface::readNamespace(const QString &ns, QString &etag, bool force)
{
    if (!m_adapter)
        return 1;
    if (ns == kTaskQueue) {
        // No flag: the queue is read at every request.
        if (!m_adapter->isRedfish())
            return 0;
        return m_adapter->getTaskQueue(m_taskQueue, etag);
    }
    if (!cachedRecord(ns))
        return 0;
    if (!force && isNamespaceLoaded(ns))
        return 0;
    if (ns == kRoot || ns == kSettings || ns == kInventory)
        return readAgentNamespace(ns, etag);
    if (ns == kTaskSettings)
        return readTaskSettingsNamespace(etag);
    if (ns == kBaseline)
        return readBaselineSettingsNamespace(etag);
    // Only the product's task settings are left here: names without a cache went out at the
    // cachedRecord test, and the other names have returned above.
    return readXeTaskSettingsNamespace(etag);
}

// Reads one of the three agent namespaces. An empty reply is answered by writing the record back,
// and the result of that write then replaces the read's. For example, a get that returns 20
// followed by a put that returns 0 counts as loaded, while a put that returns 5 is diagnosed and
// returned as 5.
int CNYRInterface::readAgentNamespace(const QString &ns, QString &etag)
{
    int result;
    // Points at the flag of the chosen namespace, so the shared ending can set it. It is set on
    // success only and not cleared on failure: after a failed forced read, a namespace loaded
    // earlier still counts as loaded.
    bool *loaded;
    if (ns == kRoot) {
        loaded = &m_rootLoaded;
        result = m_adapter->getRootNamespace(m_root, etag);
        // An empty namespace gets the root defaults written once.
        if (result == kEmptyReply)
            result = m_adapter->putRootDefaults(m_root, etag);
    } else if (ns == kSettings) {
        loaded = &m_settingsLoaded;
        result = m_adapter->getSettings(m_settings, etag);
        if (result == kEmptyReply)
            result = m_adapter->putSettings(m_settings, etag);
    } else {
        loaded = &m_systemInventoryLoaded;
        result = m_adapter->getSystemInventory(m_systemInventory, etag);
        if (result == kEmptyReply)
            result = m_adapter->putSystemInventory(m_systemInventory, etag);
    }
    if (result == 0) {
        *loaded = true;
        return 0;
    }
    if (result != kNotFound)
        m_adapter->diagnoseCommunicationFailure();
    return result;
}

// Reads the agent's task settings after carrying the product's list over. The result of that copy
// is ignored on purpose of the read: a product list that cannot be fetched does not stop the
// agent's own settings from being read.
int CNYRInterface::readTaskSettingsNamespace(QString &etag)
{
    // The product's task list comes first, so the read below sees it.
    copyXeTaskSettingsToAgent();
    const int result = m_adapter->getTaskSettings(m_taskSettings, etag);
    if (result == 0) {
        m_taskSettingsLoaded = true;
        return 0;
    }
    if (result != kNotFound)
        m_adapter->diagnoseCommunicationFailure();
    return result;
}

// Reads the product's baseline settings unless miniiso or an external manager rules that out. If
// the adapter answers 5, this call returns 5, but the next unforced one returns 0 from
// readNamespace without an exchange, so callers that need content must look at
// m_baselineSettingsValid.
int CNYRInterface::readBaselineSettingsNamespace(QString &etag)
{
    // Asked once per read: it is a controller exchange of its own.
    const bool kordo = m_adapter->isManagedByKordo();
    if (!m_miniIso && !kordo) {
        const int result = m_adapter->getBaselineSettings(m_baselineSettings, etag);
        // Read once, whatever the outcome: only invalidation or a forced read
        // asks again; the valid flag tells whether the cache holds content.
        m_baselineSettingsRead = true;
        m_baselineSettingsValid = result == 0;
        return result;
    }
    if (m_miniIso)
        VEK_LOG_CODE(LOG_INFO, QStringLiteral(" In miniiso, Xe sync stopped"), kServiceLogCode);
    if (kordo)
        VEK_LOG_CODE(LOG_INFO, QStringLiteral(" External Manager is KDR , Xe sync stopped"), kServiceLogCode);
    // Clearing the read flag makes the next unforced request come through here again, so the
    // manager question is asked anew. The cached record itself is not emptied.
    m_baselineSettingsRead = false;
    m_baselineSettingsValid = false;
    return 0;
}

// Reads the product's task settings under the same two exclusions as the baseline settings. An
// excluded read returns 0 with the loaded flag cleared, so a caller must test the flag as well as
// the result. In miniiso the manager question is not put to the controller.
int CNYRInterface::readXeTaskSettingsNamespace(QString &etag)
{
    if (m_miniIso || m_adapter->isManagedByKordo()) {
        m_xeTaskSettingsLoaded = false;
        return 0;
    }
    const int result = m_adapter->getXeTaskSettings(m_xeTaskSettings, etag);
    if (result == 0)
        m_xeTaskSettingsLoaded = true;
    return result;
}

// Drops the flags so that the next unforced read asks the controller again. The cached content
// stays and can still be seen through getNamespaceRecord. Names other than these four change
// nothing.
void CNYRInterface::invalidateNamespace(const QString &ns)
{
    if (ns == kRoot) {
        m_rootLoaded = false;
    } else if (ns == kSettings) {
        m_settingsLoaded = false;
    } else if (ns == kInventory) {
        m_systemInventoryLoaded = false;
    } else if (ns == kBaseline) {
        m_baselineSettingsRead = false;
        m_baselineSettingsValid = false;
    }
}

// Returns a copy of what is cached now, without reading from the controller. An unknown name gives
// an empty record, and so cannot be told from a cache that holds nothing.
CHIntent CNYRInterface::getNamespaceRecord(const QString &ns) const
{
    const CHIntent *record = cachedRecord(ns);
    return record ? CHIntent(*record) : CHIntent();
}

// ---- copies ----

int CNYRInterface::copyBaselineSettings(COperatingSystemSettingsNS &out, QString &etag, bool force)
{
    const int result = readNamespace(kBaseline, etag, force);
    out.assign(m_baselineSettings);
    return result;
}

int CNYRInterface::copySettings(CKIVToolsSettingsNS &out, QString &etag, bool force)
{
    const int result = readNamespace(kSettings, etag, force);
    out.assign(m_settings);
    return result;
}

int CNYRInterface::copyRootNamespace(CKIVToolsNS &out, QString &etag, bool force)
{
    const int result = readNamespace(kRoot, etag, force);
    out.assign(m_root);
    return result;
}

int CNYRInterface::copyXeTaskSettings(CXETaskSettingsNS &out, QString &etag)
{
    const int result = readNamespace(kXeTaskSettings, etag, false);
    out.assign(m_xeTaskSettings);
    return result;
}

int CNYRInterface::copyTaskSettings(CTaskSettingsNS &out, QString &etag)
{
    const int result = readNamespace(kTaskSettings, etag, false);
    out.assign(m_taskSettings);
    return result;
}

// The loaded flag, not the read's result, decides here. After a failed forced read of an inventory
// that was loaded before, the earlier content is copied and 0 returned; if it was never loaded,
// the output stays untouched and the answer is 1.
int CNYRInterface::copySystemInventory(CKIVToolsSystemInventoryNS &out, QString &etag, bool force)
{
    readNamespace(kInventory, etag, force);
    if (!m_systemInventoryLoaded)
        return 1;
    out.assign(m_systemInventory);
    VEK_LOG(LOG_INFO, QStringLiteral("Reading from the System Inventory NYR"));
    flushAuditLog(CGlobal::s_logger);
    return 0;
}

// ---- whole-record writes ----

int CNYRInterface::setSystemInventory(const CHIntent &record, QString &etag)
{
    m_systemInventory.assign(record);
    return m_adapter ? m_adapter->putSystemInventory(m_systemInventory, etag) : 1;
}

int CNYRInterface::setSettings(const CHIntent &record, QString &etag)
{
    m_settings.assign(record);
    return m_adapter ? m_adapter->putSettings(m_settings, etag) : 1;
}

int CNYRInterface::setRootNamespace(const CHIntent &record, QString &etag)
{
    m_root.assign(record);
    return m_adapter ? m_adapter->putRootNamespace(m_root, etag) : 1;
}

int CNYRInterface::setXeTaskSettings(const CHIntent &record, QString &etag)
{
    m_xeTaskSettings.assign(record);
    return m_adapter ? m_adapter->patchXeTaskSettings(m_xeTaskSettings, etag) : 1;
}

int CNYRInterface::setTaskSettings(const CHIntent &record, QString &etag)
{
    m_taskSettings.assign(record);
    return m_adapter ? m_adapter->putTaskSettings(m_taskSettings, etag) : 1;
}

// Carries the product's task list into the agent's task settings. It calls setTaskSettings, which
// writes without reading, so the call from readTaskSettingsNamespace does not loop back into that
// read.
int CNYRInterface::copyXeTaskSettingsToAgent()
{
    CXETaskSettingsNS product;
    QString etag;
    const int result = copyXeTaskSettings(product, etag);
    // An unreadable product list is no empty one: the agent's stays.
    if (result != 0 || !m_xeTaskSettingsLoaded)
        return result;
    // Both content failures below return the result of the read, which is 0 at this point. The
    // caller sees no error, and the warning in the log is the only sign that nothing was copied.
    if (!product.readTaskSettings()) {
        VEK_LOG(LOG_WARN, QStringLiteral("Invalid data found in kivserversetting/tasksettings"));
        return result;
    }
    HIntentList tasks;
    if (!product.taskSettingsList(tasks)) {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to read TaskSettings from kivserversetting/tasksettings"));
        return result;
    }
    // The new record holds just the task list, and setTaskSettings assigns it over the cached
    // agent settings before sending them. The read that follows in readTaskSettingsNamespace then
    // fetches the controller's view.
    CTaskSettingsNS agent;
    agent.setHIntentList(QStringLiteral("TaskSettings"), tasks);
    QString writeTag;
    return setTaskSettings(agent, writeTag);
}
