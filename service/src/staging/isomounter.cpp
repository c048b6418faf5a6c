#include "staging/isomounter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "adapter/nyradapter.h"
#include "application/kivtoolsapplication.h"
#include "global/cglobal.h"
#include "global/logger.h"

const char CISOMounter::LocalMountPoint[] = "/media/kivvekvmediaiso";
const char CISOMounter::PackagesFolder[] = "packages";
const char CISOMounter::SwPackagesFolder[] = "kiv/swpackages";

QString CISOMounter::findPackagesFolder(const QStringList &mountPoints, QString *mountPoint)
{
    for (const QString &point : mountPoints) {
        for (const char *folder : {PackagesFolder, SwPackagesFolder}) {
            const QString path = QDir(point).filePath(QLatin1String(folder));
            if (QFileInfo(path).isDir()) {
                if (mountPoint)
                    *mountPoint = point;
                return path;
            }
        }
    }
    return QString();
}

namespace {

QString mountPointFolder(const QString &mountPoint, const char *folder)
{
    return mountPoint + QLatin1Char('/') + QLatin1String(folder);
}

} // namespace

CISOMounter::CISOMounter(CNYRAdapter *adapter)
    : adapter(adapter), countBefore(0), countAfter(0), localMounted(false)
{
}

CISOMounter::~CISOMounter() = default;

void CISOMounter::listMountPoints(int &count, QStringList &mountPoints)
{
    count = 0;
    QByteArray out;
    QByteArray err;
    // The exit status is not judged: a listing that ends non-zero still
    // shows what it listed.
    if (!CGlobal::runProcessCapture(QString(), QStringLiteral("mount"), QStringList(), out, err,
                                    ListingTimeoutMs)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to execute mount command"));
        return;
    }
    // Lines end at every CR or LF; fields are split at single blanks, empty
    // ones kept, and the third is the mount point. Scanned in place: a host
    // with thousands of mounts lists them at every insert.
    const int nul = out.indexOf('\0');
    const char *at = out.constData();
    const char *const end = at + (nul < 0 ? out.size() : nul);
    while (at < end) {
        const char *lineEnd = at;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        // The third field starts after the second blank; a line of fewer
        // than three fields has none, and an empty one adds nothing.
        const char *field = nullptr;
        int blanks = 0;
        for (const char *c = at; c < lineEnd && !field; ++c) {
            if (*c == ' ' && ++blanks == 2)
                field = c + 1;
        }
        const char *fieldEnd = field;
        while (fieldEnd && fieldEnd < lineEnd && *fieldEnd != ' ')
            ++fieldEnd;
        if (field && fieldEnd > field) {
            const QString mountPoint = QString::fromUtf8(field, int(fieldEnd - field));
            VEK_LOG(LOG_INFO, QStringLiteral("Inserting mountPath=") + mountPoint);
            mountPoints << mountPoint;
            ++count;
        }
        if (lineEnd == end)
            break;
        at = lineEnd + 1;
    }
}

namespace {

// The mounts of the virtual DVD the agent made itself, as "<mount id>
// <source>" lines beside the instance locks, so that a later run finds what
// a run that was cut short left mounted.
QString mountRecordPath()
{
    return CGlobal::s_appDir.absoluteFilePath(QStringLiteral("mediamounts.dat"));
}

QStringList recordedMounts()
{
    QByteArray bytes;
    if (!CGlobal::readRegularFile(mountRecordPath(), bytes))
        return {};
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void writeRecordedMounts(const QStringList &mounts)
{
    if (mounts.isEmpty()) {
        QFile::remove(mountRecordPath());
        return;
    }
    if (!CGlobal::replaceFileInAgentDirectory(mountRecordPath(), mounts.join(QLatin1Char('\n')).toUtf8() + '\n'))
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not record the virtual media mounts"));
}

// The mounts at `mountPoint` as "<mount id> <source>", from this process's
// mount table, the topmost last (later lines are mounted over earlier ones).
QStringList mountsAt(const QString &mountPoint)
{
    QByteArray table;
    if (!CGlobal::readFileBytes(QStringLiteral("/proc/self/mountinfo"), table))
        return {};
    QStringList mounts;
    const QByteArray wanted = QFile::encodeName(mountPoint);
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int separator = fields.indexOf("-");
        if (fields.size() < 5 || separator < 0 || separator + 2 >= fields.size() || fields.at(4) != wanted)
            continue;
        mounts << QString::fromUtf8(fields.at(0) + ' ' + fields.at(separator + 2));
    }
    return mounts;
}

QString topMountAt(const QString &mountPoint)
{
    const QStringList mounts = mountsAt(mountPoint);
    return mounts.isEmpty() ? QString() : mounts.last();
}

} // namespace

void CISOMounter::dismountLeftovers()
{
    const QString mountPoint = QString::fromLatin1(LocalMountPoint);
    QStringList mounts = recordedMounts();
    // Only from the top down, and only the agent's own: whatever else is
    // mounted there, and all below it, stays.
    for (int round = 0; round < 64 && !mounts.isEmpty(); ++round) {
        QString top = topMountAt(mountPoint);
        // A mount of the device recorded just before mounting it, which a
        // run killed at once never recorded by its id.
        const QString pending = QStringLiteral("- ") + top.section(QLatin1Char(' '), 1);
        if (!top.isEmpty() && !mounts.contains(top) && mounts.contains(pending))
            mounts[mounts.indexOf(pending)] = top;
        if (top.isEmpty() || !mounts.contains(top))
            break;
        VEK_LOG(LOG_INFO, QStringLiteral("Unmounting the virtual media mount %1 left by an earlier run").arg(top));
        CGlobal::unmountVirtualMedia(mountPoint);
        if (topMountAt(mountPoint) == top)
            break;
        mounts.removeAll(top);
    }
    // What is no longer mounted is forgotten (and so is a device recorded
    // before a mount that then failed or was never made).
    const QStringList present = mountsAt(mountPoint);
    QStringList kept;
    for (const QString &mount : qAsConst(mounts)) {
        if (present.contains(mount))
            kept << mount;
    }
    if (kept != recordedMounts())
        writeRecordedMounts(kept);
}

int CISOMounter::ejectAfterFailure(const QString &deviceType, int result)
{
    adapter->unmountImage(deviceType);
    return result;
}

int CISOMounter::mountISO(const QString &imageUrl, QStringList &newPaths, const QString &deviceType)
{
    countBefore = 0;
    countAfter = 0;
    mountPointsBefore.clear();
    mountPointsAfter.clear();
    newPaths.clear();

    listMountPoints(countBefore, mountPointsBefore);
    VEK_LOG(LOG_INFO, QStringLiteral("driveCountBeforeMount=%1").arg(countBefore));
    QStringList devicesBefore;
    CGlobal::listCdromDevices(devicesBefore);

    QString etag;
    const int inserted = adapter->mountImage(imageUrl, deviceType, etag);
    if (inserted == ResultVirtualMediaBusy) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Aro Virtual Media is busy\n"));
        return ResultVirtualMediaBusy;
    }
    if (inserted != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to mount iso\n"));
        return 1;
    }

    VEK_LOG(LOG_INFO, QStringLiteral("Waiting 15s for the OS to detect the mounted device"));
    CKIVTOOLSApplication::waitMilliseconds(InsertWaitMs);
    VEK_LOG(LOG_INFO, QStringLiteral("ISO Mounted successfully\n"));
    listMountPoints(countAfter, mountPointsAfter);
    VEK_LOG(LOG_INFO, QStringLiteral("driveCountAfterMount=%1").arg(countAfter));

    if (countAfter > countBefore) {
        for (const QString &entry : qAsConst(mountPointsAfter)) {
            VEK_LOG(LOG_INFO, QStringLiteral("Checking whether %1 is there in drivesBeforeMount").arg(entry));
            if (!mountPointsBefore.contains(entry)) {
                VEK_LOG(LOG_INFO, QStringLiteral("Found a new path"));
                newPaths << entry;
            } else {
                VEK_LOG(LOG_INFO, QStringLiteral("It was present before mount"));
            }
        }
        if (newPaths.isEmpty()) {
            VEK_LOG(LOG_INFO, QStringLiteral("Error in getting drive letter\n"));
        } else if (deviceType.compare(QLatin1String("Floppy"), Qt::CaseInsensitive) == 0) {
            // The host shows a floppy image as a new mount point of its own;
            // it holds configuration files, never a package folder.
            return 0;
        } else {
            for (const QString &path : qAsConst(newPaths)) {
                if (QFileInfo::exists(mountPointFolder(path, PackagesFolder))
                    || QFileInfo::exists(mountPointFolder(path, SwPackagesFolder)))
                    return 0;
            }
        }
    }
    return mountVirtualDvd(devicesBefore, newPaths, deviceType);
}

int CISOMounter::mountVirtualDvd(const QStringList &devicesBefore, QStringList &newPaths, const QString &deviceType)
{
    VEK_LOG(LOG_INFO, QStringLiteral("No new mount points found, checking whether any new Virtual DVD-ROM device is "
                                     "created\n"));
    QStringList devices;
    CGlobal::listCdromDevices(devices);
    for (const QString &before : devicesBefore)
        devices.removeAll(before);
    if (devices.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No new Virtual DVD-ROM devices are created"));
        return ejectAfterFailure(deviceType, 1);
    }
    const QString mountPoint = QString::fromLatin1(LocalMountPoint);
    for (const QString &name : qAsConst(devices)) {
        QString devicePath = name;
        if (CGlobal::findVirtualMediaDevice(devicePath) != 0) {
            VEK_LOG(LOG_INFO, QStringLiteral("Device %1 is not an Aro virtual device\n").arg(name));
            continue;
        }
        dismountLeftovers();
        // Recorded before the mount, by its device, so that a run killed
        // right after it still leaves a trace.
        const QString pending = QStringLiteral("- ") + devicePath;
        writeRecordedMounts(recordedMounts() << pending);
        const int mounted = CGlobal::mountVirtualMedia(devicePath);
        QStringList mounts = recordedMounts();
        mounts.removeOne(pending);
        const QString made = mounted == 0 ? topMountAt(mountPoint) : QString();
        if (!made.isEmpty())
            mounts << made;
        writeRecordedMounts(mounts);
        if (mounted != 0)
            return ejectAfterFailure(deviceType, mounted);
        CKIVTOOLSApplication::waitMilliseconds(LocalMountWaitMs);
        listMountPoints(countAfter, mountPointsAfter);
        if (mountPointsAfter.contains(mountPoint)) {
            VEK_LOG(LOG_INFO, QStringLiteral("Mounted %1 at %2 successfully").arg(devicePath, mountPoint));
            newPaths << mountPoint;
            localMounted = true;
            return 0;
        }
        VEK_LOG(LOG_INFO,
                QStringLiteral("Error while mounting the Aro virtual device %1 at %2\n").arg(devicePath, mountPoint));
        return ejectAfterFailure(deviceType, 1);
    }
    // None of the new devices is the controller's: the image must not stay
    // inserted behind a failure.
    return ejectAfterFailure(deviceType, 1);
}

int CISOMounter::dismountISO(const QString &deviceType)
{
    if (localMounted)
        dismountLeftovers();
    return adapter->unmountImage(deviceType);
}
