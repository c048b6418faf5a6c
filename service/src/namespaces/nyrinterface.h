#pragma once
// CNYRInterface: the namespace synchronisation object. It works through the
// data-store adapter it is given (not owned).
//
// It keeps one cached record per namespace it knows and reads a namespace
// from the controller only when its cache is not loaded (or a read is
// forced), so that one automode pass or one command reads each namespace at
// most once. Only the controller's task queue is read at every request.
//
// Namespace names are exact, case-sensitive texts: "KIVVEK", "Settings",
// "SystemInventory", "tasksettings", "KivServerSettings", "xetasksettings",
// "updatetaskqueue". Every read and write passes an entity-tag text that the
// adapter fills with the tag of the controller's reply.
//
// Definitions by area: nyrinterface.cpp (construction),
// nyrinterface_cache.cpp (namespace reads into the caches, copies, whole-record
// writes, the product's task settings carried into the agent's),
// nyrinterface_reads.cpp (typed reads of one member, controller time, small
// queries), nyrinterface_productstate.cpp (the product's request state and
// install options, the product settings check),
// nyrinterface_logupload.cpp (the engine logs into the controller's BLOB store,
// and the start-up gatherer of them), nyrinterface_updatemode.cpp (legacy or
// controller-queued updates), nyrinterface_writes.cpp (one-member writes and
// the agent's bookkeeping), nyrinterface_sync.cpp (the management product's
// request into the agent's Settings), nyrinterface_mirror.cpp (the agent's
// state into the product's InstallState).
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include "hintent/chintent.h"
#include "records/namespacerecords.h"
#include "records/arotaskqueuens.h"

class CNYRAdapter;

class CNYRInterface
{
public:
    // Exchanges nothing with the controller: every cache starts as its
    // class's default record, not loaded.
    CNYRInterface(CNYRAdapter *adapter, bool offlineEnvironment, bool miniIso);
    ~CNYRInterface();
    CNYRInterface(const CNYRInterface &) = delete;
    CNYRInterface &operator=(const CNYRInterface &) = delete;

    CNYRAdapter *adapter() const { return m_adapter; }
    bool isOfflineEnvironment() const { return m_offlineEnvironment; }
    bool isMiniIso() const { return m_miniIso; }

    // ==== cache (nyrinterface_cache.cpp) ====
    // Brings the cache of `ns` up to date: 0 when read or when nothing had to
    // be read (loaded, unknown name, skipped), else the adapter's result.
    int readNamespace(const QString &ns, QString &etag, bool force);
    // Clears the loaded flag(s) of "KIVVEK", "Settings", "SystemInventory"
    // and "KivServerSettings"; other names do nothing.
    void invalidateNamespace(const QString &ns);
    // A copy of the cached record, without reading; empty for an unknown name.
    CHIntent getNamespaceRecord(const QString &ns) const;
    bool isNamespaceLoaded(const QString &ns) const;
    bool isBaselineSettingsValid() const { return m_baselineSettingsValid; }

    // Copies of whole cached records: the namespace is read first (forced
    // when asked), the cache copied into `out` whatever the read gave, and
    // the read's result answered.
    int copyBaselineSettings(COperatingSystemSettingsNS &out, QString &etag, bool force);
    int copySettings(CKIVToolsSettingsNS &out, QString &etag, bool force);
    int copyRootNamespace(CKIVToolsNS &out, QString &etag, bool force);
    int copyXeTaskSettings(CXETaskSettingsNS &out, QString &etag);
    int copyTaskSettings(CTaskSettingsNS &out, QString &etag);
    // 1 and `out` untouched while the inventory was never read successfully.
    int copySystemInventory(CKIVToolsSystemInventoryNS &out, QString &etag, bool force);

    // Whole-record writes: the cache takes the record, then the adapter
    // writes the cache; no loaded flag changes.
    int setSystemInventory(const CHIntent &record, QString &etag);
    int setSettings(const CHIntent &record, QString &etag);
    int setRootNamespace(const CHIntent &record, QString &etag);
    int setXeTaskSettings(const CHIntent &record, QString &etag);
    int setTaskSettings(const CHIntent &record, QString &etag);

    // The management product's task settings, when they pass their check,
    // become the agent's "tasksettings"; the product read's result, or the
    // write's.
    int copyXeTaskSettingsToAgent();

    // ==== typed reads and small queries (nyrinterface_reads.cpp) ====
    // Each reads the namespace first; a namespace that cannot be read gives
    // the failure value (0, "", 0.0, false) without throwing. A member that
    // is absent, of another type or unreadable throws std::runtime_error.
    int getInt(const QString &ns, const QString &key, QString &etag);
    QString getString(const QString &ns, const QString &key, QString &etag);
    double getDouble(const QString &ns, const QString &key, QString &etag);
    bool getBool(const QString &ns, const QString &key, QString &etag);
    // No type check, no throw: null or empty for an absent member. The
    // records returned are copies, never the cache's.
    HSharedPtr getObject(const QString &ns, const QString &key, QString &etag);
    HIntentList getObjectList(const QString &ns, const QString &key, QString &etag);
    QStringList getStringList(const QString &ns, const QString &key, QString &etag);
    bool hasMember(const QString &ns, const QString &key, QString &etag);

    // True when the product's baseline settings hold both "Downgrade" and
    // "Rewrite".
    bool hasXeForceOptions();
    // The controller's date and time text; up to three tries
    // s_dateTimeRetryWaitMs apart, "" when unavailable.
    QString getControllerDateTimeWithRetry(QString &etag);
    // The non-empty "MessageID" texts of the records, in order.
    static QStringList getMessageIds(const HIntentList &records);
    // Schedule state (1 Idle .. 8 Completed) as code or status text.
    QString getScheduleStatusText() const;
    int getScheduleState() const { return m_scheduleState; }
    int getControllerVersion(int &generation, float &firmwareVersion, QString &versionText, bool direct);
    bool isManagedByKordo();
    int getUpdateMode() const { return m_updateMode; }
    // The controller-queued (cloud-managed) modes 86 to 89.
    bool isKastraMode() const;
    bool hasTaskQueueEntries() const { return m_taskQueueCount > 0; }

    // The wait between date-time tries and how it is waited (a setting, so
    // tests need not wait).
    static int s_dateTimeRetryWaitMs;
    static void (*s_dateTimeSleep)(int milliseconds);

    // ==== product request state, install options, settings check (nyrinterface_productstate.cpp) ====
    // Fills four booleans of `options` ("Rewrite", "Downgrade",
    // "FirmwareOnly", "SoftwareOnly") from the product's baseline settings;
    // a null `options` gets a fresh record. Always 0.
    int buildInstallationOptions(const CHIntent &baselineSettings, HSharedPtr &options);
    // Removes "AdditionalMessageIDs" from the agent's Settings and, with
    // `alsoXe` while the product is the requestor, from the product's
    // "InstallState". Each document is written only after its read succeeded,
    // with the read's tag as If-Match; a write refused for a changed tag is
    // decided again once on a fresh read. The result of the last write (or
    // of the read that failed).
    int clearAdditionalMessageIDs(bool alsoXe);
    // 0 in the controller-queued modes; -1 when either record lacks its
    // "InstallState" (or `a` its "State"); else the case-blind comparison of
    // the two "State" texts.
    int compareInstallState(const CHIntent &a, const CHIntent &b) const;
    // Whether the agent may write its state into the product's InstallState:
    // `fresh` just read from the controller, `cached` the copy held here.
    bool mayUpdateXeInstallState(const CHIntent &fresh, const CHIntent &cached) const;
    // 0 when every member of the cached baseline settings (and of its
    // InstallState) is known and valid; 1 at the first that is not.
    int parseServerSettings() const;

    // ---- log upload (nyrinterface_logupload.cpp) ----
    // Gathers the update engine's logs of the staging directory and stores the
    // archive in chunks in the BLOB namespace "tmp": 0 uploaded; 1 gathering or
    // the count write failed; 61 empty archive; 62 no scratch file; 63 a chunk
    // write failed (the count then reads 0).
    int gatherOfflineLogs(const QString &stagingDirectory, const QString &logType);
    // Writes `count` chunks of the archive; `presentKeys` are deleted before
    // their chunk is written. 0, or 1 after the count was set back to 0.
    int writeLogChunks(int count, const QString &stagingDirectory, const QString &archivePath,
                       const QStringList &presentKeys);
    // Sets the stored chunk count to 0.
    void revertBlobChunks();

    // In place of the adapter's generic operation (verb, path, response,
    // etag, body): a test puts a stand-in here.
    using DataStoreOperation =
        std::function<int(const QString &, const QString &, QByteArray &, QString &, const CHIntent &)>;
    void setDataStoreOperation(DataStoreOperation operation) { m_operation = std::move(operation); }

    // The start-up gatherer that main registers with CGlobal: its own adapter
    // and interface, offline.
    static int gatherErrorLogs(const QString &toolDirectory, bool redfish, bool miniIso, const QString &stagingPath,
                               const QString &logType);

    // The upload's scratch files and its lock live here ("/opt/vek/tmp").
    static QString scratchDirectory();


    // ==== update-mode decision (nyrinterface_updatemode.cpp) ====
    // How updates are driven, decided at every automode pass.
    enum UpdateMode {
        UpdateModeUndetermined = 1,       // the task queue could not be read in full
        UpdateModeQueueEmpty = 84,        // queued updates on, the controller's queue empty
        UpdateModeLegacy = 85,            // baseline requests; also any non-Redfish controller
        UpdateModeQueuedPending = 86,     // the first queued item waits
        UpdateModeQueuedRebootRequired = 87,
        UpdateModeQueuedInProgress = 88,
        UpdateModeQueuedCompleted = 89,
    };
    // Decides, keeps the code (getUpdateMode) and answers it.
    int shouldUseQueuedUpdate();
    // Reads the queue and its count: 0 empty, 1 the item read failed, 86 a
    // pending item first, 88 one in progress first, 89 neither.
    int classifyTaskQueue();
    // getUpdateMode, isKastraMode and hasTaskQueueEntries read what it kept.

    // ==== one-member writes and bookkeeping (nyrinterface_writes.cpp) ====
    // A value equal to the cached one (texts case-sensitive; a missing member
    // reads as the record getter's failure value) sends nothing and answers
    // 0. Otherwise the cache takes the value and the controller gets a PATCH
    // of that one member ("SystemInventory": PUT of the whole record,
    // "xetasksettings": PATCH of the whole record). Records and lists are
    // always sent. Other namespace names write nothing and answer 0; a failed
    // namespace read answers its code before anything changes.
    int setString(const QString &ns, const QString &key, const QString &value, QString &etag);
    int setInt(const QString &ns, const QString &key, int value, QString &etag);
    int setNumber(const QString &ns, const QString &key, double value, QString &etag);
    int setBool(const QString &ns, const QString &key, bool value, QString &etag);
    int setObject(const QString &ns, const QString &key, const HSharedPtr &value, QString &etag);
    int setObjectList(const QString &ns, const QString &key, const HIntentList &value, QString &etag);
    // "OperationMode" of Settings (empty when missing); the read's result.
    int getOperationMode(QString &mode);
    // "@odata.type" (Redfish) or "Type" of the root namespace; the read's result.
    int getRootNamespaceType(QString &type, QString &etag);
    // "LastOperationTime" = now, UTC, "yyyy-MM-ddThh:mm:ssZ".
    int setLastOperationTime(QString &etag);
    bool hasValidBaselineSettings();
    // "OperationRequestor" from the product's request state.
    int updateOperationRequestor(QString &etag);
    // Optionally reads the task queue anew (its result is the answer) and
    // optionally decides the requestor and stamps the operation time.
    int setOperationRequestor(bool readTaskQueue, bool updateRequestor, QString &etag);
    // RequestStatus "Idle", MessageID "", AdditionalMessageIDs [],
    // UriBaseline "None", UriBaselineVersion "", each attempted in this order;
    // the first failure's code, else 0.
    int resetSettingsToIdle(QString &etag);
    int clearSystemInventory();
    // Keeps the schedule state code and writes its text into Settings'
    // Schedule; 1 without a Schedule record.
    int setScheduleStatus(int state, QString &etag);

    // ==== product request into the agent (nyrinterface_sync.cpp) ====
    // 1 when the product's settings were not read or hold no InstallState,
    // else the result of the last schedule or permission write.
    int syncFromXe(QString &etag, bool followProductState);
    void syncSchedule(const QString &productState, const CHIntent &baselineSettings, HSharedPtr &schedule,
                      QString &etag);
    int syncTaskSettings(int taskIndex);

    // ==== agent state into the product (nyrinterface_mirror.cpp) ====
    // 0 nothing to mirror or mirrored (a failed mirroring write is logged
    // only); 1 the product's settings unreadable; 17 the product changed its
    // state meanwhile (the agent's request marked failed by phase); else the
    // failed RequestStatus write's code.
    int mirrorStateToXe(QString &etag, bool messageOnly, bool replaceDocument);
    // 1 when the product's state must not be overwritten or the agent has no
    // MessageID; else the write's result. With `replaceDocument` the PUT is
    // conditional on the tag of its GET; a change in between is read again
    // and decided once more, a second one answers 17.
    int mirrorInstallStateToXe(const COperatingSystemSettingsNS &fresh, bool replaceDocument);
    int mirrorMessageToXe(const COperatingSystemSettingsNS &fresh);
    // Settings' AdditionalMessageIDs become ten records, the first this
    // message, then the state is mirrored (whole document).
    int syncAdditionalMessages(const QString &messageId, const QString &args, bool splitArgs);

protected:
    // The one place the kept update-mode code changes. Its readers also
    // serve the codes the decision never gives (90, 91), which a subclass
    // can keep here.
    void keepUpdateMode(int code) { m_updateMode = code; }

private:
    // ---- writes ----
    // The cached record behind a writable namespace name; null for others.
    CHIntent *writableCache(const QString &ns);
    // Sends member `key` of the cache of `ns` with its field type code.
    int sendMember(const QString &ns, const QString &key, int typeCode, QString &etag);
    using MemberTest = std::function<bool(const CHIntent &)>;
    using MemberAssign = std::function<void(CHIntent &)>;
    // The shared road of the setters; `unchanged` null: always sent.
    int writeMember(const QString &ns, const QString &key, int typeCode, QString &etag, const MemberTest &unchanged,
                    const MemberAssign &assign);
    // ---- synchronisation ----
    // The gate of syncFromXe: whether the product's request may be followed.
    bool mayFollowXeRequest(const QString &productState, const QString &agentState, bool followProductState,
                            QString &etag);
    // Copies the product's request fields into Settings.
    void followXeRequest(const CHIntent &installState, const QString &productState, bool followProductState,
                         QString &etag);
    // ---- mirroring ----
    // mirrorInstallStateToXe; `attempted` tells whether a write was sent.
    int writeXeInstallState(const COperatingSystemSettingsNS &fresh, bool replaceDocument, bool &attempted);
    int writeXeMessage(const COperatingSystemSettingsNS &fresh, bool &attempted);
    // ---- cache ----
    // The cached record of a namespace name; null for a name not cached here.
    const CHIntent *cachedRecord(const QString &ns) const;
    // The read of the agent's root, Settings or inventory namespace, with the
    // write that fills a namespace answered empty.
    int readAgentNamespace(const QString &ns, QString &etag);
    int readTaskSettingsNamespace(QString &etag);
    int readBaselineSettingsNamespace(QString &etag);
    int readXeTaskSettingsNamespace(QString &etag);
    // The typed reads' common road: the cached member `key` of `ns`, checked
    // to be present and of `typeId`; null when the namespace cannot be read.
    const CHIntent *memberForTypedRead(const QString &ns, const QString &key, int typeId, QString &etag);

    // ---- product request state ----
    // One read-clear-write of "AdditionalMessageIDs": the agent's Settings
    // or the product's baseline settings.
    int clearSettingsMessageIds();
    int clearProductMessageIds();

    // One BLOB operation: the BLOB tool's argument text through "kivgooey".
    int blobOperation(const QString &arguments, QByteArray &response);
    int blobOperation(const QString &arguments);
    // Writes `data` into a new private scratch file named after `stem`; its
    // path, or "" when it cannot be made.
    static QString writeScratchFile(const QString &stem, const QByteArray &data);

    bool m_offlineEnvironment = false;
    bool m_miniIso = false;
    QString m_binDirectory;
    QString m_settingsFile;
    // Caches of the controller's namespaces.
    COperatingSystemSettingsNS m_baselineSettings;
    CKIVToolsSettingsNS m_settings;
    CKIVToolsSystemInventoryNS m_systemInventory;
    CKIVToolsNS m_root;
    CXETaskSettingsNS m_xeTaskSettings;
    CTaskSettingsNS m_taskSettings;
    CAROTaskQueueNS m_taskQueue;
    CNYRAdapter *m_adapter = nullptr; // not owned
    int m_taskQueueCount = 0;
    bool m_rootLoaded = false;
    bool m_settingsLoaded = false;
    bool m_systemInventoryLoaded = false;
    bool m_baselineSettingsRead = false;
    bool m_baselineSettingsValid = false;
    bool m_xeTaskSettingsLoaded = false;
    bool m_taskSettingsLoaded = false;
    int m_scheduleState = 1;
    int m_updateMode = 85;
    DataStoreOperation m_operation;
};
