// The agent's own package in a bundle: recognised by its file name, staged
// only when newer than the running agent (a newer one makes the next deploy
// a self-update), otherwise taken out of the folder and the list.
#include "staging/stagecomponents.h"

#include "commands/commandexecutor.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"
#include "staging/staginglayout.h"

namespace {

// The text after the first "vek-" (up to a second one), cut before ".linux".
QString ownPackageVersion(const QString &lowerName)
{
    // The search is case-sensitive, so the name must come in lowered. For example,
    // "vek-301-7.linux.zip" leaves "301-7.linux.zip" after the mark, and the cut at ".linux" gives
    // "301-7".
    const int at = lowerName.indexOf(QLatin1String("vek-"));
    if (at < 0)
        return QString();
    QString rest = lowerName.mid(at + 4);
    const int second = rest.indexOf(QLatin1String("vek-"));
    if (second >= 0)
        rest.truncate(second);
    const int platform = rest.indexOf(QLatin1String(".linux"));
    return platform >= 0 ? rest.left(platform) : rest;
}

} // namespace

// Lowers fileName in place for the caller and only ever sets isOwnPackage to true, so callers
// start it as false. The flag tells whose package it is, the result whether it is accepted.
bool CStageComponents::isVekComponent(const QString &directory, QString &fileName, bool &isOwnPackage)
{
    // Built before the name is lowered: Linux file names are case-sensitive, and the build check
    // needs the real path.
    const QString path = StagingLayout::entryPath(directory, fileName);
    fileName = fileName.toLower();
    QString version;
    if (fileName.contains(QLatin1String("vek"))) {
        isOwnPackage = true;
        version = ownPackageVersion(fileName);
    }
    VEK_LOG(LOG_INFO, QStringLiteral("product version is %1").arg(version));
    // The file's path is used only when isVersion300 holds and the build has to decide. A name
    // with "vek" but no "vek-", such as "vektools.zip", has an empty version: it counts as own,
    // yet is refused.
    const bool accepted =
        !version.isEmpty()
        && (CGlobal::isVersionNewerThan300(version) || (CGlobal::isVersion300(version) && CGlobal::isOwnBuildNewer(path)));
    if (accepted)
        VEK_LOG(LOG_INFO, QStringLiteral("Available Vek component is %1").arg(fileName));
    return accepted;
}

// The first own package in list order decides, even when it is refused. Its name is handed back in
// its original spelling either way, so that keepHighestVekComponent can remove it.
bool CStageComponents::findVekComponentInList(const HIntentList &components, const QString &directory,
                                              QString &name)
{
    for (const HSharedPtr &record : components) {
        bool ok = false;
        const QString fileName = record ? record->getString(QStringLiteral("filename"), &ok) : QString();
        if (!ok || fileName.isEmpty())
            continue;
        QString lowered = fileName;
        bool ownPackage = false;
        const bool accepted = isVekComponent(directory, lowered, ownPackage);
        if (ownPackage) {
            name = fileName;
            return accepted;
        }
    }
    return false;
}

bool CStageComponents::keepHighestVekComponent(bool &selfUpdate, QString &vekComponentName,
                                               HIntentList &applicableComponents, const QString &stagingDirectory,
                                               bool &ownComponentFound)
{
    if (vekComponentName.isEmpty()) {
        const HIntentList copy = applicableComponents;
        if (findVekComponentInList(copy, stagingDirectory, vekComponentName))
            return true;
        ownComponentFound = false;
        VEK_LOG(LOG_INFO,
                QStringLiteral("Unable to find the higher version of vek component in the staging directory\n"));
    } else {
        QString copy = vekComponentName;
        bool ownPackage = false;
        if (isVekComponent(stagingDirectory, copy, ownPackage))
            return true;
    }

    // No acceptable own package is left at this point, so the flag goes off both for the caller
    // and in the stored metadata.
    selfUpdate = false;
    m_executor.metadata()->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    if (!vekComponentName.isEmpty()) {
        // The name may come from the controller's settings: only a plain
        // file name of the folder is removed.
        if (!StagingLayout::isPlainFileName(vekComponentName)
            || !CGlobal::removeFile(StagingLayout::entryPath(stagingDirectory, vekComponentName)))
            VEK_LOG(LOG_INFO, QStringLiteral("Unable to delete Vek component %1").arg(vekComponentName));
        // The entry goes even when its file could not be deleted. The loop must stop after
        // removeAt, because record refers into the list and the later entries have moved down by
        // one.
        for (int i = 0; i < applicableComponents.size(); ++i) {
            bool ok = false;
            const HSharedPtr &record = applicableComponents.at(i);
            if (record
                && record->getString(QStringLiteral("filename"), &ok).compare(vekComponentName, Qt::CaseInsensitive)
                       == 0
                && ok) {
                applicableComponents.removeAt(i);
                break;
            }
        }
    }
    return false;
}
