// The walk over the controller's update task queue (execute).
#include "aroqueuedupdateexecutor.h"

#include <QDir>
#include <QFileInfo>

#include <climits>
#include <exception>

#include "aroupdatetask.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "install.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/stagingdirectorypolicy.h"

namespace {

// Works through the controller's update queue from the front and decides at the end whether a
// reboot is owed. execute() prepares the staging directory, reads the queue once and passes the
// items in order to handleItem(), which runs, resumes, waits for or evaluates an item, or stops
// the walk. One walk's progress lives in Walk, while the cumulative reboot and failure flags and
// the payload for write-backs are members shared by the methods. finishWalk() turns those flags
// into the MessageID and, where needed, a reboot request; the early returns of execute() skip it.
constexpr int kAuditCodeType = 7;
// Searched for as a part of the staging path, ignoring case, so the drive in front of it does not
// matter.
const QString kWindowsProfilePath = QStringLiteral("Windows\\System32\\config\\systemprofile\\AppData\\Local\\vek");

QString flagText(bool flag)
{
    return flag ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
}

// A null record reads as empty text, so callers need no null check of their own.
QString text(const HSharedPtr &record, const char *key)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(key), &ok) : QString();
}

// The fallback 0 is also TaskStateUnknown, so an item without a state lands in the default branch
// of handleItem().
int number(const HSharedPtr &record, const char *key)
{
    bool ok = false;
    return record ? record->getInt(QLatin1String(key), &ok) : 0;
}

// The item's execution time-out in seconds, 3600 without one. The
// controller's minutes are 64-bit: the product is kept within what every
// run limit and sleep below can take.
qint64 executionTimeoutSeconds(const HSharedPtr &item)
{
    bool ok = false;
    const qint64 minutes = item ? item->getLongLong(QStringLiteral("executiontimeoutminutes"), &ok) : 0;
    if (!ok || minutes <= 0)
        return 3600;
    // 90 minutes give 5400 seconds. The cap is 35791394 minutes, or 2147483640 seconds, which
    // still fits an int; the cast for the run limit in runAgentItem() relies on that.
    return qMin<qint64>(minutes, INT_MAX / 60) * 60;
}

// How one item's handling ends.
enum class End { NextLogged, NextSilent, Stop };

} // namespace

// Lives for one execute() call. The cumulative flags are not in here: they are members of the
// executor and are changed alongside it.
struct CAROQueuedUpdateExecutor::Walk
{
    // Becomes the return value of execute(), so the last item that sets it decides.
    int lastResult = 0;
    // Set once an agent item has gone through. A failing agent item stops the walk, so the opening
    // marks in runAgentItem() are written at most once per walk.
    bool firstAgentItemDone = false;
    // Remembers that isRebootPerformed() has said yes, so later Complete items need not ask again.
    bool rebootSeen = false;
    // Lets an item finish its write-back and logging first; execute() looks at it only after
    // End::NextLogged.
    bool stopAfterItem = false;
    // Tells finishWalk() that the walk halted at an item which needs a reboot to be applied; this
    // outranks a failure.
    bool stoppedAtUefiItem = false;
    // Replaced for each item before it is handled.
    qint64 timeoutSeconds = 3600;
};

// Sends the payload as it stands and does not clear it. Keys therefore carry over from one PATCH
// to the next until a method clears the payload at the start of its work.
int CAROQueuedUpdateExecutor::patchPayload(const QString &uri)
{
    return m_taskQueue->patchTaskQueueItem(uri, m_payload);
}

// Any result but 0 ends execute() before the queue is read. Outside the Pending and InProgress
// modes only the staging path is loaded and nothing on disk is touched.
int CAROQueuedUpdateExecutor::prepare()
{
    const int mode = m_metadataInterface->getUpdateMode();
    m_stagingDirectory = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    if (mode != CodePending && mode != CodeInProgress)
        return 0;
    // Drops the boot time of an earlier run; handleItem() or finishWalk() records a new one when a
    // reboot is left open.
    m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    if (m_stagingDirectory.contains(kWindowsProfilePath, Qt::CaseInsensitive)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Current Staging directory is %1, installation might fail for some components.")
                              .arg(m_stagingDirectory));
        CGlobal::initTempDirectory(QStringLiteral("/opt/vek/tmp"));
        VEK_LOG(LOG_INFO, QStringLiteral("Changing the Staging directory to %2.").arg(m_stagingDirectory));
    }
    if (QFileInfo(m_stagingDirectory).isDir()) {
        // Without a clearing step the result is 1, so an existing directory that cannot be emptied
        // ends the run.
        const int cleared = m_clearStaging ? m_clearStaging->execute() : 1;
        if (cleared != 0) {
            VEK_LOG(LOG_INFO, QStringLiteral("Clearing Staging directory failed"));
            return cleared;
        }
    }
    // The downloads go into it: made and checked as the stage makes it.
    return CStagingDirectoryPolicy::prepareDirectory(m_stagingDirectory) ? 0 : 1;
}

int CAROQueuedUpdateExecutor::execute()
{
    // A refused command still tells two cases apart: the service is not running, or it is running
    // and that is recorded as an additional message id, with 1 when the recording fails.
    if (!isCommandAllowed()) {
        if (!CGlobal::isRukServiceRunning())
            return CodeEngineNotRunning;
        return setAdditionalMessageIDs({CodeEngineRunning}) == 0 ? int(CodeEngineRunning) : 1;
    }
    const int prepared = prepare();
    if (prepared != 0)
        return prepared;

    // One read of the queue whose result is kept: a queue that cannot be read
    // is no empty queue.
    CNYRInterface *nyr = m_metadataInterface->nyrInterface();
    QString etag;
    const int read = nyr ? nyr->readNamespace(UPDATE_TASK_QUEUE_NAMESPACE, etag, true) : 1;
    if (read != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read the Aro task queue, result %1").arg(read));
        return read;
    }
    bool ok = false;
    const HIntentList members =
        nyr->getNamespaceRecord(UPDATE_TASK_QUEUE_NAMESPACE).getHIntentList(QStringLiteral("Members"), &ok);
    // An empty queue returns before the walk, so finishWalk() does not run and the MessageID stays
    // as it was.
    if (members.isEmpty())
        return 0;
    VEK_LOG(LOG_INFO, QStringLiteral("Number of entries in the task queue is %1").arg(members.size()));

    Walk walk;
    for (const HSharedPtr &member : members) {
        const QString uri = text(member, "@odata.id");
        HSharedPtr item;
        const int readResult = m_taskQueue->readTaskQueueItem(uri, item);
        // Keeps the memberCount() and toJson() calls below from meeting a null item.
        if (!item)
            item = HSharedPtr(new CHIntent());
        // A failed result does not always end the walk: an item that has its keys but whose
        // component stayed unavailable is still handled.
        if (readResult != 0)
            VEK_LOG(LOG_ERROR, QStringLiteral("Querying %1 Failed with %2").arg(uri).arg(readResult));
        // An item that cannot be read is no finished item: the walk ends
        // failed there, as for a queue that cannot be read (no MessageID, no
        // reboot). A missing item (404) is waited for below.
        if (readResult != 0 && readResult != CodeNotFound && item->memberCount() == 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read the Aro task queue item %1, result %2")
                                   .arg(uri)
                                   .arg(readResult));
            return readResult;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Querying %1").arg(uri));
        VEK_LOG_DEBUG(QStringLiteral("Content : %1").arg(item->toJson()));
        walk.timeoutSeconds = executionTimeoutSeconds(item);
        VEK_LOG(LOG_INFO, QStringLiteral("Component Execution Timeout is %1 seconds.").arg(walk.timeoutSeconds));
        // handleItem() returns int because End is known only inside this file; the cast restores
        // it.
        const End end = End(handleItem(walk, uri, item, readResult));
        if (end == End::Stop)
            break;
        // A Complete item ends as NextSilent and passes by both the log lines and the stop check.
        if (end == End::NextLogged) {
            VEK_LOG(LOG_INFO, QStringLiteral("Cumulative Reboot  : %1").arg(flagText(m_cumulativeReboot)));
            VEK_LOG(LOG_INFO, QStringLiteral("Cumulative Failure : %1").arg(flagText(m_cumulativeFailure)));
            if (walk.stopAfterItem)
                break;
        }
    }
    // Reached after a Stop as well, so a halted walk also leaves a MessageID and its reboot
    // decision.
    finishWalk(walk);
    return walk.lastResult;
}

// Chooses by state first, then by who owns the item. Returns an End as int and leaves its findings
// in walk and the cumulative flags.
int CAROQueuedUpdateExecutor::handleItem(Walk &walk, const QString &uri, const HSharedPtr &item, int readResult)
{
    const bool owned = isUpdatableByAgent(item);
    const int state = number(item, "state");
    const QString fileName = text(item, "Filename");
    // For items that another party carries out. Only a wait result of 1 stops the walk; other
    // results are kept in lastResult and the next item follows.
    auto waitFor = [&]() {
        displayMessage(QStringLiteral("Wait for the component %1 to be updated").arg(fileName));
        walk.lastResult = waitForTaskQueueItem(uri);
        return int(walk.lastResult == 1 ? End::Stop : End::NextLogged);
    };
    switch (state) {
    case CAROUpdateTask::TaskStatePending: {
        const int window = checkScheduleWindow(item);
        if (owned) {
            if (window == CodeWindowDue)
                return runAgentItem(walk, uri, item);
            // An agent item that is not due blocks the ones behind it, since the queue is worked
            // in order. The reboot gathered so far is dropped with it.
            m_cumulativeReboot = false;
            if (window == CodeWindowExpired) {
                // The payload may still hold an earlier item's keys, which would otherwise be sent
                // with this one.
                m_payload->clear();
                m_payload->setString(QStringLiteral("State"), QStringLiteral("Expired"));
                m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kAgentMark));
                displayMessage(QStringLiteral("Component schedule expired for component %1, skip polling").arg(fileName),
                               true, true, SeverityError, kAuditCodeType);
                VEK_LOG(LOG_ERROR, QStringLiteral("Component state to be set to %1").arg(QStringLiteral("Expired")));
                // The controller is told of the expiry here; a refused PATCH is only logged, as
                // the walk stops either way.
                const int patched = patchPayload(uri);
                if (patched != 0)
                    VEK_LOG(LOG_ERROR, QStringLiteral("Updating task queue item failed with return code %1").arg(patched));
            } else {
                VEK_LOG(LOG_INFO, QStringLiteral("Component state is %1 : updatable by agent but component schedule "
                                                 "is not reached, skip polling")
                                      .arg(QStringLiteral("Pending")));
            }
            return int(End::Stop);
        }
        // Unlike an expired item of the agent's own, an expired one of another updater is passed
        // over and the walk goes on.
        if (window == CodeWindowExpired)
            return int(End::NextLogged);
        if (window == CodeWindowNotReached) {
            m_cumulativeReboot = false;
            return int(End::Stop);
        }
        // Asked before the UEFI test and the wait: a reset that the agent does not own must not be
        // waited for, because the host goes down with it.
        if (getCommandType(text(item, "command")) == ResetServer) {
            // The present boot time is kept so that a later run can tell by comparison whether the
            // host has restarted since.
            m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), bootTimeText());
            m_cumulativeReboot = false;
            displayMessage(QStringLiteral("There is a Reboot action to be performed but not owned by VEK"));
            displayMessage(QStringLiteral("VEK is not performing the reboot, user needs to wait till the system is "
                                          "rebooted"));
            return int(End::Stop);
        }
        // Waiting would be pointless, as such an item is applied only during a reboot. The walk
        // halts and finishWalk() asks for that reboot.
        if (isUpdatableByUefiOnly(item)) {
            displayMessage(QStringLiteral("Updating the component %1 requires reboot").arg(fileName));
            m_cumulativeReboot = true;
            walk.stoppedAtUefiItem = true;
            return int(End::Stop);
        }
        return waitFor();
    }
    case CAROUpdateTask::TaskStateInProgress:
        if (!owned)
            return waitFor();
        // An agent item found InProgress was begun by an earlier run. A failure in there stops the
        // walk through stopAfterItem, not through the value returned here.
        runInterruptedItem(walk, uri, item);
        return int(End::NextLogged);
    case CAROUpdateTask::TaskStateComplete:
        foldCompleteItem(walk, item);
        return int(End::NextSilent);
    case CAROUpdateTask::TaskStateExpired:
    case CAROUpdateTask::TaskStateException:
        // A failed item ends the walk: the items behind it are not started, and the reboot
        // gathered so far is given up.
        m_cumulativeReboot = false;
        m_cumulativeFailure = true;
        VEK_LOG(LOG_INFO, QStringLiteral("Component state is %1 : further processing of the Aro queue is skipped")
                              .arg(CAROUpdateTask::taskStateName(state)));
        return int(End::Stop);
    default:
        m_cumulativeReboot = false;
        m_cumulativeFailure = true;
        // Only a named item that was not found is waited for; an item with an unknown state stops
        // the walk.
        if (readResult == CodeNotFound && !uri.isEmpty())
            return waitFor();
        VEK_LOG(LOG_INFO, QStringLiteral("Component state %1 is unknown : further processing of the Aro queue is skipped")
                              .arg(CAROUpdateTask::taskStateName(state)));
        return int(End::Stop);
    }
}

void CAROQueuedUpdateExecutor::failItemOnException(Walk &walk, const QString &uri, const HSharedPtr &item,
                                                   const QString &what)
{
    // An item left InProgress with the mark would be taken for a finished
    // self-update by the next walk: it is closed as failed here.
    VEK_LOG(LOG_ERROR, QStringLiteral("Processing of task queue item %1 failed: %2").arg(uri, what));
    // Throws away whatever the broken-off handling had already put in, so that only the failure is
    // sent.
    m_payload->clear();
    m_payload->setString(QStringLiteral("State"), QStringLiteral("Exception"));
    m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kAgentMark));
    setResult(QStringLiteral("UpdateFailed"));
    const int patched = patchPayload(uri);
    if (patched != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Updating task queue item failed with return code %1").arg(patched));
    // IsSelfUpdate is taken back only when the item's component is the agent itself; for other
    // components it is left alone.
    bool ok = false;
    const HSharedPtr component = item->getHIntent(QStringLiteral("component"), &ok);
    if (ok && isOwnComponent(component))
        m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    // The reboot owed by earlier items stays, as on the ordinary failure
    // path: the closing step records the boot time by it.
    m_cumulativeFailure = true;
    // Together with a reboot still owed, this code makes finishWalk() record the boot time.
    walk.lastResult = CodeItemException;
}

// Marks the item InProgress, carries out its command, then writes the outcome back. Precondition:
// the item is Pending, owned by the agent and due.
int CAROQueuedUpdateExecutor::runAgentItem(Walk &walk, const QString &uri, const HSharedPtr &item)
{
    if (!walk.firstAgentItemDone) {
        m_metadataInterface->setString(SETTINGS_NAMESPACE, QStringLiteral("InstallOrStageOccurredViaMode"),
                                       messageIdName(isAutomode() ? CodeAutoQueued : CodeOnDemandQueued));
        if (m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"))
                .compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
            m_metadataInterface->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"),
                                           messageIdName(CodeInProgress));
    }
    m_payload->clear();
    VEK_LOG(LOG_INFO, QStringLiteral("Component state set to %2").arg(QStringLiteral("InProgress")));
    m_payload->setString(QStringLiteral("State"), QStringLiteral("InProgress"));
    m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kAgentMark));
    VEK_LOG(LOG_INFO, QStringLiteral("Querying %1").arg(uri));
    VEK_LOG(LOG_INFO, QStringLiteral("Content : %1").arg(m_payload->toJson()));
    // The controller must accept InProgress before any work starts; if it refuses, the command is
    // not run.
    const int started = patchPayload(uri);
    if (started != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Updating task queue item failed with return code %1").arg(started));
        return int(End::Stop);
    }
    const QString command = text(item, "command");
    VEK_LOG(LOG_INFO, QStringLiteral("Executing command %1").arg(command));
    try {
        switch (getCommandType(command)) {
        case ResetServer: {
            displayMessage(QStringLiteral("Processing Reset server request and overriding present VEK settings"), true,
                           true, SeverityInfo, kAuditCodeType);
            // Complete goes out before the reset is requested, so the item is already closed if
            // the host goes down before the result can follow.
            m_payload->setString(QStringLiteral("State"), QStringLiteral("Complete"));
            patchPayload(uri);
            walk.lastResult = processResetServerRequest(true);
            // Only a requested reboot is a reset carried out.
            setResult(walk.lastResult == CodeRebootRequested ? QStringLiteral("Success")
                                                             : QStringLiteral("UpdateFailed"));
            patchPayload(uri);
            // Items behind a reset are left for a later walk.
            walk.stopAfterItem = true;
            break;
        }
        case Wait: {
            const QString secondsText = text(item, "waittimeseconds");
            displayMessage(QStringLiteral("Processing wait request, waiting for %1 number of seconds").arg(secondsText),
                           true, true, SeverityInfo, kAuditCodeType);
            // Text that is empty or not a number reads as 0 and a negative number is raised to 0,
            // so neither sleeps at all.
            qint64 seconds = qMax<qint64>(0, secondsText.toLongLong());
            if (seconds > walk.timeoutSeconds) {
                VEK_LOG(LOG_INFO, QStringLiteral("Wait of %1 seconds cut to the item's execution time-out of %2 seconds")
                                      .arg(seconds)
                                      .arg(walk.timeoutSeconds));
                // The cut also bounds the milliseconds below. With a time-out that allows it,
                // 3000000 seconds are 3000000000 ms, slept as 2147483647 and then 852516353.
                seconds = walk.timeoutSeconds;
            }
            // Whole sleeps of at most INT_MAX ms: the hook takes an int.
            for (qint64 left = seconds * 1000; left > 0; left -= INT_MAX)
                m_sleep(int(qMin<qint64>(left, INT_MAX)));
            m_payload->setString(QStringLiteral("State"), QStringLiteral("Complete"));
            m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kAgentMark));
            setResult(QStringLiteral("Success"));
            walk.lastResult = 0;
            break;
        }
        case ApplyUpdate:
            // Set before the deployment starts, so that the item's own time-out applies to it.
            m_install->setRunLimitSeconds(int(walk.timeoutSeconds));
            walk.lastResult = deployQueuedComponent(item);
            break;
        // An unknown command is closed as Exception at the controller by the PATCH below, and only
        // then is the walk stopped.
        default:
            m_payload->setString(QStringLiteral("State"), QStringLiteral("Exception"));
            m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kAgentMark));
            setResult(QStringLiteral("UpdateNotApplicable"));
            displayMessage(QStringLiteral("Command is %1 : command execution is not implemented").arg(command), true,
                           true, SeverityError, kAuditCodeType);
            walk.lastResult = CodeItemException;
            break;
        }
    } catch (const std::exception &e) {
        failItemOnException(walk, uri, item, QString::fromLocal8Bit(e.what()));
        return int(End::Stop);
    } catch (...) {
        failItemOnException(walk, uri, item, QStringLiteral("unknown exception"));
        return int(End::Stop);
    }
    // Shared by the commands that end without an exception; it sends the outcome their branch left
    // in the payload.
    const int patched = patchPayload(uri);
    if (patched != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Updating task queue item failed with return code %1").arg(patched));
        VEK_LOG(LOG_INFO, QStringLiteral("Task URI : %1").arg(uri));
        VEK_LOG(LOG_INFO, QStringLiteral("Pay Load : %1").arg(m_payload->toJson()));
        return int(End::Stop);
    }
    // Tested after the PATCH, so the controller has the item's final state before the walk ends.
    if (walk.lastResult == CodeItemException) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Component state is Exception, further processing of the Aro queue is skipped"));
        m_cumulativeFailure = true;
        return int(End::Stop);
    }
    walk.firstAgentItemDone = true;
    return int(End::NextLogged);
}

// Closes an item that an earlier run left InProgress. It returns nothing, so a caught exception
// reaches execute() as stopAfterItem.
void CAROQueuedUpdateExecutor::runInterruptedItem(Walk &walk, const QString &uri, const HSharedPtr &item)
{
    m_payload->clear();
    const QString command = text(item, "command");
    VEK_LOG(LOG_INFO, QStringLiteral("Command is %1").arg(command));
    try {
        switch (getCommandType(command)) {
        case ResetServer: {
            const QDateTime recorded =
                recordedBootTime(m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("LastBootUptime")));
            QDateTime boot;
            // Success needs proof of a restart: a valid boot time later than the recorded one.
            // Without it the item is still set to Complete, but with no result or mark.
            if (m_bootTime(boot) && boot.isValid() && recorded < boot) {
                m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kAgentMark));
                setResult(QStringLiteral("Success"));
            }
            m_payload->setString(QStringLiteral("State"), QStringLiteral("Complete"));
            break;
        }
        case Wait:
            displayMessage(QStringLiteral("Wait for the Wait task to be completed"));
            walk.lastResult = waitForTaskQueueItem(uri);
            break;
        case ApplyUpdate:
            // An item left open by the agent's own update is only brought up to date; other
            // interrupted updates go through recovery.
            if (isSelfUpdateMode()) {
                VEK_LOG(LOG_INFO, QStringLiteral("Component state is %1 : updatable by agent, self update mode")
                                      .arg(QStringLiteral("InProgress")));
                walk.lastResult = updateTaskQueueItem(item);
            } else {
                VEK_LOG(LOG_INFO, QStringLiteral("Component state is %1 : updatable by agent, needs recovery")
                                      .arg(QStringLiteral("InProgress")));
                walk.lastResult = recoverInterruptedItem(item);
            }
            break;
        default:
            m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kAgentMark));
            m_payload->setString(QStringLiteral("State"), QStringLiteral("Exception"));
            setResult(QStringLiteral("UpdateNotApplicable"));
            VEK_LOG_CODE(LOG_INFO, QStringLiteral("Command is %1 : command execution is not implemented").arg(command),
                         kAuditCodeType);
            walk.lastResult = CodeItemException;
            break;
        }
    } catch (const std::exception &e) {
        failItemOnException(walk, uri, item, QString::fromLocal8Bit(e.what()));
        walk.stopAfterItem = true;
        return;
    } catch (...) {
        failItemOnException(walk, uri, item, QStringLiteral("unknown exception"));
        walk.stopAfterItem = true;
        return;
    }
    // A refused PATCH is only logged here and the walk goes on, whereas runAgentItem() stops on
    // one.
    const int patched = patchPayload(uri);
    if (patched != 0)
        VEK_LOG(LOG_ERROR, QStringLiteral("Updating task queue item failed with return code %1").arg(patched));
}

// Folds a finished item into the cumulative flags. A failure sticks: once it is set, later
// Complete items are not examined and no reboot is owed.
void CAROQueuedUpdateExecutor::foldCompleteItem(Walk &walk, const HSharedPtr &item)
{
    if (m_cumulativeFailure) {
        m_cumulativeReboot = false;
        return;
    }
    m_cumulativeFailure = isItemFailed(item);
    if (m_cumulativeFailure) {
        m_cumulativeReboot = false;
        return;
    }
    // A reboot already owed is not questioned again, as one reboot serves all the items.
    if (!m_cumulativeReboot)
        m_cumulativeReboot = isItemRebootRequired(item);
    // After a reboot, two Complete items that need one go like this: the first asks
    // isRebootPerformed() and clears the flag, the second sets it again and rebootSeen clears it
    // without asking.
    if (m_cumulativeReboot && (walk.rebootSeen || isRebootPerformed())) {
        m_cumulativeReboot = false;
        walk.rebootSeen = true;
    }
}

// The requestor is compared ignoring case, but the action must be spelled exactly "Always".
// Missing options mean false.
bool CAROQueuedUpdateExecutor::administratorAlwaysReboots() const
{
    if (m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"))
            .compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) != 0)
        return false;
    const HSharedPtr options = m_metadataInterface->getObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"));
    return options && text(options, "Action") == QLatin1String("Always");
}

// The order of the branches is their rank: a UEFI item, a failure, an owed reboot, the
// administrator's setting, and otherwise completed.
void CAROQueuedUpdateExecutor::finishWalk(Walk &walk)
{
    // The second sync runs only when the first one returned 0.
    if (m_metadataInterface->syncFromNyr(true, true, true, true) == 0)
        m_metadataInterface->syncFromXe(true);
    bool rebootAction = false;
    if (walk.stoppedAtUefiItem) {
        if (m_rebootAllowed)
            displayMessage(QStringLiteral("There is a Component exists in the Aro Repository which will be deployed by "
                                          "UEFI after a reboot."));
        m_cumulativeReboot = true;
        // An earlier failure is overruled, because the waiting UEFI item still needs its reboot.
        m_cumulativeFailure = false;
        m_messageCode = CodeRebootRequired;
        rebootAction = true;
    } else if (m_cumulativeFailure) {
        m_messageCode = CodeCompleted;
        // The reboot owed by earlier items is not carried out after a failure; the boot time is
        // recorded instead, before the flag is cleared.
        if (walk.lastResult == CodeItemException && m_cumulativeReboot)
            m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), bootTimeText());
        m_cumulativeReboot = false;
    } else if (m_cumulativeReboot) {
        // The reboot may have happened already, in which case asking for another would restart the
        // host for nothing.
        if (isRebootPerformed()) {
            m_cumulativeReboot = false;
            m_messageCode = CodeCompleted;
        } else {
            m_messageCode = CodeRebootRequired;
            rebootAction = true;
        }
    } else if (administratorAlwaysReboots() && !isRebootPerformed()) {
        m_messageCode = CodeRebootRequired;
        m_cumulativeReboot = true;
        rebootAction = true;
    } else {
        m_messageCode = CodeCompleted;
    }
    if (rebootAction) {
        // The code is only logged; it does not change what execute() returns.
        const int code = processResetServerRequest(false);
        VEK_LOG(LOG_INFO, QStringLiteral("The reboot action return code [%1]").arg(code));
    }
    // Written last, from m_messageCode as it stands after the reboot request. verifyAfterReboot()
    // reads this id to choose its path.
    m_metadataInterface->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), messageIdName(m_messageCode));
}
