#pragma once
// CCommandLineParser: the one-shot command line to a checked command record.
// The verb (first token less its "-" or "/" prefix, upper case) maps to a
// command id; everything after the first blank is the parameter string, which
// the verb's check in CCommand accepts or refuses. The parser prints nothing;
// its log lines carry the command line masked (commandlinemask.h).
#include <QHash>
#include <QSharedPointer>
#include <QString>

#include <memory>

class CCommand;
class CHIntent;
class CVEKMetadataInterface;

class CCommandLineParser
{
public:
    // `owner` is handed to each command record as its parent, nothing more.
    explicit CCommandLineParser(CVEKMetadataInterface *owner);
    ~CCommandLineParser();
    CCommandLineParser(const CCommandLineParser &) = delete;
    CCommandLineParser &operator=(const CCommandLineParser &) = delete;

    // True when the line names a known verb and its check accepted the
    // parameters. A second call reuses the command object.
    bool parse(const QString &commandLine);
    bool parseSingleCommand(const QString &commandLine);

    // The current command's "command" record when it is complete (it has
    // "command_name"), else null. Shared: it outlives the parser.
    QSharedPointer<CHIntent> getCommandRecord() const;

    // The command object of the last recognised verb (null before), for
    // callers that need more than the record.
    CCommand *currentCommand() const { return m_command.get(); }
    const QHash<QString, int> &verbTable() const { return m_verbs; }

private:
    void buildVerbTable();

    CVEKMetadataInterface *m_owner;
    std::unique_ptr<CCommand> m_command;
    QHash<QString, int> m_verbs;
};
