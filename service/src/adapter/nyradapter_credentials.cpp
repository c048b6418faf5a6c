// The stored controller credentials: the controller-details record with its
// pass phrase and encrypted passwords, and the key file holding the session
// key under that pass phrase.
//
// The command line and the service both read, change and save the record:
// every such sequence holds the record's lock (CRecordFile::Lock, the file
// "CVEKAroDetails.json.lock" beside it) and reads the record under it, and the
// key file changes under the same lock, so neither process ever saves a copy
// older than the other's last write, nor encrypts under a key the other just
// replaced.
//
// The record and the key file only decrypt as a pair, so a key change writes
// the new key file under a second name ("vek_aes.new") first, then the record,
// then renames the new key file over the old one, all under the record's
// lock. A process killed on the way leaves either the old pair with a stray
// new key file, or the new record with both key files; whoever next uses the
// store keeps the key file that opens the record and removes the other.
#include "nyradapter.h"

#include "global/cglobal.h"
#include "platform/cryptointerfacelinux.h"
#include "records/recordfile.h"
#include "records/vekarodetails.h"
#include "secrettext.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <sys/stat.h>

#include <memory>

namespace {

const QString kRecordClass = QStringLiteral("CVEKAroDetails");
const int kKeySize = 32;

QString fieldText(const CHIntent &record, const char *name)
{
    bool ok = false;
    const QString value = record.getString(QString::fromLatin1(name), &ok);
    return ok ? value : QString();
}

// The stored record, or null; a damaged file is kept aside first so that the
// record written in its place loses nothing that could still be looked at.
QString pendingKeyFile(const QString &keyFile)
{
    return keyFile + QStringLiteral(".new");
}

bool readKeyFile(const QString &path, QString &text)
{
    QByteArray bytes;
    if (!CGlobal::readRegularFile(path, bytes))
        return false;
    text = QString::fromUtf8(bytes);
    text.remove(QLatin1Char('\r'));
    wipeSecret(bytes);
    return true;
}

// True when `keyText` is the session key under the record's pass phrase.
bool keyOpensRecord(const QString &keyText, const CHIntent &record)
{
    CCryptoInterfaceLinux probe(kKeySize);
    return probe.importKey(CCryptoInterface::PassPhrase, fieldText(record, "passphrase"), false) == 0
        && probe.importKey(CCryptoInterface::SessionKey, keyText, true) == 0;
}

// True when the record folder exists and is not the agent's own (one ERROR
// line); each public operation asks once, before it touches a file.
bool folderRefused()
{
    struct stat st;
    return ::lstat(QFile::encodeName(CRecordFile::directory()).constData(), &st) == 0
        && !CRecordFile::checkDirectory();
}

HSharedPtr loadRecord()
{
    CRecordFile::State state = CRecordFile::State::Missing;
    HSharedPtr record = CRecordFile::load(kRecordClass, &state);
    if (!record && state == CRecordFile::State::Damaged)
        CRecordFile::keepAside(kRecordClass);
    return record;
}

} // namespace

int CNYRAdapter::storeFields(const StoreField *fields, int count, int providerType, bool certificate)
{
    CRecordFile::Lock lock(kRecordClass);
    if (!lock.isLocked())
        return 1;
    HSharedPtr record = loadRecord();
    if (!record) {
        VEK_LOG(LOG_INFO,
            certificate ? QStringLiteral("DB does not contain Aro certificate, creating a new entry")
                        : QStringLiteral("DB does not contain Aro credentials, creating a new entry"));
        record = HSharedPtr(new CVEKAroDetails());
    } else {
        VEK_LOG(LOG_INFO,
            certificate ? QStringLiteral("DB contain Aro certificate, updating the entry")
                        : QStringLiteral("DB contain Aro credentials, updating the entry"));
    }
    for (int i = 0; i < count; ++i)
        if (!fields[i].value.isEmpty() && !record->setString(QString::fromLatin1(fields[i].name), fields[i].value))
            return 1;
    if (providerType != 0 && !record->setLongLong(QStringLiteral("providertype"), providerType))
        return 1;
    if (!record->setBool(QStringLiteral("isread"), false))
        return 1;
    return CRecordFile::save(*record, kRecordClass) ? 0 : 1;
}

int CNYRAdapter::storeCredentials(
    const QString &passphrase, const QString &user, const QString &encryptedPassword, int providerType)
{
    const StoreField fields[] = {{"passphrase", passphrase}, {"username", user}, {"password", encryptedPassword}};
    return storeFields(fields, 3, providerType, false);
}

int CNYRAdapter::storeCertificate(const QString &passphrase, const QString &certificatePath, const QString &keyPath,
    const QString &encryptedKeyPassword, int providerType)
{
    const StoreField fields[] = {{"passphrase", passphrase}, {"certificatepath", certificatePath},
        {"privatekeypath", keyPath}, {"privatekeypassword", encryptedKeyPassword}};
    return storeFields(fields, 4, providerType, true);
}

int CNYRAdapter::loadCredentials(bool handOver)
{
    // The record and the key file are read as one pair.
    CRecordFile::Lock lock(kRecordClass);
    delete m_crypto;
    m_crypto = new CCryptoInterfaceLinux(kKeySize);
    if (settlePendingKey() != 0)
        return 1;
    const HSharedPtr record = CRecordFile::load(kRecordClass);
    if (!record)
        return 1;
    int rc = m_crypto->importKey(CCryptoInterface::PassPhrase, fieldText(*record, "passphrase"), false);
    if (rc != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to import passphrase key"));
        return rc;
    }
    QString keyText;
    if (!readKeyFile(m_keyfile, keyText)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to read from AES file"));
        return 1;
    }
    rc = m_crypto->importKey(CCryptoInterface::SessionKey, keyText, true);
    wipeSecret(keyText);
    if (rc != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to import session key"));
        return rc;
    }
    if (!handOver)
        return 0;

    VEK_LOG(LOG_INFO, QStringLiteral("Loading aro credentials"));
    const QString user = fieldText(*record, "username");
    const QString encryptedPassword = fieldText(*record, "password");
    QString password;
    if (!encryptedPassword.isEmpty() && m_crypto->decrypt(encryptedPassword, &password) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to decrypt aro credentials"));
        wipeSecret(password);
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Loading aro certificate"));
    const QString certificate = fieldText(*record, "certificatepath");
    const QString key = fieldText(*record, "privatekeypath");
    const QString encryptedKeyPassword = fieldText(*record, "privatekeypassword");
    QString keyPassword;
    if (!encryptedKeyPassword.isEmpty() && m_crypto->decrypt(encryptedKeyPassword, &keyPassword) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to decrypt aro certificate"));
        wipeSecret(keyPassword);
    }
    m_loadedusername = user;
    m_loadedpassword = encryptedPassword;
    m_loadedcertificatepath = certificate;
    if (!certificate.isEmpty())
        setClientCertificate(certificate, key, keyPassword);
    if (!user.isEmpty())
        setClientCredentials(user, password);
    wipeSecret(password);
    wipeSecret(keyPassword);
    return 0;
}

int CNYRAdapter::initializeKeys()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Initializing keys"));
    // The whole change runs under the record's lock, so that no other
    // process settles the pair half-way through.
    CRecordFile::Lock lock(kRecordClass);
    // The new keys take over only once the record and the key file both hold
    // them; until then the loaded ones still match what is stored.
    std::unique_ptr<CCryptoInterface> fresh(new CCryptoInterfaceLinux(kKeySize));
    VEK_LOG(LOG_DEBUG, QStringLiteral("Generate pass phrase using generateKey"));
    int rc = fresh->generateKey(CCryptoInterface::PassPhrase);
    if (rc != 0)
        return rc;
    VEK_LOG(LOG_DEBUG, QStringLiteral("Generate AES key"));
    rc = fresh->generateKey(CCryptoInterface::SessionKey);
    if (rc != 0)
        return rc;
    VEK_LOG(LOG_DEBUG, QStringLiteral("Export the AES key using passphrase"));
    QString keyText;
    rc = fresh->exportKey(CCryptoInterface::SessionKey, &keyText, true);
    if (rc != 0)
        return rc;
    VEK_LOG(LOG_DEBUG, QStringLiteral("Export the passphrase"));
    QString passphrase;
    rc = fresh->exportKey(CCryptoInterface::PassPhrase, &passphrase, false);
    if (rc != 0)
        return rc;

    // What is stored under the old session key is encrypted again under the
    // new one in the same write, or the new key file would strand it.
    const HSharedPtr before = CRecordFile::load(kRecordClass);
    QString reencrypted[2];
    const char *secretFields[2] = {"password", "privatekeypassword"};
    for (int i = 0; before && m_crypto && i < 2; ++i) {
        const QString stored = fieldText(*before, secretFields[i]);
        QString plain;
        if (!stored.isEmpty() && m_crypto->decrypt(stored, &plain) == 0 && fresh->encrypt(plain, &reencrypted[i]) != 0)
            reencrypted[i].clear();
        wipeSecret(plain);
    }

    if (!lock.isLocked()) {
        wipeSecret(passphrase);
        wipeSecret(keyText);
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to update Aro credentials to DB"));
        return 1;
    }
    const QString pending = pendingKeyFile(m_keyfile);
    VEK_LOG(LOG_DEBUG, QStringLiteral("Store AES key in file"));
    QByteArray keyBytes = keyText.toUtf8();
    wipeSecret(keyText);
    const bool keyWritten =
        CGlobal::isRegularFileOrMissing(m_keyfile) && CGlobal::replaceRegularFile(pending, keyBytes, 0600);
    wipeSecret(keyBytes);
    if (!keyWritten) {
        wipeSecret(passphrase);
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to write AES key to file"));
        CGlobal::removeFile(pending);
        return 1;
    }

    VEK_LOG(LOG_DEBUG, QStringLiteral("Store passphrase in DB"));
    VEK_LOG(LOG_DEBUG, QStringLiteral("Store provider type %1 in DB").arg(0));
    const StoreField fields[] = {
        {"passphrase", passphrase}, {"password", reencrypted[0]}, {"privatekeypassword", reencrypted[1]}};
    rc = storeFields(fields, 3, 0, false);
    wipeSecret(passphrase);
    if (rc != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to update Aro credentials to DB"));
        CGlobal::removeFile(pending);
        return rc;
    }
    if (::rename(QFile::encodeName(pending).constData(), QFile::encodeName(m_keyfile).constData()) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to write AES key to file"));
        // The old key file stays; so must the record that matches it.
        if (before)
            CRecordFile::save(*before, kRecordClass);
        else
            CRecordFile::remove(kRecordClass);
        CGlobal::removeFile(pending);
        return 1;
    }
    CGlobal::syncDirectoryOf(m_keyfile);
    delete m_crypto;
    m_crypto = fresh.release();
    return 0;
}

int CNYRAdapter::settlePendingKey()
{
    const QString pending = pendingKeyFile(m_keyfile);
    struct stat st;
    if (::lstat(QFile::encodeName(pending).constData(), &st) != 0)
        return 0;
    CRecordFile::Lock lock(kRecordClass);
    if (!lock.isLocked())
        return 1;
    // Another process may have settled it while this one waited.
    if (::lstat(QFile::encodeName(pending).constData(), &st) != 0)
        return 0;
    VEK_LOG(LOG_INFO, QStringLiteral("A key change was cut short; keeping the key file that opens the record"));
    const HSharedPtr record = CRecordFile::load(kRecordClass);
    QString keyText;
    const bool opens = record && readKeyFile(pending, keyText) && keyOpensRecord(keyText, *record);
    wipeSecret(keyText);
    if (opens) {
        if (::rename(QFile::encodeName(pending).constData(), QFile::encodeName(m_keyfile).constData()) != 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to write AES key to file"));
            return 1;
        }
        CGlobal::syncDirectoryOf(m_keyfile);
        return 0;
    }
    // The record still goes with the old key file.
    CGlobal::removeFile(pending);
    return 0;
}

int CNYRAdapter::settleKeys()
{
    if (settlePendingKey() != 0)
        return 1;
    QString keyText;
    const bool read = readKeyFile(m_keyfile, keyText);
    const bool empty = keyText.isEmpty();
    wipeSecret(keyText);
    if (read && empty) {
        VEK_LOG(LOG_INFO, QStringLiteral("File content is empty"));
        return initializeKeys();
    }
    if (read && !m_crypto) {
        // The keys on disk are taken when they load; new ones only when not.
        const int rc = loadCredentials(false);
        return rc == 1 ? initializeKeys() : rc;
    }
    return initializeKeys();
}

int CNYRAdapter::setCredentials(const QString &user, const QString &password)
{
    if (folderRefused())
        return 1;
    // The keys settled here are the ones the password is stored under.
    CRecordFile::Lock lock(kRecordClass);
    int rc = settleKeys();
    if (rc != 0)
        return rc;
    QString encrypted;
    rc = m_crypto->encrypt(password, &encrypted);
    if (rc != 0)
        return rc;
    rc = storeCredentials(QString(), user, encrypted, 0);
    if (rc != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to update Aro credentials to DB"));
        return rc;
    }
    m_loadedusername = user;
    m_loadedpassword = encrypted;
    setClientCredentials(user, password);
    return 0;
}

int CNYRAdapter::setCertificate(const QString &certificatePath, const QString &keyPath, const QString &keyPassword)
{
    if (folderRefused())
        return 1;
    CRecordFile::Lock lock(kRecordClass);
    int rc = settleKeys();
    if (rc != 0)
        return rc;
    QString encrypted;
    rc = m_crypto->encrypt(keyPassword, &encrypted);
    if (rc != 0)
        return rc;
    rc = storeCertificate(QString(), certificatePath, keyPath, encrypted, 0);
    if (rc != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to update Aro certificate to DB"));
        return rc;
    }
    m_loadedcertificatepath = certificatePath;
    setClientCertificate(certificatePath, keyPath, keyPassword);
    return 0;
}

int CNYRAdapter::clearFields(const char *const *names, int count, bool certificate)
{
    if (folderRefused())
        return 1;
    CRecordFile::Lock lock(kRecordClass);
    if (!lock.isLocked() || settlePendingKey() != 0)
        return 1;
    const HSharedPtr record = CRecordFile::load(kRecordClass);
    if (!record) {
        VEK_LOG(LOG_INFO,
            certificate ? QStringLiteral("DB does not contain Aro certificate, doing nothing")
                        : QStringLiteral("DB does not contain Aro credentials, doing nothing"));
        return 1;
    }
    VEK_LOG(LOG_INFO,
        certificate ? QStringLiteral("DB contain Aro certificate, removing it")
                    : QStringLiteral("DB contain Aro credentials, removing it"));
    for (int i = 0; i < count; ++i)
        if (!record->setString(QString::fromLatin1(names[i]), QString(""))) // empty, not null
            return 1;
    if (!CRecordFile::save(*record, kRecordClass))
        return 1;
    VEK_LOG(LOG_INFO, QStringLiteral("In success"));
    // The key file goes with the last secret it protects.
    if (fieldText(*record, certificate ? "username" : "certificatepath").isEmpty())
        CGlobal::removeFile(m_keyfile);
    return 0;
}

int CNYRAdapter::removeCertificate()
{
    static const char *const kFields[] = {"certificatepath", "privatekeypath", "privatekeypassword"};
    return clearFields(kFields, 3, true);
}

int CNYRAdapter::clearAroCredentials()
{
    static const char *const kFields[] = {"username", "password"};
    return clearFields(kFields, 2, false);
}

int CNYRAdapter::reloadCredentials()
{
    if (folderRefused())
        return 1;
    CRecordFile::Lock lock(kRecordClass);
    if (settlePendingKey() != 0)
        return 1;
    const HSharedPtr record = CRecordFile::load(kRecordClass);
    const QString user = record ? fieldText(*record, "username") : QString();
    const QString password = record ? fieldText(*record, "password") : QString();
    const QString certificate = record ? fieldText(*record, "certificatepath") : QString();

    if (!QFileInfo::exists(m_keyfile)) {
        // What the store had handed over goes with it; a certificate handed
        // over for this run alone (the command line's) is not the store's.
        if (!m_username.isEmpty() || !m_password.isEmpty() || !m_loadedcertificatepath.isEmpty())
            discardSession();
        return 0;
    }
    // Nothing to log in with.
    if ((user.isEmpty() || password.isEmpty()) && certificate.isEmpty())
        return 1;
    // Keys loaded and what they loaded is still what is stored: nothing to do.
    const bool unchanged =
        user == m_loadedusername && password == m_loadedpassword && certificate == m_loadedcertificatepath;
    const bool holding = (!m_username.isEmpty() && !m_password.isEmpty()) || !m_certificatepath.isEmpty();
    if (m_crypto && holding && unchanged)
        return 1;
    if (m_crypto)
        discardSession();
    return loadCredentials(true);
}

int CNYRAdapter::takeUpStoredCredentials(bool *reloaded)
{
    if (reloaded)
        *reloaded = false;
    // Reading the flag, reloading and marking the record read are one step:
    // a store by the command line in between would otherwise be marked read
    // without ever being taken up.
    CRecordFile::Lock lock(kRecordClass);
    const HSharedPtr record = CRecordFile::load(kRecordClass);
    if (!record)
        return 0;
    bool ok = false;
    if (record->getBool(QStringLiteral("isread"), &ok) && ok)
        return 0;
    reloadCredentials();
    if (reloaded)
        *reloaded = true;
    if (!record->setBool(QStringLiteral("isread"), true))
        return 1;
    return CRecordFile::save(*record, kRecordClass) ? 0 : 1;
}

int CNYRAdapter::markCredentialsUnread()
{
    CRecordFile::Lock lock(kRecordClass);
    const HSharedPtr record = CRecordFile::load(kRecordClass);
    if (!record)
        return 1;
    if (!record->setBool(QStringLiteral("isread"), false))
        return 1;
    return CRecordFile::save(*record, kRecordClass) ? 0 : 1;
}
