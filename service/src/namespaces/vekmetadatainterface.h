#pragma once
// CVEKMetadataInterface: the one gateway through which the application and
// every executor read and write the agent's settings and state.
//
// Each namespace lives twice: in the controller's data store (through the
// CNYRInterface cache) and in the local record files (through the
// CJsonInterface). Reads of "updatetaskqueue", "xetasksettings" and
// "tasksettings" go to the controller; every other name is read from the
// local records ("KIVVEK" -> CVEKData, "Settings" -> CVEKSettingsData,
// "SystemInventory" -> CSystemInventory, "KivServerSettings" -> CXEData, any
// other text is taken as a record class). Writes go to both copies, and a
// controller answer of 72 (not found) registers the provider again and
// repeats the write once.
//
// Copies are cheap handles: a copy shares the two pointers, so every copy
// reads and writes the same controller cache and the same record files. The
// application owns one instance; executors keep its pointer or a copy. Both
// pointed-to objects outlive every copy.
//
// Definitions by area: vekmetadatainterface_reads.cpp (construction, routing,
// reads and forwarders), _writes.cpp (typed and whole-namespace writes, state
// writers, etag bookkeeping, credential and log-upload forwarders), _sync.cpp
// (synchronisation with the controller and the management product),
// _registration.cpp (provider registration and the initial-value files).
#include <QString>
#include <QStringList>

#include <functional>

#include "hintent/chintent.h"
#include "records/namespacerecords.h"
#include "records/arotaskqueuens.h"

class CJsonInterface;
class CNYRAdapter;
class CNYRInterface;

class CVEKMetadataInterface
{
public:
    // Result codes this class answers itself (others come from the
    // controller side or the local store unchanged).
    static constexpr int RESULT_OK = 0;
    static constexpr int RESULT_FAILED = 1;
    static constexpr int RESULT_CHANGED = 17; // HTTP 412: the document changed under us
    static constexpr int RESULT_NOT_FOUND = 72;
    static constexpr int RESULT_REFUSED = 127;

    // Neither pointer is owned; `offline` is the application's
    // offline-environment flag (kept, read by nothing here).
    CVEKMetadataInterface(CNYRInterface *nyr, CJsonInterface *store, bool offline);
    CVEKMetadataInterface(const CVEKMetadataInterface &other) = default;
    CVEKMetadataInterface &operator=(const CVEKMetadataInterface &other) = default;
    ~CVEKMetadataInterface();

    CNYRInterface *nyrInterface() const { return m_nyr; }
    CJsonInterface *jsonInterface() const { return m_store; }
    CNYRAdapter *adapter() const;
    bool isOfflineEnvironment() const { return m_offline; }

    // ---- routing ----
    // The local record class of a namespace name; any other text unchanged.
    static QString recordClassForNamespace(const QString &ns);
    // "updatetaskqueue", "xetasksettings" and "tasksettings" (exact text).
    static bool isLiveNamespace(const QString &ns);

    // ---- typed reads (vekmetadatainterface_reads.cpp) ----
    // Live namespaces: the controller cache's read, whose int, number, bool
    // and string forms throw std::runtime_error when the namespace was read
    // but the member is missing or of another type. Local namespaces never
    // throw: 0, 0.0, false, empty, null when the record does not load.
    int getInt(const QString &ns, const QString &key) const;
    double getNumber(const QString &ns, const QString &key) const;
    bool getBool(const QString &ns, const QString &key) const;
    QString getString(const QString &ns, const QString &key) const;
    QStringList getStringList(const QString &ns, const QString &key) const;
    HSharedPtr getObject(const QString &ns, const QString &key) const;
    HIntentList getObjectList(const QString &ns, const QString &key) const;

    // ---- other reads ----
    // Always local: a live namespace has no record and gives false.
    bool hasField(const QString &ns, const QString &key) const;
    int getSystemInventory(CHIntent &out) const;
    CKIVToolsNS loadToolsNS() const;
    CKIVToolsSettingsNS loadToolsSettingsNS() const;
    COperatingSystemSettingsNS loadOperatingSystemSettingsNS() const;
    CXETaskSettingsNS loadXETaskSettingsNS() const;
    CTaskSettingsNS loadTaskSettingsNS() const;
    bool isXEDataInitialised() const;
    QString getOperationMode() const;
    QString getControllerDateTime() const;
    QString getScheduleOption() const;
    int getScheduleState() const;
    bool isScheduledDeployPending() const;
    QString scheduleStatusText() const;
    static QString scheduleStateName(int state);
    QString getScheduledDateTime() const;
    int checkUpdateMode() const;
    int getUpdateMode() const;
    bool hasTaskQueueEntries() const;
    bool isKastraMode() const;
    int parseServerSettings() const;
    // The non-empty "MessageID" texts in list order, duplicates kept.
    static QStringList collectMessageIDs(const HIntentList &records);
    int getControllerVersion(int &generation, float &firmwareVersion, bool direct) const;
    int checkControllerVersion() const;
    bool isManagedByKordo() const;

    // ---- typed writes (vekmetadatainterface_writes.cpp) ----
    // Controller first, then the local record. Local namespaces answer the
    // local write's result (a failed controller write shows in the log and
    // marks the root or Settings record not write-synchronised); the live
    // namespaces, which have no local record, answer the controller's.
    int setString(const QString &ns, const QString &key, const QString &value);
    int setInt(const QString &ns, const QString &key, int value);
    int setNumber(const QString &ns, const QString &key, double value);
    int setBool(const QString &ns, const QString &key, bool value);
    int setObject(const QString &ns, const QString &key, const HSharedPtr &value);
    int setObjectList(const QString &ns, const QString &key, const HIntentList &value);

    // ---- whole-namespace writes ----
    // Local record first; "etag" and "isWriteSynced" are removed from the
    // caller's record before it is sent.
    int writeToolsSettingsNS(CKIVToolsSettingsNS &record);
    int writeToolsNS(CKIVToolsNS &record);
    int writeSystemInventory(const CKIVToolsSystemInventoryNS &record);
    int writeTaskSettingsNS(const CTaskSettingsNS &record);
    int writeXETaskSettingsNS(const CXETaskSettingsNS &record);
    int setXEData(const CHIntent &document);

    // ---- state writers ----
    int resetSettingsToIdle();
    void setScheduleStatus(int state);
    // `args` is one argument, or a comma-separated list when `splitArgs`.
    int addAdditionalMessage(const QString &messageId, const QString &args, bool splitArgs);
    void updateLastOperationTime();
    int updateOperationRequestor();
    void clearSystemInventory();
    // Stores a new controller etag on the local record and marks it
    // write-synchronised; an empty or unchanged etag changes nothing.
    void updateEtag(const QString &recordClass, const QString &etag);

    // ---- forwarders to the adapter and the log upload ----
    void setClientCredentials(const QString &user, const QString &password);
    int setCredentials(const QString &user, const QString &password);
    void reloadCredentials();
    int clearAroCredentials();
    int gatherOfflineLogs(const QString &stagingDirectory, const QString &logType);
    int writeLogChunks(int count, const QString &stagingDirectory, const QString &archivePath,
                       const QStringList &presentKeys);
    void revertBlobChunks();

    // ---- synchronisation (vekmetadatainterface_sync.cpp) ----
    QString getKIVVEKProviderType(QString &etag);
    int syncFromNyr(bool syncTools, bool syncXe, bool readTaskQueue, bool updateRequestor);
    int syncFromNyrToDB(bool syncTools, bool syncXe);
    int syncFromXe(bool followProductState = true);
    // The mirror's non-zero result when it failed (17: the product changed
    // its request), else the refresh read's.
    int syncToXe(bool messageOnly, bool replaceDocument);
    void syncXeTaskSettings();
    int syncTaskSettings(int taskIndex);
    int initNamespace(const QString &ns);
    void invalidateNamespace(const QString &ns);

    // ---- provider registration (vekmetadatainterface_registration.cpp) ----
    int registerProvider(bool force);
    // 0 when the file was read and parsed into `out`, else 1.
    static int loadInitialValues(const QString &path, CHIntent &out);

private:
    // A controller document's StagingDirectory the agent may not use is
    // replaced by the stored setting (one WARN names it): the controller
    // never chooses where root writes.
    void keepRefusedStagingDirectory(CHIntent &root) const;
    // Registers the provider again when `rc` is 72 and answers the repeated
    // call's result. The registration rewrites the controller's namespaces
    // from the local records, so the cached copy of `ns` (when named) is
    // dropped first: a change-only setter would otherwise find its new value
    // in the cache and send nothing. On 17 (the document changed under us)
    // the cached copy is dropped and the call repeated once, on a fresh read
    // and with no registration: the provider is there. Any other result
    // unchanged.
    int retryOnNotFoundOrChanged(int rc, const std::function<int()> &call, const QString &ns = QString());
    // The typed write: `remote` writes the controller (filling the etag),
    // `local` the record (class, etag, synchronised).
    int typedWrite(const QString &ns, const char *what, const std::function<int(QString &)> &remote,
                   const std::function<int(const QString &, const QString &, bool)> &local);

    bool m_offline = false;
    // The namespace records of the shared state record that executors copy;
    // the operations here build their own temporaries and never touch these.
    COperatingSystemSettingsNS m_operatingSystemSettings;
    CKIVToolsSettingsNS m_toolsSettings;
    CKIVToolsSystemInventoryNS m_systemInventory;
    CKIVToolsNS m_tools;
    CXETaskSettingsNS m_xeTaskSettings;
    CTaskSettingsNS m_taskSettings;
    CAROTaskQueueNS m_taskQueue;
    CNYRInterface *m_nyr = nullptr;     // not owned
    CJsonInterface *m_store = nullptr;  // not owned
};
