/*
 * Gives the service commands their shared checks: a guard against an empty manager pointer, three
 * case-insensitive tests on a request-state word, and an audit write that is skipped without a
 * logger. The functions keep no state of their own, and the state tests build on one another, so a
 * change to the waiting words also moves what counts as an operation under way.
 */
#include "application/servicecommandsupport.h"

#include <stdexcept>

#include "global/cglobal.h"
#include "global/logger.h"

namespace servicecommand {

const CKIVToolsServiceManagerSharedPtr &requireServiceManager(const CKIVToolsServiceManagerSharedPtr &manager)
{
    if (manager.isNull())
        throw std::runtime_error("Uninitialized pointer of type CKIVToolsServiceManagerSharedPtr");
    return manager;
}

bool isPendingOrActivating(const QString &requestStatus)
{
    return requestStatus.compare(QLatin1String("Pending"), Qt::CaseInsensitive) == 0
           || requestStatus.compare(QLatin1String("Activating"), Qt::CaseInsensitive) == 0;
}

bool isOperationUnderWay(const QString &requestStatus)
{
    // The waiting states must be taken out first because both also end in "ing": "Staging" gives
    // true, while "Pending", "Staged" and an empty state give false.
    return !isPendingOrActivating(requestStatus) && requestStatus.endsWith(QLatin1String("ing"), Qt::CaseInsensitive);
}

bool isSelfUpdateInstall(const QString &requestStatus, bool isSelfUpdate)
{
    return isSelfUpdate && requestStatus.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0;
}

void auditServiceEvent(const QString &text)
{
    if (!CGlobal::s_logger)
        return;
    // Both destinations: syslog and the controller's health log.
    writeAuditLog(CGlobal::s_logger, text, 0, QString(), false, 3);
}

} // namespace servicecommand
