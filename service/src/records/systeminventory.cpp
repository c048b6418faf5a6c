/*
 * Builds a system inventory with its starting values: two nested child records, flags off and
 * counts at zero. The registrar object names the class during static initialisation, before any
 * normal code creates a record.
 */
#include "systeminventory.h"

#include "componentinventory.h"
#include "faileddependencycomponents.h"

namespace {
const CHIntentRegistrar<CSystemInventory> s_register(QStringLiteral("CSystemInventory"));
} // namespace

CSystemInventory::CSystemInventory()
{
    setClassName(QStringLiteral("CSystemInventory"));
    // Both children are locals that end with the constructor, so their addresses must not be used
    // after it returns.
    const CFailedDependencyComponents failed;
    const CComponentInventory component;

    // A stored inventory holds lists under these two names; the default holds
    // one empty child each.
    setHIntent(QStringLiteral("FailedDependencyComponents"), &failed, true);
    setHIntent(QStringLiteral("ComponentInventory"), &component, true);
    setBool(QStringLiteral("IsInstallerSuccess"), false);
    setBool(QStringLiteral("hasFailedDependency"), false);
    setBool(QStringLiteral("HasOmittedComponents"), false);
    setString(QStringLiteral("NodeStatus"), QString(""));
    setBool(QStringLiteral("RebootRequiredAfterDeploy"), false);
    setLongLong(QStringLiteral("ComponentCount"), 0);
    setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), 0);
    setLongLong(QStringLiteral("FirmwareComponentCount"), 0);
    // Runs last, after the defaults above are in place.
    enableActiveRecord();
}
