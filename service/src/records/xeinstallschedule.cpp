/*
 * Registers the install schedule by name and starts its four members as blank text. CXEData
 * creates one on each default construction and nests it as "InstallSchedule".
 */
#include "xeinstallschedule.h"

namespace {
const CHIntentRegistrar<CXEInstallSchedule> s_register(QStringLiteral("CXEInstallSchedule"));
} // namespace

CXEInstallSchedule::CXEInstallSchedule()
{
    setClassName(QStringLiteral("CXEInstallSchedule"));
    setString(QStringLiteral("DateTime"), QString(""));
    setString(QStringLiteral("ScheduleOptions"), QString(""));
    setString(QStringLiteral("ScheduleType"), QString(""));
    setString(QStringLiteral("ScheduledDelayedDateTime"), QString(""));
    enableActiveRecord();
}
