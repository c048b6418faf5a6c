#pragma once
// Boot times as the lifecycle executors compare them: LastBootUptime is the
// host's boot time as "yyyyMMddhhmmss" in local time ("None" when reset). A
// text that does not parse is an unset time; an unset time orders before
// every set one and two unset times are equal. A reboot counts as performed
// when the recorded time plus the grace lies before the current boot time.
#include <QDateTime>
#include <QString>

namespace boottime {

inline constexpr int GraceSeconds = 5;

// The recorded time, unset (invalid) when the text does not parse.
QDateTime parse(const QString &text);
// The text form; empty for an unset time.
QString format(const QDateTime &time);
// The host's boot time in whole seconds (the recorded form has no more)
// from the esxcli uptime query; unset when the query fails (as on a host
// without esxcli).
QDateTime current();
// Where current() takes the time from; tests put a fixed clock here, null
// restores the esxcli query.
using Source = QDateTime (*)();
void setSource(Source source);
// `a` before `b` with unset times first.
bool isBefore(const QDateTime &a, const QDateTime &b);
// The recorded text plus the grace before the current boot time.
bool isRebootPerformed(const QString &recorded, const QDateTime &currentBoot);

} // namespace boottime
