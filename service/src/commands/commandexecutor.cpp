/*
 * Gives the executors their default hooks and their shared way to report: displayMessage filters
 * by mode for the console and by severity for the log. The optional hooks ignore their argument,
 * while the gate throws, so a subclass whose execute() asks the gate must override it. gateRefusal
 * turns a refused gate into a result code.
 */
#include "commandexecutor.h"

#include "global/cglobal.h"
#include "global/logger.h"
#include "global/messageids.h"

#include <stdexcept>

CCommandExecutor::CCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata)
    : m_automode(automode), m_silent(silent), m_metadata(metadata)
{
}

CCommandExecutor::~CCommandExecutor() = default;

void CCommandExecutor::overrideForResetServerTask(bool resetServerTask)
{
    Q_UNUSED(resetServerTask);
}

void CCommandExecutor::setParameters(const HIntentList &parameters)
{
    Q_UNUSED(parameters);
}

void CCommandExecutor::setVerifyAfterReboot(bool verify)
{
    Q_UNUSED(verify);
}

bool CCommandExecutor::verifyAfterReboot()
{
    return false;
}

void CCommandExecutor::displayMessage(const QString &message, bool simplify, bool newline, int severity,
                                      int auditCode)
{
    if (message.isEmpty())
        return;
    const QString text = simplify ? message.simplified() : message;
    // Texts may carry file names and controller replies: the console gets
    // them with control characters escaped, the log as they are.
    if (!m_automode && !m_silent)
        CGlobal::printConsole(CGlobal::consoleSafeText(text), newline);
    // The audit code is used at severity 0 alone; a caller that passes one with an error or a
    // warning gets a plain log line.
    switch (severity) {
    case SeverityInfo:
        VEK_LOG_CODE(LOG_INFO, text, auditCode);
        break;
    case SeverityError:
        VEK_LOG(LOG_ERROR, text);
        break;
    case SeverityWarning:
        VEK_LOG(LOG_WARN, text);
        break;
    default:
        break;
    }
}

bool CCommandExecutor::isCommandAllowed()
{
    throw std::runtime_error("isCommandAllowed() is not implemented");
}

int CCommandExecutor::gateRefusal()
{
    if (!CGlobal::isRukServiceRunning())
        return 15;
    // 17 from the mirror also becomes 1 here, although the id list has by then been written to
    // Settings.
    return setAdditionalMessageIDs({RukRunningInstanceFound}) == 0 ? int(RukRunningInstanceFound) : 1;
}
