/*
 * Converts boot times between text and QDateTime and decides whether the host has restarted since
 * a recorded time, with an invalid QDateTime standing for an unset one throughout.
 */
#include "deployment/boottime.h"

#include "global/cglobal.h"

namespace boottime {

namespace {

const QString kPattern = QStringLiteral("yyyyMMddhhmmss");

QDateTime esxiBootTime()
{
    QDateTime boot;
    if (!CGlobal::getEsxiBootTime(boot))
        return QDateTime();
    return boot;
}

Source s_source = &esxiBootTime;

} // namespace

void setSource(Source source)
{
    s_source = source ? source : &esxiBootTime;
}

QDateTime parse(const QString &text)
{
    QDateTime time = QDateTime::fromString(text, kPattern);
    time.setTimeSpec(Qt::LocalTime);
    return time.isValid() ? time : QDateTime();
}

QString format(const QDateTime &time)
{
    return time.isValid() ? time.toString(kPattern) : QString();
}

QDateTime current()
{
    QDateTime boot = s_source();
    if (boot.isValid())
        boot.setTime(QTime(boot.time().hour(), boot.time().minute(), boot.time().second()));
    return boot;
}

bool isBefore(const QDateTime &a, const QDateTime &b)
{
    if (!b.isValid())
        return false;
    return !a.isValid() || a < b;
}

bool isRebootPerformed(const QString &recorded, const QDateTime &currentBoot)
{
    // Recorded 12:00:00 becomes 12:00:05 with the grace: a current boot time of 12:00:05 is no
    // reboot, 12:00:06 is one. An unset record gets no grace and lies before any set boot time.
    QDateTime stored = parse(recorded);
    if (stored.isValid())
        stored = stored.addSecs(GraceSeconds);
    return isBefore(stored, currentBoot);
}

} // namespace boottime
