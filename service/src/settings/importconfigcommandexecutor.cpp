/*
 * Applies a configuration file to the agent and, when asked or during a self-update, reloads the
 * system inventory afterwards. execute() checks the agent's state, takes the path from the first
 * parameter and leaves parsing and storing to a CConfigurationFileReader, which works through the
 * set executor. The key tables are built once in the constructor and given to each reader, and the
 * readers themselves live only for one call. The result is the configuration file's alone; the
 * inventory step reports to the log.
 */
#include "settings/importconfigcommandexecutor.h"

#include "commands/commandrecord.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "settings/configurationfilereader.h"
#include "settings/settingstext.h"

#include <QFileInfo>

CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool automode, bool silent,
                                                           CVEKMetadataInterface *metadata,
                                                           const HIntentList &parameters,
                                                           QSharedPointer<CCommandExecutor> setExecutor,
                                                           bool importEverything, bool halcyxMode)
    : CCommandExecutor(automode, silent, metadata),
      m_parameters(parameters),
      m_setExecutor(setExecutor),
      m_importEverything(importEverything),
      m_halcyxMode(halcyxMode)
{
    // Must come before any reader is made, as the readers take their known keys from these two
    // tables.
    CCommand::buildSettingKeyTable(&m_publicSettingKeys, &m_internalSettingKeys);
}

CImportConfigCommandExecutor::~CImportConfigCommandExecutor() = default;

bool CImportConfigCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    const bool selfUpdate = m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
    if (settingstext::isAnyOf(state, {"Idle", "Pending", "StageFailed", "InstallFailed", "Activated", "ActivateFailed",
                                      "InstalledPendingReboot"}))
        return true;
    // These three states are refused in normal operation and open up only while the agent updates
    // itself: "Staged" passes with IsSelfUpdate set and otherwise falls through to the mode test.
    if (selfUpdate && settingstext::isAnyOf(state, {"Staged", "Scheduled", "Installing"}))
        return true;
    const QString mode = m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("OperationMode"));
    // Offline lets the import through in whatever state the request is, compared without case;
    // m_halcyxMode shuts this way off.
    if (!m_halcyxMode && mode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0)
        return true;
    displayMessage(QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed").arg(state));
    return false;
}

int CImportConfigCommandExecutor::execute()
{
    // A refusal ends the run before anything is read, so the inventory step is skipped too.
    if (!isCommandAllowed())
        return 1;
    displayMessage(QStringLiteral("Importing configuration settings"));
    // Stays empty when the first parameter is absent, null or not "FILENAME"; the reader is then
    // called with the empty path.
    QString path;
    if (!m_parameters.isEmpty() && m_parameters.first()) {
        bool ok = false;
        if (m_parameters.first()->getString(QStringLiteral("parameter_name"), &ok) == QLatin1String("FILENAME"))
            path = m_parameters.first()->getString(QStringLiteral("parameter_value"), &ok);
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Importing from config file %1").arg(path));
    const CConfigurationFileReader reader(m_publicSettingKeys, m_internalSettingKeys, m_silent,
                                          m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
    // The reader also gets m_importedInPart to fill, which importedInPart() hands to callers who
    // need to tell a partial import from a failed one.
    const int result = reader.importFile(path, *this, m_setExecutor, &m_importedInPart);
    // The flag is read anew after the import, because the file can carry an ISSELFUPDATE entry and
    // the earlier value may no longer hold. The step runs whatever `result` is.
    if (m_importEverything || m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")))
        importInventoryStep();
    return result;
}

void CImportConfigCommandExecutor::importInventoryStep()
{
    VEK_LOG(LOG_INFO, QStringLiteral("Importing system inventory content"));
    CKIVToolsSystemInventoryNS inventory;
    const QString failed = QStringLiteral("Failed to import system inventory name space content");
    if (importSystemInventory(inventory) != 0) {
        VEK_LOG(LOG_ERROR, failed);
        return;
    }
    // Reached only with a fully loaded record, so a missing or broken file leaves the stored
    // inventory as it was.
    if (m_metadata->writeSystemInventory(inventory) == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Successfully imported system inventory name space content"));
    else
        VEK_LOG(LOG_ERROR, failed);
}

int CImportConfigCommandExecutor::importSystemInventory(CKIVToolsSystemInventoryNS &record)
{
    const QString path = m_metadata->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"))
                         + QStringLiteral("/ExportedSystemInventoryData.json");
    if (!QFileInfo::exists(path)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("File %1 does not exists").arg(path));
        return 1;
    }
    QString text;
    if (!CGlobal::readTextFile(text, path)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to read from %1").arg(path));
        return 1;
    }
    const HSharedPtr parsed = CHIntent::fromJson(text);
    if (!parsed) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to create JSON out of %1").arg(path));
        return 1;
    }
    // These members describe the document and not the inventory, so they are taken out before the
    // content is passed on.
    for (const char *member : {"Type", "@odata.type", "@odata.id", "@odata.context"})
        parsed->removeMember(QLatin1String(member));
    // The one place that touches `record`: on each return of 1 above, the caller's record is
    // unchanged.
    record.assign(*parsed);
    return 0;
}

bool CImportConfigCommandExecutor::readParameterFile(const QString &path, HIntentList &records)
{
    // Takes the real self-update flag, unlike the two lookups below, which pass false.
    const CConfigurationFileReader reader(m_publicSettingKeys, m_internalSettingKeys, m_silent,
                                          m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
    return reader.readParameterFile(path, records);
}

bool CImportConfigCommandExecutor::lookupSettingKey(const QString &name, int &keyId)
{
    // A reader made for this one call; `keyId` is filled by it.
    return CConfigurationFileReader(m_publicSettingKeys, m_internalSettingKeys, m_silent, false)
        .lookupSettingKey(name, keyId);
}

bool CImportConfigCommandExecutor::isValidParameterValue(int keyId, const QString &value)
{
    return CConfigurationFileReader(m_publicSettingKeys, m_internalSettingKeys, m_silent, false)
        .isValidParameterValue(keyId, value);
}
