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

// What the agent knows of esxcli's install options: the long name, the
// short letter, whether a value follows, and the two kinds that matter here.
struct EsxcliOption
{
    const char *name;
    char letter;
    bool takesValue;
    bool namesSource;   // another depot or VIB to install
    bool untrustedMay;  // names no source and weakens no check
};
const EsxcliOption kEsxcliOptions[] = {
    {"depot", 'd', true, true, false},
    {"viburl", 'v', true, true, false},
    {"vibname", 'n', true, false, false},
    {"component", 'n', true, false, false},
    {"proxy", 0, true, false, false},
    {"force", 'f', false, false, false},
    {"no-sig-check", 0, false, false, false},
    {"dry-run", 0, false, false, true},
    {"no-live-install", 0, false, false, true},
    {"maintenance-mode", 0, false, false, true},
    {"ok-to-remove", 0, false, false, true},
};

// One option as esxcli would read it from the parameters: a long one ("--x",
// "--x=v", "--x v"), one letter of a short cluster ("-fd v" is "-f" and
// "-d v"; a letter that takes a value takes the rest of its word or the
// next word), or a word that belongs to no option.
struct ParsedOption
{
    QString name;       // long name without "--", empty for a letter or a stray word
    QChar letter;       // the short letter, or none
    QString attached;   // a letter's value in its own word ("-dx", "-d=x")
    QString shown;      // how it was given, its value included
    QStringList words;  // what esxcli gets when it is kept
    bool valueAttached = false;
    bool stray = false;
};

bool isLetters(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7F || !c.isLetter())
            return false;
    }
    return !text.isEmpty();
}

bool isSourceLetter(QChar letter)
{
    for (const EsxcliOption &known : kEsxcliOptions) {
        if (known.namesSource && letter == QLatin1Char(known.letter))
            return true;
    }
    return false;
}

bool isOptionWord(const QString &word)
{
    return word.size() > 1 && word.startsWith(QLatin1Char('-'));
}

// esxcli takes an unambiguous prefix of a long option: every prefix of at
// least one letter counts as the option ("--dep", "--no-sig").
bool namesLongOption(const QString &given, const char *option)
{
    return !given.isEmpty() && QLatin1String(option).startsWith(given);
}

bool takesValue(const ParsedOption &option)
{
    for (const EsxcliOption &known : kEsxcliOptions) {
        if (option.letter.isNull() ? namesLongOption(option.name, known.name) && known.takesValue
                                   : option.letter == QLatin1Char(known.letter) && known.takesValue)
            return true;
    }
    return false;
}

bool namesSource(const ParsedOption &option)
{
    if (!option.letter.isNull()) {
        if (isSourceLetter(option.letter))
            return true;
        // "-nd": "d" is -n's value, or -d to a reader of clusters.
        if (isLetters(option.attached)) {
            for (const QChar c : option.attached) {
                if (isSourceLetter(c))
                    return true;
            }
        }
        return false;
    }
    for (const EsxcliOption &known : kEsxcliOptions) {
        if (known.namesSource && namesLongOption(option.name, known.name))
            return true;
    }
    return false;
}

// Only an allowed option written out whole, without a value.
bool untrustedMay(const ParsedOption &option)
{
    if (option.stray || !option.letter.isNull() || option.valueAttached)
        return false;
    for (const EsxcliOption &known : kEsxcliOptions) {
        if (known.untrustedMay && option.name == QLatin1String(known.name))
            return true;
    }
    return false;
}

// The words after an option that takes a value: blanks given twice, then
// the value unless an option stands there.
void takeValue(const QStringList &parameters, int *next, ParsedOption *option)
{
    while (*next < parameters.size() && parameters.at(*next).isEmpty())
        option->words << parameters.at((*next)++);
    if (*next < parameters.size() && !isOptionWord(parameters.at(*next)))
        option->words << parameters.at((*next)++);
    option->shown = option->words.join(QLatin1Char(' '));
}

QList<ParsedOption> parseEsxcliOptions(const QStringList &parameters)
{
    QList<ParsedOption> options;
    int next = 0;
    while (next < parameters.size()) {
        const QString word = parameters.at(next++);
        ParsedOption option;
        option.words << word;
        option.shown = word;
        if (word.startsWith(QLatin1String("--")) && word.size() > 2) {
            const int equals = word.indexOf(QLatin1Char('='));
            option.name = word.mid(2, equals < 0 ? -1 : equals - 2);
            option.valueAttached = equals >= 0;
            if (!option.valueAttached && takesValue(option))
                takeValue(parameters, &next, &option);
            options << option;
        } else if (isOptionWord(word) && !word.startsWith(QLatin1String("--"))) {
            for (int at = 1; at < word.size(); ++at) {
                ParsedOption letter;
                letter.letter = word.at(at);
                letter.words << QStringLiteral("-") + letter.letter;
                letter.shown = letter.words.first();
                if (takesValue(letter)) {
                    const QString rest = word.mid(at + 1);
                    if (rest.isEmpty()) {
                        takeValue(parameters, &next, &letter);
                    } else {
                        letter.valueAttached = true;
                        letter.attached = rest;
                        letter.words << rest;
                        letter.shown += rest;
                    }
                    options << letter;
                    break;
                }
                options << letter;
            }
        } else {
            option.stray = true;
            options << option;
        }
    }
    return options;
}

// Keeps what `keep` allows; a word that belongs to no option right after a
// dropped one goes with it (read as its value by a reader of clusters:
// "-dv X"). The dropped options as given.
QStringList keepEsxcliOptions(QStringList &parameters, const std::function<bool(const ParsedOption &)> &keep)
{
    QStringList kept;
    QStringList dropped;
    bool afterDropped = false;
    for (const ParsedOption &option : parseEsxcliOptions(parameters)) {
        if (option.stray && afterDropped && !option.shown.isEmpty()) {
            dropped.last() += QLatin1Char(' ') + option.shown;
            afterDropped = false;
        } else if (keep(option)) {
            kept << option.words;
            afterDropped = false;
        } else if (!option.shown.isEmpty()) {
            dropped << option.shown;
            afterDropped = true;
        }
    }
    parameters = kept;
    return dropped;
}

} // namespace

void CInstall::dropSignatureSkip(QStringList &parameters) const
{
    if (m_packageTrusted)
        return;
    QStringList kept;
    for (const QString &parameter : parameters) {
        if (!parameter.startsWith(QLatin1String("--"))
            || !namesLongOption(parameter.mid(2).section(QLatin1Char('='), 0, 0), "no-sig-check"))
            kept << parameter;
    }
    if (kept.size() == parameters.size())
        return;
    parameters = kept;
    VEK_LOG(LOG_WARN, QStringLiteral("Component package %1 is not in the list of trusted packages; "
                                     "--no-sig-check is not passed to esxcli")
                          .arg(m_packagePath));
}

void CInstall::filterBundleParameters(QStringList &parameters) const
{
    if (!m_packageTrusted) {
        // The agent relies on esxcli's own signature and acceptance checks:
        // nothing may weaken them or name what else to install.
        const QStringList dropped = keepEsxcliOptions(parameters, untrustedMay);
        for (const QString &option : dropped) {
            VEK_LOG(LOG_WARN, QStringLiteral("Component package %1 is not in the list of trusted packages; %2 is not "
                                             "passed to esxcli")
                                  .arg(m_packagePath, option));
        }
        return;
    }
    const QStringList dropped =
        keepEsxcliOptions(parameters, [](const ParsedOption &option) { return option.stray || !namesSource(option); });
    if (dropped.isEmpty())
        return;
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
    filterBundleParameters(parameters);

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
