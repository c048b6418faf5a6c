// Mounting the controller's virtual media and ISO images on the host.
#include "cglobal.h"
#include "logger.h"

#include <QDir>
#include <QProcess>

int CGlobal::s_mountTimeoutMs = 120000;

namespace {

const char kVirtualMediaMountPoint[] = "/media/kivvekvmediaiso";
// A bundle's media are outside input: no device file or set-id program on
// them may take effect.
const char kMediaMountOptions[] = "nodev,nosuid";

// Runs mount or umount without a shell and gives its real exit status; a
// command that cannot start, runs out of time or dies by a signal is a
// failure, never a success. Its output is read through the pipe and logged
// only when it failed.
int runMountCommand(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args, QIODevice::ReadOnly);
    int status = 1;
    if (!process.waitForStarted(CGlobal::s_processStartTimeoutMs)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to start %1: %2").arg(program, process.errorString()));
        status = 127;
    } else if (!process.waitForFinished(CGlobal::s_mountTimeoutMs)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Timeout occurred = %1 \n").arg(CGlobal::s_mountTimeoutMs));
        process.kill();
        process.waitForFinished(5000);
        status = 1;
    } else if (process.exitStatus() != QProcess::NormalExit) {
        status = 128 + 9; // killed by a signal: never 0
    } else {
        status = process.exitCode();
    }
    const QByteArray output = process.readAll().trimmed();
    VEK_LOG(LOG_INFO, QStringLiteral("System command completed with return code (%1)").arg(status));
    VEK_LOG(LOG_INFO, QStringLiteral("The operation return code is : (%1)").arg(status));
    if (status != 0 && !output.isEmpty())
        VEK_LOG(LOG_INFO, QStringLiteral("%1 said: %2").arg(program, QString::fromLocal8Bit(output)));
    return status;
}

// Removes the directory and every parent left empty by that.
void removeMountPoint(const QString &path)
{
    if (!QDir().rmpath(path))
        VEK_LOG(LOG_INFO, QStringLiteral("Removing path [%1] failed").arg(path));
}

} // namespace

int CGlobal::mountVirtualMedia(const QString &devicePath)
{
    const QString mountPoint = QString::fromLatin1(kVirtualMediaMountPoint);
    if (!QDir().mkpath(mountPoint)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Creating path [%1] failed").arg(mountPoint));
        return 1;
    }
    const QString program = QStringLiteral("mount");
    const QStringList args = {QStringLiteral("-o"), QLatin1String(kMediaMountOptions), devicePath, mountPoint};
    VEK_LOG(LOG_INFO, QStringLiteral("Mounting virtual media using command [%1]").arg(commandText(program, args)));
    const int status = runMountCommand(program, args);
    if (status != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Mount command failed with status [%1]").arg(status));
        removeMountPoint(mountPoint);
        return 1;
    }
    return 0;
}

bool CGlobal::unmountVirtualMedia(const QString &path)
{
    const QString program = QStringLiteral("umount");
    const QStringList args = {path};
    VEK_LOG(LOG_INFO, QStringLiteral("Unmounting virtual media using command [%1]").arg(commandText(program, args)));
    const int status = runMountCommand(program, args);
    VEK_LOG(LOG_INFO, QStringLiteral("Unmount command returned %1").arg(status));
    if (status != 0)
        return false;
    const QString mountPoint = QString::fromLatin1(kVirtualMediaMountPoint);
    if (!QDir().rmpath(mountPoint)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Removing path [%1] failed").arg(mountPoint));
        return false;
    }
    return true;
}

int CGlobal::mountIsoImage(const QString &imagePath, const QString &mountPoint)
{
    if (!QDir().mkpath(mountPoint)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Creating path [%1] failed").arg(mountPoint));
        return 1;
    }
    const QString program = QStringLiteral("mount");
    const QStringList args = {QStringLiteral("-o"), QStringLiteral("loop,") + QLatin1String(kMediaMountOptions),
                              imagePath, mountPoint};
    VEK_LOG(LOG_INFO, QStringLiteral("Mounting ISO using command [%1]").arg(commandText(program, args)));
    const int status = runMountCommand(program, args);
    if (status == 0)
        return 0;
    VEK_LOG(LOG_INFO, QStringLiteral("Mount command failed with status [%1]").arg(status));
    removeMountPoint(mountPoint);
    return 1;
}
