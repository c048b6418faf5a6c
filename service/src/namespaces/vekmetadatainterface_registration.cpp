// Provider registration: the local records as the contents of the agent's
// namespaces, or on a first registration the initial values of the data
// directory.
#include "vekmetadatainterface.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "records/jsoninterface.h"

namespace {

const QString kVEKData = QStringLiteral("CVEKData");
const QString kRootInitialValues = QStringLiteral("../data/VEK_Lyn10.json");

} // namespace

int CVEKMetadataInterface::loadInitialValues(const QString &path, CHIntent &out)
{
    // The members are the file's; the record keeps its own class name.
    const QString className = out.className();
    if (CNYRAdapter::getHIntentFromJSONFile(path, out) != 0)
        return RESULT_FAILED;
    out.setClassName(className);
    return RESULT_OK;
}

int CVEKMetadataInterface::registerProvider(bool force)
{
    CKIVToolsNS root;
    CKIVToolsSettingsNS settings;
    CKIVToolsSystemInventoryNS inventory;
    CNYRAdapter *nyrAdapter = adapter();

    if (m_store->recordExists(kVEKData)) {
        m_store->copyVEKDataTo(root);
        m_store->copyVEKSettingsDataTo(settings);
        for (CHIntent *record : {static_cast<CHIntent *>(&root), static_cast<CHIntent *>(&settings)}) {
            record->removeMember(QStringLiteral("etag"));
            record->removeMember(QStringLiteral("isWriteSynced"));
        }
        m_store->copySystemInventoryTo(inventory);
        return nyrAdapter->registerProvider(root, settings, inventory, force);
    }

    // First registration. The paths keep their ".." as the log shows them.
    int rc = RESULT_OK;
    const QString rootFile = nyrAdapter->baseDirectory() + QLatin1Char('/') + kRootInitialValues;
    const QString settingsFile = nyrAdapter->baseDirectory() + QLatin1Char('/') + nyrAdapter->settingsDataFile();
    VEK_LOG(LOG_INFO, QStringLiteral("kivvekschemafile: %1").arg(rootFile));
    if (loadInitialValues(rootFile, root) != RESULT_OK) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to read initial values from %1").arg(rootFile));
        rc = RESULT_FAILED;
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("kivveksettingsschemafiles: %1").arg(settingsFile));
        if (loadInitialValues(settingsFile, settings) != RESULT_OK) {
            VEK_LOG(LOG_INFO, QStringLiteral("Failed to read initial values from %1").arg(settingsFile));
            rc = RESULT_FAILED;
        } else {
            rc = nyrAdapter->registerProvider(root, settings, inventory, force);
        }
    }

    // A data file that does not parse left nothing on the controller to read.
    if (rc != RESULT_OK && CNYRAdapter::dataFileUnparsed())
        return rc;
    // Whatever the registration did, the local records take what the
    // controller holds now.
    QString etag;
    m_nyr->copyRootNamespace(root, etag, true);
    keepRefusedStagingDirectory(root);
    m_store->setVEKDataFromJson(root, etag);
    etag.clear();
    m_nyr->copySettings(settings, etag, true);
    m_store->setVEKSettingsDataFromJson(settings, etag);
    m_store->setSystemInventoryFromJson(inventory);
    return rc;
}
