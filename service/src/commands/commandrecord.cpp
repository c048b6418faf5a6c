/*
 * Keeps the state of one command and builds the records made from it. set() starts a cycle; the
 * check of the verb then calls parametersToRecords() for what it accepts and toRecord() last,
 * because the parameters record is copied into the command record at that moment. A parameter
 * appended later would not reach the command record.
 */
#include "commandrecord.h"

#include "commandids.h"
#include "records/settingkeys.h"

#include "global/cglobal.h"
#include "global/logger.h"

CCommand::CCommand(int id, const QString &verb, const QString &parameters, void *parent) : m_parent(parent)
{
    set(id, verb, parameters);
}

CCommand::~CCommand() = default;

void CCommand::set(int id, const QString &verb, const QString &parameters)
{
    m_commandId = id;
    m_parameterIndex = -1;
    m_verb = verb;
    m_parameters = parameters;
    // New objects, not emptied ones: whoever still holds the earlier shared records keeps them
    // unchanged.
    m_parametersRecord = HSharedPtr(new CHIntent());
    m_commandRecord = HSharedPtr(new CHIntent());
    if (id == CommandSet)
        buildSettingKeyTable(&m_publicKeys, &m_internalKeys);
}

void CCommand::toRecord()
{
    m_commandRecord->setString(QStringLiteral("command_name"), m_verb);
    m_commandRecord->setInt(QStringLiteral("command_index"), m_commandId);
    m_commandRecord->setHIntent(QStringLiteral("parameters"), m_parametersRecord, true);
    m_commandRecord->setClassName(QStringLiteral("command"));
}

void CCommand::parametersToRecords(const QString &name, const QString &value)
{
    const QString list = QStringLiteral("parameter");
    // An empty list member needs no replacing: only a missing one is added.
    if (!m_parametersRecord->hasMember(list))
        m_parametersRecord->setHIntentList(list, HIntentList(), true);
    CHIntent parameter; // appended as a copy
    parameter.setString(QStringLiteral("parameter_name"), name);
    parameter.setString(QStringLiteral("parameter_value"), value);
    // This is the -1 from set() unless the SET check has stored the id of the key first.
    parameter.setInt(QStringLiteral("parameter_index"), m_parameterIndex);
    m_parametersRecord->appendHIntent(list, &parameter, true);
}

void CCommand::printMessage(const QString &message, bool silent)
{
    if (!silent)
        CGlobal::printConsole(CGlobal::consoleSafeText(message), true);
    VEK_LOG(LOG_INFO, message);
}

namespace {

struct KeyHalves
{
    QHash<QString, int> publicKeys;
    QHash<QString, int> internalKeys;
};

// Built once per process; the tables of each command share them.
const KeyHalves &keyHalves()
{
    static const KeyHalves halves = [] {
        KeyHalves h;
        for (const SettingKey &key : kSettingKeys)
            (key.isPublic ? h.publicKeys : h.internalKeys).insert(QLatin1String(key.name), key.id);
        return h;
    }();
    return halves;
}

} // namespace

void CCommand::buildSettingKeyTable(QHash<QString, int> *publicKeys, QHash<QString, int> *internalKeys)
{
    // Assigning a QHash shares its data until one side is written to, so refilling the tables for
    // each SET costs little.
    const KeyHalves &halves = keyHalves();
    *publicKeys = halves.publicKeys;
    // The internal half is added to, not replaced.
    if (internalKeys->isEmpty()) {
        *internalKeys = halves.internalKeys;
    } else {
        // Taken, for example, on a second SET with the same object. An insert replaces the id of a
        // key already there, so repeating it makes no duplicates, and entries under other names
        // survive.
        for (auto it = halves.internalKeys.constBegin(); it != halves.internalKeys.constEnd(); ++it)
            internalKeys->insert(it.key(), it.value());
    }
}
