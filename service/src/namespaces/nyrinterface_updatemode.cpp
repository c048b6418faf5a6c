// The update-mode decision: legacy baseline requests, or the controller's own
// update task queue worked through item by item.
#include "nyrinterface.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/constants.h"

namespace {

const QString kQueuedUpdatesKey = QStringLiteral("EnableAroQueuedUpdates");

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The "State" of a record's "InstallState" child; empty without one.
QString installStateOf(const CHIntent &record, bool *present = nullptr)
{
    bool ok = false;
    const HSharedPtr child = record.getHIntent(QStringLiteral("InstallState"), &ok);
    if (present)
        *present = !child.isNull();
    if (child.isNull())
        return QString();
    return child->getString(QStringLiteral("State"), &ok);
}

} // namespace

int CNYRInterface::classifyTaskQueue()
{
    QString etag;
    m_taskQueueCount = getInt(UPDATE_TASK_QUEUE_NAMESPACE, QStringLiteral("Members@odata.count"), etag);
    if (m_taskQueueCount < 1)
        return 0;

    HSharedPtr queue;
    QString itemsEtag;
    // Any failed item read leaves the queue undetermined: a queue that could
    // not be read is never taken for one whose items are all finished.
    if (m_adapter->getResource(UPDATE_TASK_QUEUE_EXPANDED_PATH, queue, itemsEtag) != 0 || queue.isNull())
        return UpdateModeUndetermined;

    bool ok = false;
    const HIntentList items = queue->getHIntentList(MEMBERS_KEY, &ok);
    for (const HSharedPtr &item : items) {
        if (item.isNull())
            continue;
        const QString state = item->getString(QStringLiteral("State"), &ok);
        if (sameText(state, QStringLiteral("Pending")))
            return UpdateModeQueuedPending;
        if (sameText(state, QStringLiteral("InProgress")))
            return UpdateModeQueuedInProgress;
    }
    return UpdateModeQueuedCompleted;
}

int CNYRInterface::shouldUseQueuedUpdate()
{
    if (!m_adapter->isRedfish()) {
        keepUpdateMode(UpdateModeLegacy);
        return UpdateModeLegacy;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("This system generation is Lyn10 or Higher."));

    // The product's settings decide while it has a request of its own in them.
    bool hasInstallState = false;
    const QString productState = installStateOf(m_baselineSettings, &hasInstallState);
    const bool fromProduct =
        m_baselineSettingsValid && hasInstallState && !sameText(productState, QStringLiteral("Uninitialized"));
    const QString source = fromProduct ? SERVER_SETTINGS_NAMESPACE : SETTINGS_NAMESPACE;

    QString etag;
    bool queuedUpdates = false;
    // A namespace without the flag, or with one of another type, simply has
    // queued updates off; only an unreadable namespace stays silent.
    if (readNamespace(source, etag, false) == 0) {
        const CHIntent record = getNamespaceRecord(source);
        if (record.memberType(kQueuedUpdatesKey) == QMetaType::Bool) {
            queuedUpdates = getBool(source, kQueuedUpdatesKey, etag);
        } else {
            VEK_LOG(LOG_WARN, QStringLiteral("%1 is missing or not a boolean in %2 name space; queued updates are "
                                             "taken as disabled")
                                  .arg(kQueuedUpdatesKey, source));
        }
    }
    const QString baseline =
        getString(source, fromProduct ? QStringLiteral("BaselineUri") : QStringLiteral("UriBaseline"), etag);
    const bool baselineEmpty = baseline.isEmpty() || sameText(baseline, QStringLiteral("None"));

    int code = classifyTaskQueue();
    if (code == UpdateModeQueuedCompleted) {
        if (!fromProduct) {
            const QString messageId = getString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), etag);
            if (!sameText(messageId, QStringLiteral("AroQueuedUpdateCompleted")))
                code = UpdateModeQueuedRebootRequired;
        } else if (sameText(installStateOf(m_baselineSettings), QStringLiteral("InstalledPendingReboot"))) {
            code = UpdateModeQueuedRebootRequired;
        }
    }
    if (code == UpdateModeUndetermined) {
        keepUpdateMode(code);
        return code;
    }

    VEK_LOG(LOG_INFO, QStringLiteral("Aro Task Queue contains %1 number of entries.").arg(m_taskQueueCount));
    VEK_LOG(LOG_INFO, QStringLiteral("Aro queued update flag is : %1.").arg(queuedUpdates ? 1 : 0));
    VEK_LOG(LOG_INFO, QStringLiteral("Baseline URI empty is : %1.")
                          .arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")));

    if (!queuedUpdates)
        code = UpdateModeLegacy;
    else if (m_taskQueueCount <= 0)
        code = UpdateModeQueueEmpty;
    keepUpdateMode(code);
    return code;
}
