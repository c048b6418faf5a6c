// The item reader: one queue item into the item record, with the repository
// component it names, read again while the repository cannot serve it yet.
#include "taskqueue/aroupdatetask.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"

namespace {

// The wait of a "Wait" item: the decimal text of a whole number of 0 or
// more, given as a number or as text; nothing for anything else.
bool waitSeconds(const CHIntent &source, QString &text)
{
    const QString key = QStringLiteral("WaitTimeSeconds");
    const int type = source.memberType(key);
    // Stays -1 with ok false for a missing member or another type, so the check before the text is
    // built refuses both.
    qint64 seconds = -1;
    bool ok = false;
    if (type == QMetaType::LongLong) {
        seconds = source.getLongLong(key, &ok);
    } else if (type == QMetaType::Double) {
        const double value = source.getDouble(key, &ok);
        // Tested before the cast, because converting a double outside qint64's range is undefined.
        ok = ok && CHIntent::isExactWhole(value);
        if (ok)
            seconds = qint64(value);
    } else if (type == QMetaType::QString) {
        // The conversion runs last and overwrites ok, so its verdict counts: "30" gives 30, while
        // empty text or "1.5" is refused.
        seconds = source.getString(key, &ok).toLongLong(&ok);
    }
    if (!ok || seconds < 0)
        return false;
    // Written from the number, not copied, so "007" comes out as "7".
    text = QString::number(seconds);
    return true;
}

} // namespace

// Fills the record from one resource, then fetches the component that resource names. The caller's
// item is replaced by an empty record first, so nothing of an earlier item survives a failed
// request. If the component stays unavailable, the other fields are still filled and the result is
// non-zero.
int CAROUpdateTask::readTaskQueueItem(const QString &itemUri, QSharedPointer<CHIntent> &item)
{
    item = HSharedPtr(new CHIntent());
    HSharedPtr response;
    QString responseText;
    const int result = m_adapter->getResource(itemUri, response, responseText);
    if (result != 0 || !response)
        return result;
    VEK_LOG_DEBUG(QStringLiteral("Content of : %1").arg(itemUri));
    VEK_LOG_DEBUG(response->toJson());

    CHIntent &source = *response;
    CHIntent &record = *item;
    bool ok = false;
    const QString uri = source.getString(QStringLiteral("@odata.id"), &ok);
    if (ok && !uri.isEmpty()) {
        // The id is the uri with a "T" in front: "/a/1" gives "T/a/1". Without a uri neither field
        // is set.
        record.setString(QStringLiteral("id"), QLatin1Char('T') + uri);
        record.setString(QStringLiteral("uri"), uri);
    }
    copyText(source, "Name", record, "name");
    copyText(source, "Filename", record, "Filename");
    const qint64 timeout = source.getLongLong(QStringLiteral("ExecutionTimeoutMinutes"), &ok);
    // Unlike the optional fields around it, this one is written in either case; 0 stands for a
    // missing, unreadable or below-1 time-out.
    record.setLongLong(QStringLiteral("executiontimeoutminutes"), ok && timeout >= 1 ? timeout : 0);
    const QString state = source.getString(QStringLiteral("State"), &ok);
    if (ok && !state.isEmpty())
        record.setLongLong(QStringLiteral("state"), taskStateFromName(state));
    const QStringList updaters = readTextList(source, "UpdatableBy");
    if (!updaters.isEmpty())
        record.setStringList(QStringLiteral("updatableby"), updaters);
    copyText(source, "Command", record, "command");
    copyText(source, "Created", record, "date");
    copyText(source, "Modified", record, "modified");
    copyText(source, "StartAfter", record, "scheduledatetime");
    copyText(source, "ResultLog", record, "resultlog");
    const HSharedPtr itemResult = source.getHIntent(QStringLiteral("Result"), &ok);
    if (ok && itemResult)
        record.setHIntent(QStringLiteral("result"), itemResult);
    copyText(source, "CurrentTime", record, "CurrentTime");
    // StartAfter is stored twice, here under its own name and above as scheduledatetime; a change
    // to one must consider the other.
    copyText(source, "StartAfter", record, "StartAfter");
    copyText(source, "Expire", record, "Expire");
    QString wait;
    if (waitSeconds(source, wait))
        record.setString(QStringLiteral("waittimeseconds"), wait);

    // An item without a component is complete at this point and counts as read.
    const QString componentUri = source.getString(QStringLiteral("Component"), &ok);
    if (!ok || componentUri.isEmpty())
        return 0;
    // One record serves every attempt: a failed read leaves it as it was.
    HSharedPtr component(new CHIntent());
    const int waitSecondsEach = kComponentRetryWaitMs / 1000;
    int componentResult = 0;
    for (int attempt = 1; attempt <= kComponentAttempts; ++attempt) {
        componentResult = readRepositoryComponent(componentUri, component);
        if (componentResult == 0) {
            record.setHIntent(QStringLiteral("component"), component);
            return 0;
        }
        // No wait follows the last attempt: with 3 attempts there would be 2 waits.
        if (attempt == kComponentAttempts)
            break;
        CGlobal::sleepMs(kComponentRetryWaitMs);
        // Logged after the sleep, so the total includes the wait just ended: with 10-second waits,
        // attempt 2 would report 20.
        VEK_LOG(LOG_ERROR, QStringLiteral("Component URI [%1] is unavailable, retry count %2, total waited time=%3\n")
                               .arg(componentUri)
                               .arg(attempt)
                               .arg(attempt * waitSecondsEach));
    }
    return componentResult;
}
