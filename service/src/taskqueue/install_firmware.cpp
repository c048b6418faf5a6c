// CInstall: firmware executables (".vmexe", ".vmexe64").
//
// The executable runs once, in its own folder, with the component's
// parameters; its exit status becomes the result, and the newest section of
// the component log, which it writes, replaces its console log.
#include "install.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QDir>

namespace {

// Above this size the executable is told to unpack beside itself.
constexpr qint64 kLargeComponentBytes = 104857600;

} // namespace

QString CInstall::untrustedExecutableText(const QString &executable) const
{
    return QStringLiteral("Component package %1 is not in the list of trusted packages; its executable %2 is not run")
        .arg(m_packagePath, executable);
}

int CInstall::deployFirmwareExecutable(const QString &location, const QString &componentFileName,
                                       QStringList parameters, int *status, QString *resultWord, qint64 sizeBytes)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Deploying component %1 at location %2 ").arg(componentFileName, location));
    VEK_LOG(LOG_INFO, QStringLiteral("Component bundle identified is %1 at location %2").arg(componentFileName, location));

    // The executable runs as root straight from the controller's repository:
    // only from a package the check trusts.
    if (!m_packageTrusted) {
        VEK_LOG(LOG_ERROR, untrustedExecutableText(componentFileName));
        m_parser->reset();
        if (status)
            *status = kNoStatus;
        if (resultWord)
            *resultWord = RESULT_INVALID_FILE;
        return kFailed;
    }

    QString logName = componentFileName;
    logName.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString consoleLog = CGlobal::s_tempDir.absoluteFilePath(logName + QStringLiteral(".log"));

    if (parameters.isEmpty()) {
        parameters = ESX_COMPONENT_DEFAULT_OPTIONS.split(QLatin1Char(' '));
        VEK_LOG(LOG_INFO, QStringLiteral("Setting the default fw component parameters -s -f"));
    } else {
        parameters.removeAll(QStringLiteral("--no-sig-check"));
        VEK_LOG(LOG_INFO, QStringLiteral("Setting the fw component parameters %1").arg(parameters.join(QLatin1Char(' '))));
    }
    if (sizeBytes > kLargeComponentBytes) {
        parameters.prepend(QStringLiteral("--tmp=%1").arg(location));
        VEK_LOG(LOG_INFO,
                QStringLiteral("Setting additional fw component parameters %1").arg(parameters.join(QLatin1Char(' '))));
    }

    if (configureComponentLog(componentFileName) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to configure component log"));
        return kFailed;
    }

    const QString executable = QDir(location).absoluteFilePath(componentFileName);
    const QString command = CGlobal::commandText(executable, parameters) + QStringLiteral(" >& ")
                            + CGlobal::shellWord(consoleLog) + QStringLiteral(" 2>&1");
    VEK_LOG(LOG_INFO, QStringLiteral("Deploying component (%1) using command (%2)").arg(componentFileName, command));
    const int exitStatus = runLogged(location, executable, parameters, consoleLog, false);

    m_parser->reset();
    QString word;
    m_parser->setResult(exitStatus, &word);
    if (resultWord)
        *resultWord = word;
    if (status)
        *status = exitStatus;

    CGlobal::writeTextFile(readComponentLog(), consoleLog);
    return exitStatus;
}
