// CInstall: unpacking a downloaded component package.
//
// The component file (an ESXi bundle or component zip, or a firmware
// executable) lies inside the package, possibly wrapped in further zips, at
// most three zip levels deep. Each level unpacks into a folder named like its
// zip without ".zip", inside the folder that holds that zip (level 1 may be
// given another folder); the caller removes the level-1 folder with
// everything below it.
//
// Every level's folder is made new and empty, whatever had that name before:
// the component is picked by its name pattern, so a file left there by an
// earlier package, or one a package unpacked beside its inner zip, would be
// picked and run in place of what this package holds.
#include "install.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

constexpr int kNestingLimit = 3;

QString withoutZip(QString name)
{
    return name.remove(QStringLiteral(".zip"), Qt::CaseSensitive);
}

// Owner-execute only, on every entry directly inside the folder.
void makeEntriesExecuteOnly(const QString &folder)
{
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        ::chmod(QFile::encodeName(QDir(folder).filePath(name)).constData(), S_IXUSR);
}

} // namespace

bool CInstall::validateBundleZip(QString *componentFileName, QString *location, const QString &unpackInto)
{
    if (!componentFileName || !location)
        return false;
    QString zipFile = QDir(QDir(*location).absolutePath()).filePath(*componentFileName);
    QString directory = QDir(unpackInto.isEmpty() ? *location : unpackInto).absolutePath();
    QString subFolder = withoutZip(*componentFileName);
    for (int level = 1; level <= kNestingLimit; ++level) {
        const QString extraction = QDir(directory).filePath(subFolder);
        // A folder name that is not plain would unpack outside `directory`.
        if (!isPlainName(subFolder) || !CGlobal::makeEmptyDirectory(extraction)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to create a sub directory %1 inside %2 directory %2")
                                   .arg(subFolder, directory));
            return false;
        }
        if (CGlobal::unzipFile(zipFile, extraction) != 0) {
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("Failed to unzip the component %1 to directory %2").arg(zipFile, extraction));
            return false;
        }
        QString found;
        if (CGlobal::selectComponentFile(extraction, found, level) != 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable find bundle zip file at location[%1]").arg(extraction));
            return false;
        }
        if (!found.endsWith(QLatin1String("zip"), Qt::CaseSensitive)) {
            makeEntriesExecuteOnly(extraction);
            *componentFileName = found;
            *location = extraction;
            return true;
        }

        const QString foundZip = QDir(extraction).filePath(found);
        const QString validateLog = CGlobal::s_tempDir.absoluteFilePath(withoutZip(found) + QStringLiteral("_validate.log"));
        const QStringList listWords = ESX_SOURCES_COMPONENT_LIST_COMMAND.split(QLatin1Char(' '));
        const QString command = ESX_SOURCES_COMPONENT_LIST_COMMAND + QLatin1Char(' ') + CGlobal::shellWord(foundZip)
                                + QStringLiteral(" >& ") + CGlobal::shellWord(validateLog);
        VEK_LOG(LOG_INFO, QStringLiteral("Running command [%1] to validate the bundle file").arg(command));
        if (runLogged(QString(), listWords.first(), listWords.mid(1) << foundZip, validateLog, false) == 0) {
            *componentFileName = found;
            *location = extraction;
            return true;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Zip file [%1] is not a bundle zip file").arg(foundZip));
        directory = extraction;
        subFolder = withoutZip(found);
        zipFile = foundZip;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Component %1 at location %2 has %3 number zip nesting levels, expected zip "
                                      "nesting level is %4")
                           .arg(*componentFileName, *location)
                           .arg(kNestingLimit + 1)
                           .arg(kNestingLimit));
    return false;
}
