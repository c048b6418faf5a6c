// Typed reads of one cached member, the controller's time with its tries,
// and the small queries over the cache and the adapter.
//
// The typed reads of a single value throw when the namespace was read but
// the member is absent, of another type or unreadable: a caller that asks
// for a member the controller must hold has no sensible value to go on with.
// A namespace that cannot be read gives the failure value instead.
#include "nyrinterface.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"

#include <stdexcept>

namespace {

// Member value types as CHIntent::memberType answers them.
constexpr int kTypeBool = 1;
constexpr int kTypeLongLong = 4;
constexpr int kTypeDouble = 6;
constexpr int kTypeText = 10;

constexpr int kDateTimeTries = 3;

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

void unreadable(const QString &key, const QString &ns)
{
    fail(QStringLiteral("Unable to read %1 from %2 name space").arg(key, ns));
}

// The value of a member memberForTypedRead found (`missing` when it found no
// readable namespace); a value the record cannot give throws.
template <typename T>
T valueOf(const CHIntent *record, const QString &ns, const QString &key,
          T (CHIntent::*get)(const QString &, bool *) const, T missing)
{
    if (!record)
        return missing;
    bool ok = false;
    const T value = (record->*get)(key, &ok);
    if (!ok)
        unreadable(key, ns);
    return value;
}

void defaultSleep(int milliseconds)
{
    CGlobal::sleepMs(milliseconds);
}

} // namespace

int CNYRInterface::s_dateTimeRetryWaitMs = 10000;
void (*CNYRInterface::s_dateTimeSleep)(int) = defaultSleep;

const CHIntent *CNYRInterface::memberForTypedRead(const QString &ns, const QString &key, int typeId, QString &etag)
{
    if (readNamespace(ns, etag, false) != 0)
        return nullptr;
    // The cache itself is read in place of a copy of it: only the value
    // leaves this class, and it is a copy.
    const CHIntent *record = cachedRecord(ns);
    if (!record)
        return nullptr;
    if (!record->hasMember(key))
        fail(QStringLiteral("Field %1 is missing while reading from Aro").arg(key));
    if (record->memberType(key) != typeId)
        fail(QStringLiteral("Type mismatch when reading field %1 from Aro").arg(key));
    return record;
}

int CNYRInterface::getInt(const QString &ns, const QString &key, QString &etag)
{
    return int(valueOf<qint64>(memberForTypedRead(ns, key, kTypeLongLong, etag), ns, key, &CHIntent::getLongLong, 0));
}

QString CNYRInterface::getString(const QString &ns, const QString &key, QString &etag)
{
    return valueOf<QString>(memberForTypedRead(ns, key, kTypeText, etag), ns, key, &CHIntent::getString, QString());
}

double CNYRInterface::getDouble(const QString &ns, const QString &key, QString &etag)
{
    return valueOf<double>(memberForTypedRead(ns, key, kTypeDouble, etag), ns, key, &CHIntent::getDouble, 0.0);
}

bool CNYRInterface::getBool(const QString &ns, const QString &key, QString &etag)
{
    return valueOf<bool>(memberForTypedRead(ns, key, kTypeBool, etag), ns, key, &CHIntent::getBool, false);
}

HSharedPtr CNYRInterface::getObject(const QString &ns, const QString &key, QString &etag)
{
    if (readNamespace(ns, etag, false) != 0)
        return HSharedPtr();
    const CHIntent *record = cachedRecord(ns);
    if (!record)
        return HSharedPtr();
    bool ok = false;
    const HSharedPtr child = record->getHIntent(key, &ok);
    // The caller may change what it gets; the cache must not change with it.
    if (!ok || child.isNull())
        return HSharedPtr();
    return HSharedPtr(child->clone());
}

HIntentList CNYRInterface::getObjectList(const QString &ns, const QString &key, QString &etag)
{
    HIntentList out;
    if (readNamespace(ns, etag, false) != 0)
        return out;
    const CHIntent *record = cachedRecord(ns);
    if (!record)
        return out;
    bool ok = false;
    for (const HSharedPtr &item : record->getHIntentList(key, &ok))
        if (!item.isNull())
            out.append(HSharedPtr(item->clone()));
    return out;
}

QStringList CNYRInterface::getStringList(const QString &ns, const QString &key, QString &etag)
{
    if (readNamespace(ns, etag, false) != 0)
        return QStringList();
    const CHIntent *record = cachedRecord(ns);
    if (!record)
        return QStringList();
    bool ok = false;
    return record->getStringList(key, &ok);
}

bool CNYRInterface::hasMember(const QString &ns, const QString &key, QString &etag)
{
    if (readNamespace(ns, etag, false) != 0)
        return false;
    const CHIntent *record = cachedRecord(ns);
    return record && record->hasMember(key);
}

bool CNYRInterface::hasXeForceOptions()
{
    QString etag;
    if (hasMember(QStringLiteral("KivServerSettings"), QStringLiteral("Downgrade"), etag)
        && hasMember(QStringLiteral("KivServerSettings"), QStringLiteral("Rewrite"), etag))
        return true;
    VEK_LOG(LOG_DEBUG, QStringLiteral("Downgrade or Rewrite or both parameters are not members of Xe"));
    return false;
}

QString CNYRInterface::getControllerDateTimeWithRetry(QString &etag)
{
    if (!m_adapter)
        return QString();
    for (int attempt = 1; attempt <= kDateTimeTries; ++attempt) {
        const QString now = m_adapter->getControllerDateTime(etag);
        if (!now.isEmpty()) {
            VEK_LOG(LOG_INFO,
                    QStringLiteral("Successfully retrieved the Aro DateTime, Current Aro DateTime = %1.").arg(now));
            return now;
        }
        if (attempt < kDateTimeTries) {
            VEK_LOG(LOG_INFO, QStringLiteral("Try # %1 was unsuccessful to get the current Aro DateTime, will retry "
                                             "after %2 seconds again.")
                                  .arg(attempt)
                                  .arg(s_dateTimeRetryWaitMs / 1000));
            s_dateTimeSleep(s_dateTimeRetryWaitMs);
        }
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Try # %1 was unsuccessful to get the current Aro DateTime, unable get the "
                                      "current Aro DateTime after 3 attempts.")
                           .arg(kDateTimeTries));
    return QString();
}

QStringList CNYRInterface::getMessageIds(const HIntentList &records)
{
    QStringList ids;
    for (const HSharedPtr &record : records) {
        if (record.isNull())
            continue;
        bool ok = false;
        const QString id = record->getString(QStringLiteral("MessageID"), &ok);
        if (ok && !id.isEmpty())
            ids << id;
    }
    return ids;
}

QString CNYRInterface::getScheduleStatusText() const
{
    switch (m_scheduleState) {
    case 2: // Pending
    case 4: // WaitingForStageAndDeploy
    case 5: // WaitingForRetryStageAndDeploy
    case 6: // WaitingForDeploy
        return QStringLiteral("Waiting");
    case 3: // CouldNotHonor
        return QStringLiteral("Missed");
    case 7: // ScheduleDeployInProgress
        return QStringLiteral("In Progress");
    case 8: // Completed
        return QStringLiteral("Completed");
    default: // 1 Idle, and anything unknown
        return QStringLiteral("Idle");
    }
}

int CNYRInterface::getControllerVersion(int &generation, float &firmwareVersion, QString &versionText, bool direct)
{
    return m_adapter ? m_adapter->getControllerVersion(generation, firmwareVersion, versionText, direct) : 1;
}

bool CNYRInterface::isManagedByKordo()
{
    return m_adapter && m_adapter->isManagedByKordo();
}

bool CNYRInterface::isKastraMode() const
{
    return m_updateMode >= 86 && m_updateMode <= 89;
}
