// The post-reboot query: may the activation reboot now?
#include "aroqueuedupdateexecutor.h"

#include "aroupdatetask.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/vekmetadatainterface.h"

// Answers whether the activation reboot may still be done, from two sources in turn. If the stored
// MessageID is one of two ids, the boot time alone decides: a boot later than the recorded one
// gives false. For other ids the queue is searched for a Pending UEFI-only item whose turn has
// come.
bool CAROQueuedUpdateExecutor::verifyAfterReboot()
{
    const QDateTime recorded =
        recordedBootTime(m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("LastBootUptime")));
    const QString messageId = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"));
    if (messageId.compare(messageIdName(CodeRebootRequired), Qt::CaseInsensitive) == 0 ||
        messageId.compare(messageIdName(109), Qt::CaseInsensitive) == 0) {
        QDateTime boot;
        // A boot time that cannot be had counts as no reboot detected, so the answer is then true.
        const bool known = m_bootTime(boot) && boot.isValid();
        if (known && recorded < boot) {
            displayMessage(QStringLiteral("Reboot detected. Use -verify command to move the state to activated"),
                           true, true, SeverityInfo, 7);
            return false;
        }
        return true;
    }
    const HIntentList members = m_metadataInterface->getObjectList(UPDATE_TASK_QUEUE_NAMESPACE, QStringLiteral("Members"));
    int lastState = -1;
    for (int i = 0; i < members.size(); ++i) {
        bool ok = false;
        const QString uri = members.at(i) ? members.at(i)->getString(QStringLiteral("@odata.id"), &ok) : QString();
        HSharedPtr item;
        if (m_taskQueue->readTaskQueueItem(uri, item) != 0)
            continue;
        const int state = item->getInt(QStringLiteral("state"), &ok);
        // The UEFI-only item must be first or follow a Complete one: states 3, 3, 1 give true at
        // the third, 3, 2, 1 do not.
        if (state == 1 && isUpdatableByUefiOnly(item) && (i == 0 || lastState == 3))
            return true;
        lastState = state;
    }
    displayMessage(QStringLiteral("Current deploy status is %1. Activation cannot be performed.")
                       .arg(m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"))));
    return false;
}
