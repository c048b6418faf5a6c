// The baseline mounting: the URI check, the attempts through the ISO mounter
// (or the offline media under "/mnt/boot"), and the engine folder on them.
#include "staging/stagecommandexecutor.h"

#include <QDir>
#include <QFileInfo>

#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/vekmetadatainterface.h"
#include "staging/isomounter.h"

namespace {

// Stands in for the mount points when offline; nothing is mounted in that case, and joinedEnding
// dismounts nothing either.
const char kOfflineMedia[] = "/mnt/boot";
// joinedEnding dismounts with its own literal "DVD", so the two have to stay the same.
const char kDevice[] = "DVD";

// Looks at the text only, without regard to case: a name ending in ".ISO" passes, while an empty
// string, another scheme or a query after ".iso" fails.
bool isImageUri(const QString &uri)
{
    return (uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
            || uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
           && uri.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

} // namespace

// On false, run.result holds what setDeployState returned; on true it is left alone. The URI check
// comes before the offline choice, so an offline run needs a well-formed URI too.
bool CStageCommandExecutor::mountBaseline(StageRun &run)
{
    run.baselineUri = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("UriBaseline"));
    // Messages, log lines and state details use the masked form; the full URI goes to the mounter.
    run.maskedBaselineUri = CGlobal::maskedUri(run.baselineUri);
    if (!isImageUri(run.baselineUri)) {
        QString state = QStringLiteral("StageFailed");
        run.result = setDeployState(state, QStringLiteral("Invalid baselineuri provided. Staging failed"),
                                    InvalidBaselineUri, false, InvalidBaselineUriDetail,
                                    QStringList{run.maskedBaselineUri}, QString());
        return false;
    }

    run.mounter.reset(new CISOMounter(m_nyradapter));
    // Counts retries, not attempts: a setting of 2 allows attempts 1, 2 and 3. Zero or a negative
    // number still gives one attempt, because the count is tested after mounting.
    int retriesLeft = m_metadataInterface->getInt(SETTINGS_NAMESPACE, QStringLiteral("StageRetryCount"));
    const int retryCount = retriesLeft;
    const int delaySeconds = m_metadataInterface->getInt(SETTINGS_NAMESPACE, QStringLiteral("StageRetryDelay"));
    int result = 0;
    if (!m_offlineenvironment) {
        // Multiplied in 64 bits, since a large delay in seconds would overflow an int once turned
        // into milliseconds.
        const qint64 pauseMs = qint64(delaySeconds) * MsPerSecond;
        for (int attempt = 1;; ++attempt) {
            displayMessage(QStringLiteral("Mounting Baseline URI %1...").arg(run.maskedBaselineUri));
            VEK_LOG_CODE(LOG_INFO,
                         QStringLiteral("Baseline URI [%1] mount attempt %2 retry count %3\n")
                             .arg(CGlobal::lastPathComponent(run.maskedBaselineUri))
                             .arg(attempt)
                             .arg(retriesLeft),
                         7);
            result = run.mounter->mountISO(run.baselineUri, run.mountPoints, QLatin1String(kDevice));
            if (result == CISOMounter::ResultVirtualMediaBusy)
                displayMessage(QStringLiteral("Aro Virtual Media is busy"));
            // A busy device is retried like any other failure; only the message differs.
            if (result == 0 || retriesLeft <= 0)
                break;
            setGranularStatus(VirtualMediaMountRetry, QString(), false);
            displayMessage(QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry %2 out of total "
                                          "%3 retries.")
                               .arg(delaySeconds)
                               .arg(attempt)
                               .arg(retryCount));
            --retriesLeft;
            // A negative delay becomes no pause, and one beyond the int range is cut to INT_MAX
            // before the cast.
            CGlobal::sleepMs(int(qBound<qint64>(0, pauseMs, INT_MAX)));
        }
    } else {
        VEK_LOG(LOG_INFO,
                QStringLiteral("Staging operation being performed in Offline Mode. Mounting of ISO will be skipped"));
        // result is still 0 here, so an offline run passes the failure check below as if a mount
        // had worked.
        run.mountPoints = QStringList{QLatin1String(kOfflineMedia)};
    }

    if (result != 0) {
        QString state = QStringLiteral("StageFailed");
        // Only the last attempt decides the message: a device that was busy first and then failed
        // otherwise is reported as a mounting failure.
        const int id = result == CISOMounter::ResultVirtualMediaBusy ? VirtualMediaBusy : VirtualMediaMountingFailed;
        run.result = setDeployState(state, QStringLiteral("ISO Mounting failed; Staging Failed"), id, false,
                                    NoAdditionalMessage, QStringList(), QString());
        return false;
    }
    setGranularStatus(VirtualMediaMountSuccesfull, QString(), false);
    if (m_offlineenvironment)
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("ISO already mounted in Offline Mode."), 7);
    else
        VEK_LOG_CODE(LOG_INFO,
                     QStringLiteral("Mounting ISO successful; mounted at %1\n").arg(run.mountPoints.value(0)), 7);

    // Fills run.imageRoot as well. When no folder is found, run.engineFolder keeps its earlier
    // value and the method still returns true; the checks in prepareEngine then decide whether
    // there is a usable bundle.
    const QString packages = CISOMounter::findPackagesFolder(run.mountPoints, &run.imageRoot);
    if (!packages.isEmpty())
        run.engineFolder = packages;
    return true;
}
