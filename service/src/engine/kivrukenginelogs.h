#pragma once
// The engine adapter's answer to what the log upload needs of the engine
// driver (CEngineLogs). main registers one at start.
#include "namespaces/enginelogs.h"

class CKIVRUKEngineLogs : public CEngineLogs
{
public:
    bool isRUKDebrandedVersion(const QString &directory) override;
    // The integer flags are preferEngineScript, copyToLogsDirectory and
    // addVekLogs (non-zero: true); `newNames` asks for the debug-log folder.
    bool gatherEngineLogs(const QString &logType, int preferEngineScript, int copyToLogsDirectory,
                          const QString &engineDirectory, QString &archivePath, int addVekLogs,
                          bool newNames) override;
};
