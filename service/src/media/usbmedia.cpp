#include "media/usbmedia.h"

#include <QDir>

#include "global/cglobal.h"
#include "global/logger.h"

namespace {

// The USB listing serves the status verb too: a mount that hangs (a dead
// network file system) must not hold it for the full listing time-out.
constexpr int kUsbListingTimeoutMs = 30000;

// What the mount listing wrote, up to its first NUL.
QString listingText(const QByteArray &out)
{
    const int nul = out.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? out : out.left(nul));
}

// The third field of a line as `cut -d " " -f3` gives it: the whole line when
// it holds no blank, else the third field, empty when there are fewer.
QString cutThirdField(const QString &line)
{
    if (!line.contains(QLatin1Char(' ')))
        return line;
    const QStringList fields = line.split(QLatin1Char(' '));
    return fields.size() >= 3 ? fields.at(2) : QString();
}

} // namespace

QString CUsbMedia::findFloppyDevicePath()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Determining the mounted floppy device location"));
    QByteArray out;
    QByteArray err;
    int exitCode = 0;
    if (!CGlobal::runProcessWithExitCode(QString(), QStringLiteral("mount"), QStringList(), out, err, exitCode,
                                         kUsbListingTimeoutMs)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Mount Command error, the floppy device path could not be found. "
                                          "Configure Staging will fail."));
        return QString();
    }
    if (exitCode != 0)
        return QString();
    QString text;
    for (const QString &line : listingText(out).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("usb")))
            text += cutThirdField(line) + QLatin1Char(' ');
    }
    return text;
}

bool CUsbMedia::findUsbMountPoints(QString &path, const QStringList &nameFilters)
{
    path = findFloppyDevicePath().trimmed();
    if (path.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No mount points available for usb"));
        return false;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Available mount points for usb are %1").arg(path));
    const QStringList candidates = path.contains(QLatin1Char(' ')) ? path.split(QLatin1Char(' ')) : QStringList(path);
    path = findMountPointWithFiles(candidates, nameFilters);
    return true;
}

QString CUsbMedia::findMountPointWithFiles(const QStringList &dirs, const QStringList &nameFilters)
{
    for (const QString &dir : dirs) {
        // An empty field names no mount point (QDir would read it as the
        // working directory).
        if (dir.isEmpty())
            continue;
        const QDir directory(dir);
        if (!directory.entryList(nameFilters, QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot).isEmpty())
            return dir;
    }
    return QString();
}
