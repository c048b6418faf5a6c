#pragma once
// CImportConfigCommandExecutor: IMPORTCONFIG applies a configuration file
// through the set executor the factory built for imports, and reloads the
// SystemInventory namespace from the inventory file the export left in the
// staging directory (with "importeverything", or while the agent updates
// itself). The application's restore of a configuration backup runs it too.
#include <QHash>
#include <QSharedPointer>

#include "commands/commandexecutor.h"

class CKIVToolsSystemInventoryNS;

class CImportConfigCommandExecutor : public CCommandExecutor
{
public:
    // `metadata` is not owned; the set executor is shared with its chain.
    CImportConfigCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                 const HIntentList &parameters, QSharedPointer<CCommandExecutor> setExecutor,
                                 bool importEverything, bool halcyxMode);
    ~CImportConfigCommandExecutor() override;

    // 1 refused, the file missing or unreadable; else the set executor's.
    int execute() override;
    // By RequestStatus, IsSelfUpdate and (outside the HALCYX environment)
    // an Offline OperationMode.
    bool isCommandAllowed() override;

    // The configuration reader (configurationfilereader.h), with the silent
    // flag as its quiet rule.
    bool readParameterFile(const QString &path, HIntentList &records);
    bool lookupSettingKey(const QString &name, int &keyId);
    bool isValidParameterValue(int keyId, const QString &value);
    // "ExportedSystemInventoryData.json" of the staging directory into
    // `record`: 0 loaded, 1 not.
    int importSystemInventory(CKIVToolsSystemInventoryNS &record);

    bool importEverything() const { return m_importEverything; }
    // The last run failed only because some settings were refused: the
    // accepted ones are stored.
    bool importedInPart() const { return m_importedInPart; }
    bool halcyxMode() const { return m_halcyxMode; }

private:
    void importInventoryStep();

    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_setExecutor;
    bool m_importedInPart = false;
    bool m_importEverything;
    bool m_halcyxMode;
    QHash<QString, int> m_publicSettingKeys;
    QHash<QString, int> m_internalSettingKeys;
};
