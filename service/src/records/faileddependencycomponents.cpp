/*
 * Registers the failed-dependency record and builds a new one with its six text members present
 * but empty.
 */
#include "faileddependencycomponents.h"

namespace {
const CHIntentRegistrar<CFailedDependencyComponents> s_register(QStringLiteral("CFailedDependencyComponents"));
} // namespace

CFailedDependencyComponents::CFailedDependencyComponents()
{
    setClassName(QStringLiteral("CFailedDependencyComponents"));
    setString(QStringLiteral("ComponentFile"), QString(""));
    setString(QStringLiteral("ComponentName"), QString(""));
    setString(QStringLiteral("ComponentType"), QString(""));
    setString(QStringLiteral("VersionInBaseline"), QString(""));
    setString(QStringLiteral("InstalledVersion"), QString(""));
    // The one member set here that a CComponentInventory does not have; the other five names are
    // the same in both.
    setString(QStringLiteral("ReasonForFailedDependency"), QString(""));
    enableActiveRecord();
}
