#pragma once
// CImportConfigFromZABCommandExecutor: IMPORTCONFIGFROMZAB, while the agent
// updates itself, applies the agent configuration its bundle carries: the
// bundle ISO of the current baseline goes into the controller's virtual DVD,
// "vek_cfg.dat" of the agent's configuration package
// "packages/kivvek-1.0.1-*.linux.x86_64_conf/" is read and handed to the set
// executor, and the image is ejected again. Nothing of this chain prints
// but the value check's refusal.
#include <QHash>
#include <QSharedPointer>
#include <QStringList>

#include "commands/commandexecutor.h"
#include "namespaces/vekmetadatainterface.h"

class CNYRAdapter;

class CImportConfigFromZABCommandExecutor : public CCommandExecutor
{
public:
    // Keeps its own copy of the metadata interface object (it reaches the
    // same records and controller); the adapter is not owned.
    CImportConfigFromZABCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                        CNYRAdapter *adapter, QSharedPointer<CCommandExecutor> setExecutor);
    ~CImportConfigFromZABCommandExecutor() override;

    // 1 refused or the file missing or unreadable; the mounter's result when
    // the mount failed (29 busy); else the set executor's.
    int execute() override;
    // Only while the agent updates itself and RequestStatus is Installing.
    bool isCommandAllowed() override;

    // The configuration reader; its value check always prints a refusal.
    bool readParameterFile(const QString &path, HIntentList &records);
    bool lookupSettingKey(const QString &name, int &keyId);
    bool isValidParameterValue(int keyId, const QString &value);

    // The path of "vek_cfg.dat" of the first configuration package (names
    // ordered as text, ignoring case) of the first mount point with a
    // packages folder; empty when there is none.
    static QString configurationFilePath(const QStringList &mountPoints);

private:
    CVEKMetadataInterface m_metadataInterface;
    CNYRAdapter *m_nyrAdapter;
    QSharedPointer<CCommandExecutor> m_setExecutor;
    QHash<QString, int> m_publicSettingKeys;
    QHash<QString, int> m_internalSettingKeys;
};
