/*
 * Turns one command line into a checked command record. parse() turns an empty line away;
 * parseSingleCommand() splits off the verb, looks up its id in m_verbs and hands id, verb and
 * parameter string to a CCommand, whose check decides. The same CCommand is kept across calls, and
 * a line refused before that hand-over leaves it untouched. getCommandRecord() may then still
 * answer with the record of an earlier line, so look at the result of parse() first.
 */
#include "commandlineparser.h"

#include "commandids.h"
#include "commandlinemask.h"
#include "commandrecord.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QStringList>

CCommandLineParser::CCommandLineParser(CVEKMetadataInterface *owner) : m_owner(owner)
{
    buildVerbTable();
}

CCommandLineParser::~CCommandLineParser()
{
    m_verbs.clear();
}

namespace {

// Built once per process; each parser takes a shared copy.
const QHash<QString, int> &verbs()
{
    // Filled on first use, which the language runs once even when several threads arrive together.
    // Two words may share an id: "-?" and "-help" both give CommandHelp, but the record's
    // "command_name" keeps the word used.
    static const QHash<QString, int> table = [] {
        const struct
        {
            const char *verb;
            int id;
        } entries[] = {
            {"HELP", CommandHelp},
            {"?", CommandHelp},
            {"STATUS", CommandStatus},
            {"STAGE", CommandStage},
            {"DEPLOY", CommandDeploy},
            {"DEPLOYREBOOT", CommandDeployReboot},
            {"SET", CommandSet},
            {"IMPORTCONFIG", CommandImportConfig},
            {"EXPORTCONFIG", CommandExportConfig},
            {"REGISTER", CommandRegister},
            {"DEREGISTER", CommandDeregister},
            {"CLEARSTAGING", CommandClearStaging},
            {"ACTIVATE", CommandActivate},
            {"STOP", CommandStop},
            {"START", CommandStart},
            {"VERSION", CommandVersion},
            {"DEPLOYFINISH", CommandDeployFinish},
            {"VERIFY", CommandVerify},
            {"ISSELFUPDATE", CommandIsSelfUpdate},
            {"CONFIGURE", CommandConfigure},
            {"IMPORTKEYS", CommandImportKeys},
            {"IMPORTCONFIGFROMZAB", CommandImportConfigFromZab},
            {"CLEARAROCREDS", CommandClearAroCreds},
            {"ADDCERTIFICATE", CommandAddCertificate},
            {"CLEARCERTIFICATE", CommandClearCertificate},
        };
        QHash<QString, int> t;
        for (const auto &entry : entries)
            t.insert(QLatin1String(entry.verb), entry.id);
        return t;
    }();
    return table;
}

} // namespace

void CCommandLineParser::buildVerbTable()
{
    m_verbs = verbs();
}

bool CCommandLineParser::parse(const QString &commandLine)
{
    VEK_LOG_DEBUG(QStringLiteral("Command without EXE name: %1").arg(maskCommandLineText(commandLine)));
    if (commandLine.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No command provided"));
        return false;
    }
    return parseSingleCommand(commandLine);
}

bool CCommandLineParser::parseSingleCommand(const QString &s)
{
    // Only the very first character counts: a leading blank is no prefix.
    const bool prefixed = s.startsWith(QLatin1Char('-')) || s.startsWith(QLatin1Char('/'));
    if (!prefixed) {
        VEK_LOG(LOG_INFO, QStringLiteral("Command %1 is invalid").arg(maskCommandLineText(s)));
    } else {
        // Only the blank separates; tabs and quotes are ordinary characters.
        QStringList tokens = s.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        // Drops the prefix and folds the case: "-set A=1" gives the tokens "-set" and "A=1" and
        // the verb "SET". A blank right after the prefix leaves an empty verb, which the table
        // does not hold.
        const QString verb = tokens.takeFirst().mid(1).trimmed().toUpper();
        // Joining at the same single blank restores the text after the verb; only its ends are
        // trimmed. Inner double blanks stay, and the checks that cut at blanks see an empty token
        // there.
        const QString parameters = tokens.join(QLatin1Char(' ')).trimmed();
        const auto found = m_verbs.constFind(verb);
        if (found == m_verbs.constEnd()) {
            VEK_LOG(LOG_INFO, QStringLiteral("Command %1 is invalid").arg(maskCommandLineText(verb)));
        } else {
            // Reuse works because set() puts new records in place of the old ones; a record
            // fetched earlier stays as it was.
            if (!m_command)
                m_command.reset(new CCommand(found.value(), verb, parameters, m_owner));
            else
                m_command->set(found.value(), verb, parameters);
            if (m_command->validateParameters())
                return true;
        }
    }
    VEK_LOG(LOG_INFO, QStringLiteral("at the end of the parseSingleCommand status is false"));
    return false;
}

QSharedPointer<CHIntent> CCommandLineParser::getCommandRecord() const
{
    if (!m_command)
        return QSharedPointer<CHIntent>();
    const QSharedPointer<CHIntent> record = m_command->commandRecord();
    // The checks write "command_name" through CCommand::toRecord() only once they accept, so its
    // absence marks a refused line.
    if (!record || !record->hasMember(QStringLiteral("command_name")))
        return QSharedPointer<CHIntent>();
    return record;
}
