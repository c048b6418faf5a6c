// Writes: one member or a whole namespace to the controller and the local
// record, the request-state writers, the etag bookkeeping and the forwarders
// of credentials and the log upload.
//
// Each local record of the agent's root and Settings namespaces carries
// "etag" (the controller's tag of the last successful exchange) and
// "isWriteSynced" (false while the record holds a change the controller
// lacks). The synchronisation refuses a controller document over an
// unsynchronised record and pushes the local record instead, so every failed
// controller write of those two records must leave the mark false.
#include "vekmetadatainterface.h"

#include <optional>

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "records/jsoninterface.h"

namespace {

const QString kVEKData = QStringLiteral("CVEKData");
const QString kVEKSettingsData = QStringLiteral("CVEKSettingsData");
const QString kEtag = QStringLiteral("etag");
const QString kWriteSynced = QStringLiteral("isWriteSynced");

void removeBookkeeping(CHIntent &record)
{
    record.removeMember(kEtag);
    record.removeMember(kWriteSynced);
}

} // namespace

int CVEKMetadataInterface::retryOnNotFoundOrChanged(int rc, const std::function<int()> &call, const QString &ns)
{
    if (rc == RESULT_CHANGED) {
        // Another writer came between our read and our write: read again and
        // decide on that. Nothing is missing, so nothing is registered.
        if (!ns.isEmpty())
            m_nyr->invalidateNamespace(ns);
        return call();
    }
    if (rc != RESULT_NOT_FOUND)
        return rc;
    // Our namespaces or the provider registration are gone. Without its data
    // files the registration cannot bring them back: no second try.
    if (registerProvider(true) != RESULT_OK && CNYRAdapter::dataFileUnparsed())
        return rc;
    if (!ns.isEmpty())
        m_nyr->invalidateNamespace(ns);
    return call();
}

namespace {

// A write refused because the controller's document changed under us leaves
// the local record synchronised: the newer document is taken back at the
// next synchronisation, where an unsynchronised record would be pushed over
// it by registering the provider again.
bool marksUnsynchronised(int rc)
{
    return rc != CVEKMetadataInterface::RESULT_OK && rc != CVEKMetadataInterface::RESULT_CHANGED;
}

} // namespace

// ---- typed writes ----

int CVEKMetadataInterface::typedWrite(const QString &ns, const char *what, const std::function<int(QString &)> &remote,
                                      const std::function<int(const QString &, const QString &, bool)> &local)
{
    const QString recordClass = recordClassForNamespace(ns);
    QString etag;
    int rc = remote(etag);
    rc = retryOnNotFoundOrChanged(
        rc,
        [&] {
            etag.clear();
            return remote(etag);
        },
        ns);
    const bool synced = rc == RESULT_OK;
    if (!synced) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to perform set %1 in NYR for %2").arg(QLatin1String(what), ns));
        // A failed exchange's tag is not the namespace's.
        etag.clear();
    }
    // The live namespaces have no local record: the controller's answer is
    // the write's.
    if (isLiveNamespace(ns))
        return rc;
    if (marksUnsynchronised(rc) && (recordClass == kVEKData || recordClass == kVEKSettingsData)) {
        // Marked first: a change stored without the mark would be taken back
        // from the controller's older copy at the next synchronisation.
        m_store->setBool(recordClass, kWriteSynced, false);
    }
    return local(recordClass, etag, synced);
}

int CVEKMetadataInterface::setString(const QString &ns, const QString &key, const QString &value)
{
    return typedWrite(
        ns, "string", [&](QString &etag) { return m_nyr->setString(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_store->setString(cls, key, value, etag, synced);
        });
}

int CVEKMetadataInterface::setInt(const QString &ns, const QString &key, int value)
{
    return typedWrite(
        ns, "integer", [&](QString &etag) { return m_nyr->setInt(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_store->setInt(cls, key, value, etag, synced);
        });
}

int CVEKMetadataInterface::setNumber(const QString &ns, const QString &key, double value)
{
    return typedWrite(
        ns, "number", [&](QString &etag) { return m_nyr->setNumber(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_store->setNumber(cls, key, value, etag, synced);
        });
}

int CVEKMetadataInterface::setBool(const QString &ns, const QString &key, bool value)
{
    return typedWrite(
        ns, "bool", [&](QString &etag) { return m_nyr->setBool(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_store->setBool(cls, key, value, etag, synced);
        });
}

int CVEKMetadataInterface::setObject(const QString &ns, const QString &key, const HSharedPtr &value)
{
    return typedWrite(
        ns, "hintent", [&](QString &etag) { return m_nyr->setObject(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_store->setObject(cls, key, value, etag, synced);
        });
}

int CVEKMetadataInterface::setObjectList(const QString &ns, const QString &key, const HIntentList &value)
{
    return typedWrite(
        ns, "hintentlist", [&](QString &etag) { return m_nyr->setObjectList(ns, key, value, etag); },
        [&](const QString &cls, const QString &etag, bool synced) {
            return m_store->setObjectList(cls, key, value, etag, synced);
        });
}

// ---- whole-namespace writes ----

int CVEKMetadataInterface::writeToolsSettingsNS(CKIVToolsSettingsNS &record)
{
    m_store->setVEKSettingsDataFromJson(CKIVToolsSettingsNS(record), std::nullopt);
    removeBookkeeping(record);
    QString etag;
    int rc = m_nyr->setSettings(CKIVToolsSettingsNS(record), etag);
    rc = retryOnNotFoundOrChanged(rc, [&] {
        etag.clear();
        return m_nyr->setSettings(CKIVToolsSettingsNS(record), etag);
    });
    if (rc == RESULT_OK) {
        updateEtag(kVEKSettingsData, etag);
        return RESULT_OK;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Unable to set KIV Tools Settings in NYR"));
    return m_store->setBool(kVEKSettingsData, kWriteSynced, !marksUnsynchronised(rc));
}

int CVEKMetadataInterface::writeToolsNS(CKIVToolsNS &record)
{
    m_store->setVEKDataFromJson(CKIVToolsNS(record), std::nullopt);
    removeBookkeeping(record);
    QString etag;
    int rc = m_nyr->setRootNamespace(CKIVToolsNS(record), etag);
    rc = retryOnNotFoundOrChanged(rc, [&] {
        etag.clear();
        return m_nyr->setRootNamespace(CKIVToolsNS(record), etag);
    });
    if (rc == RESULT_OK) {
        updateEtag(kVEKData, etag);
        return RESULT_OK;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Unable to set KIV Tools in NYR"));
    return m_store->setBool(kVEKData, kWriteSynced, !marksUnsynchronised(rc));
}

int CVEKMetadataInterface::writeSystemInventory(const CKIVToolsSystemInventoryNS &record)
{
    m_store->setSystemInventoryFromJson(record);
    QString etag;
    int rc = m_nyr->setSystemInventory(CKIVToolsSystemInventoryNS(record), etag);
    rc = retryOnNotFoundOrChanged(rc, [&] { return m_nyr->setSystemInventory(CKIVToolsSystemInventoryNS(record), etag); });
    if (rc != RESULT_OK)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to set KIV Tools System Inventory in NYR"));
    return rc;
}

int CVEKMetadataInterface::writeTaskSettingsNS(const CTaskSettingsNS &record)
{
    QString etag;
    int rc = m_nyr->setTaskSettings(CTaskSettingsNS(record), etag);
    rc = retryOnNotFoundOrChanged(rc, [&] { return m_nyr->setTaskSettings(CTaskSettingsNS(record), etag); });
    if (rc != RESULT_OK)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to set KIV Task settings in NYR"));
    return rc;
}

int CVEKMetadataInterface::writeXETaskSettingsNS(const CXETaskSettingsNS &record)
{
    // The product's namespace: registering our provider cannot bring it back.
    QString etag;
    const int rc = m_nyr->setXeTaskSettings(CXETaskSettingsNS(record), etag);
    if (rc != RESULT_OK)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to set XE task settings in NYR"));
    return rc;
}

int CVEKMetadataInterface::setXEData(const CHIntent &document)
{
    return m_store->setXEDataFromJson(document, std::nullopt);
}

// ---- state writers ----

int CVEKMetadataInterface::resetSettingsToIdle()
{
    QString etag;
    if (marksUnsynchronised(m_nyr->resetSettingsToIdle(etag)))
        m_store->setBool(kVEKSettingsData, kWriteSynced, false);
    return m_store->resetRequestStatus();
}

void CVEKMetadataInterface::setScheduleStatus(int state)
{
    m_store->setScheduleStatus(state);
    QString etag;
    const int rc = m_nyr->setScheduleStatus(state, etag);
    retryOnNotFoundOrChanged(
        rc,
        [&] {
            etag.clear();
            return m_nyr->setScheduleStatus(state, etag);
        },
        SETTINGS_NAMESPACE);
    updateEtag(kVEKSettingsData, etag);
}

int CVEKMetadataInterface::addAdditionalMessage(const QString &messageId, const QString &args, bool splitArgs)
{
    // The local record keeps the id alone; the controller's list carries the
    // arguments.
    m_store->setAdditionalMessageIds(messageId, QLatin1Char(','));
    const int rc = m_nyr->syncAdditionalMessages(messageId, args, splitArgs);
    return retryOnNotFoundOrChanged(
        rc, [&] { return m_nyr->syncAdditionalMessages(messageId, args, splitArgs); }, SETTINGS_NAMESPACE);
}

void CVEKMetadataInterface::updateLastOperationTime()
{
    QString etag;
    const int rc = m_nyr->setLastOperationTime(etag);
    retryOnNotFoundOrChanged(
        rc,
        [&] {
            etag.clear();
            return m_nyr->setLastOperationTime(etag);
        },
        VEK_NAMESPACE);
    updateEtag(kVEKData, etag);
    m_store->updateLastOperationTime();
}

int CVEKMetadataInterface::updateOperationRequestor()
{
    QString etag;
    int rc = m_nyr->updateOperationRequestor(etag);
    rc = retryOnNotFoundOrChanged(
        rc,
        [&] {
            etag.clear();
            return m_nyr->updateOperationRequestor(etag);
        },
        VEK_NAMESPACE);
    const bool synced = rc == RESULT_OK;
    if (!synced)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to set Operation Requestor in VEK NS NYR"));
    return m_store->checkOperationRequestor(etag, synced);
}

void CVEKMetadataInterface::clearSystemInventory()
{
    if (m_nyr->clearSystemInventory() != RESULT_OK)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to clear System Inventory in NYR"));
    m_store->deleteSystemInventoryRecord();
}

void CVEKMetadataInterface::updateEtag(const QString &recordClass, const QString &etag)
{
    if (etag.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The ETAG value is Empty, not updated on DB"));
        return;
    }
    if (m_store->getString(recordClass, kEtag) == etag) {
        VEK_LOG(LOG_INFO, QStringLiteral("The ETAG value has not changed, not updated on DB"));
        return;
    }
    m_store->setBool(recordClass, kWriteSynced, true);
    m_store->setString(recordClass, kEtag, etag);
}

// ---- forwarders ----

void CVEKMetadataInterface::setClientCredentials(const QString &user, const QString &password)
{
    adapter()->setClientCredentials(user, password);
}

int CVEKMetadataInterface::setCredentials(const QString &user, const QString &password)
{
    return adapter()->setCredentials(user, password);
}

void CVEKMetadataInterface::reloadCredentials()
{
    adapter()->reloadCredentials();
}

int CVEKMetadataInterface::clearAroCredentials()
{
    return adapter()->clearAroCredentials();
}

int CVEKMetadataInterface::gatherOfflineLogs(const QString &stagingDirectory, const QString &logType)
{
    return m_nyr->gatherOfflineLogs(stagingDirectory, logType);
}

int CVEKMetadataInterface::writeLogChunks(int count, const QString &stagingDirectory, const QString &archivePath,
                                          const QStringList &presentKeys)
{
    return m_nyr->writeLogChunks(count, stagingDirectory, archivePath, presentKeys);
}

void CVEKMetadataInterface::revertBlobChunks()
{
    m_nyr->revertBlobChunks();
}
