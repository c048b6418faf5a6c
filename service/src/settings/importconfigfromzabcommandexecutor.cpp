#include "settings/importconfigfromzabcommandexecutor.h"

#include "commands/commandrecord.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "settings/configurationfilereader.h"
#include "staging/isomounter.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

CImportConfigFromZABCommandExecutor::CImportConfigFromZABCommandExecutor(bool automode, bool silent,
                                                                         CVEKMetadataInterface *metadata,
                                                                         CNYRAdapter *adapter,
                                                                         QSharedPointer<CCommandExecutor> setExecutor)
    : CCommandExecutor(automode, silent, metadata),
      m_metadataInterface(*metadata),
      m_nyrAdapter(adapter),
      m_setExecutor(setExecutor)
{
    CCommand::buildSettingKeyTable(&m_publicSettingKeys, &m_internalSettingKeys);
}

CImportConfigFromZABCommandExecutor::~CImportConfigFromZABCommandExecutor() = default;

bool CImportConfigFromZABCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadataInterface.getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    if (m_metadataInterface.getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"))
        && state.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0)
        return true;
    displayMessage(QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed").arg(state));
    return false;
}

QString CImportConfigFromZABCommandExecutor::configurationFilePath(const QStringList &mountPoints)
{
    const QString packages = CISOMounter::findPackagesFolder(mountPoints);
    if (packages.isEmpty())
        return QString();
    // Without QDir::CaseSensitive the pattern ignores letter case; a link
    // to a folder counts as one.
    QStringList names = QDir(packages).entryList({QStringLiteral("kivvek-1.0.1-*.linux.x86_64_conf")},
                                                 QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    if (names.isEmpty())
        return QString();
    // Plain text order, letter case ignored: build 10 comes before build 2.
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return packages + QLatin1Char('/') + names.first() + QStringLiteral("/vek_cfg.dat");
}

int CImportConfigFromZABCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    displayMessage(QStringLiteral("Importing configuration settings"));
    const QString baseline = m_metadataInterface.getString(SETTINGS_NAMESPACE, QStringLiteral("UriBaseline"));
    CISOMounter mounter(m_nyrAdapter);
    QStringList mountPoints;
    const int mounted = mounter.mountISO(baseline, mountPoints, QStringLiteral("DVD"));
    if (mounted != 0) {
        if (mounted == CISOMounter::ResultVirtualMediaBusy)
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to mount Zab because Aro virtual media is busy"));
        else
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to mount Zab"));
        // The mounter leaves nothing inserted after a failure.
        return mounted;
    }
    // The value check prints its refusal whatever this chain's flags say.
    const CConfigurationFileReader reader(m_publicSettingKeys, m_internalSettingKeys, false,
                                          m_metadataInterface.getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
    const int result = reader.importFile(configurationFilePath(mountPoints), *this, m_setExecutor, nullptr, true);
    VEK_LOG(LOG_INFO, QStringLiteral("Dismounting ISO\n"));
    if (mounter.dismountISO(QStringLiteral("DVD")) != 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Dismounting ISO failed\n"));
    return result;
}

bool CImportConfigFromZABCommandExecutor::readParameterFile(const QString &path, HIntentList &records)
{
    const CConfigurationFileReader reader(m_publicSettingKeys, m_internalSettingKeys, false,
                                          m_metadataInterface.getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
    return reader.readParameterFile(path, records);
}

bool CImportConfigFromZABCommandExecutor::lookupSettingKey(const QString &name, int &keyId)
{
    return CConfigurationFileReader(m_publicSettingKeys, m_internalSettingKeys, false, false)
        .lookupSettingKey(name, keyId);
}

bool CImportConfigFromZABCommandExecutor::isValidParameterValue(int keyId, const QString &value)
{
    return CConfigurationFileReader(m_publicSettingKeys, m_internalSettingKeys, false, false)
        .isValidParameterValue(keyId, value);
}
