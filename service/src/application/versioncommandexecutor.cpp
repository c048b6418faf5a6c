/*
 * Reports the version through the base's displayMessage, so under automode or silent the text
 * reaches only the log, and returns 0 for both forms.
 */
#include "application/versioncommandexecutor.h"

#include "global/constants.h"

CVersionCommandExecutor::CVersionCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                                 bool shortForm)
    : CCommandExecutor(automode, silent, metadata), m_shortForm(shortForm)
{
}

CVersionCommandExecutor::~CVersionCommandExecutor() = default;

bool CVersionCommandExecutor::isCommandAllowed()
{
    return true;
}

int CVersionCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 0;
    if (m_shortForm) {
        displayMessage(VEK_VERSION_TEXT);
        return 0;
    }
    displayMessage(VEK_COPYRIGHT_NOTICE);
    // One arg() call fills both places, so a percent sign in the name is not taken for a marker.
    displayMessage(QStringLiteral("%1 version %2").arg(VEK_PRODUCT_NAME, VEK_VERSION_TEXT));
    return 0;
}
