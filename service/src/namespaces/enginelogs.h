#pragma once
// What the log upload needs of the update-engine driver: whether the engine in
// a directory uses the newer file names, and the gathering of its logs into
// one archive. The driver registers its implementation at start; with none
// registered there is nothing to gather.
#include <QString>

class CEngineLogs
{
public:
    virtual ~CEngineLogs();

    virtual bool isRUKDebrandedVersion(const QString &directory) = 0;
    // Gathers the engine's logs of `engineDirectory` and puts the archive's
    // path into `archivePath`; true when an archive was produced. The integer
    // arguments are handed through as the caller gives them.
    virtual bool gatherEngineLogs(const QString &logType, int first, int second, const QString &engineDirectory,
                                  QString &archivePath, int third, bool newNames) = 0;

    // The process-wide implementation (not owned); nullptr when none.
    static CEngineLogs *registered();
    static void setRegistered(CEngineLogs *engineLogs);
};
