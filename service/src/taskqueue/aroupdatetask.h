#pragma once
// CAROUpdateTask: the agent's reach into the controller's update task queue
// and component repository. It turns one queue item (and the repository
// component the item names) into plain records, writes an item back and
// fetches a component's file; everything goes through the data-store
// adapter it is given, which it does not own.
//
// The item record (a plain CHIntent, fresh for every read): `id` ("T" + URI),
// `uri`, `name`, `Filename`, `executiontimeoutminutes` (always; 0 unless a
// whole number of at least 1), `state` (the task-state code, whenever "State"
// is text), `updatableby` (as the controller names the updaters), `command`,
// `date`, `modified`, `scheduledatetime` and `StartAfter` (both "StartAfter"),
// `resultlog`, `result` (a copy of "Result"), `CurrentTime`, `Expire`,
// `waittimeseconds` (decimal text of a "WaitTimeSeconds" of 0 or more) and the
// child `component`.
//
// The component record: `id` ("C" + URI), `name`, `filename`, `version`,
// `locked`, `componenttype`, `componenturi`, `activates`, `updatableby` (the
// agent's names: "Bmc" is "ARO", "RuntimeAgent" is "RUK/VEK"), `criticality`,
// `sizebytes` (64-bit), `deviceguid`, `targetguids`, `executionparameters`
// (always; "" when absent) and `configuration`.
//
// A text key is set only when its source reads as non-empty text. Nothing
// here logs a failure or throws: the adapter's result code comes back and
// the caller reports it.
//
// Definitions by area: aroupdatetask.cpp (construction, write-back, download,
// names, the component read), aroupdatetask_read.cpp (the item reader).
#include <QSharedPointer>
#include <QString>

#include "hintent/chintent.h"

class CNYRAdapter;

class CAROUpdateTask
{
public:
    explicit CAROUpdateTask(CNYRAdapter *adapter);

    // `item` always receives a new, non-null record, also when the read
    // fails (it is then empty). 0 when the item was read together with its
    // component; the item read's result when that failed; the last
    // component read's result when the component stayed unavailable after
    // kComponentAttempts reads kComponentRetryWaitMs apart (the item then
    // has every key but `component`).
    int readTaskQueueItem(const QString &itemUri, QSharedPointer<CHIntent> &item);
    // Fills `component` from the repository entry; a failed read, or a
    // success without a body, leaves it as it was. Keys the entry has are
    // overwritten, the others left.
    int readRepositoryComponent(const QString &componentUri, QSharedPointer<CHIntent> &component);
    // One PATCH of the item with the body's JSON; the reply is dropped.
    int patchTaskQueueItem(const QString &itemUri, QSharedPointer<CHIntent> body);
    // 1 with no request when either text is empty; else the adapter's
    // repository download of the file to the path.
    int downloadComponent(const QString &componentFileName, const QString &destinationPath);

    // Vocabularies: names matched ignoring case, 0 for any other name.
    // Task states: Pending 1, InProgress 2, Complete 3, Expired 4,
    // Exception 5; the name of any other code is "Unknown".
    static int taskStateFromName(const QString &name);
    static QString taskStateName(int code);
    // Immediately 1, AfterReboot 2, AfterDeviceReset 3, AfterHardPowerCycle 4.
    int activationFromName(const QString &name);
    // Optional 1, Recommended 2, Critical 3.
    int criticalityFromName(const QString &name);

    enum TaskState {
        TaskStateUnknown = 0,
        TaskStatePending = 1,
        TaskStateInProgress = 2,
        TaskStateComplete = 3,
        TaskStateExpired = 4,
        TaskStateException = 5,
    };

    // A component the repository cannot serve yet is read this often, with
    // this wait before each further read.
    static constexpr int kComponentAttempts = 5;
    static constexpr int kComponentRetryWaitMs = 5000;

    CNYRAdapter *adapter() const { return m_adapter; }

private:
    // Shared by the item and component reads: `key` of `source` set as
    // `target` on `record` when it reads as non-empty text; the list under
    // `key` (a single text turned into one entry first), empty when there is
    // none.
    static void copyText(const CHIntent &source, const char *key, CHIntent &record, const char *target);
    static QStringList readTextList(CHIntent &source, const char *key);

    CNYRAdapter *m_adapter; // not owned
};
