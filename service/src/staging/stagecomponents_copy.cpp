// Component staging before the engine's inventory (by name patterns) and the
// install-set copy after it (the applicable components one by one).
#include "staging/stagecomponents.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "commands/commandexecutor.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "records/namespacerecords.h"
#include "staging/bundletree.h"
#include "staging/staginglayout.h"
#include "records/stagingdirectorypolicy.h"

// Fills the staging directory by two routes that share their helpers. The pattern route selects,
// checks and copies in one directory copy and writes the deploy state itself, while the
// install-set route works record by record and returns a code, leaving the deploy state to its
// caller. Both measure the free space before copying and hand the bundle tree to their copies as
// the limit for links. Signature files and configuration folders are extras on both routes: a
// failure to copy them is logged and does not change the result.
const QStringList CStageComponents::FixedPackageList = {};
CStageComponents::FreeSpaceQuery CStageComponents::s_freeSpaceQuery = &CGlobal::getFreeDiskSpace;
int CStageComponents::s_installSetPauseMs = 10000;

namespace {

// Shared by three failures of stageComponents: unreadable settings, a named package the bundle
// lacks and a failed copy. The log tells them apart.
const QString kCopyFailedText =
    QStringLiteral("Components could not be copied to staging directory/swpackages; Staging Failed");
const QString kNoSpaceText = QStringLiteral("Insufficient available disk space to copy the components; Staging Failed");
const QString kUpToDateText =
    QStringLiteral("Moving the firmware Install state to activated as the server is up-to-date");

// Keeps "A.rpm" and "a.rpm" from becoming two patterns; QDir matches name filters without regard
// to case, so the second would select nothing new.
bool containsIgnoringCase(const QStringList &list, const QString &value)
{
    return list.contains(value, Qt::CaseInsensitive);
}

// Sum of the sizes the copy out of the tree `root` takes of <folder>/<name>
// (a missing file, or one the copy refuses, adds 0).
quint64 summedSize(const QString &root, const QString &folder, const QStringList &names)
{
    quint64 total = 0;
    // The clamp to 0 comes before the cast, because a negative size such as -1 would otherwise
    // become 18446744073709551615 and no disk would have room. A name listed twice is counted
    // twice.
    for (const QString &name : names)
        total += quint64(qMax<qint64>(0, CGlobal::copyableFileSize(root, folder + QLatin1Char('/') + name)));
    return total;
}

// Every file the copy filter lists in `source` is present in `destination`.
bool everyFileArrived(const QString &source, const QStringList &filter, const QString &destination)
{
    // The listing uses the same filter as the copy, so the bundle XML is expected too. Presence is
    // tested by name only; sizes are not compared.
    const QStringList names = QDir(source).entryList(filter, QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        if (!QFileInfo::exists(destination + QLatin1Char('/') + name))
            return false;
    return true;
}

} // namespace

// The two callbacks are taken by value and moved in, so this object holds its own; the executor is
// only referenced.
CStageComponents::CStageComponents(CCommandExecutor &executor, DeployStateWriter writer, SettingsReader readSettings)
    : m_executor(executor), m_writeState(std::move(writer)), m_readSettings(std::move(readSettings))
{
}

qint64 CStageComponents::stageElapsed()
{
    // The timer is shared by the whole stage, so this includes the time spent between the stage
    // start and the copy.
    return CGlobal::s_stageTimer.elapsed();
}

// Builds the name patterns, lists the matching packages and then fails, reports the server up to
// date or copies. A successful copy returns Success without writing a state; every other way out
// returns the state writer's answer. activatedByCopy is set whatever that answer is, so the caller
// has to look at the returned code as well.
int CStageComponents::stageComponents(const QString &engineFolder, const QString &stagingDirectory,
                                      HIntentList &applicableComponents, const QStringList &selfDiscoveryComponents,
                                      bool directDeploy, bool newEngine, bool &activatedByCopy)
{
    QStringList patterns;
    if (directDeploy) {
        CKIVToolsSettingsNS settings;
        if (m_readSettings(settings) != 0) {
            // Without the install set the agent does not know what to stage;
            // going on would report the server up to date.
            const int rc = m_writeState(QStringLiteral("StageFailed"), kCopyFailedText, FileCopyError, false,
                                        NoAdditionalMessage, {}, QString());
            VEK_LOG(LOG_INFO, QStringLiteral("Elapsed time = %1").arg(stageElapsed()));
            return rc;
        }
        bool ok = false;
        const HIntentList installSet = settings.getHIntentList(QStringLiteral("InstallSet"), &ok);
        // The caller's list is replaced by the complete set, including records that the loop below
        // passes over.
        applicableComponents = installSet;
        if (!installSet.isEmpty()) {
            VEK_LOG(LOG_INFO, QStringLiteral("There are %1 components in the install set.").arg(installSet.size()));
            for (const HSharedPtr &record : installSet) {
                // A null record, or one without the member, gives no pattern and does not fail the
                // stage.
                if (!record || !record->hasMember(QStringLiteral("InstallComponent")))
                    continue;
                const QString value = record->getString(QStringLiteral("InstallComponent"), &ok);
                if (ok && !containsIgnoringCase(patterns, value))
                    patterns << value;
            }
        }
    } else if (!selfDiscoveryComponents.isEmpty()) {
        // The self-discovery names are used instead of "*.rpm", not in addition to it.
        patterns = selfDiscoveryComponents;
    } else {
        patterns << QStringLiteral("*.rpm");
        if (!newEngine)
            patterns << FixedPackageList;
    }

    const QDir engineDir(engineFolder);
    VEK_LOG(LOG_INFO, QStringLiteral("dir = :%1").arg(engineDir.absolutePath()));
    // Gives bare file names, not paths, matched and sorted without regard to case. Folders are
    // left out, and so are hidden files, as QDir::Hidden is not asked for.
    const QStringList components =
        engineDir.entryList(patterns, QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);

    // The XML pattern goes into the copy filter only. In components it would count as a package: a
    // bundle holding just its XML would then no longer look empty to the "*.rpm" selection.
    QStringList copyFilter = patterns;
    copyFilter << QString::fromLatin1(StagingLayout::BundleXmlPattern);

    // A package the install set names is one the product means to deploy:
    // one the bundle lacks fails the stage as a component that cannot be
    // staged does, never "up to date" nor a stage of the rest.
    if (directDeploy) {
        // Each name gets a listing of its own, because the joint listing cannot show which one
        // failed to match. With "a.rpm" present and "b.rpm" absent, components holds "a.rpm" and
        // looks usable, yet missing holds "b.rpm" and the stage fails before anything is copied.
        // Patterns with "*", "?" or "[" are exempt, since they may rightly match nothing.
        QStringList missing;
        const QRegularExpression wildcard(QStringLiteral("[*?\\[]"));
        for (const QString &pattern : patterns)
            if (!pattern.contains(wildcard)
                && engineDir.entryList({pattern}, QDir::Files | QDir::NoDotAndDotDot).isEmpty())
                missing << pattern;
        if (!missing.isEmpty()) {
            const QString text = QStringLiteral("The install set names components the bundle does not hold: %1")
                                     .arg(missing.join(QLatin1Char(',')));
            m_executor.displayMessage(text, true, true, CCommandExecutor::SeverityError);
            VEK_LOG(LOG_ERROR, text);
            return m_writeState(QStringLiteral("StageFailed"), kCopyFailedText, FileCopyError, false,
                                NoAdditionalMessage, {}, QString());
        }
    }

    // Reached when, for instance, "*.rpm" or the self-discovery names match no file. A plain
    // install-set name without a file has already failed above.
    if (components.isEmpty()) {
        VEK_LOG(LOG_INFO,
                QStringLiteral("There are no components in the provided Zab. Thus moving the state to activated"));
        const int rc =
            m_writeState(QStringLiteral("Activated"), kUpToDateText, Success, true, NoAdditionalMessage, {}, QString());
        activatedByCopy = true;
        return rc;
    }

    // Comes before the space check, which queries the free space at this path and takes a failed
    // query as enough room.
    if (!QFileInfo::exists(stagingDirectory)) {
        VEK_LOG(LOG_INFO, QStringLiteral("swpackages directory not present in staging directory...creating it"));
        if (CStagingDirectoryPolicy::prepareDirectory(stagingDirectory))
            VEK_LOG(LOG_INFO, QStringLiteral("swpackages directory successfully created"));
    }

    // The branches below are tried in order: room, main copy, extras. Only the first two replace
    // this value, with whatever the state writer answers.
    int result = Success;
    quint64 requiredBytes = 0;
    if (!checkComponentDiskSpace(engineFolder, components, stagingDirectory, requiredBytes)) {
        result = m_writeState(QStringLiteral("StageFailed"), kNoSpaceText, InsufficientDiskSpace, false,
                              InsufficientDiskSpaceDetail, {stagingDirectory, QString::number(requiredBytes)},
                              QString());
    } else if (!CGlobal::copyDirectory(engineFolder, stagingDirectory, copyFilter, false, false, false, {},
                                       int(StagingBudgetMs), bundleTree(m_treeRoot, engineFolder))
               // The directory copy answers its last file's result when it
               // stops at the budget: what it left behind is a failed copy.
               || (stageElapsed() > StagingBudgetMs
                   && !everyFileArrived(engineFolder, copyFilter, stagingDirectory))) {
        // The elapsed time alone picks the code, so a copy that fails for another reason after the
        // budget has run out is also reported as a timeout. The comparison is strict: at exactly
        // 7200000 ms the failure is a FileCopyError, at 7200001 ms a StagingTimeOutOccurred. A
        // copy that ends late but has delivered every file does not come here.
        VEK_LOG(LOG_ERROR, QStringLiteral("Copying failed"));
        if (stageElapsed() > StagingBudgetMs)
            result = m_writeState(QStringLiteral("StageFailed"),
                                  QStringLiteral("Components could not be copied in the alloted time for staging"),
                                  StagingTimeOutOccurred, false, NoAdditionalMessage, {}, QString());
        else
            result = m_writeState(QStringLiteral("StageFailed"), kCopyFailedText, FileCopyError, false,
                                  NoAdditionalMessage, {}, QString());
    } else {
        if (directDeploy && newEngine) {
            if (copyCompsigFiles(engineFolder, stagingDirectory, components))
                VEK_LOG(LOG_INFO, QStringLiteral("copied the compsig files"));
            else
                VEK_LOG(LOG_ERROR, QStringLiteral("compsig files copying failed"));
        }
        // Takes the configuration folders of the whole bundle, whichever packages were selected.
        // deleteInapplicableComponents is the step that can later remove those without an
        // applicable component.
        const QStringList configFolders =
            engineDir.entryList({QStringLiteral("*") + QLatin1String(StagingLayout::ConfigFolderSuffix)},
                                QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        for (const QString &name : configFolders) {
            // The tree falls back to the engine folder, not to the configuration folder itself, so
            // a link may point to another place within the bundle. The time budget passed here is
            // 0, unlike in the main copy.
            if (CGlobal::copyDirectory(engineFolder + QLatin1Char('/') + name,
                                       StagingLayout::entryPath(stagingDirectory, name), {}, true, false, false, {},
                                       0, bundleTree(m_treeRoot, engineFolder)))
                VEK_LOG(LOG_INFO, QStringLiteral("Copied config directory %1").arg(name));
            else
                VEK_LOG(LOG_WARN, QStringLiteral("Unable to copy config directory %1").arg(name));
        }
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Elapsed time = %1").arg(stageElapsed()));
    return result;
}

bool CStageComponents::copyCompsigFiles(const QString &sourceFolder, const QString &destinationFolder,
                                        const QStringList &componentFileNames)
{
    // The loop variable is a copy because replace() edits it in place. "net-1.rpm" becomes
    // "net-1*.compsig", which matches both "net-1.compsig" and "net-1.rpm.compsig". The list of
    // names must not be empty, as QDir takes an empty filter list to match everything; both
    // callers pass at least one name.
    QStringList patterns;
    for (QString name : componentFileNames)
        patterns << name.replace(QLatin1String(StagingLayout::RpmSuffix), QStringLiteral("*.compsig"),
                                 Qt::CaseSensitive);
    // Listing first lets a bundle without signature files count as success, without starting a
    // directory copy.
    const QStringList matches =
        QDir(sourceFolder).entryList(patterns, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    if (matches.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No components have compsig files"));
        return true;
    }
    return CGlobal::copyDirectory(sourceFolder, destinationFolder, patterns, false, false, false, {}, 0,
                                  bundleTree(m_treeRoot, sourceFolder));
}

bool CStageComponents::checkComponentDiskSpace(const QString &sourceFolder, const QStringList &componentFileNames,
                                               const QString &destinationFolder, quint64 &requiredBytes)
{
    quint64 freeBytes = 0;
    if (!s_freeSpaceQuery(destinationFolder, freeBytes))
        return true;
    // Packages of 300 MB in total need 600 MB free, and exactly 600 MB is enough. requiredBytes is
    // written only on refusal, so the caller may read it only after false.
    const quint64 required = 2 * summedSize(bundleTree(m_treeRoot, sourceFolder), sourceFolder, componentFileNames);
    if (freeBytes >= required)
        return true;
    requiredBytes = required;
    VEK_LOG(LOG_INFO, kNoSpaceText);
    return false;
}

// Applies the same doubling rule to the records' file names, but answers only yes or no; the
// needed size is not handed back.
bool CStageComponents::checkInstallSetDiskSpace(const QString &sourceDirectory,
                                                const HIntentList &applicableComponents,
                                                const QString &stagingDirectory)
{
    quint64 freeBytes = 0;
    if (!s_freeSpaceQuery(stagingDirectory, freeBytes))
        return true;
    QStringList names;
    for (const HSharedPtr &record : applicableComponents) {
        bool ok = false;
        const QString name = record ? record->getString(QStringLiteral("filename"), &ok) : QString();
        // A name that is no plain file name adds nothing: it is never copied.
        if (ok && StagingLayout::isPlainFileName(name))
            names << name;
    }
    // A sum of 0, as when no record has a usable name, always passes, since an unsigned free size
    // is never below 0.
    if (freeBytes < 2 * summedSize(bundleTree(m_treeRoot, sourceDirectory), sourceDirectory, names)) {
        VEK_LOG(LOG_INFO, kNoSpaceText);
        return false;
    }
    return true;
}

int CStageComponents::stageInstallSetComponents(HIntentList &applicableComponents, const QString &stagingDirectory,
                                                const QString &sourceDirectory, const QString &vekComponentName,
                                                bool &selfUpdate, bool &ownComponentFound)
{
    // The loop walks a copy because keepHighestVekComponent can take a record out of
    // applicableComponents, which would disturb an iteration over the list itself.
    const HIntentList components = applicableComponents;
    // The only early return: the pause and the bundle XML are skipped as well.
    if (!checkInstallSetDiskSpace(sourceDirectory, components, stagingDirectory))
        return 1;

    int result = 0;
    QStringList staged;
    for (const HSharedPtr &record : components) {
        bool ok = false;
        const QString fileName = record ? record->getString(QStringLiteral("filename"), &ok) : QString();
        const QString name = record ? record->getString(QStringLiteral("name"), &ok) : QString();
        VEK_LOG(LOG_INFO, QStringLiteral("\tCopying %1 from %2 to %3 ").arg(fileName, sourceDirectory, stagingDirectory));
        // The name is tested before any path is built from it, so a name that is not plain never
        // reaches the file system and ends as a failed copy.
        const bool copied = StagingLayout::isPlainFileName(fileName)
                            && CGlobal::copyFileWithRetry(sourceDirectory + QLatin1Char('/') + fileName,
                                                          StagingLayout::entryPath(stagingDirectory, fileName),
                                                          false, bundleTree(m_treeRoot, sourceDirectory));
        if (!copied) {
            if (name.isEmpty()) {
                const QString text = QStringLiteral("Staging failed %1\n").arg(fileName);
                m_executor.displayMessage(text, true, true, CCommandExecutor::SeverityError);
                VEK_LOG(LOG_ERROR, text);
            } else {
                m_executor.displayMessage(QStringLiteral("Staging failed %1 : %2").arg(fileName, name), true, true,
                                          CCommandExecutor::SeverityError);
            }
            // One failure ends the loop and empties the list, so no staged names are published.
            // With three records and a failure on the second, the third is not tried, the first
            // stays in the staging directory and FileCopyError is returned. The pause and the XML
            // copy below still run.
            staged.clear();
            result = FileCopyError;
            break;
        }

        // The comparison comes after the copy because keepHighestVekComponent works on the file in
        // the staging directory and removes it there when it is not kept. The continue then leaves
        // the package unannounced, out of the staged names and without its companions.
        if (fileName.trimmed().compare(vekComponentName.trimmed(), Qt::CaseInsensitive) == 0) {
            // keepHighestVekComponent takes the name by non-const reference, so it gets a copy and
            // vekComponentName stays as it is for the records that follow.
            QString ownName = vekComponentName;
            if (!selfUpdate
                || !keepHighestVekComponent(selfUpdate, ownName, applicableComponents, stagingDirectory,
                                            ownComponentFound))
                continue;
        }

        m_executor.displayMessage(name.isEmpty() ? QStringLiteral("Staging %1").arg(fileName)
                                                 : QStringLiteral("Staging %1 : %2").arg(fileName, name),
                                  true, true, CCommandExecutor::SeverityInfo);
        staged << fileName;
        if (copyCompsigFiles(sourceDirectory, stagingDirectory, {fileName}))
            VEK_LOG(LOG_INFO, QStringLiteral("Compsig file is copied successfully"));
        else
            VEK_LOG(LOG_WARN, QStringLiteral("Copy of compsig file failed"));

        QString configName = fileName;
        // "net-1.rpm" gives "net-1_conf". The suffix is removed in any case, so "net-1.RPM" leads
        // to the same folder.
        configName.remove(QLatin1String(StagingLayout::RpmSuffix), Qt::CaseInsensitive);
        configName += QLatin1String(StagingLayout::ConfigFolderSuffix);
        const QString configSource = sourceDirectory + QLatin1Char('/') + configName;
        // A component without a configuration folder is normal and passes without a log line.
        if (QFileInfo(configSource).isDir()) {
            if (CGlobal::copyDirectory(configSource, StagingLayout::entryPath(stagingDirectory, configName), {}, true,
                                       false, false, {}, 0, bundleTree(m_treeRoot, sourceDirectory)))
                VEK_LOG(LOG_INFO, QStringLiteral("Copied config directory %1\n").arg(configName));
            else
                VEK_LOG(LOG_WARN, QStringLiteral("Unable to copy config directory %1\n").arg(configName));
        }
    }

    // The list is empty after a failed copy, and also when the agent's own package was the only
    // one and was not kept; the granular status is then left alone.
    if (!staged.isEmpty())
        m_executor.setGranularStatus(StageComponent, staged.join(QLatin1Char(',')), false);

    // Blocks the stage even after a failed copy, because the break above leaves only the loop.
    CGlobal::sleepMs(s_installSetPauseMs);

    const QStringList bundleXml = QDir(sourceDirectory).entryList(
        {QString::fromLatin1(StagingLayout::BundleXmlPattern)},
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    // The first match by name is used if there are several. value(0) gives an empty string for an
    // empty list, where at(0) would be out of range.
    const QString xmlName = bundleXml.value(0);
    if (xmlName.isEmpty()
        || !CGlobal::copyFileWithRetry(sourceDirectory + QLatin1Char('/') + xmlName,
                                       StagingLayout::entryPath(stagingDirectory, xmlName), true,
                                       bundleTree(m_treeRoot, sourceDirectory))) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("Could not copy the %1 file from swpackages to staging directory").arg(xmlName));
        // A missing or uncopied XML fails the stage even when every package arrived and the names
        // are already published. The success branch leaves result alone, so an earlier failed copy
        // is still reported.
        result = FileCopyError;
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("Successfully copied %1 file from swpackages to staging directory").arg(xmlName));
    }
    return result;
}
