/*
 * Sets up certificate log-in in three stages: a version gate, console questions, then a trial
 * log-in followed by the store. execute() runs the gate first, so nobody is asked for a key on a
 * controller that cannot use it. It leaves both paths and the password in members, which
 * addCertificate() reads, so that method relies on execute() having filled them.
 */
#include "settings/addcertificatecommandexecutor.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"

#include <QFileInfo>

namespace {

// The lowest firmware that takes certificate log-ins, and its generation.
const int kMinGeneration = 5;
// The f suffix matters: the float nearest 2.1 lies just below the double 2.1, so against a double
// limit a version read as exactly 2.1 would be refused.
const float kMinFirmware = 2.1f;
const int kRefusalAuditCode = 7;

} // namespace

CAddCertificateCommandExecutor::CAddCertificateCommandExecutor(bool automode, bool silent,
                                                               CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                                               const HIntentList &parameters)
    : CCommandExecutor(automode, silent, metadata), m_adapter(adapter), m_parameters(parameters)
{
}

CAddCertificateCommandExecutor::~CAddCertificateCommandExecutor()
{
    // The password stays no longer in memory than the executor.
    m_privateKeyPassword.fill(QLatin1Char(' '));
}

bool CAddCertificateCommandExecutor::isCommandAllowed()
{
    int generation = 0;
    float version = 0.0f;
    QString versionText;
    // A null adapter counts as a failed read. Either case refuses with a log entry only, and
    // execute() then returns 15 just as it does for firmware that is too old.
    if (!m_adapter || m_adapter->getControllerVersion(generation, version, versionText, true) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to get Aro version"));
        return false;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Aro version is %1, %2").arg(generation).arg(QString::number(version, 'g', 6)));
    if (generation >= kMinGeneration && version >= kMinFirmware)
        return true;
    displayMessage(
        QStringLiteral("Adding certificates is supported only for Aro 5 with version greater than or equal to 2.10"),
        true, true, SeverityInfo, kRefusalAuditCode);
    return false;
}

int CAddCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RefusedResult;
    m_certificatePath.clear();
    // Only the first parameter counts, and only under the exact name FILENAME. Anything else
    // leaves the path empty, which the check below reports as a missing file.
    if (!m_parameters.isEmpty() && m_parameters.first()) {
        bool ok = false;
        if (m_parameters.first()->getString(QStringLiteral("parameter_name"), &ok) == QLatin1String("FILENAME"))
            m_certificatePath = m_parameters.first()->getString(QStringLiteral("parameter_value"), &ok);
    }
    const QString missing = QStringLiteral("The file %1 is not present in the provided location");
    if (m_certificatePath.isEmpty() || !QFileInfo::exists(m_certificatePath)) {
        displayMessage(missing.arg(m_certificatePath), true, true, SeverityError);
        return 1;
    }
    m_privateKeyPath = CGlobal::readConsoleLine(QStringLiteral("Enter private key path :"), true).trimmed();
    if (m_privateKeyPath.isEmpty() || !QFileInfo::exists(m_privateKeyPath)) {
        displayMessage(missing.arg(m_privateKeyPath), true, true, SeverityError);
        return 1;
    }
    const QString hasPassword =
        CGlobal::readConsoleLine(QStringLiteral("Does private key has an associated password(yes/no) :"), true)
            .trimmed();
    // A password kept from an earlier run must not be tried with this key; an empty one stands for
    // a key without a password.
    m_privateKeyPassword.clear();
    // The word may stand anywhere in the answer and in any case: "YES" leads to the password
    // question, while "y" does not.
    if (hasPassword.contains(QLatin1String("yes"), Qt::CaseInsensitive))
        m_privateKeyPassword = CGlobal::readConsoleLine(QStringLiteral("Enter private key password :"), false).trimmed();
    return addCertificate() == 0 ? 0 : 1;
}

int CAddCertificateCommandExecutor::addCertificate()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Adding the certificate"));
    // Must come before the test: isControllerReachable() is given no credentials, so the
    // certificate has to be on the adapter already.
    m_adapter->setClientCertificate(m_certificatePath, m_privateKeyPath, m_privateKeyPassword);
    QString etag;
    int result = 1;
    QString text;
    if (!m_adapter->isControllerReachable(etag)) {
        text = QStringLiteral("Aro connection was unsuccessful. Try again or verify Aro is in CAC mode and that this "
                              "certificate has been imported");
    } else if (m_adapter->setCertificate(m_certificatePath, m_privateKeyPath, m_privateKeyPassword) == 0) {
        text = QStringLiteral(
            "Successfully connected to Aro. Use the command vek -clearcertificate to clear stored Aro certificate.");
        result = 0;
    } else {
        text = QStringLiteral("Error while saving certificate to database.");
    }
    CGlobal::printConsole(text, true);
    VEK_LOG(LOG_INFO, text);
    return result;
}
