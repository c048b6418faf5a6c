#include "settings/configurationfilereader.h"

#include "commands/commandexecutor.h"
#include "records/settingkeys.h"
#include "records/settingvalue.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "settings/setcommandexecutor.h"
#include "records/stagingdirectorypolicy.h"

#include <QFileInfo>

#include <cerrno>

const char CConfigurationFileReader::UriMask[] = "<********>";

namespace {

const QString kOpening = QStringLiteral("[<");
const QString kClosing = QStringLiteral(">]");

} // namespace

CConfigurationFileReader::CConfigurationFileReader(const QHash<QString, int> &publicKeys,
                                                   const QHash<QString, int> &internalKeys, bool quiet,
                                                   bool selfUpdate)
    : m_publicKeys(publicKeys), m_internalKeys(internalKeys), m_quiet(quiet), m_selfUpdate(selfUpdate)
{
}

bool CConfigurationFileReader::lookupSettingKey(const QString &name, int &keyId) const
{
    auto it = m_publicKeys.constFind(name);
    if (it == m_publicKeys.constEnd()) {
        it = m_internalKeys.constFind(name);
        if (it == m_internalKeys.constEnd())
            return false;
    }
    keyId = it.value();
    return true;
}

bool CConfigurationFileReader::isValidParameterValue(int keyId, const QString &value) const
{
    if (keyId == -1)
        return false;
    // The rules may rewrite their copy (FORCE, REBOOTALLOWED); the record
    // keeps the value as the file has it.
    QString copy = value;
    return validateSettingValue(keyId, copy, m_quiet);
}

bool CConfigurationFileReader::readParameterFile(const QString &path, HIntentList &records, int *leftOut) const
{
    QByteArray content;
    if (!readFile(path, content, nullptr))
        return false;
    return parseParameterText(content, records, leftOut);
}

bool CConfigurationFileReader::readFile(const QString &path, QByteArray &content, QString *why)
{
    // A regular file only, no link followed: a FIFO would block the import
    // and a device (/dev/zero) never end.
    if (CGlobal::readRegularFile(path, content))
        return true;
    const int error = errno;
    const QString reason = CGlobal::unreadableFileReason(path, error);
    VEK_LOG(LOG_INFO, QStringLiteral("File read operation failed: %1").arg(reason));
    if (why)
        *why = reason;
    return false;
}

bool CConfigurationFileReader::parseParameterText(const QByteArray &content, HIntentList &records,
                                                  int *leftOut) const
{
    records.clear();
    HSharedPtr pending;
    QString pendingName;
    int pendingId = -1;
    bool valueTaken = true;
    for (const QByteArray &raw : content.split('\n')) {
        // Trimming takes the carriage return of a CR LF end too.
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("//")))
            continue;
        if (line.startsWith(kOpening) && line.endsWith(kClosing)) {
            QString inner = line;
            if (!CGlobal::stripEnclosing(inner, kOpening, kClosing)) {
                VEK_LOG(LOG_INFO, QStringLiteral("Parameter name is an empty string; config file incorrect"));
                return false;
            }
            const QString name = inner.toUpper();
            int keyId = -1;
            if (!lookupSettingKey(name, keyId)) {
                VEK_LOG(LOG_INFO, QStringLiteral("Parameter name %1 is invalid").arg(name));
                return false;
            }
            // A record that never got its value is dropped here.
            pending = HSharedPtr(new CHIntent());
            pending->setString(QStringLiteral("parameter_name"), name);
            pending->setInt(QStringLiteral("parameter_index"), keyId);
            pendingName = name;
            pendingId = keyId;
            valueTaken = false;
            continue;
        }
        if (valueTaken) {
            VEK_LOG(LOG_INFO, QStringLiteral("Parameter followed by multiple values"));
            return false;
        }
        valueTaken = true;
        if (pendingId == SettingBaselineUri && line.contains(QLatin1String(UriMask))) {
            VEK_LOG(LOG_INFO, QStringLiteral("Masked baseline URI left out; the stored one stays"));
            pending.reset();
            continue;
        }
        if (!isValidParameterValue(pendingId, line) && !allowInternalSettingKey(pendingId, line, m_selfUpdate)) {
            VEK_LOG(LOG_INFO, QStringLiteral("Parameter value %1 for parameter %2 is invalid")
                                  .arg(CGlobal::maskedUri(line), pendingName));
            return false;
        }
        // A staging directory the agent may not use is left out alone: the
        // setting stays as it is and the rest of the file is applied. The
        // folder's content is the set command's to judge, on the console.
        if (pendingId == SettingStagingDirectory && !CStagingDirectoryPolicy::mayTake(line, false)) {
            pending.reset();
            if (leftOut)
                ++*leftOut;
            continue;
        }
        pending->setString(QStringLiteral("parameter_value"), line);
        records << pending;
        pending.reset();
    }
    return true;
}

int CConfigurationFileReader::importFile(const QString &path, CCommandExecutor &shower,
                                         const QSharedPointer<CCommandExecutor> &setExecutor, bool *inPartOut,
                                         bool onZab) const
{
    HIntentList records;
    if (onZab && (path.isEmpty() || !QFileInfo::exists(path))) {
        shower.displayMessage(QStringLiteral("Config file %1 does not exist in Zab").arg(path), true, true,
                              CCommandExecutor::SeverityError);
        return 1;
    }
    // A file the administrator named: why it cannot be read, not a word
    // about its content.
    QByteArray content;
    QString why;
    if (!readFile(path, content, &why)) {
        shower.displayMessage(QStringLiteral("Config file %1 cannot be read: %2").arg(path, why), true, true,
                              CCommandExecutor::SeverityError);
        return 1;
    }
    int leftOut = 0;
    if (!parseParameterText(content, records, &leftOut)) {
        // Nothing of a faulty file is applied, not even what came before.
        shower.displayMessage(QStringLiteral("Error while reading config file %1").arg(path), true, true,
                              CCommandExecutor::SeverityError);
        return 1;
    }
    if (!setExecutor)
        return 1;
    setExecutor->setParameters(records);
    int result = setExecutor->execute();
    const auto *set = dynamic_cast<const CSetCommandExecutor *>(setExecutor.data());
    // A value the reader left out was refused as well: the rest is stored,
    // the import is not whole.
    const bool inPart = (set && set->refusedInPart()) || (leftOut > 0 && result == 0);
    if (leftOut > 0 && result == 0)
        result = 1;
    if (inPartOut)
        *inPartOut = result != 0 && inPart;
    if (result == 0)
        shower.displayMessage(QStringLiteral("Configuration settings imported successfully and will take effect "
                                             "during stage/deploy operation"));
    else if (inPart)
        // What was accepted is stored; the command still fails.
        shower.displayMessage(QStringLiteral("Configuration settings imported in part: the settings refused above "
                                             "were not imported"),
                              true, true, CCommandExecutor::SeverityError);
    else
        shower.displayMessage(QStringLiteral("Failed to import configuration settings"), true, true,
                              CCommandExecutor::SeverityError);
    return result;
}
