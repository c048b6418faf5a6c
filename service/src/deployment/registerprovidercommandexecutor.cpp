/*
 * Passes a forced provider registration straight to the metadata interface and returns its answer
 * unchanged; `execute` does not ask the gate, which would allow it anyway, and no request state is
 * read or written here.
 */
#include "deployment/registerprovidercommandexecutor.h"

#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"

CRegisterProviderCommandExecutor::CRegisterProviderCommandExecutor(bool automode, bool silent,
                                                                   CVEKMetadataInterface *metadata)
    : CCommandExecutor(automode, silent, metadata), m_metadataInterface(metadata)
{
}

CRegisterProviderCommandExecutor::~CRegisterProviderCommandExecutor() = default;

bool CRegisterProviderCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRegisterProviderCommandExecutor::execute()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Performing provider registration"));
    return m_metadataInterface->registerProvider(true);
}
