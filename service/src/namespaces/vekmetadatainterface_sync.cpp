// Synchronisation: the controller's namespaces into the local records under
// the etag and write-sync guard, and the request state between the agent's
// namespaces and the management product's.
//
// A controller document replaces a local record only while the record is
// write-synchronised. When the record holds a change the controller lacks
// (the store refuses the document with 127), the local records are pushed to
// the controller by registering the provider again; only when that
// registration succeeded are the records marked synchronised and the
// controller's copy, now carrying the local values, taken back.
#include "vekmetadatainterface.h"

#include "adapter/nyradapter.h"

#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "records/jsoninterface.h"
#include "records/namespacecontentcheck.h"
#include "records/stagingdirectorypolicy.h"

namespace {

const QString kVEKData = QStringLiteral("CVEKData");
const QString kVEKSettingsData = QStringLiteral("CVEKSettingsData");
const QString kXEData = QStringLiteral("CXEData");
const QString kWriteSynced = QStringLiteral("isWriteSynced");

} // namespace

void CVEKMetadataInterface::keepRefusedStagingDirectory(CHIntent &root) const
{
    const QString key = QStringLiteral("StagingDirectory");
    bool ok = false;
    const QString offered = root.getString(key, &ok);
    const QString current = m_store->getString(kVEKData, key);
    if (!ok || offered == current || CStagingDirectoryPolicy::mayTake(offered))
        return;
    root.setString(key, current.isEmpty() ? DEFAULT_STAGING_DIRECTORY : current);
}

QString CVEKMetadataInterface::getKIVVEKProviderType(QString &etag)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Inside getKIVVEKProviderType"));
    QString type;
    const int rc = m_nyr->getRootNamespaceType(type, etag);
    VEK_LOG(LOG_INFO, QStringLiteral("RetCode: %1").arg(rc));
    // Without its data files the registration cannot create the namespace:
    // it is not looked for again.
    if (rc == RESULT_NOT_FOUND && registerProvider(true) != RESULT_OK && CNYRAdapter::dataFileUnparsed())
        return QString();
    if (rc == RESULT_NOT_FOUND) {
        type.clear();
        m_nyr->getRootNamespaceType(type, etag);
    }
    return type;
}

int CVEKMetadataInterface::syncFromNyr(bool syncTools, bool syncXe, bool readTaskQueue, bool updateRequestor)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Inside syncFromNYR"));
    QString etag;
    int rc = m_nyr->setOperationRequestor(readTaskQueue, updateRequestor, etag);
    if (syncTools || syncXe)
        rc = syncFromNyrToDB(syncTools, syncXe);
    return rc;
}

namespace {

// One of the agent's two guarded namespaces: how it is read and stored, and
// what the log says about it.
struct GuardedNamespace
{
    std::function<int(QString &)> read;                        // forced read into the caller's record
    std::function<bool()> valid;                               // content check of that record
    std::function<int(const QString &)> store;                 // local document write with the etag
    QString recordClass;
    QString name;                                              // as the log lines name it
};

} // namespace

int CVEKMetadataInterface::syncFromNyrToDB(bool syncTools, bool syncXe)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Inside syncFromNYRToDB"));
    QString etag;
    // A registration refused during a recovery: the local changes stay and
    // the caller hears of it.
    int refusedRegistration = RESULT_OK;

    const auto syncOne = [&](const GuardedNamespace &ns) {
        // A failed read leaves the tag as it was: never the other namespace's.
        etag.clear();
        int rc = ns.read(etag);
        retryOnNotFoundOrChanged(rc, [&] { return ns.read(etag); });
        if (!ns.valid()) {
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("In SyncFromNYRToDB(): Unable to read %1, sync operation failed").arg(ns.name));
            m_store->setBool(ns.recordClass, kWriteSynced, false);
            return;
        }
        rc = ns.store(etag);
        if (rc == RESULT_REFUSED) {
            const int registered = registerProvider(true);
            if (registered != RESULT_OK) {
                VEK_LOG(LOG_ERROR, QStringLiteral("In SyncFromNYRToDB(): Unable to send the local %1 to NYR, "
                                                  "the local changes are kept")
                                       .arg(ns.name));
                if (refusedRegistration == RESULT_OK)
                    refusedRegistration = registered;
                return;
            }
            // The controller now holds the local records.
            for (const QString &record : {kVEKData, kVEKSettingsData, kXEData})
                m_store->setBool(record, kWriteSynced, true);
            etag.clear();
            ns.read(etag);
            rc = ns.store(etag);
        }
        if (rc == RESULT_OK)
            VEK_LOG(LOG_INFO, QStringLiteral("In SyncFromNYRToDB(): Sync of %1 is successful").arg(ns.name));
        else
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("In SyncFromNYRToDB(): Unable to write %1, DB operation failed").arg(ns.name));
    };

    if (syncTools) {
        // The namespace classes' content checks, as the store applies them.
        const INamespaceContentCheck &check = m_store->contentCheck();
        CKIVToolsNS root;
        syncOne({[&](QString &tag) { return m_nyr->copyRootNamespace(root, tag, true); },
                 [&] { return check.validateRootDocument(root); },
                 [&](const QString &tag) {
                     keepRefusedStagingDirectory(root);
                     return m_store->setVEKDataFromJson(root, tag);
                 },
                 kVEKData,
                 QStringLiteral("KIVTOOLS NS")});
        CKIVToolsSettingsNS settings;
        syncOne({[&](QString &tag) { return m_nyr->copySettings(settings, tag, true); },
                 [&] { return check.validateSettingsDocument(settings); },
                 [&](const QString &tag) { return m_store->setVEKSettingsDataFromJson(settings, tag); },
                 kVEKSettingsData, QStringLiteral("KIVTOOLS SETTINGS NS")});
        etag.clear();
    }

    if (syncXe) {
        // The product's namespace: no registration of ours brings it back.
        COperatingSystemSettingsNS baseline;
        m_nyr->copyBaselineSettings(baseline, etag, true);
        if (etag.isEmpty()) {
            // Nothing was read (also in mini-ISO mode or under the cloud
            // management service).
            VEK_LOG(LOG_ERROR, QStringLiteral("In SyncFromNYRToDB(): Unable to read XE NS, sync operation failed"));
            m_store->setBool(kXEData, kWriteSynced, false);
        } else if (m_store->setXEDataFromJson(baseline, etag) == RESULT_OK) {
            VEK_LOG(LOG_INFO, QStringLiteral("In SyncFromNYRToDB(): Sync of XE NS is successful"));
        }
    }

    CKIVToolsSystemInventoryNS inventory;
    const int rc = m_nyr->copySystemInventory(inventory, etag, true);
    if (rc == RESULT_OK)
        m_store->setSystemInventoryFromJson(inventory);
    return refusedRegistration != RESULT_OK ? refusedRegistration : rc;
}

int CVEKMetadataInterface::syncFromXe(bool followProductState)
{
    QString etag;
    int rc = m_nyr->syncFromXe(etag, followProductState);
    if (rc != RESULT_OK) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to sync XE to KIV Tools in NYR"));
        return rc;
    }
    CKIVToolsNS root;
    etag.clear();
    m_nyr->copyRootNamespace(root, etag, true);
    keepRefusedStagingDirectory(root);
    m_store->setVEKDataFromJson(root, etag);
    CKIVToolsSettingsNS settings;
    etag.clear();
    rc = m_nyr->copySettings(settings, etag, true);
    m_store->setVEKSettingsDataFromJson(settings, etag);
    m_store->setScheduleStatus(m_nyr->getScheduleState());
    return rc;
}

int CVEKMetadataInterface::syncToXe(bool messageOnly, bool replaceDocument)
{
    QString etag;
    const int mirrored = m_nyr->mirrorStateToXe(etag, messageOnly, replaceDocument);
    if (mirrored != RESULT_OK)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to sync KIV Tools to XE in Kastra mode in NYR"));
    COperatingSystemSettingsNS baseline;
    etag.clear();
    m_nyr->copyBaselineSettings(baseline, etag, true);
    m_store->setXEDataFromJson(baseline, etag);
    CKIVToolsSettingsNS settings;
    etag.clear();
    const int rc = m_nyr->copySettings(settings, etag, true);
    m_store->setVEKSettingsDataFromJson(settings, etag);
    // The request-state writer must hear that the product changed its
    // request (17) even when the refresh read succeeded.
    return mirrored != RESULT_OK ? mirrored : rc;
}

void CVEKMetadataInterface::syncXeTaskSettings()
{
    m_nyr->copyXeTaskSettingsToAgent();
}

int CVEKMetadataInterface::syncTaskSettings(int taskIndex)
{
    return m_nyr->syncTaskSettings(taskIndex);
}

int CVEKMetadataInterface::initNamespace(const QString &ns)
{
    const QString recordClass = recordClassForNamespace(ns);
    m_store->ensureRecordInitialised(recordClass);
    QString etag;
    const int rc = m_nyr->readNamespace(ns, etag, false);
    if (rc != RESULT_OK)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to initialize NYR for %1").arg(ns));
    updateEtag(recordClass, etag);
    return rc;
}

void CVEKMetadataInterface::invalidateNamespace(const QString &ns)
{
    m_store->deleteRecord(recordClassForNamespace(ns));
    m_nyr->invalidateNamespace(ns);
}
