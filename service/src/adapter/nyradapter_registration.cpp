// Provider registration with its undo and recovery, and the provider's removal.
//
// The agent's pages are created in a fixed order after the provider POST; when
// one of the root, Settings or task-settings pages fails the provider is
// removed again. When that removal fails too, a recovery file records the
// step, and the registries and schemas are replayed from it (at once, and by
// every later registration call until a replay succeeds).
#include "nyradapter.h"

#include "global/cglobal.h"
#include "global/logger.h"
#include "records/namespacerecords.h"

#include <QFile>

QString CNYRAdapter::registerSequenceFile() const
{
    // The ".." stays in: this is the form the messages show.
    return m_basedir + QLatin1Char('/') + VEK_REGISTER_SEQUENCE_FILE;
}

int CNYRAdapter::registerProvider(CKIVToolsNS &root, CKIVToolsSettingsNS &settings,
                                  CKIVToolsSystemInventoryNS &inventory, bool force)
{
    if (!force && m_registered) {
        recoverRegistration();
        return 0;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("VEK is not registered in ARO. Registering as a provider"));
    QString etag;
    int rc = postProvider(etag);
    if (rc != 0) {
        diagnoseCommunicationFailure();
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to register VEK as external provider"));
        recoverRegistration();
        return rc;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("ARO registration successful"));

    int sequence = 0;
    if ((rc = putRootDefaults(root, etag)) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to PUT values to VEK.json page"));
        sequence = 5;
    } else if ((rc = putSettings(settings, etag)) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to PUT values to Vek Settings page"));
        sequence = 4;
    } else {
        if (putSystemInventory(inventory, etag) != 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Unable to PUT default value in kivvek/systeminventory namespace"));
        CTaskSettingsNS taskSettings;
        if ((rc = putTaskSettingsDefaults(taskSettings)) != 0)
            sequence = 2;
    }
    // A page refused with 412 exists and changed under us: the provider
    // holds it, and removing the provider would take the page with it.
    if (sequence != 0 && rc == 17) {
        VEK_LOG(LOG_ERROR, QStringLiteral("A VEK page changed in ARO while it was written, the provider is kept"));
        recoverRegistration();
        return rc;
    }
    if (sequence != 0)
        return undoRegistration(sequence, rc);

    if (registerRegistries() != 0)
        VEK_LOG(LOG_WARN, QStringLiteral("Failed to PUT values to %1 registries").arg(m_registryenpath));
    if (registerSchemas() != 0)
        VEK_LOG(LOG_WARN, QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemaenpath));
    VEK_LOG(LOG_INFO, QStringLiteral("Namespace path=%1\n").arg(m_rootpath));
    m_registered = true;
    recoverRegistration();
    return 0;
}

int CNYRAdapter::undoRegistration(int sequence, int failure)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Failed to create one of the VEK pages, trying to deregister VEK provider"));
    QString etag;
    const int removed = deregisterProvider(etag);
    // The controller answers a removal with 204, which reads as 20 ("the
    // call succeeded, empty reply"): a removal as much as 0 is.
    if (removed == 0 || removed == 20) {
        // The provider is gone: nothing is registered, and the caller hears
        // of the page that failed.
        VEK_LOG(LOG_INFO, QStringLiteral("VEK provider deregistered successfully"));
        recoverRegistration();
        return failure;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Failed to deregister the external provider VEK"));
    CHIntent record;
    record.setInt(QStringLiteral("RegisterSequence"), sequence);
    const QString file = registerSequenceFile();
    if (CGlobal::writeTextFile(record.toJson(), file))
        VEK_LOG(LOG_ERROR, QStringLiteral("Recovery file %1 is created").arg(file));
    else
        VEK_LOG(LOG_ERROR, QStringLiteral("Recovery file %1 creation failed").arg(file));
    VEK_LOG(LOG_INFO, QStringLiteral("Internal error occurred while VEK provider registration, but not able to "
                                     "deregister VEK provider"));
    recoverRegistration();
    return removed;
}

void CNYRAdapter::recoverRegistration()
{
    const QString file = registerSequenceFile();
    if (!QFile::exists(file))
        return;
    VEK_LOG(LOG_INFO, QStringLiteral("VEK recovery file %1 exists attempting to recover message catalogue and "
                                     "schema files")
                          .arg(file));
    CHIntent record;
    if (getHIntentFromJSONFile(file, record, false) != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to read from file %1").arg(VEK_REGISTER_SEQUENCE_FILE));
        return;
    }
    bool ok = false;
    if (record.getInt(QStringLiteral("RegisterSequence"), &ok) != 1 && registerRegistries() != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("VEK Message Catalog registration failed"));
        return;
    }
    if (registerSchemas() != 0)
        VEK_LOG(LOG_WARN, QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemaenpath));
    VEK_LOG(LOG_INFO, QStringLiteral("VEK Message Catalog or schema registration is success during recovery attempt"));
    if (!QFile::remove(file))
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to delete file %1").arg(file));
}

int CNYRAdapter::deregisterProvider(QString &etag)
{
    QString providerUri, agentHref, agentType, settingsHref;
    const int discovered = discoverNamespaces(providerUri, agentHref, agentType, settingsHref);
    if (!providerUri.isEmpty()) {
        QByteArray response;
        return performOperation(REST_RAWDELETE, providerUri, response, etag, CHIntent());
    }
    // Only a provider list that was read and holds no entry of the agent is
    // "nothing to remove"; an unread list is a failure.
    return discovered;
}
