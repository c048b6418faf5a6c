// Database start-up and error-time log gathering.
#include "cglobal.h"
#include "logger.h"

#include "hintent/chintent.h"
#include "hintent/dbconnectionpool.h"

namespace {

const QString kDatabasePath = QStringLiteral("/opt/vek/vital/vek.pdb");

// Hands out a reference, so setErrorLogGatherer writes the very slot gatherLogsOnError reads; as a
// function-local static it is set to null on first use, whatever order other statics start in.
CGlobal::ErrorLogGatherer &gatherer()
{
    static CGlobal::ErrorLogGatherer registered = nullptr;
    return registered;
}

} // namespace

int CGlobal::initDatabase()
{
    CDBConnectionPool::instance().init(kDatabasePath);
    CHIntent::createAllTables();
    // Without a logger only this registration is skipped; the database calls above have already
    // run.
    if (s_logger)
        s_logger->addLogFile(s_logDir.absoluteFilePath(QStringLiteral("database.log")), QStringLiteral("Database Log"));
    return 0;
}

// A later call replaces the earlier gatherer; passing nullptr makes gatherLogsOnError return
// without gathering.
void CGlobal::setErrorLogGatherer(ErrorLogGatherer registered)
{
    gatherer() = registered;
}

void CGlobal::gatherLogsOnError(const QString &toolDirectory, bool enabled, bool redfish, bool miniIso)
{
    if (!enabled)
        return;
    ErrorLogGatherer gather = gatherer();
    if (!gather)
        return;
    // The outcome is the gatherer's to log; start-up goes on the same way.
    gather(toolDirectory, redfish, miniIso, s_logDir.absoluteFilePath(STAGING_DIRECTORY_NAME), QStringLiteral("Error"));
}
