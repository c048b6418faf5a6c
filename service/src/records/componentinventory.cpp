/*
 * Registers the component record and builds a new one with its eight text members empty, so that
 * they exist before values arrive.
 */
#include "componentinventory.h"

namespace {
const CHIntentRegistrar<CComponentInventory> s_register(QStringLiteral("CComponentInventory"));
} // namespace

CComponentInventory::CComponentInventory()
{
    setClassName(QStringLiteral("CComponentInventory"));
    setString(QStringLiteral("ComponentFile"), QString(""));
    setString(QStringLiteral("ComponentName"), QString(""));
    setString(QStringLiteral("ComponentType"), QString(""));
    setString(QStringLiteral("VersionInBaseline"), QString(""));
    setString(QStringLiteral("InstalledVersion"), QString(""));
    setString(QStringLiteral("PreviousInstalledVersion"), QString(""));
    // Held as text, not as a bool, so it is written through the string setter.
    setString(QStringLiteral("RebootRequired"), QString(""));
    setString(QStringLiteral("DeploymentResult"), QString(""));
    enableActiveRecord();
}
