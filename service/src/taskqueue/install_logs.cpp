// CInstall: the shared component log and the per-component log files.
//
// Component executables append their installation log to one shared file;
// before each run the agent opens a section in it with the banner, and after
// the run reads back the newest section as that component's log.
#include "install.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace {

// Control characters taken out of a log text; backspace, tab, line feed,
// vertical tab and carriage return stay.
bool isRemovedControl(QChar c)
{
    const ushort u = c.unicode();
    return u <= 7 || u == 12 || (u >= 14 && u <= 31) || u == 127;
}

} // namespace

int CInstall::configureComponentLog(const QString &componentFileName)
{
    Q_UNUSED(componentFileName);
    int result = 0;
    const QString folder = QFileInfo(COMPONENT_LOG_FILE).absolutePath();
    if (!QFileInfo(folder).isDir() && !CGlobal::makePath(QDir(folder), folder)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to create directory path %1.").arg(folder));
        result = 1;
    }
    QFile file(COMPONENT_LOG_FILE);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open/create file %1.").arg(COMPONENT_LOG_FILE));
        return 1;
    }
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    stream << INSTALL_LOG_BANNER;
    stream.flush();
    file.close();
    return result;
}

QString CInstall::readComponentLog()
{
    QString result = NO_UPDATE_LOG_MESSAGE;
    QFile file(COMPONENT_LOG_FILE);
    // Read as bytes: a text-mode read would drop the carriage returns.
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        // With its size: a NUL in a component's text must not end it.
        const QString text = QString::fromUtf8(bytes.constData(), bytes.size());
        const int banner = text.lastIndexOf(INSTALL_LOG_BANNER);
        result = INSTALL_LOG_BANNER + (banner < 0 ? text : text.mid(banner + INSTALL_LOG_BANNER.size()));
        file.close();
    }
    QString cleaned;
    cleaned.reserve(result.size());
    for (const QChar c : qAsConst(result)) {
        if (!isRemovedControl(c))
            cleaned.append(c);
    }
    return cleaned;
}

int CInstall::openComponentLog(const QString &componentFileName, const QString &text)
{
    const QString fileName = componentFileName.split(QStringLiteral(".zip"), Qt::KeepEmptyParts, Qt::CaseSensitive)
                                 .first()
                             + QStringLiteral(".log");
    QDir folder = CGlobal::s_tempDir;
    if (!folder.cd(QStringLiteral("localhost"))) {
        if (!folder.mkdir(QStringLiteral("localhost")) || !folder.cd(QStringLiteral("localhost")))
            folder = CGlobal::s_tempDir;
    }
    const QString path = folder.absoluteFilePath(fileName);
    if (!CGlobal::writeTextFile(text, path)) {
        VEK_LOG(LOG_WARN, QStringLiteral("Not able to open component log file [%1] to write the log").arg(path));
        return 1;
    }
    return 0;
}
