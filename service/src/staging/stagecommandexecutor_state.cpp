// The stage state writer: the schedule rule and the failed-dependency rule
// in front of the command framework's request-state writer.
#include "staging/stagecommandexecutor.h"

#include "global/messageids.h"
#include "namespaces/vekmetadatainterface.h"

int CStageCommandExecutor::setDeployState(QString &state, const QString &message, int messageId,
                                          bool skipFailedDependencyMessage, int additionalMessageId,
                                          const QStringList &additionalMessageArgs, const QString &engineMessageId)
{
    QList<int> ids;
    QList<QStringList> args;
    const bool given = additionalMessageId != NoAdditionalMessage;
    if (m_metadataInterface->isScheduledDeployPending() && state != QLatin1String("Activated")
        && m_metadataInterface->scheduleStatusText().compare(QLatin1String("Waiting"), Qt::CaseInsensitive) == 0) {
        if (m_metadataInterface->getScheduleOption().compare(QLatin1String("StageImmediatelyAndRetryAtDeployTime"),
                                                             Qt::CaseInsensitive) == 0
            && state.compare(QLatin1String("StageFailed"), Qt::CaseInsensitive) == 0) {
            ids.append(RetryStageAtScheduleTime);
            // Its empty argument list keeps the caller's arguments beside the caller's id.
            if (given)
                args.append(QStringList());
        }
        state = QStringLiteral("Scheduled");
    }
    if (m_hasfaileddependencies && state.compare(QLatin1String("StageFailed"), Qt::CaseInsensitive) == 0) {
        QStringList names;
        for (const HSharedPtr &component : m_faileddependencycomponents) {
            bool ok = false;
            const QString name = component ? component->getString(QStringLiteral("ComponentFileName"), &ok) : QString();
            names << (ok ? name : QString());
        }
        ids.append(FailedDependencyComponent);
        args.append(QStringList{names.join(QLatin1Char(','))});
    }
    if (given) {
        ids.append(additionalMessageId);
        args.append(additionalMessageArgs);
    }
    const int written = setStateAndMessage(state, messageId, ids, skipFailedDependencyMessage, args, engineMessageId);
    if (written != 0) {
        // The writer answers the id it was given when it could not write it:
        // a 34 would read as success to every caller of the stage.
        return written == Success ? 1 : written;
    }
    displayMessage(message);
    return messageId;
}
