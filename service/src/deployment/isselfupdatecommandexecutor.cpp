/*
 * Answers from the stored flag alone, without looking for a running update process.
 */
#include "deployment/isselfupdatecommandexecutor.h"

#include "global/constants.h"
#include "namespaces/vekmetadatainterface.h"

CIsSelfUpdateCommandExecutor::CIsSelfUpdateCommandExecutor(bool automode, bool silent,
                                                           CVEKMetadataInterface *metadata)
    : CCommandExecutor(automode, silent, metadata), m_metadataInterface(metadata)
{
}

CIsSelfUpdateCommandExecutor::~CIsSelfUpdateCommandExecutor() = default;

bool CIsSelfUpdateCommandExecutor::isCommandAllowed()
{
    return true;
}

int CIsSelfUpdateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // Outside queued mode, CInstallFinishCommandExecutor lowers this flag once it has handled a
    // self-update, and the answer then turns to "no".
    const bool selfUpdate = m_metadataInterface->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
    displayMessage(selfUpdate ? QStringLiteral("yes") : QStringLiteral("no"), true, true, SeverityInfo);
    return 1;
}
