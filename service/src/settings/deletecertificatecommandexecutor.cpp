/*
 * Removes the stored Aro certificate through the adapter, provided that no deployment is in
 * progress. execute asks isCommandAllowed first, which reads RequestStatus from the settings
 * namespace and explains a refusal to the user itself. A missing adapter is reported like a failed
 * removal, with result 1.
 */
#include "settings/deletecertificatecommandexecutor.h"

#include "adapter/nyradapter.h"
#include "global/constants.h"
#include "namespaces/vekmetadatainterface.h"
#include "settings/settingstext.h"

CDeleteCertificateCommandExecutor::CDeleteCertificateCommandExecutor(bool automode, bool silent,
                                                                     CVEKMetadataInterface *metadata,
                                                                     CNYRAdapter *adapter)
    : CCommandExecutor(automode, silent, metadata), m_metadataInterface(metadata), m_adapter(adapter)
{
}

CDeleteCertificateCommandExecutor::~CDeleteCertificateCommandExecutor() = default;

bool CDeleteCertificateCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    // These three states block the removal; any other status, an empty one included, lets it go
    // ahead. The metadata pointer is used unchecked and must not be null.
    if (settingstext::isAnyOf(state, {"Staging", "Installing", "Activating"})) {
        displayMessage(
            QStringLiteral("Current deploy status is %1. Aro certificates cannot be cleared in this state").arg(state));
        return false;
    }
    return true;
}

int CDeleteCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    if (m_adapter && m_adapter->removeCertificate() == 0) {
        displayMessage(QStringLiteral("Removed Aro certificate details from database."));
        return 0;
    }
    displayMessage(QStringLiteral("Unable to remove Aro certificate details from database."));
    return 1;
}
