// The engine copy: the space check, the engine with its signature files, REST
// tool and message catalogue, and after the engine's checks the remaining
// files and the channel-driver folder.
#include "staging/stagecommandexecutor.h"
#include "staging/bundletree.h"

#include <QDir>
#include <QFileInfo>

#include "global/cglobal.h"
#include "global/logger.h"
#include "global/messageids.h"

namespace {

// A total of zero still needs this many free bytes, because checkEngineDiskSpace adds the reserve
// after doubling the size.
const quint64 kSpaceReserveBytes = 1000000000ULL;
// The whole staging budget, passed unchanged to each timed copy below. When a copy fails,
// failEngineCopy compares the stage timer with the same budget to tell a timeout from a copy
// error.
const int kCopyTimeoutMs = int(CStageCommandExecutor::StagingBudgetMs);
const int kCopyingRequiredFiles = 117;

// Joins by text only and does not look at the disk. The name may hold subfolders, as in
// "x64/rest".
QString in(const QString &folder, const char *name)
{
    return QDir(folder).filePath(QLatin1String(name));
}

} // namespace

// The list serves three uses: the space check, the copy of the engine's top folder and the copy of
// its x64 folder. The last entry is a wildcard pattern, the others are plain names. prepareEngine
// looks for the "_bin_x64" executable under the same two names, so a rename has to be made in both
// places.
QStringList CStageCommandExecutor::engineFileNames(bool newEngine)
{
    if (newEngine)
        return {QStringLiteral("gatherlogs.sh"),      QStringLiteral("kivoncfg"),
                QStringLiteral("ruk_bin_x64"),        QStringLiteral("libkivoncfg64.so"),
                QStringLiteral("ruk_drop_table_x64"), QStringLiteral("ruk_migration_x64"),
                QStringLiteral("ruk_service_x64"),    QStringLiteral("*ruk*_b*.txt")};
    return {QStringLiteral("gatherlogs.sh"),         QStringLiteral("kivoncfg"),
            QStringLiteral("kivruk_bin_x64"),        QStringLiteral("libkivoncfg64.so"),
            QStringLiteral("kivruk_drop_table_x64"), QStringLiteral("kivruk_migration_x64"),
            QStringLiteral("kivruk_service_x64"),    QStringLiteral("*ruk*_b*.txt")};
}

// The empty list for the older engine never reaches a copy, since copyEngineFiles enters the rest
// folder for the new engine only.
QStringList CStageCommandExecutor::restToolFileNames(bool newEngine)
{
    if (!newEngine)
        return {};
    return {QStringLiteral("arorest_pask.so"), QStringLiteral("arorest"), QStringLiteral("arorest.conf"),
            QStringLiteral("redfish.conf")};
}

// These are copied last, after the signature and version checks, but prepareEngine already counts
// them in the space check before the first engine file is copied.
QStringList CStageCommandExecutor::remainingEngineFileNames()
{
    return {QStringLiteral("tavi_cn.qm"), QStringLiteral("tavi_en.qm"), QStringLiteral("tavi_ja.qm"),
            QStringLiteral("masterdependency.xml"), QStringLiteral("platformdependency.xml")};
}

// Returns 1 to go on and 0 to stop, the reverse of the copy methods, where 0 is success.
// requiredBytes is written only with a 0, for the caller's message. If the free space cannot be
// read the answer is 1, so an unknown figure does not end the stage.
int CStageCommandExecutor::checkEngineDiskSpace(const QString &engineFolder, const QStringList &fileNames,
                                                const QString &stagingDirectory, quint64 &requiredBytes,
                                                const QString &treeRoot)
{
    quint64 freeBytes = 0;
    if (!CGlobal::getFreeDiskSpace(stagingDirectory, freeBytes))
        return 1;
    qint64 total = 0;
    CGlobal::directorySize(engineFolder, fileNames, total, bundleTree(treeRoot, engineFolder));
    // Files of 300,000,000 bytes need 2 * 300,000,000 + 1,000,000,000 = 1,600,000,000 bytes, and
    // exactly that much free space passes. A negative total is raised to 0 before the cast, which
    // would otherwise turn it into a huge unsigned number.
    const quint64 required = 2 * quint64(qMax<qint64>(0, total)) + kSpaceReserveBytes;
    if (required <= freeBytes)
        return 1;
    requiredBytes = required;
    VEK_LOG(LOG_INFO, QStringLiteral("Available disk space is less than required space to copy Ruk\n"));
    return 0;
}

// Returns 0 when the copies that matter have worked. A failed engine copy gives 1 and leaves the
// reporting to the caller; a failed REST tool copy sets the state here and gives back what
// setDeployState returned. prepareEngine sends any nonzero value to failEngineCopy.
int CStageCommandExecutor::copyEngineFiles(const QString &engineFolder, const QString &stagingDirectory,
                                           bool newEngine, const QStringList &engineFiles,
                                           const QStringList &restToolFiles, const QString &treeRoot)
{
    const QString tree = bundleTree(treeRoot, engineFolder);
    displayMessage(QStringLiteral("Copying Ruk files to %1...").arg(stagingDirectory));
    setGranularStatus(kCopyingRequiredFiles, QString(), false);
    const QString x64 = in(stagingDirectory, "x64");
    // One name list is applied to both the top folder and x64. When the top folder fails, the x64
    // copy is not tried.
    if (!CGlobal::copyDirectory(engineFolder, stagingDirectory, engineFiles, false, true, false, QStringList(),
                                kCopyTimeoutMs, tree)
        || !CGlobal::copyDirectory(in(engineFolder, "x64"), x64, engineFiles, false, true, false, QStringList(),
                                   kCopyTimeoutMs, tree))
        return 1;
    VEK_LOG(LOG_INFO, QStringLiteral("Elapsed time = %1").arg(CGlobal::s_stageTimer.elapsed()));
    // The hash and signature files leave their subfolder and land in the root of the staging
    // directory. The result is not looked at, so a failure here does not end the copy;
    // verifyEngineFiles runs on that directory afterwards, so this has to come before it.
    CGlobal::copyDirectory(in(engineFolder, "assets/signature"), stagingDirectory,
                           {QStringLiteral("ruk_linux64.hash"), QStringLiteral("ruk_linux64.compsig"),
                            QStringLiteral("ruk_aggr_linux64.hash"), QStringLiteral("ruk_aggr_linux64.compsig")},
                           false, false, false, QStringList(), 0, tree);
    int result = 0;
    // A failure here does not return at once: the catalogue below is still tried, and the code
    // kept in result is handed back at the end.
    if (newEngine
        && !CGlobal::copyDirectory(in(engineFolder, "x64/rest"), in(stagingDirectory, "x64/rest"), restToolFiles,
                                   true, true, false, QStringList(), kCopyTimeoutMs, tree)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Copying arorest files to staging directory failed"));
        QString state = QStringLiteral("StageFailed");
        result = setDeployState(state, QStringLiteral("arorest files could not be copied to staging directory; Staging Failed"),
                                FileCopyError, false, NoAdditionalMessage, QStringList(), QString());
    }
    // The stage's preparation has copied the catalogue already when the
    // bundle brings one: this copy only makes up for a preparation that could
    // not, and a catalogue in place is no failure.
    const QFileInfo catalogue(in(stagingDirectory, "RUKRegistryEN.json"));
    // isFile follows links, so the second test is needed to keep a symbolic link from counting as
    // a catalogue in place. A failed copy is only logged and leaves result as it was.
    if (!(catalogue.isFile() && !catalogue.isSymLink())
        && !CGlobal::copyFileWithRetry(in(engineFolder, "assets/RUKRegistryEN.json"), catalogue.filePath(), false,
                                       tree))
        VEK_LOG(LOG_ERROR, QStringLiteral("Copying Ruk message catalogue to staging directory failed"));
    return result;
}

// The older engine is done after the loose files; the new one also needs the driver folder. A
// failure of the loose files returns a bare 1, while a driver failure sets the state first. As
// with copyEngineFiles, the caller treats any nonzero value as a failed engine copy.
int CStageCommandExecutor::copyRemainingEngineFiles(const QString &engineFolder, const QString &stagingDirectory,
                                                    bool newEngine, const QStringList &remainingFiles,
                                                    const QString &treeRoot)
{
    const QString tree = bundleTree(treeRoot, engineFolder);
    VEK_LOG(LOG_INFO, QStringLiteral("Copying remaining Ruk files to %1\n").arg(stagingDirectory));
    if (!CGlobal::copyDirectory(engineFolder, stagingDirectory, remainingFiles, false, true, false, QStringList(),
                                kCopyTimeoutMs, tree))
        return 1;
    if (!newEngine)
        return 0;
    // Unlike the other copies, this one passes no file names, as the driver folder is not
    // described by any of the lists above.
    if (CGlobal::copyDirectory(in(engineFolder, "x64/paskdriver"), in(stagingDirectory, "x64/paskdriver"),
                               QStringList(), true, true, false, QStringList(), kCopyTimeoutMs, tree))
        return 0;
    VEK_LOG(LOG_ERROR, QStringLiteral("Copying pask driver files to staging directory failed"));
    QString state = QStringLiteral("StageFailed");
    return setDeployState(state, QStringLiteral("pask drivers could not be copied to staging directory; Staging Failed"),
                          FileCopyError, false, NoAdditionalMessage, QStringList(), QString());
}
