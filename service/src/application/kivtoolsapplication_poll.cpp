// One pass of the service loop: log-in details, local records, and whether
// automode runs now. A pass that talks to the controller first forgets what
// the last one found of it: a controller that did not answer then is asked
// again (and waited on once) now. Credentials it refused are tried once
// again in each pass, from its start, so a pass that takes them up and then
// runs automode logs in with them once. Both timers use a monotonic clock,
// so a changed wall clock neither fires automode nor holds it back.
#include "application/kivtoolsapplication.h"

#include <QElapsedTimer>

#include <exception>

#include "global/cglobal.h"
#include "global/logger.h"
#include "channel/pask.h"
#include "security/security.h"

namespace {

const qint64 kRecheckMs = 29999;
const qint64 kSelfUpdateLimitMs = 21599999;

void logException(const std::exception *error)
{
    if (error)
        VEK_LOG(LOG_ERROR, QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(error->what())));
    else
        VEK_LOG(LOG_INFO, QStringLiteral("Unknown application error\n"));
}

qint64 monotonicMs()
{
    static QElapsedTimer origin;
    if (!origin.isValid())
        origin.start();
    return origin.elapsed();
}

} // namespace

// Runs `part`; a thrown exception is logged and answered false.
template <typename F>
static bool guarded(F part)
{
    try {
        part();
        return true;
    } catch (const std::exception &error) {
        logException(&error);
    } catch (...) {
        logException(nullptr);
    }
    return false;
}

void CKIVTOOLSApplication::pollOnce()
{
    PollState &s = pollStateValue;
    if (!s.clock)
        s.clock = &monotonicMs;

    PaskForgetRefusedLogin();
    bool reloaded = false;
    if (nyrAdapter.takeUpStoredCredentials(&reloaded) == 0 && reloaded)
        VEK_LOG(LOG_INFO, QStringLiteral("Successfully set the isread flag to true"));

    initialiseDatabases();

    const auto readInterval = [&]() {
        return s.intervalRead ? s.intervalRead()
                              : metadataInterface.getInt(QStringLiteral("KIVVEK"),
                                                         QStringLiteral("PollingIntervalInMinutes"));
    };
    const auto selfUpdating = [&]() { return s.selfUpdateTest ? s.selfUpdateTest() : isSelfUpdateInProgress(); };

    enum Next { Recheck, First, Skip, Check } next = Check;
    int interval = 2;
    const bool guardOk = guarded([&]() {
        interval = readInterval();
        const bool updating = selfUpdating();
        if (!s.waitingForSelfUpdate) {
            if (updating) {
                s.selfUpdateStart = s.clock();
                s.waitingForSelfUpdate = true;
                next = s.lastPollElapsed == 0 ? Skip : Check;
            } else {
                next = s.lastPollElapsed == 0 ? First : Check;
            }
        } else if (!updating || s.sinceSelfUpdateStart() > kSelfUpdateLimitMs) {
            s.waitingForSelfUpdate = false;
            next = s.lastPollElapsed == 0 ? First : Check;
        } else if (s.lastPollElapsed > kRecheckMs) {
            next = Recheck;
        } else {
            next = s.lastPollElapsed == 0 ? Skip : Check;
        }
        if (next == Recheck) {
            PaskForgetUnreachable();
            metadataInterface.syncFromNyr(true, false, false, false);
            if (selfUpdating()) {
                VEK_LOG(LOG_INFO, QStringLiteral("Self update is in progress; waiting for completion before resuming "
                                                 "normal auto mode execution.\n"));
                s.pollStart = s.clock();
            } else {
                VEK_LOG(LOG_INFO, QStringLiteral("Self update process is completed and VEK Service is going to resume "
                                                 "the normal mode of operation"));
                s.waitingForSelfUpdate = false;
                interval = 0;
            }
            next = Check;
        }
    });
    if (!guardOk)
        next = s.lastPollElapsed != 0 ? Check : (s.waitingForSelfUpdate ? Skip : First);

    if (next == First || next == Skip) {
        guarded([&]() {
            if (next == First) {
                PaskForgetUnreachable();
                VEK_LOG(LOG_INFO, QStringLiteral("Running automode on service start\n"));
                logSystemDetails();
                runAutoMode();
            } else {
                VEK_LOG(LOG_INFO, QStringLiteral("Self update is in progress; skipping automode execution\n"));
            }
        });
        VEK_LOG(LOG_INFO, QStringLiteral("PollingIntervalInMinutes=%1 minutes\n").arg(interval));
        s.pollStart = s.clock();
    }

    const bool pending = metadataInterface.isScheduledDeployPending();
    qint64 threshold = qint64(interval) * 60000;
    if (interval >= 15 && pending) {
        VEK_LOG(LOG_INFO, QStringLiteral("Polling interval is %1 and there is a schedule deploy pending, sync will "
                                         "happen in every 10 minutes.")
                              .arg(interval));
        threshold = 600000;
    }
    if (s.lastPollElapsed >= threshold) {
        guarded([&]() {
            VEK_LOG(LOG_INFO, QStringLiteral("Polling interval reached\n"));
            if (!s.waitingForSelfUpdate) {
                PaskForgetUnreachable();
                VEK_LOG(LOG_INFO, QStringLiteral("Running automode\n"));
                runAutoMode();
            }
        });
        s.pollStart = s.clock();
    }
    s.lastPollElapsed = s.sincePollStart() + 1;
}
