/*
 * Registers the schedule under its class name and starts it with recurrence 0 and blank texts.
 * CVEKSettingsData builds one as its "Schedule" child.
 */
#include "vekschedule.h"

namespace {
const CHIntentRegistrar<CVEKSchedule> s_register(QStringLiteral("CVEKSchedule"));
} // namespace

CVEKSchedule::CVEKSchedule()
{
    setClassName(QStringLiteral("CVEKSchedule"));
    setString(QStringLiteral("DateTime"), QString(""));
    setLongLong(QStringLiteral("Recurrence"), 0);
    setString(QStringLiteral("ScheduleType"), QString(""));
    setString(QStringLiteral("ScheduleStatus"), QString(""));
    setString(QStringLiteral("ScheduleOptions"), QString(""));
    enableActiveRecord();
}
