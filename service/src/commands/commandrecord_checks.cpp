// The per-verb parameter checks of CCommand.
//
// Most checks read the parameter string as tokens cut at every single blank
// (empty tokens kept), each token a name or name=value cut at "=" (pieces
// after a second "=" dropped). Names compare without regard to letter case.
#include "commandrecord.h"

#include "commandids.h"
#include "commandlinemask.h"
#include "records/settingvalue.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace {

// One token taken apart. hasValue tells "NAME" from "NAME=": both have an empty value, but some
// checks refuse only the first.
struct Token
{
    QString name;  // as typed
    QString value; // empty without "="
    bool hasValue = false;
};

Token readToken(const QString &token)
{
    const QStringList pieces = token.split(QLatin1Char('='), Qt::KeepEmptyParts);
    // The split keeps empty parts and so yields at least one piece, even for an empty token, whose
    // name is then empty. "A=b=c" gives the name "A" and the value "b".
    Token t;
    t.name = pieces.at(0);
    if (pieces.size() > 1) {
        t.value = pieces.at(1);
        t.hasValue = true;
    }
    return t;
}

// An empty string gives one empty token, not none, so the loops over tokens run at least once. "a
// b" with two blanks gives "a", "" and "b"; the empty name in the middle makes the token checks
// refuse the line.
QStringList tokensOf(const QString &parameters)
{
    return parameters.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

const QString kAroUserName = QStringLiteral("AROUSERNAME");
const QString kAroPassword = QStringLiteral("AROPASSWORD");
const QString kAroCertificate = QStringLiteral("AROCERTIFICATE");

} // namespace

// Picks the check by command id alone; the verb text plays no part. Each check calls toRecord()
// itself when it accepts, so a new one must do the same or the parser will find no complete
// record.
bool CCommand::validateParameters()
{
    switch (m_commandId) {
    case CommandHelp:
    case CommandDeregister:
    case CommandIsSelfUpdate:
    case CommandImportConfigFromZab:
    case CommandClearAroCreds:
    case CommandClearCertificate:
        return validateNoParameters();
    case CommandStatus:
        VEK_LOG(LOG_INFO, QStringLiteral("Inside the validate parameter check for status"));
        return validateAllowedFamily({QStringLiteral("serversettings"), kAroUserName, kAroPassword, kAroCertificate});
    case CommandStage:
        return validateAllowedFamily({QStringLiteral("simulate"), kAroUserName, kAroPassword, kAroCertificate});
    case CommandDeploy:
        return validateAllowedFamily({QStringLiteral("simulate"), QStringLiteral("noautoverify"), kAroUserName,
                                      kAroPassword, QStringLiteral("offlinehighsecurity"), kAroCertificate});
    case CommandDeployReboot:
        return validateAllowedFamily({QStringLiteral("noautoverify"), kAroUserName, kAroPassword, kAroCertificate});
    case CommandSet:
        return validateParametersSetCommand();
    case CommandImportConfig:
    // Shares the check of the configuration import, which looks at the command id again to decide
    // whether the file has to exist.
    case CommandAddCertificate:
        return validateParametersImportConfigCommand();
    case CommandExportConfig:
        return validateParametersExportConfigCommand();
    case CommandRegister:
        // Service registration is not allowed on ESXi 7.0.0.
        if (CGlobal::isEsxi70())
            return false;
        return validateNoParameters();
    case CommandClearStaging:
        return validateAllowedFamily({kAroUserName, kAroPassword});
    case CommandActivate:
    case CommandVerify:
        return validateAllowedFamily({QStringLiteral("force"), kAroUserName, kAroPassword, kAroCertificate});
    case CommandStop:
    case CommandStart:
        // Nor is stopping or starting the service there.
        if (CGlobal::isEsxi70())
            return false;
        return validateAllowedFamily({kAroUserName, kAroPassword, kAroCertificate});
    case CommandVersion:
        return validateParametersVersionCommand();
    case CommandDeployFinish:
        return validateParametersInstallFinishCommand();
    case CommandConfigure:
        return validateParametersConfigureCommand();
    case CommandImportKeys:
        return validateParametersImportKeysCommand();
    // The parser's verb table has no word for this id, so it cannot be reached by typing a verb.
    case CommandAroQueuedUpdate:
        return validateParametersAroQueuedUpdateCommand();
    default:
        // 0, the internal chains 18 and 21, 24 and every unknown id.
        return false;
    }
}

// More than a test: on success it also completes the record, so callers can return at once.
bool CCommand::validateNoParameters()
{
    if (!m_parameters.isEmpty())
        return false;
    toRecord();
    return true;
}

// Needs the empty case first. Passed on to validateAllowedParameters(), an empty string would
// become one empty token, which is in no list, and the bare verb would be refused.
bool CCommand::validateAllowedFamily(const QStringList &allowed)
{
    if (validateNoParameters())
        return true;
    return validateAllowedParameters(allowed);
}

bool CCommand::validateAllowedParameters(const QStringList &allowed)
{
    // Collected instead of returning at once, so tokens after a refused one are still recorded.
    // "simulate x" under STAGE leaves a SIMULATE record behind but never gets to toRecord().
    bool valid = true;
    for (const QString &text : tokensOf(m_parameters)) {
        const Token token = readToken(text);
        const QString name = token.name.toUpper();
        // The lists hold names in mixed case, hence the comparison without case, while the
        // recorded name is in upper case. A name without "=" is taken with an empty value; a value
        // typed after a blank is judged as a name of its own.
        if (allowed.contains(name, Qt::CaseInsensitive))
            parametersToRecords(name, token.value);
        else
            valid = false;
    }
    if (!valid)
        return false;
    toRecord();
    return true;
}

// Takes KEY=value items. It relies on set() having filled m_publicKeys, which happens only for the
// SET id. An unknown key lets the loop go on, while a missing "=" or a refused value ends it at
// once.
bool CCommand::validateParametersSetCommand()
{
    bool valid = true;
    for (const QString &text : tokensOf(m_parameters)) {
        const Token token = readToken(text);
        const QString key = token.name.toUpper();
        const auto found = m_publicKeys.constFind(key);
        if (found == m_publicKeys.constEnd()) {
            // Unknown (or internal) key: nothing printed, the later items are
            // still looked at so that a bad value further on is reported.
            valid = false;
            continue;
        }
        if (!token.hasValue)
            return false;
        // Has to come before parametersToRecords(), which copies the member into
        // "parameter_index"; otherwise the item would carry the id of the key before it, or -1.
        m_parameterIndex = found.value();
        QString value = token.value;
        if (!validateSettingValue(found.value(), value, false))
            return false;
        // The token was cut at blanks, so trimming can only remove other white space such as tabs
        // or line breaks at its ends.
        parametersToRecords(key, value.trimmed());
    }
    if (!valid)
        return false;
    toRecord();
    return true;
}

// The first token that does not fit ends the check. No token requires another: "stage" alone is
// accepted, as is "options=BIOS serversettings".
bool CCommand::validateParametersConfigureCommand()
{
    for (const QString &text : tokensOf(m_parameters)) {
        const Token token = readToken(text);
        const QString name = token.name.toUpper();
        if (name == QLatin1String("OPTIONS")) {
            if (!token.hasValue)
                return false;
            // A search inside the value, not a comparison, so a list such as "BIOS,LOCALSTORAGE"
            // passes; the whole value is recorded, not just the word found.
            if (!token.value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive)
                && !token.value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
                return false;
            parametersToRecords(name, token.value.trimmed());
        } else if (name == QLatin1String("SERVERSETTINGS") || name == QLatin1String("STAGE")) {
            // These two are plain switches: a value typed with them is dropped, and "STAGE=x" is
            // recorded like "STAGE".
            parametersToRecords(name, QString());
        } else {
            return false;
        }
    }
    toRecord();
    return true;
}

// Accepts dir=path, where the path may name a file or a folder, as fileExists() does not tell them
// apart. A path with a blank falls into two tokens and is refused, since the second has no "=".
bool CCommand::validateParametersImportKeysCommand()
{
    for (const QString &text : tokensOf(m_parameters)) {
        const Token token = readToken(text);
        if (!token.hasValue)
            return false;
        if (token.name.compare(QLatin1String("dir"), Qt::CaseInsensitive) != 0)
            return false;
        if (!fileExists(token.value))
            return false;
        // Recorded under the fixed name IMPORTKEYS, not under the "dir" that was typed.
        parametersToRecords(QStringLiteral("IMPORTKEYS"), token.value);
    }
    toRecord();
    return true;
}

bool CCommand::validateParametersImportConfigCommand()
{
    // A path to nothing goes on to the import, which says why it cannot
    // read the file; a certificate must be there.
    const QString path = m_parameters.trimmed();
    // The whole parameter string is the path, so blanks and "=" may be part of it. For a missing
    // file, CommandImportConfig passes and CommandAddCertificate is refused here.
    if (path.isEmpty() || (m_commandId != CommandImportConfig && !fileExists(path)))
        return false;
    parametersToRecords(QStringLiteral("FILENAME"), path);
    toRecord();
    return true;
}

// Has an effect outside the records: a missing target folder is created during the check, before
// the export itself runs. As with the import, the whole string is one path.
bool CCommand::validateParametersExportConfigCommand()
{
    const QString path = m_parameters.trimmed();
    if (path.isEmpty()) {
        // The export then writes under its default file name.
        parametersToRecords(QStringLiteral("FILENAME"), QString());
        toRecord();
        return true;
    }
    bool folderReady = true;
    if (!parentDirectoryExists(path)) {
        // Made absolute because the walk starts at the root: "out/a.xml" typed in /tmp gives
        // "/tmp/out".
        const QString folder = QFileInfo(path).absolutePath();
        VEK_LOG(LOG_INFO, QStringLiteral("Absolute path of the file is %1").arg(maskCommandLineText(folder)));
        // Made on the walk the export opens it by: through no link another
        // user planted, below no folder another user can change.
        CGlobal::FolderWalk walk;
        walk.create = true;
        const int fd = CGlobal::openFolderFromRoot(folder, walk);
        folderReady = fd >= 0;
        // Only the outcome of the walk matters here; the descriptor it opened would otherwise stay
        // open.
        if (folderReady)
            ::close(fd);
        VEK_LOG(LOG_INFO, folderReady ? QStringLiteral("Successfully created the location provided")
                                      : QStringLiteral("Could not create the provided location"));
    }
    // Recorded even when the folder could not be made; the command record still stays incomplete
    // because toRecord() is not reached then.
    parametersToRecords(QStringLiteral("FILENAME"), path);
    if (!folderReady)
        return false;
    toRecord();
    return true;
}

bool CCommand::validateParametersVersionCommand()
{
    if (m_parameters.isEmpty()) {
        toRecord();
        return true;
    }
    if (m_parameters.compare(QLatin1String("short"), Qt::CaseInsensitive) != 0)
        return false;
    // The name goes in as typed: "-version Short" records "Short", whereas the other checks record
    // names in upper case. A reader must compare it without regard to case.
    parametersToRecords(m_parameters, QString());
    toRecord();
    return true;
}

bool CCommand::validateParametersInstallFinishCommand()
{
    return validateReturnCodeCommand(QStringLiteral("validateParametersInstallFinishCommand"));
}

bool CCommand::validateParametersAroQueuedUpdateCommand()
{
    return validateReturnCodeCommand(QStringLiteral("validateParametersAroQueuedUpdateCommand"));
}

// DEPLOYFINISH and the controller-queued update: nothing, or VEKRETURNCODE=N.
// Every token is judged and logged; the line is accepted only when every
// token is, so a stray word before or after the return code refuses it.
bool CCommand::validateReturnCodeCommand(const QString &checkName)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Inside %1 rest of the command %2").arg(checkName,
                                                                          maskCommandLineText(m_parameters)));
    const QStringList tokens = tokensOf(m_parameters);
    // Masked as a list, not token by token, because a value after a bare AROPASSWORD is known as a
    // secret only from the token before it. The result has one entry per token, so both lists
    // share the index.
    const QStringList masked = maskCommandLineTokens(tokens);
    bool allAccepted = true;
    for (int i = 0; i < tokens.size(); ++i) {
        const Token token = readToken(tokens.at(i));
        // For the log lines only; the decision and the record use the unmasked token.
        const Token shown = readToken(masked.at(i));
        VEK_LOG(LOG_INFO, QStringLiteral("Parameter name %1").arg(shown.name.toUpper()));
        bool accepted = false;
        if (token.name.compare(QLatin1String("vekreturncode"), Qt::CaseInsensitive) == 0) {
            if (!token.hasValue)
                return false;
            VEK_LOG(LOG_INFO, QStringLiteral("Parameter value %1").arg(shown.value));
            // Recorded as text; whether it is a number is not tested here.
            parametersToRecords(QStringLiteral("VEKRETURNCODE"), token.value.trimmed());
            accepted = true;
        } else {
            // Only the empty line passes here (and completes the record).
            accepted = validateNoParameters();
        }
        // An empty line is one empty token, which validateNoParameters() accepts. In "x
        // VEKRETURNCODE=0" the "x" fails because the whole string is not empty, and the good token
        // after it cannot turn the result back to true.
        allAccepted = allAccepted && accepted;
    }
    if (!allAccepted)
        return false;
    toRecord();
    return true;
}

// QFileInfo follows links, so a link whose target is gone counts as missing.
bool CCommand::fileExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

// False also when the folder part names an existing file, since only a folder will do.
bool CCommand::parentDirectoryExists(const QString &path)
{
    return QFileInfo(QFileInfo(path).absolutePath()).isDir();
}
