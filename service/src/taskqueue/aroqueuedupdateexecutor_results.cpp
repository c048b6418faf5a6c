// The bodies written back to queue items and the tests on the result the
// controller holds for an item.
#include "aroqueuedupdateexecutor.h"

#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "install.h"
#include "namespaces/vekmetadatainterface.h"

namespace {

// Counts bytes of the converted log, not characters of the original text.
constexpr int kResultLogBytes = 2048;

// The MessageId of the item's result child; `hasResult` false without one.
QString resultMessageId(const HSharedPtr &item, bool &hasResult)
{
    hasResult = false;
    if (!item)
        return QString();
    bool ok = false;
    const HSharedPtr result = item->getHIntent(QStringLiteral("result"), &ok);
    if (!ok || !result)
        return QString();
    // Set even if the id turns out empty. The distinction matters to isItemFailed(), where an item
    // without a result has not failed but one with an empty id has.
    hasResult = true;
    return result->getString(QStringLiteral("MessageId"), &ok);
}

void logItem(const HSharedPtr &item)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Task Queue Item Contents : [%1]").arg(item ? item->toJson() : QString()));
}

} // namespace

// Adds to m_payload without clearing it; both callers clear it first so that no field of an
// earlier item is left in the body.
void CAROQueuedUpdateExecutor::setResult(const QString &messageId)
{
    HSharedPtr result(new CHIntent());
    result->setString(QStringLiteral("MessageId"), messageId);
    m_payload->setHIntent(QStringLiteral("Result"), result);
}

// The result log tells whether this agent had started on the item: only a log that begins with
// kAgentMark, after leading blanks are trimmed, is reported as an exception. Otherwise it returns
// 1 and leaves the payload empty.
int CAROQueuedUpdateExecutor::recoverInterruptedItem(const HSharedPtr &item)
{
    m_payload->clear();
    bool ok = false;
    const QString log = item ? item->getString(QStringLiteral("resultlog"), &ok).trimmed() : QString();
    if (!log.startsWith(QLatin1String(kAgentMark), Qt::CaseInsensitive))
        return 1;
    m_payload->setString(QStringLiteral("State"), QStringLiteral("Exception"));
    setResult(QStringLiteral("UpdateFailed"));
    return CodeItemException;
}

// Every code other than CodeItemException maps to "Complete", including other nonzero codes.
QString CAROQueuedUpdateExecutor::resultStateName(int code)
{
    return code == CodeItemException ? QStringLiteral("Exception") : QStringLiteral("Complete");
}

bool CAROQueuedUpdateExecutor::isSelfUpdateMode()
{
    return m_metadataInterface->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
}

int CAROQueuedUpdateExecutor::updateTaskQueueItem(const HSharedPtr &item)
{
    m_payload->clear();
    const QString state = resultStateName(m_returnCode.trimmed().toInt());
    const QString log = CInstall::readComponentLog();
    m_payload->setString(QStringLiteral("State"), state);
    m_payload->setString(QStringLiteral("ResultLog"), buildResultLog(log));
    setResult(QStringLiteral("Success"));
    // From here on isSelfUpdateMode() answers false.
    m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    m_metadataInterface->setInt(VEK_NAMESPACE, QStringLiteral("KIVRUKPID"), 0);
    bool ok = false;
    const QString fileName = item ? item->getString(QStringLiteral("Filename"), &ok) : QString();
    // A log that cannot be written is only warned about; the payload is already built and the
    // function still returns 0.
    if (CInstall::openComponentLog(fileName, log) == 1)
        VEK_LOG(LOG_WARN, QStringLiteral("Writing compont log failed for component %1").arg(fileName));
    // Refreshes the flag that processResetServerRequest() checks for requests not made by a
    // reset-server item.
    m_rebootAllowed = m_metadataInterface->getBool(SETTINGS_NAMESPACE, QStringLiteral("RebootAllowed"));
    return 0;
}

// Keeps the end of the log, then cuts at the first NUL within that part. Of 5000 bytes, those from
// 2952 on remain; a NUL at 3000 leaves 48 bytes, while one at 1000 has no effect.
QString CAROQueuedUpdateExecutor::buildResultLog(const QString &text)
{
    QByteArray bytes = text.toLatin1();
    if (bytes.size() > kResultLogBytes)
        bytes = bytes.right(kResultLogBytes);
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

bool CAROQueuedUpdateExecutor::isItemFailed(const HSharedPtr &item)
{
    logItem(item);
    bool hasResult = false;
    const QString id = resultMessageId(item, hasResult);
    if (!hasResult)
        return false;
    // Matched as substrings, so an id with a prefix before the name is still recognised. Any id
    // outside this list counts as a failure.
    for (const char *good : {"Success", "SuccessFeedback", "SystemResetRequired", "DeviceResetRequired",
                             "AlreadyUpToDate", "ResetRequired", "FWFlashTPMOverrideEnabled"})
        if (id.contains(QLatin1String(good), Qt::CaseInsensitive))
            return false;
    return true;
}

bool CAROQueuedUpdateExecutor::isItemRebootRequired(const HSharedPtr &item)
{
    logItem(item);
    bool hasResult = false;
    const QString id = resultMessageId(item, hasResult);
    // DeviceResetRequired and a plain ResetRequired pass as good in isItemFailed() but do not ask
    // for a host reboot here.
    return hasResult && id.contains(QLatin1String("SystemResetRequired"), Qt::CaseInsensitive);
}
