#include "staging/isomounter.h"

#include <QDir>
#include <QFileInfo>

#include "global/cglobal.h"
#include "global/logger.h"

QString CISOMounter::s_mountProgram = QStringLiteral("mount");

namespace {
// The listing is a few lines; a mount that hangs (a dead network file
// system) must not hold the status verb.
constexpr int kListingTimeoutMs = 30000;
} // namespace

bool CISOMounter::findUsbMountPoints(QString &mountPoint, const QStringList &fileNames)
{
    QByteArray out;
    QStringList points;
    if (!CGlobal::runProcess(QDir::rootPath(), s_mountProgram, QStringList(), out, kListingTimeoutMs)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Mount Command error, the floppy device path could not be found. "
                                          "Configure Staging will fail."));
    } else {
        for (const QString &line : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
            if (!line.contains(QLatin1String("usb")))
                continue;
            const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (fields.size() >= 3)
                points << fields.at(2);
        }
    }
    if (points.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No mount points available for usb"));
        return false;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Available mount points for usb are %1").arg(points.join(QLatin1Char(' '))));
    mountPoint.clear();
    for (const QString &point : points) {
        for (const QString &name : fileNames) {
            if (QFileInfo(QDir(point).filePath(name)).isFile()) {
                mountPoint = point;
                return true;
            }
        }
    }
    return true;
}
