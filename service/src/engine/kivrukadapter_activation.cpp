// Component checks on the SystemInventory document: every recorded component
// present in the staging directory before a deploy or a verification, and
// the reboot-pending results marked done after the activating reboot.
#include "kivrukadapter.h"

#include <QDir>

#include "engineconstants.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "kivrukadapter_records.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"

using namespace enginerecords;

namespace {

// Keeps the ComponentInventory records of a SystemInventory document in step with the staging
// directory and the reboot. compareStagedComponents loads the document from the metadata store and
// passes it, with an exclusion list, to compareComponents, which looks up the recorded file names
// in a listing of engineDirectory. storeActivationResults loads the document too, lets
// updateActivationResults change it in memory, and writes it back only when that step returned 0.
const QString kComponentInventory = QStringLiteral("ComponentInventory");
const QString kComponentFileName = QStringLiteral("ComponentFileName");
const QString kDeploymentResult = QStringLiteral("DeploymentResult");

bool isRebootPending(const QString &result)
{
    return result.compare(ENGINE_RESULT_REBOOT_PENDING, Qt::CaseInsensitive) == 0
           || result.compare(ENGINE_RESULT_REBOOT_PENDING_LONG, Qt::CaseInsensitive) == 0;
}

} // namespace

// Returns 0 when every record that is not excluded has an entry of its name in engineDirectory,
// and 1 at the first one that has none. An inventory without records also gives 1, so a document
// that could not be read does not pass as complete.
int CKIVRUKAdapter::compareComponents(CHIntent &document, const QStringList &exclusions)
{
    VEK_LOG(LOG_INFO, entryLine("compareComponents"));
    const HIntentList inventory = readRecords(document, kComponentInventory);
    if (inventory.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Getting component names from the system inventory"));
    // The directory is listed once, before the loop, and names are compared without case. Files
    // and directories both count, hidden entries do not. A missing directory gives an empty list,
    // so the first record that is not excluded ends the check with 1.
    const QStringList present = QDir(engineDirectory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const HSharedPtr &record : inventory) {
        const QString name = readText(*record, kComponentFileName);
        VEK_LOG(LOG_INFO, QStringLiteral("component names :%1\n").arg(name));
        if (exclusions.contains(name, Qt::CaseInsensitive)) {
            VEK_LOG(LOG_INFO, QStringLiteral("Skipping component since it is present in exclusion list\n"));
            continue;
        }
        if (present.contains(name, Qt::CaseInsensitive))
            continue;
        VEK_LOG(LOG_INFO, QStringLiteral("one or more components are missing in staging directory\n"));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("all the components are present in staging directory\n"));
    return 0;
}

int CKIVRUKAdapter::compareStagedComponents()
{
    CKIVToolsSystemInventoryNS inventory;
    if (!metadata || metadata->getSystemInventory(inventory) != 0)
        return 1;
    // Once the self-update status is Completed, the component named by VEKCompName may be absent
    // from staging without failing the check. With another status the list stays empty and each
    // record is checked.
    QStringList exclusions;
    if (metadata->getString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus"))
            .compare(QLatin1String("Completed"), Qt::CaseInsensitive)
        == 0)
        exclusions << metadata->getString(VEK_NAMESPACE, QStringLiteral("VEKCompName"));
    return compareComponents(inventory, exclusions);
}

int CKIVRUKAdapter::updateActivationResults(CHIntent &document, bool force)
{
    VEK_LOG(LOG_INFO, entryLine("updateActivationResults"));
    putText(document, QStringLiteral("NodeStatus"), ENGINE_RESULT_SUCCESS);
    const HIntentList inventory = readRecords(document, kComponentInventory);
    if (inventory.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Component Inventory is getting updated after activation\n"));
    // Offline mode has the same effect as force: pendingComponentNames is not consulted, and each
    // reboot-pending record becomes a success.
    const bool forced = force || offlineMode;
    int changed = 0;
    for (const HSharedPtr &record : inventory) {
        if (!isRebootPending(readText(*record, kDeploymentResult)))
            continue;
        // Unforced, what the verification run still lists stays pending.
        if (!forced && pendingComponentNames.contains(readText(*record, kComponentFileName), Qt::CaseSensitive))
            continue;
        putText(*record, kDeploymentResult, ENGINE_RESULT_SUCCESS);
        ++changed;
    }
    // The list is const, but its records are reached through shared pointers and were changed in
    // the loop; this call puts them back into the document.
    const bool stored = putRecords(document, kComponentInventory, inventory);
    // Forced, the result says whether a record changed: with none pending it is 1, and
    // storeActivationResults then writes nothing, not even the NodeStatus set above. Unforced, a
    // run that changes no record can still return 0.
    if (forced)
        return changed > 0 ? 0 : 1;
    return stored ? 0 : 1;
}

int CKIVRUKAdapter::storeActivationResults(bool force)
{
    CKIVToolsSystemInventoryNS inventory;
    if (!metadata || metadata->getSystemInventory(inventory) != 0)
        return -1;
    const int result = updateActivationResults(inventory, force);
    if (result == 0 && metadata->writeSystemInventory(inventory) != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to update the System Inventory name space after activation\n"));
    return result;
}
