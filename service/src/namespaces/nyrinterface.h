#pragma once
// CNYRInterface: the namespace synchronisation object. It works through the
// data-store adapter it is given (not owned).
//
// Definitions by area: nyrinterface.cpp (construction),
// nyrinterface_logupload.cpp (the engine logs into the controller's BLOB store,
// and the start-up gatherer of them).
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

private:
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
