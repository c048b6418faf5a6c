/*
 * Removes the stored controller credentials through the metadata interface, once a gate on the
 * request status has let the command through. execute() calls that gate itself, so callers need
 * not ask first.
 */
#include "settings/cleararocredscommandexecutor.h"

#include "namespaces/vekmetadatainterface.h"
#include "settings/settingstext.h"

CClearAROCredsCommandExecutor::CClearAROCredsCommandExecutor(bool automode, bool silent,
                                                             CVEKMetadataInterface *metadata)
    : CCommandExecutor(automode, silent, metadata)
{
}

CClearAROCredsCommandExecutor::~CClearAROCredsCommandExecutor() = default;

bool CClearAROCredsCommandExecutor::isCommandAllowed()
{
    // Read at each call rather than at construction, so the gate judges the current status. Staged
    // is not in the list: a finished stage does not block the clearing.
    const QString state = m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    if (settingstext::isAnyOf(state, {"Staging", "Installing", "Activating"})) {
        displayMessage(
            QStringLiteral("Current deploy status is %1. Aro credentials cannot be cleared in this state").arg(state));
        return false;
    }
    return true;
}

int CClearAROCredsCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    if (m_metadata->clearAroCredentials() == 0) {
        displayMessage(QStringLiteral("Removed Aro credentials from database."));
        return 0;
    }
    displayMessage(QStringLiteral("Unable to remove Aro credentials from database."));
    return 1;
}
