/*
 * Finds the data files the build produced and copies them into the private data directory,
 * stopping at the first failure; earlier copies then stay in place.
 */
#include "datafiles.h"

#include "hermetic.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>

namespace vektest {

QString builtDataDir()
{
    return binaryDir() + QStringLiteral("/data");
}

QStringList builtDataFiles()
{
    return QDir(builtDataDir()).entryList(QStringList{QStringLiteral("*.json"), QStringLiteral("*.json.gz"), QStringLiteral("*.txt")},
                                          QDir::Files, QDir::Name);
}

bool installDataFiles()
{
    if (!insideHermeticNamespace())
        return false; // never the host's /opt/vek
    const QString target = QStringLiteral("/opt/vek/data");
    if (!QDir().mkpath(target))
        return false;
    const QStringList names = builtDataFiles();
    // An empty build directory counts as a failure, not as nothing to do.
    if (names.isEmpty())
        return false;
    for (const QString &name : names) {
        const QString to = target + QLatin1Char('/') + name;
        // QFile::copy refuses to overwrite, so the old file goes first.
        QFile::remove(to);
        if (!QFile::copy(builtDataDir() + QLatin1Char('/') + name, to))
            return false;
    }
    return true;
}

} // namespace vektest
