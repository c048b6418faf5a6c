// Time windows of queue items, the wait for an item another updater carries
// out, and the test whether the host rebooted since the agent asked.
#include "aroqueuedupdateexecutor.h"

#include "aroupdatetask.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"

namespace {

// Used both to write the boot record and to parse it back, so the two directions must stay in
// step. It keeps whole seconds and no time zone.
const QString kBootTimeFormat = QStringLiteral("yyyyMMddhhmmss");

QDateTime epoch()
{
    return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
}

// An ISO 8601 time as an instant; the epoch when it does not parse.
QDateTime isoTime(const QString &text)
{
    const QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    return t.isValid() ? t : epoch();
}

} // namespace

QDateTime CAROQueuedUpdateExecutor::controllerNow()
{
    return isoTime(m_metadataInterface->getControllerDateTime());
}

// Expiry outranks a start still to come: at 12:00, StartAfter 14:00 with Expire 11:00 gives
// CodeWindowExpired. Both comparisons are strict, so an item is due at exactly either bound. An
// empty bound sets no limit, whereas an Expire that does not parse becomes the epoch and counts as
// passed once the controller time is readable.
int CAROQueuedUpdateExecutor::checkScheduleWindow(const HSharedPtr &item)
{
    const QDateTime now = controllerNow();
    bool ok = false;
    const QString startAfter = item ? item->getString(QStringLiteral("StartAfter"), &ok) : QString();
    const QString expire = item ? item->getString(QStringLiteral("Expire"), &ok) : QString();
    const bool expired = !expire.isEmpty() && isoTime(expire) < now;
    if (!startAfter.isEmpty() && now < isoTime(startAfter))
        return expired ? CodeWindowExpired : CodeWindowNotReached;
    return expired ? CodeWindowExpired : CodeWindowDue;
}

// Polls until the item reaches a final state (returns 0) or the deadline passes (returns 1).
// Deadlines are measured as time elapsed since the start, not as clock times.
int CAROQueuedUpdateExecutor::waitForTaskQueueItem(const QString &itemUri)
{
    const qint64 start = m_clock();
    qint64 deadline = kWaitDeadlineMs;
    bool graceGranted = false;
    int pass = 1;
    int lastResult = 0;
    QString fileName;
    HSharedPtr item;
    for (;;) {
        lastResult = m_taskQueue->readTaskQueueItem(itemUri, item);
        if (lastResult == 0) {
            bool ok = false;
            fileName = item->getString(QStringLiteral("Filename"), &ok);
            const int state = item->getInt(QStringLiteral("state"), &ok);
            // An item whose state cannot be read keeps the wait going, since ok must be true as
            // well.
            if (ok && state >= 3 && state <= 6)
                break;
            // The item is there, so a deadline moved by an earlier 404 goes back to the normal
            // one. graceGranted stays set, so a second disappearance gets no new grace period.
            deadline = kWaitDeadlineMs;
        } else if (lastResult == CodeNotFound && !graceGranted) {
            // Runs from the first 404, not from the start: an item first missing after 10 minutes
            // has until 10 minutes plus the grace. Later 404s do not extend it.
            deadline = (m_clock() - start) + kMissingGraceMs;
            graceGranted = true;
        }
        m_sleep(kPollPauseMs);
        ++pass;
        // Reckons 30 seconds a pass: pass 20 reports 10 minutes, pass 40 reports 20.
        if (pass % 20 == 0)
            displayMessage(QStringLiteral("Waited for the Aro task queue for %1 minutes").arg(pass * 30 / 60));
        if (m_clock() - start > deadline) {
            if (lastResult == CodeNotFound)
                displayMessage(QStringLiteral("GET command for %1 failed with return code 404, Task queue URI might "
                                              "have deleted. Please retry the operation to update other pending "
                                              "task queue items.")
                                   .arg(itemUri),
                               true, true, SeverityError);
            else
                displayMessage(QStringLiteral("Component %1 not completed within one hour timeout period").arg(fileName),
                               true, true, SeverityError);
            return 1;
        }
    }
    displayMessage(QStringLiteral("Component [%1] deployment completed").arg(fileName), true, true, SeverityError);
    // A failure sticks for all later items and withdraws the reboot wish. If the first item needs
    // a reset and the second fails, the flags end as failed and no reboot, and a third item
    // changes neither.
    if (!m_cumulativeFailure) {
        m_cumulativeFailure = isItemFailed(item);
        if (m_cumulativeFailure)
            m_cumulativeReboot = false;
        else if (!m_cumulativeReboot)
            m_cumulativeReboot = isItemRebootRequired(item);
    }
    return 0;
}

QString CAROQueuedUpdateExecutor::bootTimeText()
{
    QDateTime boot;
    // An unreadable and an invalid boot time both become empty text, which
    // processResetServerRequest() takes as its reason to refuse.
    if (!m_bootTime(boot) || !boot.isValid())
        return QString();
    return boot.toString(kBootTimeFormat);
}

QDateTime CAROQueuedUpdateExecutor::recordedBootTime(const QString &text)
{
    const QDateTime t = QDateTime::fromString(text, kBootTimeFormat);
    // Five seconds of tolerance keep small differences in the reported boot time from looking like
    // a reboot: recorded 10:00:00 and actual 10:00:04 is the same boot, actual 10:03:00 is a new
    // one.
    return t.isValid() ? t.addSecs(5) : epoch();
}

bool CAROQueuedUpdateExecutor::isRebootPerformed()
{
    QDateTime actual;
    // With the epoch as actual time the comparison below cannot succeed, so an unreadable boot
    // time means "not rebooted".
    if (!m_bootTime(actual) || !actual.isValid())
        actual = epoch();
    const QString recorded = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"));
    if (recorded.isEmpty() || recorded.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Last reboot time is not set, reboot is not yet performed"));
        return false;
    }
    if (!(recordedBootTime(recorded) < actual))
        return false;
    VEK_LOG(LOG_INFO, QStringLiteral("Requested reboot is already performed"));
    VEK_LOG(LOG_INFO, QStringLiteral("Recorded last boot time : %1").arg(recorded));
    VEK_LOG(LOG_INFO, QStringLiteral("Actual last boot time   : %1").arg(actual.toString(kBootTimeFormat)));
    return true;
}
