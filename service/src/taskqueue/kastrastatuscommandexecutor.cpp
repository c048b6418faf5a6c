/*
 * Builds a summary of the updates waiting in the task queue and matches it against the component
 * repository. Both are read through the metadata's adapter as expanded collections. The queue pass
 * fills a map of summaries keyed by file name, a list of names in queue order and counters per
 * updater. The repository pass then completes those summaries, so it has to run second: with an
 * empty map it would match nothing. Printing comes last, once both passes have filled the shared
 * members.
 */
#include "taskqueue/kastrastatuscommandexecutor.h"

#include <QSet>

#include "adapter/nyradapter.h"
#include "application/report.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"

const char *const CKastraStatusCommandExecutor::kMissingFromRepository =
    "The component mentioned in the update queue is not present in the component repository";

CKastraStatusCommandExecutor::CKastraStatusCommandExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata,
                                                           bool offline, bool serverSettings)
    : CCommandExecutor(quiet, silent, metadata), m_kastraMetadata(metadata), m_offline(offline),
      m_serverSettings(serverSettings)
{
}

CKastraStatusCommandExecutor::~CKastraStatusCommandExecutor() = default;

bool CKastraStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

// Returns 0 whatever the two reads gave; a failed read shows only as missing data and, for the
// repository, as warnings.
int CKastraStatusCommandExecutor::execute()
{
    CReport report(m_kastraMetadata, QString(), false);
    report.generate(m_offline);
    getExpandedUpdateTask();
    getExpandedComponentInfo();
    printInventoryReport();
    return 0;
}

// The returned pointer is never null, and both callers dereference it unchecked. Without metadata
// or an adapter the record simply stays empty.
HSharedPtr CKastraStatusCommandExecutor::readExpanded(const QString &path) const
{
    HSharedPtr record(new CHIntent());
    CNYRAdapter *adapter = m_kastraMetadata ? m_kastraMetadata->adapter() : nullptr;
    if (!adapter)
        return record;
    QString responseText;
    // The result is not looked at: a failed read leaves the record empty,
    // and so its count below 1.
    adapter->getResource(path, record, responseText);
    return record;
}

// Only entries whose command is ApplyUpdate, in any letter case, are taken; other queue entries
// affect neither the counters nor the order list.
void CKastraStatusCommandExecutor::getExpandedUpdateTask()
{
    VEK_LOG(LOG_INFO, QStringLiteral("In CKastraStatusCommandExecutor::getExpandedUpdateTask()"));
    const HSharedPtr queue = readExpanded(UPDATE_TASK_QUEUE_EXPANDED_PATH);
    bool ok = false;
    const int count = queue->getInt(QStringLiteral("Members@odata.count"), &ok);
    if (count < 1)
        return;
    VEK_LOG(LOG_INFO, QStringLiteral("Number of entries in the task queue is %1").arg(count));
    const HIntentList items = queue->getHIntentList(QStringLiteral("Members"), &ok);
    for (const HSharedPtr &item : items) {
        if (!item)
            continue;
        const QString command = item->getString(QStringLiteral("Command"), &ok);
        if (command.compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) != 0)
            continue;
        ++m_queuedUpdateCount;
        HSharedPtr summary(new CHIntent());
        const QString fileName = item->getString(QStringLiteral("Filename"), &ok);
        // A file queued twice is listed and counted twice here; the repository pass removes the
        // repeats when it warns.
        m_queueOrder.append(fileName);
        VEK_LOG(LOG_INFO, QStringLiteral("Component name is %1").arg(fileName));
        summary->setString(QStringLiteral("State"), item->getString(QStringLiteral("State"), &ok));
        item->convertMemberToList(QStringLiteral("UpdatableBy"));
        const QStringList updaters = item->getStringList(QStringLiteral("UpdatableBy"), &ok);
        summary->setString(QStringLiteral("UpdatableBy"), updaters.join(QLatin1Char(',')));
        // The three tests are independent, so an entry listing both RuntimeAgent and Uefi raises
        // both counters, and their sum can exceed the number of queued updates.
        if (updaters.contains(QStringLiteral("RuntimeAgent")))
            ++m_agentCount;
        if (updaters.contains(QStringLiteral("Uefi")))
            ++m_uefiCount;
        if (updaters.contains(QStringLiteral("Bmc")))
            ++m_controllerCount;
        summary->setString(QStringLiteral("Name"), item->getString(QStringLiteral("Name"), &ok));
        m_componentMap.insert(fileName, summary);
    }
}

void CKastraStatusCommandExecutor::getExpandedComponentInfo()
{
    VEK_LOG(LOG_INFO, QStringLiteral("In CKastraStatusCommandExecutor::getExpandedComponentInfo()"));
    const HSharedPtr repository = readExpanded(COMPONENT_REPOSITORY_EXPANDED_PATH);
    QSet<QString> matched;
    bool ok = false;
    const int count = repository->getInt(QStringLiteral("Members@odata.count"), &ok);
    if (count >= 1) {
        VEK_LOG(LOG_INFO, QStringLiteral("Number of entries in the component repository is %1").arg(count));
        const HIntentList components = repository->getHIntentList(QStringLiteral("Members"), &ok);
        for (const HSharedPtr &component : components) {
            if (!component)
                continue;
            const QString fileName = component->getString(QStringLiteral("Filename"), &ok);
            VEK_LOG(LOG_INFO, QStringLiteral("Component name is %1").arg(fileName));
            // Repository components that are not queued are skipped, so they cannot set the reboot
            // flag below.
            const auto it = m_componentMap.find(fileName);
            if (it == m_componentMap.end())
                continue;
            // A reference to the object the map holds, so the values set here complete the queue
            // pass's summary in place.
            CHIntent &summary = **it;
            summary.setString(QStringLiteral("Version"), component->getString(QStringLiteral("Version"), &ok));
            summary.setString(QStringLiteral("Criticality"), component->getString(QStringLiteral("Criticality"), &ok));
            const bool immediate = component->getString(QStringLiteral("Activates"), &ok)
                                       .compare(QLatin1String("Immediately"), Qt::CaseInsensitive)
                == 0;
            // The summary's Activates value answers whether a reboot is needed: "Immediately"
            // gives "no", while anything else, an empty value included, gives "yes" and sets the
            // flag. One such component is enough, as nothing here clears it.
            summary.setString(QStringLiteral("Activates"), immediate ? QStringLiteral("no") : QStringLiteral("yes"));
            if (!immediate)
                m_rebootAfterDeploy = 1;
            matched.insert(fileName);
        }
    }
    // Each queued file once, in queue order.
    QSet<QString> warned;
    // Runs even when the repository read gave nothing, so every queued name is then reported. With
    // A, B, A queued and only B in the repository, A is warned about once.
    for (const QString &fileName : qAsConst(m_queueOrder)) {
        if (matched.contains(fileName) || warned.contains(fileName))
            continue;
        warned.insert(fileName);
        VEK_LOG(LOG_WARN, QLatin1String(kMissingFromRepository));
    }
}
