#include "settings/importkeyscommandexecutor.h"

#include "engine/securityutility.h"
#include "global/constants.h"
#include "namespaces/vekmetadatainterface.h"

CImportKeysCommandExecutor::CImportKeysCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                                       CNYRInterface * /*nyrInterface*/,
                                                       const QSharedPointer<CSecurityUtility> &security,
                                                       const HIntentList &parameters)
    : CCommandExecutor(automode, silent, metadata),
      m_metadataInterface(metadata),
      m_security(security),
      m_parameters(parameters)
{
}

CImportKeysCommandExecutor::~CImportKeysCommandExecutor() = default;

bool CImportKeysCommandExecutor::isCommandAllowed()
{
    bool wellFormed = false;
    for (const HSharedPtr &record : m_parameters) {
        if (!record)
            continue;
        bool ok = false;
        const QString value = record->getString(QStringLiteral("parameter_value"), &ok);
        if (!value.isEmpty()) {
            m_keyDirectory = value;
            wellFormed = true;
        }
    }
    const QString requestStatus = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    if (requestStatus.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0) {
        displayMessage(QStringLiteral("The Import of public keys has failed since the status is Installing."));
        return false;
    }
    return wellFormed;
}

int CImportKeysCommandExecutor::execute()
{
    if (!isCommandAllowed() || !m_security) {
        displayMessage(QStringLiteral("The Import of public keys has failed. The command was not structured correctly."));
        return 1;
    }
    const int result = m_security->importPublicKeys(m_keyDirectory);
    if (result == 0)
        displayMessage(QStringLiteral("The Import of the public keys has been successfully done."));
    else
        displayMessage(QStringLiteral("The Import of public keys has failed. Check Logs for more details."));
    return result;
}
