#pragma once
// CNYRInterface: the namespace synchronisation object. It works through the
// data-store adapter it is given (not owned).
//
// Definitions by area: nyrinterface.cpp (construction),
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

#include "namespaces/namespacerecords.h"
#include "taskqueue/arotaskqueuens.h"

class CHIntent;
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
    int getUpdateMode() const { return m_updateMode; }
    // The controller-queued (cloud-managed) modes 86 to 89.
    bool isKastraMode() const;
    bool hasTaskQueueEntries() const { return m_taskQueueCount > 0; }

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
