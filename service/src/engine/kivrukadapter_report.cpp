// The engine's combined report: what needs installing, the kinds from the
// inventory section, the report flags and the failed dependencies; and the
// SystemInventory document that staging builds from them.
#include "kivrukadapter.h"

#include <QDir>
#include <QFileInfo>

#include "engineconstants.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "kivrukadapter_records.h"

using namespace enginerecords;

namespace {

// Turns the engine's combined report into adapter state and then into the inventory document.
// readCombinedReport() finds the single report file, takes the components that need installing,
// drops an own component that would be a downgrade, and keeps the flags and failed dependencies in
// members. When staging it adds each component's kind from the inventory section; when verifying
// it judges the SATA driver packages instead. getInventoryResults() reads no file and works from
// those members alone, so it has to come after a staging read.
const QString kComponent = QStringLiteral("component");
const QString kFilename = QStringLiteral("filename");
const QString kName = QStringLiteral("name");
const QString kVersion = QStringLiteral("version");
const QString kTypeOfComponent = QStringLiteral("typeofcomponent");

// The matching files of `directory`, sorted by name ignoring case.
QStringList reportFiles(const QString &directory, const QString &pattern)
{
    // The pattern is matched with regard to case, while the sorting ignores it. Sub-directories
    // are not listed, so a folder whose name fits the pattern is not taken for a report.
    return QDir(directory).entryList(QStringList{pattern}, QDir::Files | QDir::Hidden | QDir::CaseSensitive,
                                     QDir::Name | QDir::IgnoreCase);
}

// Only the start of the reason is compared, so details may follow the fixed wording.
bool isSignatureFailure(const QString &reason)
{
    return reason.startsWith(ENGINE_SIGNATURE_FAILURE_REASON, Qt::CaseInsensitive);
}

// The whole text must match, in any case: "yes" and "REQUIRED" count, while an empty text or a
// longer phrase does not.
bool isRebootNeeded(const QString &text)
{
    return text.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0
           || text.compare(QLatin1String("Required"), Qt::CaseInsensitive) == 0;
}

} // namespace

// Returns 0 when a report was read, even if nothing needs installing, and 1 when there is none,
// more than one, or one that cannot be parsed. The callers turn 1 into their own result code.
int CKIVRUKAdapter::readCombinedReport(HIntentList &needsInstall, bool &ownComponentFound, QString &ownComponentFile,
                                       bool &nothingToInstall, bool verification)
{
    // Cleared before the first possible return, so a failed read never leaves the caller with
    // components from an earlier one.
    needsInstall.clear();
    const QString pattern = debranded ? ENGINE_COMBINED_REPORT_PATTERN_NEWER : ENGINE_COMBINED_REPORT_PATTERN_OLDER;
    QString directory = engineDirectory;
    QStringList files = reportFiles(directory, pattern);
    // With the offline flag the engine may have left its report in its own
    // folder instead: look there when the engine directory holds none, or
    // when the one listed is gone by the time it is read.
    const auto trySecondDirectory = [&]() {
        VEK_LOG(LOG_INFO, QStringLiteral("The combined report xml file was not found in default path checking in "
                                         "/tmp/KIVRUK/localhost path as well"));
        // The second directory replaces the first and the results are not merged. The count checks
        // below therefore apply to whichever directory was searched last.
        directory = ENGINE_SECOND_REPORT_DIRECTORY;
        files = reportFiles(directory, pattern);
    };
    if (offlineMode && files.isEmpty())
        trySecondDirectory();
    else if (offlineMode && files.size() == 1 && !QFileInfo::exists(QDir(directory).filePath(files.first())))
        trySecondDirectory();

    // With several reports there is no telling which belongs to this run, so none is read.
    if (files.size() > 1) {
        VEK_LOG(LOG_ERROR, QStringLiteral("There are multiple reports found, Staging will fail."));
        return 1;
    }
    if (files.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("The combined report xml file does not exists in %1\n").arg(engineDirectory));
        return 1;
    }
    const QFileInfo file(QDir(directory).filePath(files.first()));
    if (!file.exists()) {
        VEK_LOG(LOG_INFO, QStringLiteral("The combined report xml file does not exist"));
        return 1;
    }
    const QString path = file.absoluteFilePath();
    VEK_LOG(LOG_INFO, QStringLiteral("Reading the report xml file %1").arg(path));
    const HSharedPtr report = CHIntent::fromXmlFile(path);
    if (!report) {
        VEK_LOG(LOG_INFO, QStringLiteral("The combined report xml file %1 cannot be read").arg(path));
        return 1;
    }

    const HSharedPtr section =
        readSection(*report, {QStringLiteral("updatetobeappliedreport"), QStringLiteral("system"),
                              QStringLiteral("needs_install")});
    if (!section) {
        // Nothing to install, but the flags and the failed dependencies are
        // still read: a bundle whose only applicable component was refused
        // for its signature must not stage as if all were well.
        nothingToInstall = true;
        VEK_LOG(LOG_INFO, QStringLiteral("needs to install components is empty in the combined report"));
    } else {
        nothingToInstall = false;
        needsInstallComponents = readRecords(*section, kComponent);
        // Has to run before the emptiness test. If the own component was the only entry and is
        // dropped, the list is empty while nothingToInstall stays false, which is why verify()
        // tests both.
        skipOwnComponent(needsInstallComponents);
        if (needsInstallComponents.isEmpty()) {
            VEK_LOG(LOG_INFO, QStringLiteral("There are no needs install components in the combined report"));
        } else {
            // The list is copied but its entries are pointers to the same records, so a kind added
            // to a component further down is seen in the caller's list too.
            needsInstall = needsInstallComponents;
            if (verification) {
                checkSataDriverPackages(nothingToInstall);
            } else {
                // Maps file name to kind. The needs-install entries are matched to the inventory
                // section by exact file name, and for a name listed twice the later kind wins.
                QHash<QString, QString> kinds;
                const HSharedPtr inventory = readSection(*report, {QStringLiteral("inventoryreport")});
                if (!inventory) {
                    VEK_LOG(LOG_INFO, QStringLiteral("There are no components in inventory report"));
                } else {
                    for (const HSharedPtr &component : readRecords(*inventory, kComponent)) {
                        // An entry lacking either text is left out, so that no empty kind can
                        // overwrite the one a component already has.
                        bool hasName = false;
                        bool hasKind = false;
                        const QString name = component->getString(kFilename, &hasName);
                        const QString kind = component->getString(kTypeOfComponent, &hasKind);
                        if (hasName && hasKind)
                            kinds.insert(name, kind);
                    }
                }
                for (const HSharedPtr &component : needsInstallComponents) {
                    const QString name = readText(*component, kFilename);
                    const auto kind = kinds.constFind(name);
                    if (kind != kinds.constEnd())
                        putText(*component, kTypeOfComponent, kind.value());
                    // Only the first own component is reported; once the flag is set, the later
                    // ones are not looked at.
                    if (!ownComponentFound
                        && readText(*component, kName).contains(ENGINE_OWN_COMPONENT_MARK, Qt::CaseInsensitive)) {
                        ownComponentFound = true;
                        ownComponentFile = name;
                    }
                }
            }
        }
    }

    const HSharedPtr system =
        readSection(*report, {QStringLiteral("updatetobeappliedreport"), QStringLiteral("system")});
    if (!system) {
        VEK_LOG(LOG_INFO, QStringLiteral("The content inside %1 tag is empty").arg(QStringLiteral("system")));
    } else {
        // A missing element, an empty text, "0" and "false" all read as false; other texts read as
        // true.
        reportHasFailedDependencies = readBool(*system, QStringLiteral("has_failed_dependencies"));
        reportHasOmittedComponents = readBool(*system, QStringLiteral("has_omitted_components"));
    }

    if (reportHasFailedDependencies) {
        const HSharedPtr failed =
            readSection(*report, {QStringLiteral("faileddependencyreport"), QStringLiteral("system")});
        if (!failed) {
            VEK_LOG(LOG_INFO,
                    QStringLiteral("Failed to read failed dependency components from report xml file %1").arg(path));
        } else {
            const HIntentList components = readRecords(*failed, kComponent);
            VEK_LOG(LOG_INFO,
                    QStringLiteral("Reading %1 number of failed dependency components").arg(components.size()));
            for (const HSharedPtr &component : components) {
                HSharedPtr record(new CHIntent());
                record->setString(QStringLiteral("ComponentFileName"), readText(*component, kFilename));
                record->setString(QStringLiteral("ComponentName"), readText(*component, kName));
                record->setString(QStringLiteral("VersionInBaseline"), readText(*component, kVersion));
                // The reason sits one level deeper than the other fields. If the list element is
                // missing, the record is still added, with an empty reason.
                const HSharedPtr reasons = readSection(*component, {QStringLiteral("failed_dependencies_list")});
                const QString reason = reasons ? readText(*reasons, QStringLiteral("failed_dependency")) : QString();
                record->setString(QStringLiteral("ReasonForFailedDependency"), reason);
                // A signature failure goes into both lists: this one makes getInventoryResults()
                // return its failure code, the other holds all failed dependencies.
                if (isSignatureFailure(reason))
                    signatureFailedComponents.append(record);
                failedDependencyComponents.append(record);
            }
        }
    }
    return 0;
}

// A single remaining component that is a listed SATA package counts as nothing to install, and
// verify() then reports nothing left. With two or more the flag is not touched: given one SATA
// package and one other file, only the other name is added to the pending ones.
void CKIVRUKAdapter::checkSataDriverPackages(bool &nothingToInstall)
{
    const QStringList &sata = engineSataDriverPackages();
    if (needsInstallComponents.size() == 1) {
        if (sata.contains(readText(*needsInstallComponents.first(), kFilename), Qt::CaseSensitive)) {
            VEK_LOG(LOG_INFO, QStringLiteral("SATA drivers are present "));
            nothingToInstall = true;
        }
        return;
    }
    for (const HSharedPtr &component : needsInstallComponents) {
        const QString name = readText(*component, kFilename);
        if (sata.contains(name, Qt::CaseSensitive))
            continue;
        pendingComponentNames.append(name);
        VEK_LOG(LOG_INFO, QStringLiteral("names of needs_install field components %1").arg(name));
    }
}

// Keeps the own component if its version is newer than 300, or if it is 300 and the file in the
// source path holds a newer build. Otherwise it is removed, so the agent is not replaced by an
// equal or older build.
void CKIVRUKAdapter::skipOwnComponent(HIntentList &components)
{
    for (int i = 0; i < components.size(); ++i) {
        const HSharedPtr component = components.at(i);
        if (!readText(*component, kName).contains(ENGINE_OWN_COMPONENT_MARK, Qt::CaseInsensitive))
            continue;
        // Only the first own component is judged.
        const QString version = readText(*component, kVersion);
        const QString fileName = readText(*component, kFilename);
        if (CGlobal::isVersionNewerThan300(version))
            return;
        // The build is compared only when the version is 300, so the package file does not matter
        // for other versions.
        if (CGlobal::isVersion300(version) && CGlobal::isOwnBuildNewer(sourcePath + QLatin1Char('/') + fileName))
            return;
        // Removing while looping by index is fine here only because the function returns right
        // after; going on would skip the entry that moves into this place.
        components.removeAt(i);
        VEK_LOG_CODE(LOG_INFO,
                     QStringLiteral("Skipping VEK component[%1] to block rewrite to lower build number").arg(fileName),
                     ENGINE_AUDIT_SERVICE_LOG);
        return;
    }
}

// Returns 0, or the signature failure code when a component was refused for its signature. The
// document is filled in both cases, so a caller can show the refused components along with the
// code.
int CKIVRUKAdapter::getInventoryResults(CHIntent &document)
{
    VEK_LOG(LOG_INFO, entryLine("getInventoryResults"));
    const int result = signatureFailedComponents.isEmpty() ? 0 : ENGINE_SIGNATURE_FAILED;
    if (needsInstallComponents.isEmpty()) {
        // Only the count is written here, apart from the refused components below; other members
        // already in the document stay as they are.
        putInt(document, QStringLiteral("ComponentCount"), 0);
        // A refused signature counts even when nothing else needs installing.
        if (result != 0)
            putRecords(document, QStringLiteral("FailedDependencyVerificationFailedComponents"),
                       signatureFailedComponents);
        return result;
    }

    HIntentList records;
    int softwareAndDriverCount = 0;
    int firmwareCount = 0;
    bool rebootRequired = false;
    if (!buildInventoryRecord(needsInstallComponents, records, softwareAndDriverCount, firmwareCount, rebootRequired))
        return 0;

    putBool(document, QStringLiteral("HasFailedDependencies"), reportHasFailedDependencies);
    putBool(document, QStringLiteral("HasOmittedComponents"), reportHasOmittedComponents);
    putText(document, QStringLiteral("NodeStatus"), ENGINE_NODE_READY_TO_DEPLOY);
    putBool(document, QStringLiteral("RebootRequiredAfterDeploy"), rebootRequired);
    // Counts every record, so it can exceed the sum of the next two: a software, a driver, a
    // firmware and one component of unknown kind give 4, 2 and 1.
    putInt(document, QStringLiteral("ComponentCount"), records.size());
    putInt(document, QStringLiteral("SoftwareAndDriverComponentCount"), softwareAndDriverCount);
    putInt(document, QStringLiteral("FirmwareComponentCount"), firmwareCount);
    putRecords(document, QStringLiteral("ComponentInventory"), records);
    // The list is written only together with a true flag, so a document without failed
    // dependencies gets no such member from here.
    if (reportHasFailedDependencies)
        putRecords(document, QStringLiteral("FailedDependencyComponents"), failedDependencyComponents);
    if (result != 0)
        putRecords(document, QStringLiteral("FailedDependencyVerificationFailedComponents"), signatureFailedComponents);
    return result;
}

// Makes one record per component in the report's order and appends it to records. The two counters
// are reset here, but rebootRequired is only ever raised, so the caller must start it as false.
bool CKIVRUKAdapter::buildInventoryRecord(HIntentList components, HIntentList &records,
                                          int &softwareAndDriverCount, int &firmwareCount, bool &rebootRequired)
{
    // Every field reads as empty text when the report leaves it out, so a
    // record can always be built.
    softwareAndDriverCount = 0;
    firmwareCount = 0;
    for (const HSharedPtr &component : components) {
        HSharedPtr record(new CHIntent());
        const QString kind = readText(*component, kTypeOfComponent);
        const QString installed = readText(*component, QStringLiteral("installedversion"));
        const QString reboot = readText(*component, QStringLiteral("reboot_required"));
        record->setString(QStringLiteral("ComponentFileName"), readText(*component, kFilename));
        record->setString(QStringLiteral("ComponentName"), readText(*component, kName));
        record->setString(QStringLiteral("ComponentType"), kind);
        record->setString(QStringLiteral("VersionInBaseline"), readText(*component, kVersion));
        // An empty installed version means the component is not on the system yet, so a fixed text
        // takes its place and the field is never blank.
        record->setString(QStringLiteral("InstalledVersion"), installed.isEmpty() ? ENGINE_NOT_INSTALLED : installed);
        record->setString(QStringLiteral("RebootRequired"), reboot);
        // A kind that is empty or not one of these three is counted in neither group, though its
        // record is still added.
        if (kind.compare(QLatin1String("Software"), Qt::CaseInsensitive) == 0
            || kind.compare(QLatin1String("Driver"), Qt::CaseInsensitive) == 0)
            ++softwareAndDriverCount;
        else if (kind.compare(QLatin1String("Firmware"), Qt::CaseInsensitive) == 0)
            ++firmwareCount;
        // One component that needs a reboot is enough to set the flag for the whole node.
        if (isRebootNeeded(reboot))
            rebootRequired = true;
        records.append(record);
    }
    return true;
}
