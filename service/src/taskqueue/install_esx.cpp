// CInstall: ESXi bundles and ESXi components through esxcli.
//
// A bundle is installed with one esxcli command whose console output decides
// the result. An ESXi component ("_VMw.zip") is applied only to place the
// maker's firmware payload on the host; the payload's Execute_Component then
// runs in its folder, and the component is removed from the host again.
// ESXi 6 and earlier use the VIB commands, 7 and later the component ones.
#include "install.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QDir>
#include <QFileInfo>

namespace {

constexpr int kComponentCommandsFrom = 7;
const QString kEsxcli = QStringLiteral("esxcli");
const QString kSkipSignatureCheck = QStringLiteral("--no-sig-check");

QStringList installWords(int esxiMajor)
{
    if (esxiMajor >= kComponentCommandsFrom)
        return {QStringLiteral("software"), QStringLiteral("component"), QStringLiteral("apply")};
    return {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")};
}

// The console log of an esxcli run: the file name without "zip", plus "log".
QString esxConsoleLog(QString componentFileName)
{
    componentFileName.remove(QStringLiteral("zip"), Qt::CaseSensitive);
    return CGlobal::s_tempDir.absoluteFilePath(componentFileName + QStringLiteral("log"));
}

// "esxcli <words> -d <depot> >& <log>" as logged.
QString installCommandText(const QStringList &subCommand, const QString &depot, const QString &consoleLog)
{
    return CGlobal::commandText(kEsxcli, subCommand + QStringList{QStringLiteral("-d"), depot})
           + QStringLiteral(" >& ") + CGlobal::shellWord(consoleLog);
}

// esxcli's options that name what to install: a VIB by URL or path, a depot.
const char *const kSourceOptions[] = {"--viburl", "--depot"};
const char *const kSourceShortOptions[] = {"-v", "-d"};

enum class SourceForm { None, ValueFollows, ValueAttached };

// Whether `parameter` names the long option `option`: alone, or with its
// value after "=". esxcli takes an unambiguous prefix of a long option, so
// every prefix of at least one letter counts ("--dep", "--no-sig").
SourceForm longOptionForm(const QString &parameter, const QString &option)
{
    const int equals = parameter.indexOf(QLatin1Char('='));
    const QString name = equals < 0 ? parameter : parameter.left(equals);
    if (!name.startsWith(QLatin1String("--")) || name.size() < 3 || !option.startsWith(name))
        return SourceForm::None;
    return equals < 0 ? SourceForm::ValueFollows : SourceForm::ValueAttached;
}

// Whether `parameter` is one of those options: alone, its value in the next
// parameter, or with the value attached ("--depot=x", "-dx", "-d=x").
SourceForm sourceForm(const QString &parameter)
{
    for (const char *shortOption : kSourceShortOptions) {
        if (parameter == QLatin1String(shortOption))
            return SourceForm::ValueFollows;
        if (parameter.startsWith(QLatin1String(shortOption)) && !parameter.startsWith(QLatin1String("--")))
            return SourceForm::ValueAttached;
    }
    for (const char *option : kSourceOptions) {
        const SourceForm form = longOptionForm(parameter, QLatin1String(option));
        if (form != SourceForm::None)
            return form;
    }
    return SourceForm::None;
}

} // namespace

void CInstall::dropSignatureSkip(QStringList &parameters) const
{
    if (m_packageTrusted)
        return;
    QStringList kept;
    for (const QString &parameter : parameters) {
        if (longOptionForm(parameter, kSkipSignatureCheck) == SourceForm::None)
            kept << parameter;
    }
    if (kept.size() == parameters.size())
        return;
    parameters = kept;
    VEK_LOG(LOG_WARN, QStringLiteral("Component package %1 is not in the list of trusted packages; "
                                     "--no-sig-check is not passed to esxcli")
                          .arg(m_packagePath));
}

void CInstall::dropOtherSources(QStringList &parameters)
{
    QStringList kept;
    QStringList dropped;
    bool valueFollows = false;
    for (const QString &parameter : parameters) {
        const SourceForm form = sourceForm(parameter);
        if (form != SourceForm::None) {
            dropped << parameter;
            valueFollows = form == SourceForm::ValueFollows;
        } else if (valueFollows && parameter.isEmpty()) {
            dropped << parameter; // two blanks before the value
        } else if (valueFollows && !parameter.startsWith(QLatin1Char('-'))) {
            dropped << parameter;
            valueFollows = false;
        } else {
            kept << parameter;
            valueFollows = false;
        }
    }
    if (dropped.isEmpty())
        return;
    parameters = kept;
    VEK_LOG(LOG_WARN, QStringLiteral("Component parameters [%1] name another source to install and are not passed "
                                     "to esxcli")
                          .arg(dropped.join(QLatin1Char(' '))));
}

int CInstall::esxiMajorVersion()
{
    QString product;
    QString version;
    if (!CGlobal::isEsxi(product, version))
        return 0;
    return static_cast<int>(version.left(3).toDouble());
}

bool CInstall::installFromDepot(const QStringList &subCommand, const QString &depot, const QString &consoleLog,
                                QString *consoleOutput, int *code, int *status, QString *resultWord)
{
    // Only the console output counts, never esxcli's exit status.
    runLogged(QString(), kEsxcli, subCommand + QStringList{QStringLiteral("-d"), depot}, consoleLog, false);
    QString text;
    if (!CGlobal::readTextFile(text, consoleLog)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read from console log file : [%1]").arg(consoleLog));
        return false;
    }
    if (consoleOutput)
        *consoleOutput = text;
    m_parser->reset();
    m_parser->parse(text, EsxcliOutputParser::InstallOutput);
    QString word;
    m_parser->getResult(code, &word);
    if (status)
        *status = *code;
    if (resultWord)
        *resultWord = word;
    return true;
}

int CInstall::deployEsxBundle(const QString &location, const QString &componentFileName, QStringList parameters,
                              int *status, QString *resultWord, QString *consoleOutput)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Deploying component %1 at location %2 with parameters %3")
                          .arg(componentFileName, location, parameters.join(QLatin1Char(' '))));
    VEK_LOG(LOG_INFO, QStringLiteral("Component bundle identified is %1 at location %2").arg(componentFileName, location));
    dropSignatureSkip(parameters);
    dropOtherSources(parameters);

    const QString consoleLog = esxConsoleLog(componentFileName);
    const int major = esxiMajorVersion();
    QStringList subCommand = installWords(major);
    if (!parameters.isEmpty()) {
        subCommand += parameters;
        VEK_LOG(LOG_INFO, QStringLiteral("Setting the passed parameters %1").arg(subCommand.join(QLatin1Char(' '))));
    }
    const QString depot = QDir(location).absoluteFilePath(componentFileName);
    VEK_LOG(LOG_INFO, QStringLiteral("Deploying software component (%1) using command (%2)")
                          .arg(depot, installCommandText(subCommand, depot, consoleLog)));
    int code = kNoStatus;
    if (!installFromDepot(subCommand, depot, consoleLog, consoleOutput, &code, status, resultWord))
        return kFailed;
    if (code == EsxcliOutputParser::SignerNotTrusted)
        return kFailed;
    if (code == EsxcliOutputParser::RebootRequired && CGlobal::s_componentBundleAllowed)
        CGlobal::s_componentBundleAllowed = false;
    QString impacted;
    if (m_parser->getDowngradeImpactedComponents(&impacted)) {
        uninstallComponent(impacted, consoleLog, major);
        return kFailed;
    }
    return 0;
}

int CInstall::deployEsxComponent(const QString &location, const QString &componentFileName, QStringList parameters,
                                 int *status, QString *resultWord)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Deploying component %1 at location %2 with parameters %3")
                          .arg(componentFileName, location, parameters.join(QLatin1Char(' '))));
    VEK_LOG(LOG_INFO, QStringLiteral("Component bundle identified is %1 at location %2").arg(componentFileName, location));
    dropSignatureSkip(parameters);

    const QString consoleLog = esxConsoleLog(componentFileName);
    if (configureComponentLog(componentFileName) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to configure component log"));
        return kFailed;
    }

    const int major = esxiMajorVersion();
    QStringList subCommand = installWords(major);
    if (parameters.contains(kSkipSignatureCheck)) {
        subCommand.append(kSkipSignatureCheck);
        parameters.removeAll(kSkipSignatureCheck);
        VEK_LOG(LOG_INFO, QStringLiteral("Setting the passed parameters --no-sig-check"));
    }
    const QString depot = QDir(location).absoluteFilePath(componentFileName);
    VEK_LOG(LOG_INFO, QStringLiteral("Deploying component (%1) using command (%2)")
                          .arg(depot, installCommandText(subCommand, depot, consoleLog)));
    int result = kFailed;
    int code = kNoStatus;
    if (installFromDepot(subCommand, depot, consoleLog, nullptr, &code, status, resultWord)) {
        if (code != EsxcliOutputParser::SignerNotTrusted && !m_parser->getDowngradeImpactedComponents(nullptr)) {
            // The payload runs whatever the apply said: its exit status decides.
            QString payloadName = componentFileName;
            payloadName.remove(QStringLiteral("_VMw.zip"), Qt::CaseSensitive);
            const QString payloadFolder = COMPONENT_WORK_DIR + QLatin1Char('/') + payloadName;
            int exitStatus = kFailed;
            if (!QFileInfo(payloadFolder).isDir()) {
                VEK_LOG(LOG_ERROR, QStringLiteral("Execute_Component folder %1 does not exist, the component "
                                                  "payload is not run")
                                       .arg(payloadFolder));
            } else {
                if (!parameters.isEmpty()) {
                    VEK_LOG(LOG_INFO, QStringLiteral("Setting the fw component parameters %1 ")
                                          .arg(parameters.join(QLatin1Char(' '))));
                } else {
                    parameters = ESX_COMPONENT_DEFAULT_OPTIONS.split(QLatin1Char(' '));
                    VEK_LOG(LOG_INFO, QStringLiteral("Setting the default fw component parameters -s -f "));
                }
                const QString command = CGlobal::commandText(EXECUTE_COMPONENT_COMMAND, parameters)
                                        + QStringLiteral(" >> ") + CGlobal::shellWord(consoleLog)
                                        + QStringLiteral(" 2>&1");
                VEK_LOG(LOG_INFO,
                        QStringLiteral("Execute_Component file path %1 and l_command %2 ").arg(payloadFolder, command));
                const QString payload = QDir(payloadFolder).filePath(QFileInfo(EXECUTE_COMPONENT_COMMAND).fileName());
                exitStatus = runLogged(payloadFolder, payload, parameters, consoleLog, true);
                VEK_LOG(LOG_INFO, QStringLiteral("Execute_Component executed with return code %1").arg(exitStatus));
            }
            m_parser->reset();
            QString payloadWord;
            m_parser->setResult(exitStatus, &payloadWord);
            if (resultWord)
                *resultWord = payloadWord;
            if (status)
                *status = exitStatus;
            result = exitStatus;
        }
    }
    // The component is on the host only for its own installation.
    uninstallComponent(componentFileName, consoleLog, major);
    return result;
}

void CInstall::uninstallComponent(const QString &componentName, const QString &consoleLogPath, int esxiMajor)
{
    const QString suffix = QStringLiteral("_VMw.zip");
    QString hostName = componentName;
    if (hostName.endsWith(suffix, Qt::CaseInsensitive)) {
        hostName.chop(suffix.size());
        if (esxiMajor >= kComponentCommandsFrom)
            hostName.prepend(QStringLiteral("Quillet-Component-"));
    }
    const QString prefix = esxiMajor >= kComponentCommandsFrom ? ESX_COMPONENT_REMOVE_COMMAND : ESX_VIB_REMOVE_COMMAND;
    const QString command = prefix + QLatin1Char(' ') + CGlobal::shellWord(hostName) + QStringLiteral(" >> ")
                            + CGlobal::shellWord(consoleLogPath) + QStringLiteral(" 2>&1");
    VEK_LOG(LOG_INFO, QStringLiteral("Uninstalling component (%1) using command (%2)").arg(componentName, command));
    const QStringList words = prefix.split(QLatin1Char(' '));
    const int exitStatus = runLogged(QString(), words.first(), words.mid(1) << hostName, consoleLogPath, true);
    if (exitStatus != 0) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("Uninstalling component (%1) failed with return code %2 ").arg(componentName).arg(exitStatus));
    }
}
