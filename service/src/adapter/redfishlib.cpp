// Session object, kept credentials, security state, firmware version and TPM.
#include "redfishlib.h"
#include "secrettext.h"

#include "commands/paskchannel.h"
#include "commands/status.h"
#include "global/cglobal.h"
#include "smbios/smbiosreader.h"

#include <QRegularExpression>

namespace {

struct SecurityStateRow
{
    uint32_t state;
    const char *text;
    const char *logLine;
};

// A state missing from this table is reported as unknown. Value 5, for example, yields the text
// "FIPS" and its log line.
const SecurityStateRow kSecurityStates[] = {
    {3, "Production", "Aro is in Production mode"},
    {4, "High Security", "Aro is in High Security mode"},
    {5, "FIPS", "Aro is in FIPS mode"},
    {6, "CNSA", "Aro is in CNSA mode"},
};

} // namespace

CRedfishLib::CRedfishLib(const QString &user, const QString &password, bool redfish, const QString &certificatePath,
    const QString &privateKeyPath, const QString &privateKeyPassword)
    : m_username(user)
    , m_password(password)
    , m_certificatepath(certificatePath)
    , m_privatekeypath(privateKeyPath)
    , m_privatekeypassword(privateKeyPassword)
    , m_redfish(redfish)
{
    // The session's channel needs the channel module for as long as it lives.
    PaskInitialize(nullptr);
    // The channel can be opened only after the module has been initialised above, and the login
    // below comes after the open.
    m_channel.Open(0);
    m_extraHeaders.Set("X-KSVO-NYR-PROVIDER-ID", providerId().toLatin1().constData(), true);
    // A failed login is logged and construction still completes, so having an object does not
    // prove that a session exists.
    const int rc = login(false);
    if (rc != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Login to Aro failed with %1").arg(rc));
}

CRedfishLib::~CRedfishLib()
{
    // The order mirrors the constructor in reverse: log out while the channel is still open, close
    // the channel if this object owns it, then terminate the module.
    m_client.Logout();
    if (m_channel.Handle() && m_channel.Owned())
        m_channel.Close();
    PaskTerminate();
    wipeSecret(m_password);
    wipeSecret(m_privatekeypassword);
}

QString CRedfishLib::providerId() const
{
    return m_redfish ? QStringLiteral("VEK-PROVIDER") : QStringLiteral("KIVVEK-PROVIDER");
}

// Stores the new pair and leaves the login to loginIfPending. An empty user or password is
// ignored, and an unchanged pair does not disturb the current session.
void CRedfishLib::setCredentials(const QString &user, const QString &password)
{
    if (user.isEmpty() || password.isEmpty())
        return;
    if (user == m_username && password == m_password)
        return;
    m_username = user;
    // The old password is wiped before the assignment, as afterwards this member no longer leads
    // to the old text.
    wipeSecret(m_password);
    m_password = password;
    m_loginPending = true;
}

void CRedfishLib::loginIfPending()
{
    if (!m_loginPending)
        return;
    // Cleared before the attempt, so a failed login is not repeated on every call; the flag has to
    // be set again first.
    m_loginPending = false;
    m_client.Reset();
    if (login(true) != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to login to Aro"));
}

void CRedfishLib::setAroCertificate(
    const QString &certificatePath, const QString &privateKeyPath, const QString &privateKeyPassword)
{
    VEK_LOG(LOG_INFO, QStringLiteral("In setAroCertificate of redfishlib"));
    m_certificatepath = certificatePath;
    m_privatekeypath = privateKeyPath;
    // An empty password keeps the stored one, whereas both paths are replaced even by empty
    // strings.
    if (!privateKeyPassword.isEmpty()) {
        wipeSecret(m_privatekeypassword);
        m_privatekeypassword = privateKeyPassword;
    }
}

// On an unknown state the result is 1 and the caller's text is left unchanged.
int CRedfishLib::getSecurityState(QString &state)
{
    const uint32_t value = Aro::GetSecurityState(&m_channel);
    for (const SecurityStateRow &row : kSecurityStates) {
        if (row.state == value) {
            VEK_LOG(LOG_INFO, QString::fromLatin1(row.logLine));
            state = QString::fromLatin1(row.text);
            return 0;
        }
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Security State in Aro is unknown"));
    reportRefusedChannel();
    return 1;
}

bool CRedfishLib::reportRefusedChannel()
{
    // The channel module gives up on a secured channel whose set-up the
    // controller refuses (no certificate to exchange), instead of trying it
    // again for a minute; each call that meets it says why.
    if (m_channel.LastStatus() != PASK_COMMAND_FAILED)
        return false;
    VEK_LOG(LOG_ERROR, QStringLiteral("Aro refused to set up the secured channel (certificate exchange failed, "
                                      "status %1)")
                           .arg(m_channel.LastStatus()));
    return true;
}

// Both outputs are written only after a match. Empty text returns 1 without the warning that
// unmatched text gets.
int CRedfishLib::firmwareVersionFromText(const QString &text, int &generation, float &version)
{
    if (text.isEmpty())
        return 1;
    // "Aro 5 version 1.40" gives generation 5 and version 1.40. The pattern wants two decimals, so
    // "2.7" fails, and being unanchored it reads "1.405" as 1.40.
    static const QRegularExpression pattern(QStringLiteral("Aro ([45]) version ([0-9]+\\.[0-9][0-9])"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to get firmwareversion"));
        return 1;
    }
    generation = match.captured(1).toInt(nullptr, 10);
    version = match.captured(2).toFloat();
    return 0;
}

int CRedfishLib::getFirmwareVersion(PaskChannel *channel, int &generation, float &version)
{
    return firmwareVersionFromText(QString::fromStdString(Aro::GetFirmwareVersionString(channel)), generation, version);
}

int CRedfishLib::getFirmwareVersion(int &generation, float &version)
{
    return getFirmwareVersion(&m_channel, generation, version);
}

// The result follows the return-code style, not a truth value: 0 means that the TPM is enabled.
int CRedfishLib::getTpmState()
{
    return kivsrv::IsTpmEnabled() ? 0 : 1;
}
