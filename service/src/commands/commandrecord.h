#pragma once
// CCommand: the parsed command. Command id, verb and parameter string, the
// "command" record handed on to the executor factory and the parameters
// record with one "parameter" record per accepted parameter. For SET it also
// carries the setting key table (settingkeys.h) in its public and internal
// halves.
//
// Definitions: commandrecord.cpp (record building, key table, console
// message) and commandrecord_checks.cpp (the per-verb parameter checks).
#include <QHash>
#include <QString>
#include <QStringList>

#include "hintent/chintent.h"

class CCommand
{
public:
    CCommand(int id, const QString &verb, const QString &parameters, void *parent);
    ~CCommand();
    CCommand(const CCommand &) = delete;
    CCommand &operator=(const CCommand &) = delete;

    // Starts a new cycle: id, verb and parameter string replaced, the parameter
    // index -1, both records new and empty; the key tables are refilled for SET.
    void set(int id, const QString &verb, const QString &parameters);

    // Completes the command record: "command_name", "command_index",
    // "parameters" (a copy of the parameters record) and the class "command".
    void toRecord();
    // Appends one "parameter" record with the current parameter index.
    void parametersToRecords(const QString &name, const QString &value);

    // The check of the command's verb; true when the parameter string fits.
    // On success the command record is complete; after a refusal it has no
    // "command_name", and the records appended before the refusal remain.
    bool validateParameters();

    // Unless silent, the message on the console with a line end (control
    // characters shown escaped); always a log record at INFO.
    static void printMessage(const QString &message, bool silent);

    // Empties `publicKeys` and fills it with the 19 public keys; adds the 10
    // internal keys to `internalKeys` without emptying it first.
    static void buildSettingKeyTable(QHash<QString, int> *publicKeys, QHash<QString, int> *internalKeys);

    // True when a file or folder exists at the path (relative: against the
    // working folder).
    static bool fileExists(const QString &path);
    // True when the folder part of the path exists (a bare name's folder is
    // the working folder).
    static bool parentDirectoryExists(const QString &path);

    int commandId() const { return m_commandId; }
    int parameterIndex() const { return m_parameterIndex; }
    void *parent() const { return m_parent; }
    QString verb() const { return m_verb; }
    QString parameterString() const { return m_parameters; }
    const QHash<QString, int> &publicKeys() const { return m_publicKeys; }
    const QHash<QString, int> &internalKeys() const { return m_internalKeys; }
    HSharedPtr parametersRecord() const { return m_parametersRecord; }
    HSharedPtr commandRecord() const { return m_commandRecord; }

private:
    bool validateNoParameters();
    bool validateAllowedParameters(const QStringList &allowed);
    bool validateAllowedFamily(const QStringList &allowed);
    bool validateParametersSetCommand();
    bool validateParametersConfigureCommand();
    bool validateParametersImportKeysCommand();
    bool validateParametersImportConfigCommand();
    bool validateParametersExportConfigCommand();
    bool validateParametersVersionCommand();
    bool validateParametersInstallFinishCommand();
    bool validateParametersAroQueuedUpdateCommand();
    bool validateReturnCodeCommand(const QString &checkName);

    int m_commandId = 0;
    int m_parameterIndex = -1;
    void *m_parent = nullptr;
    QString m_verb;
    QString m_parameters;
    QHash<QString, int> m_publicKeys;
    QHash<QString, int> m_internalKeys;
    HSharedPtr m_parametersRecord;
    HSharedPtr m_commandRecord;
};
