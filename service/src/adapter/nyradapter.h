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
// nyradapter_credentials.cpp (the credential store and its key file).
#include <QString>

#include <memory>

class CCryptoInterface;
class CRedfishLib;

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
    int clearAroCredentials();
    QString keyFile() const { return m_keyfile; }

private:
    struct StoreField
    {
        const char *name;
        QString value;
    };
    // Loads (or starts) the record, sets the non-empty fields and a non-zero
    // provider type, clears "isread" and saves it; 0 or 1.
    int storeFields(const StoreField *fields, int count, int providerType, bool certificate);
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
};
