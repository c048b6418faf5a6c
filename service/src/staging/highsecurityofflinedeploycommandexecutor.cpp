/*
 * Reads an install set from a mounted medium and brings the components it lists into a private
 * staging folder. execute runs the steps in order: find the medium, parse the JSON file into
 * entries, check the staging folders, copy the packages. It then goes through the entries in the
 * order of the file, logs each one with its parameters and pauses for the time its step asks for.
 * The command runs only in offline mode.
 */
#include "staging/highsecurityofflinedeploycommandexecutor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "application/kivtoolsapplication.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "staging/isomounter.h"

const char CHighSecurityOfflineDeployCommandExecutor::InstallSetName[] = "installset.json";
const char CHighSecurityOfflineDeployCommandExecutor::PackageRoot[] = "/mnt/boot";
// Has to be the direct parent of StagingDirectory: execute checks the two one after the other, and
// a level between them would go unchecked.
const char CHighSecurityOfflineDeployCommandExecutor::StagingParent[] = "/var/tmp/vek";
const char CHighSecurityOfflineDeployCommandExecutor::StagingDirectory[] = "/var/tmp/vek/stagingdirectory";

namespace {

// The audit code type of the service-log kind of health-log record.
constexpr int kAuditServiceLog = 7;

// The staging folder lies under a directory that anyone may write to: it and
// its parent are used only when they are the agent's own (made 0700 when
// missing; not a link, owned by root, closed to group and others).
bool isPrivateFolder(const QString &dir)
{
    const int fd = CGlobal::openAgentDirectory(dir);
    if (fd < 0)
        return false;
    // The open descriptor is examined instead of the path, so the answer concerns the very
    // directory that was opened even if the name is changed meanwhile.
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    ::close(fd);
    // Mode 0755 passes and 0775 is refused, since only the write bits of group and others are
    // tested here. If fstat fails, nothing is known about the directory and it is refused as well.
    if (!statted || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to use the directory %1: others may write to it").arg(dir));
        return false;
    }
    return true;
}

// A step's component as it lies in the staging folder: the name is taken
// literally, and a name with a folder in it never names a copied file.
bool isStaged(const QString &stagingDirectory, const QString &filename)
{
    // An empty name or "." would stand for the staging folder itself and ".." for its parent; the
    // slash test stops names such as "../x".
    if (filename.isEmpty() || filename.contains(QLatin1Char('/')) || filename == QLatin1String(".")
        || filename == QLatin1String(".."))
        return false;
    return QFileInfo(stagingDirectory + QLatin1Char('/') + filename).isFile();
}

} // namespace

CHighSecurityOfflineDeployCommandExecutor::CHighSecurityOfflineDeployCommandExecutor(bool automode, bool silent,
                                                                                     CVEKMetadataInterface *metadata,
                                                                                     bool offlineMode)
    : CCommandExecutor(automode, silent, metadata), offlineMode(offlineMode)
{
}

CHighSecurityOfflineDeployCommandExecutor::~CHighSecurityOfflineDeployCommandExecutor() = default;

// offlineMode is fixed when the object is built, so the answer stays the same for its whole life.
bool CHighSecurityOfflineDeployCommandExecutor::isCommandAllowed()
{
    if (offlineMode)
        return true;
    VEK_LOG(LOG_INFO, QStringLiteral("This command is not supported; it is supported only in offline mode"));
    return false;
}

int CHighSecurityOfflineDeployCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    const QString installSetName = QString::fromLatin1(InstallSetName);
    QString path;
    if (!CISOMounter::findUsbMountPoints(path, QStringList(installSetName))) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to detect floppy mount location"));
        return 1;
    }
    // The search can succeed and still give no path, so this is tested apart from a failed search.
    if (path.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not find the %1 file in all available mount paths").arg(installSetName));
        return 1;
    }
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Floppy mounted at %1").arg(path), kAuditServiceLog);

    const QString file = QDir(path).absoluteFilePath(installSetName);
    QList<OfflineComponentEntry> entries;
    // Reports no error of its own: an empty list stands for an unreadable file, bad JSON or no
    // fitting step alike. The second read below only separates the unreadable file from the other
    // two, so that the log can show the content.
    parseInstallSet(file, entries);
    if (entries.isEmpty()) {
        QString text;
        if (CGlobal::readTextFile(text, file))
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("No component found in installset.json or error while parsing file; file content: %1")
                        .arg(text));
        else
            VEK_LOG(LOG_ERROR, QStringLiteral("Could not read the file %1").arg(file));
        return 1;
    }

    // The components always come from under the package root, whichever
    // mount point held the install set, and never from outside it (the
    // package folder itself no link out of it).
    const QString root = QString::fromLatin1(PackageRoot);
    // The second folder name is used only if the first is not a directory; whether the second
    // exists is not tested here.
    QString packageFolder = root + QLatin1Char('/') + QLatin1String(CISOMounter::PackagesFolder);
    if (!QFileInfo(packageFolder).isDir())
        packageFolder = root + QLatin1Char('/') + QLatin1String(CISOMounter::SwPackagesFolder);
    const QString staging = QString::fromLatin1(StagingDirectory);
    QStringList filters;
    for (const OfflineComponentEntry &entry : qAsConst(entries))
        filters << entry.filename;
    // The order matters: the parent is checked before the folder inside it, and copying starts
    // only after both have passed.
    if (!isPrivateFolder(QString::fromLatin1(StagingParent)) || !isPrivateFolder(staging)
        || !CGlobal::copyDirectory(packageFolder, staging, filters, false, false, false, QStringList(),
                                   CopyTimeoutMs, root)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to copy folder"));
        return 1;
    }

    for (const OfflineComponentEntry &entry : qAsConst(entries)) {
        // A missing component does not end the run; it is logged and skipped together with its
        // waiting time, and the next entry follows.
        if (!isStaged(staging, entry.filename)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Component %1 do not exist in the staging directory").arg(entry.filename));
            continue;
        }
        // Splits at each single space, so two spaces in a row give an empty parameter between
        // them, and an empty text gives one empty parameter.
        deployOfflineComponent(staging, entry.filename, entry.executionParameters.split(QLatin1Char(' ')));
        // Zero and negative times mean no pause.
        if (entry.waitSeconds > 0) {
            // A wait beyond what the timer takes is the longest it takes.
            const qint64 ms = qint64(entry.waitSeconds) * MsPerSecond;
            // The product is formed in 64 bits because it can exceed an int: 3,000,000 seconds are
            // 3,000,000,000 milliseconds, which is cut to 2,147,483,647 before the cast.
            CKIVTOOLSApplication::waitMilliseconds(int(qMin<qint64>(ms, std::numeric_limits<int>::max())));
        }
    }
    return 1;
}

void CHighSecurityOfflineDeployCommandExecutor::deployOfflineComponent(const QString &stagingDirectory,
                                                                       const QString &filename,
                                                                       const QStringList &parameters)
{
    Q_UNUSED(stagingDirectory);
    VEK_LOG_CODE(LOG_INFO,
                 QStringLiteral("Deploying component (%1) with parameters (%2)")
                     .arg(filename, parameters.join(QLatin1Char(' '))),
                 kAuditServiceLog);
}

// Appends the fitting steps in the order of "Sequence". If the file cannot be read or parsed or
// has no such list, the entries stay as they were.
void CHighSecurityOfflineDeployCommandExecutor::parseInstallSet(const QString &path,
                                                                QList<OfflineComponentEntry> &entries)
{
    QString text;
    if (!CGlobal::readTextFile(text, path))
        return;
    const HSharedPtr root = CHIntent::fromJson(text);
    if (!root)
        return;
    bool found = false;
    const HIntentList steps = root->getHIntentList(QStringLiteral("Sequence"), &found);
    if (!found)
        return;
    for (const HSharedPtr &step : steps) {
        if (!step)
            continue;
        const QStringList updatableBy = step->getStringList(QStringLiteral("UpdatableBy"), &found);
        bool hasCommand = false;
        const QString command = step->getString(QStringLiteral("Command"), &hasCommand);
        // Takes only steps meant for the runtime agent alone: a list of "RuntimeAgent" and a
        // second name is passed over. The size test has to come before first(), which must not be
        // called on an empty list.
        if (!hasCommand || updatableBy.size() != 1
            || updatableBy.first().compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) != 0
            || command.compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) != 0)
            continue;
        OfflineComponentEntry entry;
        // A step without a file name or without execution parameters is dropped whole, while the
        // waiting time further down is optional.
        entry.filename = step->getString(QStringLiteral("Filename"), &found);
        if (!found)
            continue;
        entry.executionParameters = step->getString(QStringLiteral("ExecutionParameters"), &found);
        if (!found)
            continue;
        const QString wait = step->getString(QStringLiteral("WaitTimeSeconds"), &found);
        if (found) {
            bool number = false;
            // Read as decimal: "30" gives 30, while "0x10" or "5s" is no number and means no wait.
            // A bad time does not cost the step its place in the list.
            entry.waitSeconds = wait.toInt(&number, 10);
            if (!number)
                entry.waitSeconds = 0;
        }
        entries << entry;
    }
}
