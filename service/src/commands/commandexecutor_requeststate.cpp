// The request-state writer of every executor: the request state with its
// message ids into the agent's Settings namespace, then the mirror into the
// management product's namespace. Everything goes through the application's
// metadata interface (m_metadata).
#include "commandexecutor.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"

namespace {

const QString kSettings = QStringLiteral("Settings");
const QString kInventory = QStringLiteral("SystemInventory");
const QString kRoot = QStringLiteral("KIVVEK");
const QString kAdditionalMessageIDs = QStringLiteral("AdditionalMessageIDs");
const QString kSubOperation = QStringLiteral("UpdateSubOperationAllowed");
const QString kMessageID = QStringLiteral("MessageID");

// The message ids the writer itself uses.
enum : int {
    kStateChanged = 17,
    kScheduleMissed = 64,
    kStagedOnDemand = 67,
    kStagedAuto = 68,
    kDeployedOnDemand = 69,
    kDeployedAuto = 70,
    kWaitingForManager = 82,
    kFailedDependency = 111,
};

// The records of an additional-message list always number this many.
constexpr int kMessageSlots = 10;

bool sameText(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

bool isOneOf(const QString &state, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (sameText(state, name))
            return true;
    return false;
}

QString fullId(int code)
{
    QString id;
    CGlobal::fullMessageId(code, id);
    return id;
}

} // namespace

// Passes the mirror's result on unchanged. Only 17 goes through displayMessage, so the operator
// may see it; another failure is a log line, and the caller learns of it from the result.
int CCommandExecutor::mirrorRequestState()
{
    const int rc = m_metadata->syncToXe(false, false);
    if (rc == 0)
        return 0;
    if (rc == kStateChanged) {
        displayMessage(QStringLiteral("Operation request was changed unexpectedly while processing previous request"),
                       true, true, 1, 0);
        return rc;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Failed to sync data from VEK namespace to XE namespace\n"));
    return rc;
}

// Works in a fixed order: old additional ids out, then the permission, MessageID and
// RequestStatus, then the new id list, and the mirror last, so that the product is given a request
// state whose parts belong together.
int CCommandExecutor::setStateAndMessage(const QString &state, int code, QList<int> &ids,
                                         bool activatedWithoutDependencies, QList<QStringList> &args,
                                         const QString &engineMessageId)
{
    const QString name = messageIdName(code);
    VEK_LOG(LOG_INFO, QStringLiteral("retCode=%1").arg(code));
    VEK_LOG(LOG_INFO, QStringLiteral("messageID=%1").arg(name));
    VEK_LOG(LOG_INFO, QStringLiteral("AdditionalMessageID count=%1").arg(ids.size()));

    // A product reading between this removal and the new list sees none.
    m_metadata->nyrInterface()->clearAdditionalMessageIDs(false);

    // The schedule-missed rule reads the permission as the request left it,
    // before a final state replaces it with "Ignore" just below.
    bool scheduleMissed = false;
    // Missed means that the mode would go further than the permission allows. Mode
    // "AutoDeployReboot" with permission "StageDeploy" counts, mode "AutoDeploy" with
    // "StageDeploy" does not, and with "Stage" both do. A mode that holds "Auto" but is neither of
    // the two does not count.
    if (code == kScheduleMissed && sameText(state, "ScheduleFailed")) {
        const QString mode = m_metadata->getString(kRoot, QStringLiteral("Mode"));
        if (mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive)) {
            const QString sub = m_metadata->getString(kSettings, kSubOperation);
            const bool stageOnly = sameText(sub, "Stage");
            scheduleMissed = (sameText(mode, "autodeploy") && stageOnly)
                             || (sameText(mode, "autodeployreboot") && (stageOnly || sameText(sub, "StageDeploy")));
        }
    }

    // The write is part of the condition, so other states leave the permission alone. When the
    // write fails only the log line is missing; the state is still written.
    if (isOneOf(state, {"Activated", "InstallFailed", "StageFailed", "ScheduleFailed", "ActivateFailed"})
        && m_metadata->setString(kSettings, kSubOperation, QStringLiteral("Ignore")) == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Update sub operation allowed successfully set to %1").arg("Ignore"));

    if (scheduleMissed) {
        ids.append(kWaitingForManager);
        VEK_LOG(LOG_WARN, QStringLiteral("Schedule is missed due to %1").arg(messageIdName(kWaitingForManager)));
    }

    // A code without a name stops here, with the additional ids already cleared and perhaps the
    // permission already at "Ignore"; MessageID and RequestStatus keep their old values and
    // nothing is mirrored.
    if (name.isEmpty())
        return code;

    // MessageID goes first, and a failure there skips RequestStatus. If the second write fails,
    // the new MessageID stays beside the old status and the mirror is not run.
    if (m_metadata->setString(kSettings, kMessageID, name) != 0
        || m_metadata->setString(kSettings, QStringLiteral("RequestStatus"), state) != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to set state & message\n"));
        return code;
    }
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("State successfully set to %1").arg(state), 7);
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("MessageID successfully set to %1").arg(name), 7);

    if (isOneOf(state, {"InstallFailed", "InstalledPendingReboot", "ActivateFailed"})
        || (sameText(state, "Activated") && !activatedWithoutDependencies)) {
        if (m_metadata->getBool(kInventory, QStringLiteral("HasFailedDependencies"))) {
            QStringList names;
            for (const HSharedPtr &component :
                 m_metadata->getObjectList(kInventory, QStringLiteral("FailedDependencyComponents"))) {
                bool ok = false;
                const QString file = component ? component->getString(QStringLiteral("ComponentFileName"), &ok)
                                               : QString();
                // Null components and those without a readable file name are left out. If none is
                // left, 111 is still added, with no arguments.
                if (ok && !file.isEmpty())
                    names << file;
            }
            // Arguments pair with ids by position: the names must land
            // beside 111, also when the caller gave fewer argument lists
            // than ids.
            while (args.size() < ids.size())
                args.append(QStringList());
            // With ids {5, 6} and no argument lists, the loop above makes `args` two empty lists;
            // 111 then becomes ids[2] and the names args[2]. Two files "a" and "b" travel as the
            // one argument "a,b".
            ids.append(kFailedDependency);
            args.append(names.isEmpty() ? QStringList() : QStringList{names.join(QLatin1Char(','))});
        }
    }

    // With no id of either kind the list stays as cleared at the top, and a stored controller
    // error id is not written either.
    if (!ids.isEmpty() || !engineMessageId.isEmpty()) {
        m_metadata->setObjectList(kSettings, kAdditionalMessageIDs, setMessageArgs(ids, args, engineMessageId));
        VEK_LOG(LOG_INFO, QStringLiteral("RetCode for messageArgs for additional message id is %1").arg(name));
    }

    // These comparisons mind the case, unlike sameText; a state spelled otherwise leaves the field
    // unchanged. Automatic and on-demand runs are told apart by m_automode alone.
    const QString via = QStringLiteral("InstallOrStageOccurredViaMode");
    if (state == QLatin1String("Staging"))
        m_metadata->setString(kSettings, via, messageIdName(m_automode ? kStagedAuto : kStagedOnDemand));
    else if (state == QLatin1String("Installing") || state == QLatin1String("Activated"))
        m_metadata->setString(kSettings, via, messageIdName(m_automode ? kDeployedAuto : kDeployedOnDemand));

    return mirrorRequestState();
}

int CCommandExecutor::writeState(const QString &state, int code, QList<int> ids, QList<QStringList> args)
{
    return setStateAndMessage(state, code, ids, false, args, QString());
}

// Leaves RequestStatus and MessageID as they are. {50} gives the full id of 50 followed by nine
// empty records, unless a controller error id takes the first place.
int CCommandExecutor::setAdditionalMessageIDs(const QList<int> &ids)
{
    if (ids.isEmpty())
        return 1;
    if (m_metadata->setObjectList(kSettings, kAdditionalMessageIDs, setMessageArgs(ids, {}, QString())) != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to set additional message\n"));
        return 1;
    }
    return mirrorRequestState();
}

// Reports progress without touching RequestStatus or MessageID. It returns nothing: a failed
// append is logged and the running command goes on.
void CCommandExecutor::setGranularStatus(int code, const QString &argText, bool split)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Clearing previous Additional Message ID's from VEK Settings \n"));
    m_metadata->nyrInterface()->clearAdditionalMessageIDs(false);
    const QString id = fullId(code);
    // The entry is mirrored to the product by the append itself.
    const int rc = m_metadata->addAdditionalMessage(id, argText, split);
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Granular status update  is : %1").arg(id), 7);
    if (!argText.isEmpty())
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("Granular status Args are : %1").arg(argText), 7);
    if (rc != 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to set granular message \n"));
}

// Fills the list up to its size, not by the number of ids. A controller id, an engine id and three
// codes give 2 + 3 records and five empty ones; with ten codes and both extra ids, the last two
// codes are dropped.
HIntentList CCommandExecutor::setMessageArgs(const QList<int> &ids, const QList<QStringList> &args,
                                             const QString &engineMessageId) const
{
    HIntentList records;
    const auto record = [](const QString &id) {
        HSharedPtr r(new CHIntent());
        r->setString(kMessageID, id);
        return r;
    };
    // A controller error seen once in this process leads every list.
    const QString controllerId = lastControllerMessageId();
    if (!controllerId.isEmpty())
        records << record(controllerId);
    if (!engineMessageId.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("RUKadditionalMessageID = %1").arg(engineMessageId));
        records << record(engineMessageId);
    }
    // i counts codes while the size counts records, so args[i] stays beside ids[i] however many
    // records came before. Past the last code each turn still adds one record, which ends the
    // loop.
    for (int i = 0; records.size() < kMessageSlots; ++i) {
        if (i >= ids.size()) {
            records << record(QString(""));
            continue;
        }
        const QString id = fullId(ids[i]);
        HSharedPtr r = record(id);
        if (i < args.size() && !args[i].isEmpty())
            r->setStringList(QStringLiteral("MessageArgs"), args[i]);
        VEK_LOG(LOG_INFO, QStringLiteral("additionalMessageID = %1").arg(id));
        records << r;
    }
    return records;
}
