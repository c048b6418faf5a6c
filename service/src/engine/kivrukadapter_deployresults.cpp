// The engine's install details folded into the SystemInventory document: the
// run's outcome, and per component what happened to it. The caller reads the
// document before and writes it back after; nothing is written here.
#include "kivrukadapter.h"

#include <QFileInfo>
#include <QHash>

#include "engineconstants.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "kivrukadapter_records.h"
#include "namespaces/vekmetadatainterface.h"

using namespace enginerecords;

namespace {

// Turns the engine's XML report into fields and component records of the SystemInventory document.
// updateDeployResults copies the run's outcome first, then picks one of two routes for the
// components: buildDeploymentResultRecords updates the records the document already has, while
// buildDirectDeployResultRecords makes new ones from the report alone. Both routes judge a
// component through componentSucceeded and collect the names of the failed ones. The component
// count is settled last, because it depends on the route taken.
const QString kComponentInventory = QStringLiteral("ComponentInventory");
const QString kFailedComponents = QStringLiteral("FailedComponents");
const QString kDeploymentResult = QStringLiteral("DeploymentResult");

// An empty or absent version becomes the ENGINE_NOT_INSTALLED word, so the record holds a readable
// value instead of a blank.
QString versionOrNotInstalled(const CHIntent &component, const QString &name)
{
    const QString version = readText(component, name);
    return version.isEmpty() ? ENGINE_NOT_INSTALLED : version;
}

void logSuccessFlag(const QString &name, bool success)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Component %1 IsComponentSuccess flag is %2").arg(name).arg(success ? 1 : 0));
}

// The success flag is the test; the result word can only take a success
// back when it names a failure. Engines have more success words than the
// ones we know (up to date, downgraded, ...), so an unknown one beside a set
// flag stays a success and is only noted.
bool componentSucceeded(const CHIntent &component, const QString &name)
{
    if (!readBool(component, QStringLiteral("IsComponentSuccess")))
        return false;
    // The failure words are looked for anywhere in the result and without case, so with the flag
    // set "Install Failed" still counts as a failure. This test has to come before the list of
    // success words and the fallback that accepts unknown ones.
    const QString result = readText(component, QStringLiteral("ComponentReturnCode")).trimmed();
    if (result.contains(QLatin1String("fail"), Qt::CaseInsensitive)
        || result.contains(QLatin1String("error"), Qt::CaseInsensitive)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Component %1 reports success with the result \"%2\"; counted as failed")
                               .arg(name, result));
        return false;
    }
    // Here the whole trimmed word must match, apart from case. A set flag with the result
    // "Downgraded" matches none of the four, gets a warning and still returns true below.
    for (const QString &success : {ENGINE_RESULT_SUCCESS, ENGINE_RESULT_REBOOT_PENDING,
                                   ENGINE_RESULT_REBOOT_PENDING_LONG, ENGINE_RESULT_UP_TO_DATE}) {
        if (result.compare(success, Qt::CaseInsensitive) == 0)
            return true;
    }
    VEK_LOG(LOG_WARN, QStringLiteral("Component %1 reports success with the unknown result \"%2\"; counted as succeeded")
                          .arg(name, result));
    return true;
}

} // namespace

// Returns 1 with the document untouched when the report is absent or cannot be parsed. Otherwise
// the result is what validateCommandResponse made of the node's return code, whatever happens to
// the component records afterwards.
int CKIVRUKAdapter::updateDeployResults(CHIntent &document)
{
    VEK_LOG(LOG_INFO, entryLine("updateDeployResults"));
    const QString path = installDetailsPath(debranded);
    if (!QFileInfo(path).isFile()) {
        VEK_LOG(LOG_INFO, QStringLiteral("The %1 file does not exists.\n").arg(path));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Reading the report xml file %1\n").arg(path));
    const HSharedPtr report = CHIntent::fromXmlFile(path);
    if (!report) {
        VEK_LOG(LOG_INFO, QStringLiteral("Error in reading the file %1\n").arg(path));
        return 1;
    }

    putBool(document, QStringLiteral("IsInstallerSuccess"), readBool(*report, QStringLiteral("IsInstallerSuccess")));
    putBool(document, QStringLiteral("HasOmittedComponents"), readBool(*report, QStringLiteral("HasOmittedComponents")));
    // One return code feeds two separate readings: the NodeStatus text from
    // convertToNYRNodeStatus, and the outcome, which sets the reboot flag when it is 3 and is
    // returned to the caller. The outcome's 3 is not the node code 3, which stands for UptoDate in
    // the status text.
    const int nodeReturnCode = readInt(*report, QStringLiteral("NodeReturnCode"));
    const QString status = convertToNYRNodeStatus(nodeReturnCode);
    const int outcome = validateCommandResponse(nodeReturnCode);
    putBool(document, QStringLiteral("RebootRequiredAfterDeploy"), outcome == 3);
    putText(document, QStringLiteral("NodeStatus"), status);
    // A report without a count leaves the document's as it was: the store's
    // missing-integer value would show as a count in the status report.
    bool countGiven = false;
    // This count only lasts if the report has no ComponentResults section, since the method then
    // returns early. Past that point the count is set again at the end.
    const int reportCount = readInt(*report, QStringLiteral("ComponentCount"), &countGiven);
    if (countGiven)
        putInt(document, QStringLiteral("ComponentCount"), reportCount);

    bool ok = false;
    const HSharedPtr results = report->getHIntent(QStringLiteral("ComponentResults"), &ok);
    if (!results) {
        VEK_LOG(LOG_INFO, QStringLiteral("ComponentResults section is empty in file %1").arg(path));
        return outcome;
    }
    HIntentList components = readRecords(*results, QStringLiteral("Component"));
    // Stays at -1 unless the direct route is taken, which tells the last step to add up the
    // firmware and software counts instead. Zero could not serve as the marker, being a possible
    // count.
    int directCount = -1;
    if (components.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No components found in %1\n").arg(path));
    } else {
        // Either the DirectDeploy setting or an appliance as the requestor selects the direct
        // route. Without metadata neither can be read, and the records already in the document are
        // updated instead.
        const bool direct =
            (metadata && metadata->getBool(QStringLiteral("Settings"), QStringLiteral("DirectDeploy")))
            || (metadata
                && metadata->getString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor"))
                           .compare(ENGINE_REQUESTOR_APPLIANCE, Qt::CaseInsensitive)
                       == 0);
        if (direct) {
            buildDirectDeployResultRecords(components, document);
            putBool(document, QStringLiteral("HasFailedDependencies"),
                    readBool(*report, QStringLiteral("HasFailedDependencies")));
            putInt(document, QStringLiteral("FirmwareComponentCount"), 0);
            putInt(document, QStringLiteral("SoftwareAndDriverComponentCount"), 0);
            // The kinds are unknown on this route, but the records are not:
            // a count of 0 beside them would show no components at all.
            directCount = components.size();
        } else {
            buildDeploymentResultRecords(components, document);
        }
    }
    // On the direct route a report with 5 components gives 5, although both kinds were just set to
    // 0. Otherwise the document's own numbers are added, so 3 firmware and 4 software components
    // give 7. That also happens when the report listed no components.
    putInt(document, QStringLiteral("ComponentCount"),
           directCount >= 0 ? directCount
                            : documentInt(document, QStringLiteral("FirmwareComponentCount"))
                                  + documentInt(document, QStringLiteral("SoftwareAndDriverComponentCount")));
    return outcome;
}

// Failure codes are accepted in two forms, because a process exit status keeps only the low eight
// bits: -1 arrives as 255, -2 as 254, -3 as 253 and -4 as 252. A code outside the list becomes
// Unknown.
QString CKIVRUKAdapter::convertToNYRNodeStatus(int nodeReturnCode)
{
    VEK_LOG(LOG_INFO, entryLine("convertToNYRNodeStatus"));
    switch (nodeReturnCode) {
    case 0:
        return QStringLiteral("Success");
    case 1:
        return QStringLiteral("SuccessRebootRequired");
    case 3:
        return QStringLiteral("UptoDate");
    case -1:
    case 255:
        return QStringLiteral("GeneralFailure");
    case -2:
    case 254:
        return QStringLiteral("BadParameter");
    case -3:
    case 253:
        return QStringLiteral("FailedToRunComponent");
    case -4:
    case 252:
        return QStringLiteral("CommandFailed");
    default:
        return QStringLiteral("Unknown");
    }
}

// Walks the inventory rather than the report, so a report component that has no inventory record
// adds none. Returns 1 without changing the document when the inventory is empty.
int CKIVRUKAdapter::buildDeploymentResultRecords(HIntentList &reportComponents, CHIntent &document)
{
    // Maps a component name to its position in the report list, which spares a search of the list
    // for each record. If a name occurs twice, the later entry replaces the earlier one. The
    // lookup respects case.
    QHash<QString, int> index;
    for (int i = 0; i < reportComponents.size(); ++i)
        index.insert(readText(*reportComponents.at(i), QStringLiteral("ComponentName")), i);

    const HIntentList inventory = readRecords(document, kComponentInventory);
    if (inventory.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }
    QStringList failed;
    // The service's own component name is fetched at the first record the report does not mention,
    // and kept for the others, so the store is asked at most once per call.
    bool ownNameRead = false;
    QString ownName;
    for (const HSharedPtr &record : inventory) {
        const QString fileName = readText(*record, QStringLiteral("ComponentFileName"));
        const auto at = index.constFind(fileName);
        if (at == index.constEnd()) {
            if (!ownNameRead) {
                ownName = metadata ? metadata->getString(QStringLiteral("KIVVEK"), QStringLiteral("VEKCompName"))
                                   : QString();
                ownNameRead = true;
            }
            // A record the report does not mention is marked as not selected. The service's own
            // component is exempt and keeps the result it had.
            if (fileName.compare(ownName, Qt::CaseInsensitive) != 0)
                putText(*record, kDeploymentResult, ENGINE_NOT_SELECTED_FOR_DEPLOY);
            continue;
        }
        const CHIntent &component = *reportComponents.at(at.value());
        putText(*record, QStringLiteral("PreviousInstalledVersion"), versionOrNotInstalled(component, QStringLiteral("PreviousVersion")));
        putText(*record, QStringLiteral("InstalledVersion"), versionOrNotInstalled(component, QStringLiteral("InstalledVersion")));
        logSuccessFlag(fileName, readBool(component, QStringLiteral("IsComponentSuccess")));
        // Only the list of failed names depends on this verdict. The DeploymentResult below takes
        // the engine's own word unchanged, for failed and successful components alike.
        if (!componentSucceeded(component, fileName))
            failed.append(fileName);
        putText(*record, kDeploymentResult, readText(component, QStringLiteral("ComponentReturnCode")));
        for (const char *copied : {"ComponentSize", "ComponentInstallTimeInSecs", "ComponentStartTime", "ComponentEndTime"})
            putText(*record, QLatin1String(copied), readText(component, QLatin1String(copied)));
    }
    putRecords(document, kComponentInventory, inventory);
    if (!failed.isEmpty())
        putStringList(document, kFailedComponents, failed);
    return 0;
}

// Builds the inventory from the report alone and stores it in place of the document's
// ComponentInventory, so nothing from earlier records is carried over.
void CKIVRUKAdapter::buildDirectDeployResultRecords(HIntentList &reportComponents, CHIntent &document)
{
    HIntentList records;
    QStringList failed;
    for (const HSharedPtr &component : reportComponents) {
        HSharedPtr record(new CHIntent());
        const QString name = readText(*component, QStringLiteral("ComponentName"));
        // The names shift by one field: the report's ComponentName is the file name, and its
        // ComponentDescription becomes the record's ComponentName. Code that matches records by
        // ComponentFileName therefore works on these records too.
        record->setString(QStringLiteral("ComponentFileName"), name);
        record->setString(QStringLiteral("ComponentName"), readText(*component, QStringLiteral("ComponentDescription")));
        record->setString(QStringLiteral("ComponentType"), QString(QLatin1String("")));
        record->setString(QStringLiteral("VersionInBaseline"), QString(QLatin1String("")));
        record->setString(QStringLiteral("InstalledVersion"), versionOrNotInstalled(*component, QStringLiteral("InstalledVersion")));
        record->setString(QStringLiteral("PreviousInstalledVersion"),
                          versionOrNotInstalled(*component, QStringLiteral("PreviousVersion")));
        // Only result code 1 asks for a reboot, in line with node code 1 being
        // SuccessRebootRequired. A code of 0 or 3 gives "No".
        record->setString(QStringLiteral("RebootRequired"),
                          readInt(*component, QStringLiteral("ResultCode")) == 1 ? QStringLiteral("Yes") : QStringLiteral("No"));
        record->setString(kDeploymentResult, readText(*component, QStringLiteral("ComponentReturnCode")));
        const bool flag = readBool(*component, QStringLiteral("IsComponentSuccess"));
        // Only a cleared flag is logged on this route, whereas buildDeploymentResultRecords logs
        // the flag of each component it matches.
        if (!flag)
            logSuccessFlag(name, flag);
        if (!componentSucceeded(*component, name))
            failed.append(name);
        records.append(record);
    }
    putRecords(document, kComponentInventory, records);
    if (!failed.isEmpty())
        putStringList(document, kFailedComponents, failed);
}
