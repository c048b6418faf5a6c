// Log-in order by security state, and re-login.
#include "redfishlib.h"

#include "credentials/credentials.h"
#include "global/cglobal.h"
#include "secrettext.h"
#include "security/security.h"

#include <cstring>

void CRedfishLib::closeChannel()
{
    const uint32_t status = m_channel.Close();
    VEK_LOG(LOG_INFO, QStringLiteral("Channel close return code is %1").arg(status));
}

void CRedfishLib::replaceChannel()
{
    uint32_t status;
    if (m_channel.Handle() && m_channel.Owned()) {
        status = m_channel.Close();
        if (status == 0)
            status = m_channel.Open(0);
    } else if (m_channel.Handle()) {
        status = 95;
    } else {
        status = m_channel.Open(0);
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Channel create return code is %1").arg(status));
    if (status != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to create channel"));
}

void CRedfishLib::attach()
{
    // Attaching again keeps the transport, which follows the holder's handle.
    m_client.UseLocalServer(&m_channel);
}

void CRedfishLib::usePasswordOnChannels(QByteArray &user, QByteArray &password)
{
    kivsrv::CredentialRecord record;
    std::memset(&record, 0, sizeof record);
    record.type = kivsrv::CredentialTypeUserPassword;
    record.user.userName = user.data();
    record.user.password = password.data();
    const int status = PaskUseCredentials(&record);
    if (status != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to pass credentials to the channel, status %1").arg(status));
}

int CRedfishLib::login(bool reset)
{
    PaskInitialize(nullptr);
    if (reset)
        closeChannel();
    replaceChannel();
    QString state;
    getSecurityState(state);
    const bool production = state == QLatin1String("Production");

    int rc = -1;
    bool done = false;
    if (!m_certificatepath.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Passing available Aro certificate to login"));
        QByteArray certificate = m_certificatepath.toUtf8();
        QByteArray key = m_privatekeypath.toUtf8();
        QByteArray keyPassword = m_privatekeypassword.toLocal8Bit();
        kivsrv::CredentialRecord record;
        std::memset(&record, 0, sizeof record);
        record.type = kivsrv::CredentialTypeCertificate;
        record.cert.certificateFile = certificate.data();
        record.cert.privateKeyFile = key.data();
        record.cert.keyPassword = keyPassword.isEmpty() ? nullptr : keyPassword.data();
        if (production) {
            PaskSetSecurityDisabled();
        } else {
            // Reading the state already secured the channel without
            // credentials; only a fresh channel signs in with the certificate.
            closeChannel();
            replaceChannel();
            PaskClearSecurityDisabled();
        }
        attach();
        rc = m_client.Login(&record);
        keyPassword.fill('\0');
        // A certificate alone cannot log in in Production: that session then
        // logs in without credentials below, as one holding nothing does.
        done = rc == 0 || (m_username.isEmpty() && !production);
    }
    if (!done && !m_username.isEmpty()) {
        done = true;
        if (!m_password.isEmpty()) {
            if (production) {
                VEK_LOG(LOG_INFO, QStringLiteral("Aro is in production mode, passing default credentials"));
                PaskSetSecurityDisabled();
                attach();
                rc = m_client.Login("", "");
            } else {
                closeChannel();
                replaceChannel();
                PaskClearSecurityDisabled();
                VEK_LOG(LOG_INFO, QStringLiteral("Passing available Aro credentials to login"));
                attach();
                QByteArray user = m_username.toUtf8();
                QByteArray password = m_password.toUtf8();
                // The channel module keeps the credentials it was first given
                // and secures every later channel with them: after a refused
                // certificate, or a password refused before these were handed
                // over, it would try those again.
                usePasswordOnChannels(user, password);
                rc = m_client.Login(user.constData(), password.constData());
                password.fill('\0');
            }
        }
    }
    if (!done) {
        if (production) {
            PaskSetSecurityDisabled();
            VEK_LOG(LOG_DEBUG, QStringLiteral("Performing login in production mode"));
            attach();
            rc = m_client.Login("", "");
        } else {
            PaskClearSecurityDisabled();
            rc = m_client.UseLocalServer(&m_channel);
        }
    }
    if (!m_redfish)
        m_client.SetOmitODataVersion(true);
    VEK_LOG(LOG_INFO, QStringLiteral("In CRedfishLib(), retCode of login is %1").arg(rc));
    PaskTerminate();
    return rc;
}

void CRedfishLib::relogin()
{
    QString state;
    if (getSecurityState(state) != 0 || state != QLatin1String("Production"))
        return;
    m_client.Reset();
    if (login(true) != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to login to Aro"));
}
