// Kept credentials and the controller session made on first need.
#include "nyradapter.h"

#include "global/cglobal.h"
#include "platform/cryptointerface.h"
#include "redfishlib.h"
#include "secrettext.h"

#include <cstring>

namespace {

QString scrambled(const QString &plain)
{
    // Empty input stays empty, because reloadCredentials tests the kept fields with isEmpty() to
    // tell whether a log-in is held.
    if (plain.isEmpty())
        return QString();
    QByteArray bytes = plain.toUtf8();
    char *text = CGlobal::scrambleText(bytes.constData());
    // Overwrites this UTF-8 copy only; the caller still owns its own plain text.
    bytes.fill('\0');
    const QString result = text ? QString::fromLatin1(text) : QString();
    delete[] text; // scrambled text holds nothing readable
    return result;
}

QString unscrambled(const QString &kept)
{
    if (kept.isEmpty())
        return QString();
    char *text = CGlobal::unscrambleText(kept.toLatin1().constData());
    if (!text)
        return QString();
    const QString result = QString::fromUtf8(text);
    // The wipe has to come before delete[], while the buffer still belongs to this function.
    std::memset(text, 0, std::strlen(text));
    delete[] text;
    return result;
}

} // namespace

void CNYRAdapter::setClientCredentials(const QString &user, const QString &password)
{
    // Held to the end of the function, so an exchange on another thread never sees new credentials
    // with the old session.
    const HandOver handOver(*this);
    m_username = scrambled(user);
    m_password = scrambled(password);
    if (m_redfishlib)
        m_redfishlib->setCredentials(user, password);
    else
        m_redfishlib =
            new CRedfishLib(user, password, m_redfish, m_certificatepath, m_privatekeypath, m_privatekeypassword);
    m_clientcreated = true;
}

void CNYRAdapter::setClientCertificate(const QString &certificate, const QString &key, const QString &keyPassword)
{
    const HandOver handOver(*this);
    m_certificatepath = certificate;
    m_privatekeypath = key;
    m_privatekeypassword = keyPassword;
    // An existing session is changed in place, so pointers from session() stay valid. When
    // loadCredentials hands over both kinds, this call comes first and may create the session;
    // setClientCredentials then updates that same object.
    if (m_redfishlib) {
        m_redfishlib->setAroCertificate(certificate, key, keyPassword);
    } else {
        QString user, password;
        getClientCredentials(user, password);
        m_redfishlib = new CRedfishLib(user, password, m_redfish, certificate, key, keyPassword);
        wipeSecret(password);
    }
    m_clientcreated = true;
}

void CNYRAdapter::getClientCredentials(QString &user, QString &password) const
{
    user = unscrambled(m_username);
    password = unscrambled(m_password);
}

void CNYRAdapter::getClientCertificate(QString &certificate, QString &key, QString &keyPassword) const
{
    certificate = m_certificatepath;
    key = m_privatekeypath;
    keyPassword = m_privatekeypassword;
}

// Takes no HandOver itself: the caller already holds the lock, and the mutex behind it is not
// recursive.
void CNYRAdapter::ensureClient()
{
    if (m_clientcreated)
        return;
    QString user, password;
    getClientCredentials(user, password);
    delete m_redfishlib;
    m_redfishlib =
        new CRedfishLib(user, password, m_redfish, m_certificatepath, m_privatekeypath, m_privatekeypassword);
    wipeSecret(password);
    m_clientcreated = true;
}

void CNYRAdapter::discardSession()
{
    const HandOver handOver(*this);
    m_username.clear();
    m_password.clear();
    m_certificatepath.clear();
    m_privatekeypath.clear();
    wipeSecret(m_privatekeypassword);
    // Forgetting what was loaded keeps reloadCredentials from taking the stored record for
    // unchanged.
    m_loadedusername.clear();
    m_loadedpassword.clear();
    m_loadedcertificatepath.clear();
    m_clientcreated = false;
    // With no keys loaded, settleKeys tries a non-empty key file before it generates new keys.
    delete m_crypto;
    m_crypto = nullptr;
    delete m_redfishlib;
    m_redfishlib = nullptr;
}
