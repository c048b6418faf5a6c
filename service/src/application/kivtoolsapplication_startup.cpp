// Start-up mode check, local initialisation from the data files, provider
// migration and the system details table.
#include "application/kivtoolsapplication.h"

#include <QFileInfo>

#include "application/executorcreator.h"
#include "commands/commandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "records/namespacerecords.h"
#include "records/recordfile.h"

namespace {

// Brings the local records and the controller's provider into a state the agent can work with.
// Records that do not load are seeded from data files, and the stored etag is compared with the
// controller's to decide on a synchronisation. A provider of another version is then removed,
// registered anew and given its settings back from a backup. The order matters in that migration:
// the old values are read and exported before the provider goes, and the import comes after the
// new registration. A separate check tells whether an on-demand agent is finishing a self-update,
// and a table of system details goes to the log.
const QString kRoot = QStringLiteral("KIVVEK");
// The provider version on the controller carries it with underscores.
const QString kProviderVersion = QStringLiteral("3_0_0");
// The migration check accepts either spelling as current, whereas checkStartupMode looks for the
// underscore form alone.
const QString kProviderVersionDots = QStringLiteral("3.0.0");
// This name and the next are bare file names looked up in the temporary directory; kDefaultBackup
// is a full path and is used as it stands.
const QString kSelfUpdateBackup = QStringLiteral("backup_cfg_selfupdate.dat");
const QString kOlderDefaultBackup = QStringLiteral("backup_cfg.dat");
const QString kDefaultBackup = QStringLiteral("/opt/vek/vital/backup_cfg.dat");
// The adapter's answer for a reply without a body, as a DELETE's 204 is.
constexpr int kEmptyReply = 20;

// A data file beside the program ("../data/<name>" from its directory).
QString dataFile(const QString &name)
{
    return QDir::cleanPath(CGlobal::s_appDir.absolutePath() + QStringLiteral("/../data/") + name);
}

QString inTempDirectory(const QString &name)
{
    return CGlobal::s_tempDir.absoluteFilePath(name);
}

bool recordFileLoads(const QString &recordClass)
{
    return !CRecordFile::load(recordClass).isNull();
}

// One row of the details table: 99 characters and the closing bar.
QString detailsRow(const QString &label, const QString &value)
{
    // A text of 25 characters gets 74 blanks and then the bar as the 100th, level with the 100
    // dashes around the table. A text longer than 99 is not cut, so its bar moves out to the
    // right.
    return QStringLiteral("|          %1: %2").arg(label, value).leftJustified(99, QLatin1Char(' ')) +
           QStringLiteral("|\n");
}

} // namespace

// True needs all of these: a local record that loads, the mode "ondemand", the self-update flag
// set, and a provider of the current version. The provider type is asked for last, once the other
// conditions hold.
bool CKIVTOOLSApplication::checkStartupMode()
{
    const HSharedPtr data = CRecordFile::load(QStringLiteral("CVEKData"));
    if (!data) {
        VEK_LOG(LOG_INFO, QStringLiteral("Mode value could not be retrieved. Setting the value to autostage."));
        return false;
    }
    bool ok = false;
    if (data->getString(QStringLiteral("Mode"), &ok).compare(QLatin1String("ondemand"), Qt::CaseInsensitive) != 0)
        return false;
    if (!metadataInterface.getBool(kRoot, QStringLiteral("IsSelfUpdate")))
        return false;
    QString etag;
    const QString type = metadataInterface.getKIVVEKProviderType(etag);
    if (type.isEmpty())
        return false;
    VEK_LOG(LOG_INFO,
            QStringLiteral("The provider type from NYR is %1 and the kivvekversion is %2").arg(type, kProviderVersion));
    return type.contains(kProviderVersion);
}

// Seeds only the records that fail to load, so it can be called in each service pass without
// overwriting settings. A failed seeding is only logged; a later call tries again as long as the
// record still does not load.
void CKIVTOOLSApplication::initialiseDatabases()
{
    if (!recordFileLoads(QStringLiteral("CVEKData"))) {
        CKIVToolsNS root;
        if (loadRecordFromJsonFile(dataFile(QStringLiteral("VEK_Lyn10.json")), root) == 0) {
            // Whatever staging directory the data file names is replaced by the built-in default
            // before the record is stored.
            root.removeMember(QStringLiteral("StagingDirectory"));
            root.setString(QStringLiteral("StagingDirectory"), DEFAULT_STAGING_DIRECTORY);
            if (jsonInterface.setVEKDataFromJson(root, QString()) == 0)
                VEK_LOG(LOG_INFO, QStringLiteral("The VEK DB has been initialized with default Schema values"));
            else
                VEK_LOG(LOG_ERROR, QStringLiteral("Failed to initialize DB with default Schema values"));
        }
    }
    if (!recordFileLoads(QStringLiteral("CVEKSettingsData"))) {
        CKIVToolsSettingsNS settings;
        if (loadRecordFromJsonFile(dataFile(QStringLiteral("VEKSettings.json")), settings) == 0) {
            if (jsonInterface.setVEKSettingsDataFromJson(settings, QString()) == 0)
                VEK_LOG(LOG_INFO,
                        QStringLiteral("The VEK Settings DB has been initialized with default Schema values"));
            else
                VEK_LOG(LOG_ERROR, QStringLiteral("Failed to initialize DB with default Schema values"));
        } else {
            VEK_LOG(LOG_INFO, QStringLiteral("Could not get the HIntent content from schema file"));
        }
    }
    if (!recordFileLoads(QStringLiteral("CSystemInventory"))) {
        VEK_LOG(LOG_INFO, QStringLiteral("initializing System Inventory Db"));
        jsonInterface.initSystemInventoryRecord();
    }
}

// Returns 1 whenever no migration takes place, which includes the normal case of a current
// provider. Otherwise the result is the failed removal's code or that of the backup import.
int CKIVTOOLSApplication::checkProviderAndMigrate(bool quiet)
{
    QString controllerEtag;
    const QString type = metadataInterface.getKIVVEKProviderType(controllerEtag);
    QString storedEtag;
    // Must be read before initialiseDatabases, which may write a fresh record. An empty stored
    // etag then still shows that there was no local state, and any etag from the controller leads
    // to a synchronisation.
    if (const HSharedPtr data = CRecordFile::load(QStringLiteral("CVEKData"))) {
        bool ok = false;
        storedEtag = data->getString(QStringLiteral("etag"), &ok);
    }

    initialiseDatabases();
    // Not registered for want of its data files: nothing to compare.
    if (type.isEmpty() && CNYRAdapter::dataFileUnparsed())
        return 1;

    // An online agent whose settings say Offline is not synchronised here;
    // a current provider is registered again instead (below).
    const QString operationMode = metadataInterface.getOperationMode();
    const bool reRegisterOffline =
        !offlineFlag && operationMode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0;
    // Etags "A1" and "a1" count as equal, "A1" and an empty one as different, and two empty ones
    // never synchronise.
    if (!reRegisterOffline && !(controllerEtag.isEmpty() && storedEtag.isEmpty()) &&
        controllerEtag.compare(storedEtag, Qt::CaseInsensitive) != 0)
        metadataInterface.syncFromNyr(true, true, true, true);

    // Tested only after the synchronisation, so a stored etag with no answer from the controller
    // still gets that attempt first.
    if (type.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Could not read provider type from ARO"));
        return 1;
    }
    VEK_LOG(LOG_INFO,
            QStringLiteral("The provider type from NYR is %1 and the kivvekversion is %2").arg(type, kProviderVersion));
    if (type.contains(kProviderVersionDots) || type.contains(kProviderVersion)) {
        if (reRegisterOffline)
            metadataInterface.registerProvider(true);
        return 1;
    }

    // An older provider: export the configuration when the agent is updating
    // itself, replace the provider and import a backup.
    const bool selfUpdate = metadataInterface.getBool(kRoot, QStringLiteral("IsSelfUpdate"));
    VEK_LOG(LOG_INFO, QStringLiteral("Self Update flag on NYR is %1").arg(selfUpdate ? 1 : 0));
    // The export has to come before the provider is removed. Its result is not looked at here;
    // further down, the presence of the file picks the import source.
    if (selfUpdate) {
        QSharedPointer<CCommandExecutor> backup;
        if (createExecutorFor(CExecutorRequest::configBackup(quiet, kSelfUpdateBackup, &metadataInterface), backup) &&
            backup)
            backup->execute();
    }

    VEK_LOG(LOG_INFO, QStringLiteral("Provider Migration: Removing VEK external provider"));
    // Read while the old provider is still registered, because the choice of backup at the end
    // depends on the old version.
    const QString oldVersion = metadataInterface.getString(kRoot, QStringLiteral("ServiceVersion"));
    QString ignored;
    // The provider's DELETE answers 204, an empty reply: removed as well.
    const int removed = nyrAdapter.deregisterProvider(ignored);
    if (removed != 0 && removed != kEmptyReply) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to remove the VEK external Provider"));
        // Stopping here leaves the self-update flag and any exported backup in place.
        return removed;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Successfully removed VEK external Provider"));
    // Done before the new registration, so that values held for the old provider are not carried
    // over to the new one.
    for (const char *ns : {"KIVVEK", "Settings", "SystemInventory"})
        metadataInterface.invalidateNamespace(QLatin1String(ns));
    VEK_LOG(LOG_INFO, QStringLiteral("Importing settings from backup"));
    metadataInterface.registerProvider(true);

    const QString selfUpdateBackup = inTempDirectory(kSelfUpdateBackup);
    // The file decides, not the flag read earlier, so a self-update backup already lying there is
    // used as well.
    if (QFileInfo::exists(selfUpdateBackup)) {
        const int rc = importSettingsFromBackup(quiet, &metadataInterface, &nyrAdapter, &nyrInterface, offlineFlag,
                                                selfUpdateBackup, false);
        // Cleared whatever the import returned, so a failed import does not leave the agent marked
        // as updating itself.
        metadataInterface.setBool(kRoot, QStringLiteral("IsSelfUpdate"), false);
        return rc;
    }
    QString backup = kDefaultBackup;
    // The older location is used only if the version test holds and the file exists; otherwise the
    // default path stays, and the import's result tells how that went.
    if (parseVersion(oldVersion)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Provider version is lower than 250"));
        const QString older = inTempDirectory(kOlderDefaultBackup);
        if (QFileInfo::exists(older))
            backup = older;
    }
    return importSettingsFromBackup(quiet, &metadataInterface, &nyrAdapter, &nyrInterface, offlineFlag, backup,
                                    false);
}

// The heading is built in advance but logged only if the controller or the ESXi query supplied at
// least one row.
void CKIVTOOLSApplication::logSystemDetails()
{
    const QString dashes(100, QLatin1Char('-'));
    QString text = QStringLiteral("OS and Aro details:\n") + dashes + QLatin1Char('\n');
    bool rows = false;

    int generation = 0;
    float firmware = 0.0f;
    QString versionText;
    if (nyrAdapter.getControllerVersion(generation, firmware, versionText, false) == 0) {
        text += detailsRow(QStringLiteral("ARO Type"), QStringLiteral("Aro%1").arg(generation));
        // Two decimals are forced, so firmware 2.7 is shown as 2.70.
        text += detailsRow(QStringLiteral("Firmware Version"), QString::number(double(firmware), 'f', 2));
        rows = true;
    }
    QString osName;
    QString osVersion;
    if (CGlobal::isEsxi(osName, osVersion)) {
        text += detailsRow(QStringLiteral("OS Name"), osName);
        text += detailsRow(QStringLiteral("OS Version"), osVersion);
        rows = true;
    }
    if (!rows)
        return;
    text += dashes;
    // The whole table goes out as one message, which keeps other log entries from landing between
    // its rows.
    VEK_LOG_CODE(LOG_INFO, text, 7);
}
