// CReport: the inventory section (summary, component lists, failed
// dependencies), written from the report's inventory record.
#include "application/report.h"

#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"

namespace {
// Prints the inventory already held in m_inventoryValues, so loadInventoryValues has to fill that
// record and m_storedInstallerResult first. writeInventoryReport writes the heading and summary,
// then either hands the whole component list to writeComponentList or has splitComponentsByType
// part it by type, and ends with the components that failed on dependencies. The table below
// serves both helpers: it fixes which fields are printed, their order, and which fields survive
// the split. A key added here therefore reaches the direct and the split lists alike.
const char *const kComponentKeys[] = {"ComponentFileName", "ComponentName",      "DeploymentResult",
                                      "InstalledVersion",  "PreviousInstalledVersion", "VersionInBaseline",
                                      "RebootRequired"};
} // namespace

void CReport::writeInventoryReport(int withInstallResult)
{
    const CHIntent &inventory = *m_inventoryValues;
    bool ok = false;
    auto has = [&](const char *key) { return inventory.hasMember(QLatin1String(key)); };
    auto text = [&](const char *key) { return inventory.getString(QLatin1String(key), &ok); };
    // A member that the stored inventory lacks gives no line at all, so a missing value can be
    // told from an empty one.
    auto line = [&](const char *key) {
        if (has(key))
            writeKeyValue(QLatin1String(key), text(key));
    };

    // 1. Heading: by what the deployment stored, not by the flag.
    if (m_storedInstallerResult) {
        writeLine(QStringLiteral("\n") + QLatin1String(kSeparator));
        writeLine(QStringLiteral("[ INVENTORY REPORT ]"));
        writeLine(QLatin1String(kSeparator) + QStringLiteral("\n"));
    } else {
        const QString rule(71, QLatin1Char('-'));
        writeLine(QStringLiteral("\n") + rule);
        writeLine(QStringLiteral("[ INVENTORY REPORT ] <The report is based on the staging results alone>"));
        writeLine(rule + QStringLiteral("\n"));
    }

    // 2. to 5. The summary.
    int count = 0;
    if (has("ComponentCount")) {
        count = inventory.getInt(QStringLiteral("ComponentCount"), &ok);
        writeKeyValue(QStringLiteral("ComponentCount"), QString::number(count));
    }
    line("HasFailedDependencies");
    line("HasOmittedComponents");
    // Just the value 1 adds the installer's lines; 0 or another number leaves them out, here and
    // in writeComponentList.
    if (withInstallResult == 1) {
        line("IsInstallerSuccess");
        line("NodeStatus");
    }
    line("RebootRequiredAfterDeploy");
    // A missing ComponentCount leaves count at 0, so the report ends here after the summary:
    // neither the component lists nor the failed dependencies follow.
    if (count < 1)
        return;

    // 7. Type counts, unless everything was deployed as one list.
    const QString settings = QStringLiteral("CVEKSettingsData");
    // Both stay 0 for a direct deployment and when the stored count is missing; further down they
    // decide whether a type's list is printed.
    int softwareCount = 0;
    int firmwareCount = 0;
    if (!m_metadata->getBool(settings, QStringLiteral("DirectDeploy"))) {
        if (has("SoftwareAndDriverComponentCount")) {
            softwareCount = inventory.getInt(QStringLiteral("SoftwareAndDriverComponentCount"), &ok);
            writeKeyValue(QStringLiteral("SoftwareAndDriverComponentCount"), QString::number(softwareCount));
        }
        if (has("FirmwareComponentCount")) {
            firmwareCount = inventory.getInt(QStringLiteral("FirmwareComponentCount"), &ok);
            writeKeyValue(QStringLiteral("FirmwareComponentCount"), QString::number(firmwareCount));
        }
    }

    // 8. The components.
    if (has("ComponentInventory")) {
        const HIntentList components = inventory.getHIntentList(QStringLiteral("ComponentInventory"), &ok);
        if (m_metadata->getBool(settings, QStringLiteral("DirectDeploy"))) {
            writeComponentList(QStringLiteral("Components"), components, withInstallResult);
        } else {
            HIntentList software;
            HIntentList firmware;
            splitComponentsByType(components, software, firmware);
            // The stored counts, not the sizes of the split lists, open each block. With a
            // software count of 2 and a firmware count of 0, the software block is written, while
            // a firmware entry found in the list is not.
            if (softwareCount > 0)
                writeComponentList(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"), software, withInstallResult);
            if (firmwareCount > 0)
                writeComponentList(QStringLiteral("FIRMWARE COMPONENTS"), firmware, withInstallResult);
        }
    }

    // 9. Components whose dependencies are not met.
    const HIntentList failed = has("FailedDependencyComponents")
                                   ? inventory.getHIntentList(QStringLiteral("FailedDependencyComponents"), &ok)
                                   : HIntentList();
    if (failed.isEmpty())
        return;
    writeLine(QStringLiteral("\nFAILED DEPENDENCY COMPONENTS\n"));
    int number = 0;
    for (const HSharedPtr &record : failed) {
        writeLine(QStringLiteral("Component %1)\n").arg(++number));
        for (const char *key : {"ComponentFileName", "ComponentName", "VersionInBaseline"})
            if (record->hasMember(QLatin1String(key)))
                writeKeyValue(QLatin1String(key), record->getString(QLatin1String(key), &ok));
        if (record->hasMember(QStringLiteral("ReasonForFailedDependency"))) {
            writeKeyValue(QStringLiteral("ReasonForFailedDependency"),
                          QStringLiteral("Following components or libraries are not installed on the system"));
            // The blanks take the place of a label, so formatLine pads them with ten dots to its
            // width of 40 and the parts line up under the sentence above. A reason of "libA,libB"
            // gives two such lines; parts are not trimmed, and an empty part still gets its line.
            const QString indent(30, QLatin1Char(' '));
            for (const QString &part :
                 record->getString(QStringLiteral("ReasonForFailedDependency"), &ok).split(QLatin1Char(',')))
                writeKeyValue(indent, part);
        }
    }
}

void CReport::writeComponentList(const QString &heading, const HIntentList &components, int withInstallResult)
{
    writeLine(QStringLiteral("\n") + heading);
    int number = 0;
    bool ok = false;
    for (const HSharedPtr &component : components) {
        writeLine(QStringLiteral("\nComponent %1)\n").arg(++number));
        for (const char *key : kComponentKeys) {
            const QString name = QLatin1String(key);
            if (!component->hasMember(name))
                continue;
            // Both fields tell what an installation did, so a report without the installer's
            // result leaves them out even if the record holds them.
            if (withInstallResult != 1 &&
                (name == QLatin1String("DeploymentResult") || name == QLatin1String("PreviousInstalledVersion")))
                continue;
            const QString value = component->getString(name, &ok);
            // A component without a baseline version gets no line for it; the other fields are
            // written even when empty.
            if (name == QLatin1String("VersionInBaseline") && value.isEmpty())
                continue;
            writeKeyValue(name, value);
        }
    }
}

// Results are appended to the caller's lists, which are not cleared here, so they should come in
// empty. The order within each list follows the input.
void CReport::splitComponentsByType(HIntentList components, HIntentList &softwareAndDrivers, HIntentList &firmware)
{
    bool ok = false;
    for (const HSharedPtr &component : components) {
        const QString type = component->getString(QStringLiteral("ComponentType"), &ok);
        const bool software = type.compare(QLatin1String("software"), Qt::CaseInsensitive) == 0 ||
                              type.compare(QLatin1String("driver"), Qt::CaseInsensitive) == 0;
        const bool isFirmware = type.compare(QLatin1String("firmware"), Qt::CaseInsensitive) == 0;
        // A component of another or no type lands in neither list; the log entry is then its only
        // trace, as the split report does not print it.
        if (!software && !isFirmware) {
            VEK_LOG(LOG_INFO, QStringLiteral("Component %1 is not Software or Driver or Firmware")
                                  .arg(component->getString(QStringLiteral("ComponentFileName"), &ok)));
            continue;
        }
        // The lists get new records, so the stored inventory stays untouched. Each key of the
        // table is set whether or not the source had it, so writeComponentList finds them all
        // present and its test for an empty VersionInBaseline decides about that line.
        // ComponentType is not carried over.
        HSharedPtr copy(new CHIntent());
        for (const char *key : kComponentKeys)
            copy->setString(QLatin1String(key), component->getString(QLatin1String(key), &ok));
        (software ? softwareAndDrivers : firmware).append(copy);
    }
}
