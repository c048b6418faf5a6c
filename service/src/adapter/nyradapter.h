#pragma once
// CNYRAdapter: the one gateway to the controller's REST data store. It keeps
// the REST path table of the controller's interface, the inter-process lock
// file held around every controller exchange, the controller session (made on
// first need) and the stored controller credentials with their key file.
//
// The in-memory user name and password are kept scrambled; no password, key
// password, pass phrase or session key ever reaches a log.
//
// Definitions by area: nyradapter.cpp (construction, path table, lock),
// nyradapter_client.cpp (kept credentials, the session),
// nyradapter_credentials.cpp (the credential store and its key file),
// nyradapter_media.cpp (virtual media, controller time and state, diagnosis),
// nyradapter_registration.cpp (provider registration, recovery, removal).
#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

#include "hintent/chintent.h"

class CAROTaskQueueNS;
class CCryptoInterface;
class CKIVToolsDeployResultNS;
class CKIVToolsNS;
class CKIVToolsSettingsNS;
class CKIVToolsSystemInventoryNS;
class CRedfishLib;
class CTaskSettingsNS;
class CXETaskSettingsNS;
class INamespaceContentCheck;

// MessageId of the last controller error body the adapter could read; empty
// until one was found, never cleared. Written under the adapter's lock; read
// it through lastControllerMessageId() from other threads.
extern QString g_aroErrorMsgId;
QString lastControllerMessageId();

class CNYRAdapter
{
public:
    // Only `redfish` matters: the base directory is always "/opt/vek/bin".
    CNYRAdapter(const QString &applicationDir, bool flag, bool redfish);
    ~CNYRAdapter();
    CNYRAdapter(const CNYRAdapter &) = delete;
    CNYRAdapter &operator=(const CNYRAdapter &) = delete;

    // ---- lock (nyradapter.cpp) ----
    // Exclusive advisory lock of "arorest.lock", waiting as long as another
    // process holds it; 0, or 1 without a lock file or on any error.
    int lock();
    int unlock();
    QString lockPath() const { return m_lockpath; }

    bool isRedfish() const { return m_redfish; }
    QString baseDirectory() const { return m_basedir; }
    QString settingsDataFile() const { return m_settingsdatafile; }

    // ---- kept credentials and the session (nyradapter_client.cpp) ----
    void setClientCredentials(const QString &user, const QString &password);
    void setClientCertificate(const QString &certificate, const QString &key, const QString &keyPassword);
    // The kept user name and password in plain form; one that does not
    // unscramble comes back empty.
    void getClientCredentials(QString &user, QString &password) const;
    void getClientCertificate(QString &certificate, QString &key, QString &keyPassword) const;
    // Creates the session when there is none yet (after the lock is taken).
    void ensureClient();
    CRedfishLib *session() const { return m_redfishlib; }
    CCryptoInterface *crypto() const { return m_crypto; }
    bool clientCreated() const { return m_clientcreated; }

    // ---- stored credentials (nyradapter_credentials.cpp) ----
    // All answer 0 on success.
    int loadCredentials(bool handOver);
    int storeCredentials(
        const QString &passphrase, const QString &user, const QString &encryptedPassword, int providerType);
    int storeCertificate(const QString &passphrase, const QString &certificatePath, const QString &keyPath,
        const QString &encryptedKeyPassword, int providerType);
    int initializeKeys();
    int setCredentials(const QString &user, const QString &password);
    int setCertificate(const QString &certificatePath, const QString &keyPath, const QString &keyPassword);
    int removeCertificate();
    // Brings keys, kept credentials and session in line with what is stored
    // (what callers know as getStoredCredentials).
    int reloadCredentials();
    // The service's side of the record's "isread" handshake, each under the
    // record's lock with the record read under it. At a polling pass: when
    // the record exists and is not marked read, reload what is stored, mark
    // it read and save (0, or 1 when the save fails; `reloaded` tells
    // whether anything was taken up).
    int takeUpStoredCredentials(bool *reloaded = nullptr);
    // When the service stops: the record marked not read (1 without one).
    int markCredentialsUnread();
    int clearAroCredentials();
    QString keyFile() const { return m_keyfile; }

    // ==== exchanges with the data store (nyradapter_exchange.cpp) ====
    // Up to three tries s_retryDelayMs apart (22, 124 and 125 stop at once);
    // a successful write is read back and answers that read. 1 when the
    // lock cannot be taken.
    // With `ifMatch` a PUT or PATCH is sent only if the resource still has
    // that tag: 17 (412) when it changed, and then no further try.
    int callWithRetry(const QString &operation, const QString &path, QByteArray &response, const QString &body,
                      QString &etag, const QString &ifMatch = QString());
    // callWithRetry with the record as JSON; a failure's error body gives
    // g_aroErrorMsgId.
    int performOperation(const QString &operation, const QString &path, QByteArray &response, QString &etag,
                         const CHIntent &body, const QString &ifMatch = QString());
    // The If-Match tag of the exchange in progress ("" for none): what a
    // stand-in exchange sees of it.
    QString currentIfMatch() const { return m_currentIfMatch; }
    void relogin();
    int getTpmState();
    // `direct`: over the host channel without a REST log-in (before any
    // credentials exist). `versionText` is the version as the controller
    // writes it ("2.30").
    int getControllerVersion(int &generation, float &firmwareVersion, QString &versionText, bool direct);
    // 0 when the controller is new enough (generation 5, or 4 from 2.30), 25
    // when not, else the read's failure.
    int checkControllerVersion(QString &versionText);
    int getSecurityState(QString &state);
    // The members of a JSON file (a data file, the recovery file): 0 read, 1
    // missing or unreadable, 2 when it does not parse (an ERROR names the
    // file, once per path and process; the caller gives up at once, since
    // asking the controller again cannot mend it).
    static int getHIntentFromJSONFile(const QString &path, CHIntent &record, bool dataFile = true);
    // True once a data file (the agent's own initial values and provider
    // description) did not parse in this process: what needs it, the
    // registration and the command run on it, then fails at once.
    static bool dataFileUnparsed();
    // The checks of root and Settings documents asked by the validated reads
    // and writes; by default (and for null) the namespace records' own. Not
    // owned.
    void setContentCheck(const INamespaceContentCheck *check) { m_contentCheck = check; }
    const INamespaceContentCheck &contentCheck() const;

    // The wait between tries (a setting, so tests need not wait) and how it
    // is waited (CGlobal::sleepMs).
    static int s_retryDelayMs;
    static void (*s_retrySleep)(int milliseconds);
    // The process's stop request (a service told to stop; none by default):
    // once it is set, a call makes its one try only (no pause, no further
    // try, no re-login and repeat, no read-back), and the default pause ends
    // within a second of it.
    static bool (*s_stopCheck)();
    static bool stopRequested() { return s_stopCheck && s_stopCheck(); }

    // One raw exchange: operation, path, body, reply body, reply ETag; answers
    // a result code. By default the session's; tests give a stand-in.
    using Exchange = std::function<int(const QString &, const QString &, const QString &, QByteArray &, QString &)>;
    void setExchange(Exchange exchange) { m_exchange = std::move(exchange); }
    // The firmware version read (generation, version, version text); by
    // default the session's.
    // The compressed upload of a registry or schema; by default the session's.
    using Upload = std::function<int(const QString &path, const char *data, int length)>;
    void setUpload(Upload upload) { m_upload = std::move(upload); }
    using VersionRead = std::function<int(bool direct, int &, float &, QString &)>;
    void setVersionRead(VersionRead read) { m_versionRead = std::move(read); }

    // ==== reads (nyradapter_reads.cpp) ====
    // Namespace names in lower case: "" (root), "settings", "tasksettings",
    // "systeminventory", "deployresults", "kivserversettings" (sub-names
    // "firmwaredriverbaselinesettings", "xetasksettings"), "updatetaskqueue".
    QString namespaceUrl(const QString &name, const QString &subName) const;
    int restGet(const QString &uri, HSharedPtr &record, QString &etag, bool mock);
    int getResource(const QString &uri, HSharedPtr &record, QString &etag);
    // With `ifMatch`: only while the resource still carries that tag (17 when not).
    int putResource(const HSharedPtr &body, const QString &uri, QString &etag, const QString &ifMatch = QString());
    int patchResource(const HSharedPtr &body, const QString &uri, const QString &unused, QString &etag);
    int getNamespace(const QString &name, CHIntent &record, QString &etag, const QString &subName = QString());
    int getRootNamespace(CKIVToolsNS &ns, QString &etag);
    int getSettings(CKIVToolsSettingsNS &ns, QString &etag);
    int getTaskSettings(CTaskSettingsNS &ns, QString &etag);
    int getSystemInventory(CHIntent &record, QString &etag);
    int getDeployResults(CHIntent &record, QString &etag);
    int getBaselineSettings(CHIntent &record, QString &etag);
    int getXeTaskSettings(CHIntent &record, QString &etag);
    bool isRegistered(QString &etag);
    int getTaskQueue(CAROTaskQueueNS &ns, QString &etag);
    // Outputs not found keep what the caller passed in; 0 when every GET
    // succeeded.
    int discoverNamespaces(QString &providerUri, QString &agentHref, QString &agentType, QString &settingsHref);

    // ==== writes (nyradapter_writes.cpp) ====
    int sendToNamespace(const CHIntent &body, const QString &namespaceName, const QString &operation, QString &etag,
                        const QString &subName = QString());
    int putRootNamespace(CKIVToolsNS &ns, QString &etag);
    int putRootDefaults(CKIVToolsNS &ns, QString &etag);
    int putSettings(CKIVToolsSettingsNS &ns, QString &etag, const QString &ifMatch = QString());
    int putSettingsNamespace(CKIVToolsSettingsNS &ns, QString &etag) { return putSettings(ns, etag); }
    int putTaskSettings(CTaskSettingsNS &ns, QString &etag);
    int putTaskSettingsDefaults(CTaskSettingsNS &ns);
    int putSystemInventory(CKIVToolsSystemInventoryNS &ns, QString &etag);
    int putSystemInventoryNamespace(CKIVToolsSystemInventoryNS &ns, QString &etag)
    {
        return putSystemInventory(ns, etag);
    }
    int putDeployResults(CKIVToolsDeployResultNS &ns, QString &etag);
    int patchXeTaskSettings(CXETaskSettingsNS &ns, QString &etag);
    // One member of `source` (type code: 0 bool, 1 int, 2 double, 3 text,
    // 4 64-bit int, 5 record, 6 list of records); 1 and no request when the
    // source lacks it.
    int patchRootField(const CHIntent &source, const QString &field, int type, QString &etag);
    int patchSettingsField(const CHIntent &source, const QString &field, int type, QString &etag);
    int patchTaskSettingsField(const CHIntent &source, const QString &field, int type, QString &etag);
    int patchBaselineSettingsField(const CHIntent &source, const QString &field, int type, QString &etag);
    static bool copyFieldByType(const CHIntent &source, CHIntent &target, const QString &field, int type);
    int putCompressed(const QString &operation, const QString &path, const char *data, int length);
    int registerRegistries();
    int registerSchemas();
    int postProvider(QString &etag);
    int deleteSession(QString &etag);
    int downloadComponent(const QString &uri, const QString &targetPath, bool mock);

    // ==== virtual media, controller time and state, diagnosis (nyradapter_media.cpp) ====
    // Finds the virtual-media device for a media type, walking Managers ->
    // manager -> VirtualMedia -> device; each type keeps its own device.
    int findVirtualMedia(QString &path, const QString &mediaType, QString &etag);
    // The same walk over the legacy "links"/"href" layout.
    int findVirtualMediaLegacy(QString &path, const QString &mediaType, QString &etag);
    int getVirtualMediaPath(QString &path, const QString &mediaType);
    bool isVirtualMediaMounted(const QString &mediaType, QString &etag);
    // 0, 1 (no device), 21, 29 (no free connection) or the PATCH's failure.
    int mountImage(const QString &imageUrl, const QString &mediaType, QString &etag);
    int unmountImage(const QString &mediaType);
    // The controller's text as it sends it; "" when it cannot be read.
    QString getControllerDateTime(QString &etag);
    // Outputs untouched unless 0.
    int getCacState(bool &certificateLogin, bool &strictCac);
    bool isControllerReachable(QString &etag);
    bool isManagedByKordo();
    // Tells the user on the console, once per adapter, why the controller
    // cannot be reached.
    void diagnoseCommunicationFailure();

    // ==== provider registration (nyradapter_registration.cpp) ====
    int registerProvider(CKIVToolsNS &root, CKIVToolsSettingsNS &settings, CKIVToolsSystemInventoryNS &inventory,
                         bool force);
    void recoverRegistration();
    // 0 when removed or when the provider list holds no entry of the agent;
    // a list that cannot be read gives its failure.
    int deregisterProvider(QString &etag);

private:
    struct StoreField
    {
        const char *name;
        QString value;
    };
    // Loads (or starts) the record, sets the non-empty fields and a non-zero
    // provider type, clears "isread" and saves it; 0 or 1.
    int storeFields(const StoreField *fields, int count, int providerType, bool certificate);
    // Keys for a new secret: those of the key file when none are loaded yet,
    // else new ones. 0 or the failing step's result.
    int settleKeys();
    // Finishes or drops a key change that a killed process left half-done:
    // keeps whichever key file opens the record. 0, or 1 when the record
    // cannot be locked or the kept key file cannot be put in place.
    int settlePendingKey();
    // Empties the named fields of the stored record; the key file goes when
    // the other kind of log-in is not stored either. 0 or 1.
    int clearFields(const char *const *names, int count, bool certificate);
    // Drops the kept credentials, keys and session.
    void discardSession();
    void createLockFile();
    void fillPathTable();

    // ---- members, in their order ----
    QString m_basedir;
    QString m_settingsdatafile;
    QString m_username; // scrambled
    QString m_password; // scrambled
    QString m_certificatepath;
    QString m_privatekeypath;
    QString m_privatekeypassword;
    QString m_arosessionid;
    QString m_toolpath;
    QString m_tooldir;
    QString m_rootpath;
    QString m_serversettingspath;
    QString m_vmediapath;
    bool m_vmediafound = false;
    bool m_registered = false;
    bool m_redfish = false;
    QString m_sessionlocation;
    // REST paths and data files, in the path table's order.
    QString m_sessionspath;
    QString m_providerspath;
    QString m_managerspath;
    QString m_managerpath;
    QString m_systempath;
    QString m_registryenpath;
    QString m_registryjppath;
    QString m_schemaenpath;
    QString m_settingsschemaenpath;
    QString m_tasksettingsschemaenpath;
    QString m_inventoryschemaenpath;
    QString m_schemajppath;
    QString m_settingsschemajppath;
    QString m_tasksettingsschemajppath;
    QString m_inventoryschemajppath;
    QString m_vmedia2path;
    QString m_vmedia1path;
    QString m_datetimepath;
    QString m_providerfile;
    QString m_registryenfile;
    QString m_registryjpfile;
    QString m_schemafile;
    QString m_settingsschemafile;
    QString m_tasksettingsschemafile;
    QString m_inventoryschemafile;
    QString m_oemkey;
    CCryptoInterface *m_crypto = nullptr;
    CRedfishLib *m_redfishlib = nullptr;
    bool m_clientcreated = false;
    QString m_keyfile;
    bool m_diagnosed = false;
    int m_lockfd = -1;

    QString m_lockpath;
    // What the last hand-over loaded from the record: a reload that finds the
    // same takes nothing up again.
    QString m_loadedusername;
    QString m_loadedpassword;
    QString m_loadedcertificatepath;

    // ---- exchanges ----
    // The file lock keeps processes apart, not the threads of this one (the
    // progress watcher shares this adapter): lock() also holds this mutex,
    // which guards the session, its making and discarding, and the flags.
    std::mutex m_mutex;
    // Making, replacing or discarding the session from outside an exchange:
    // the mutex and, when there is a lock file, the file lock.
    class HandOver
    {
    public:
        explicit HandOver(CNYRAdapter &adapter);
        ~HandOver();
        HandOver(const HandOver &) = delete;
        HandOver &operator=(const HandOver &) = delete;

    private:
        CNYRAdapter &m_adapter;
        bool m_fileLocked = false;
    };
    const INamespaceContentCheck *m_contentCheck = nullptr;
    Exchange m_exchange;
    VersionRead m_versionRead;
    Upload m_upload;
    // lock(), logging "Unable to lock arorest.lock" when it fails.
    bool lockForExchange();
    int exchangeOnce(const QString &operation, const QString &path, const QString &body, QByteArray &response,
                     QString &etag, const QString &ifMatch);
    // The last try's result with the read-back decision of callWithRetry.
    int tryLocked(const QString &operation, const QString &path, QByteArray &response, const QString &body,
                  QString &etag, const QString &ifMatch);
    QString m_currentIfMatch;
    // A read whose document the content check (when given) must pass.
    using ContentCheck = bool (INamespaceContentCheck::*)(const CHIntent &) const;
    int validatedRead(const QString &name, CHIntent &target, CHIntent &scratch, QString &etag, ContentCheck check,
                      const QString &failure, bool keep404);
    int patchField(const CHIntent &source, const QString &field, int type, QString &etag, const QString &ns,
                   const QString &subName);
    int uploadCompressed(const QString &file, const QStringList &paths);
    QString dataFilePath(const QString &relative) const;

    // ---- media, registration ----
    QHash<QString, QString> m_vmediapaths; // lower-case media type -> device path
    int walkVirtualMedia(QString &path, const QString &mediaType, QString &etag, bool legacy);
    // The device path for a mount or eject, logged; false when none.
    bool devicePathForWrite(QString &path, const QString &mediaType);
    QString registerSequenceFile() const;
    int undoRegistration(int sequence, int failure);
};
