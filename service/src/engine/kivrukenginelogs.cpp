/*
 * Hands the log upload's two requests about the engine driver on to CKIVRUKAdapter, unchanged but
 * for the integer flags, which become bool on the way, so no state is kept here between calls.
 */
#include "kivrukenginelogs.h"

#include "engine/kivrukadapter.h"

bool CKIVRUKEngineLogs::isRUKDebrandedVersion(const QString &directory)
{
    return CKIVRUKAdapter::isRUKDebrandedVersion(directory);
}

bool CKIVRUKEngineLogs::gatherEngineLogs(const QString &logType, int preferEngineScript, int copyToLogsDirectory,
                                         const QString &engineDirectory, QString &archivePath, int addVekLogs,
                                         bool newNames)
{
    return CKIVRUKAdapter::gatherEngineLogs(logType, preferEngineScript != 0, copyToLogsDirectory != 0,
                                            engineDirectory, archivePath, addVekLogs != 0, newNames);
}
