// Stop signals and the waits of the service loop.
#include "application/kivtoolsapplication.h"

#include <QElapsedTimer>

#include <atomic>
#include <csignal>
#include <exception>
#include <ctime>

#include "global/cglobal.h"
#include "global/logger.h"
#include "support/libclock.h"

namespace {

// Written from signal context: a lock-free flag and nothing else.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be lock-free");

std::function<void(int)> &processEventsHook()
{
    static std::function<void(int)> hook;
    return hook;
}

std::function<void()> &sleepCycleHook()
{
    static std::function<void()> hook;
    return hook;
}

void defaultSleepCycle()
{
    // A stop signal cuts the sleep short: the handlers are installed without SA_RESTART.
    struct timespec request = {5, 0};
    nanosleep(&request, nullptr);
}

} // namespace

void CKIVTOOLSApplication::killSignalHandler(int)
{
    stopRequested.store(true);
}

bool CKIVTOOLSApplication::isStopRequested()
{
    return stopRequested.load();
}

void CKIVTOOLSApplication::resetStopRequested()
{
    stopRequested.store(false);
}

bool CKIVTOOLSApplication::installSignalHandlers()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    struct sigaction action = {};
    action.sa_handler = &CKIVTOOLSApplication::killSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A daemon has no terminal whose hang-up should end it.
    signal(SIGHUP, SIG_IGN);
    connectStopToControllerWaits();
    return true;
}

void CKIVTOOLSApplication::connectStopToControllerWaits()
{
    kivsrv::SetLibStopCheck(&CKIVTOOLSApplication::isStopRequested);
    CNYRAdapter::s_stopCheck = &CKIVTOOLSApplication::isStopRequested;
}

void CKIVTOOLSApplication::setWaitHooks(const std::function<void(int)> &processEvents,
                                        const std::function<void()> &sleepCycle)
{
    processEventsHook() = processEvents;
    sleepCycleHook() = sleepCycle;
}

void CKIVTOOLSApplication::waitForNextPoll()
{
    int interval = 0;
    try {
        interval = metadataInterface.getInt(QStringLiteral("KIVVEK"), QStringLiteral("PollingIntervalInMinutes"));
    } catch (const std::exception &error) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(error.what())));
        interval = 5;
    } catch (...) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unknown application error\n"));
        interval = 0;
    }
    // The interval times 60 as milliseconds: the pass measures the real
    // polling interval itself, so the loop turns every few seconds.
    waitWithEvents(interval * 60);
}

void CKIVTOOLSApplication::waitWithEvents(int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (processEventsHook())
            processEventsHook()(1000);
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1000);
        if (sleepCycleHook())
            sleepCycleHook()();
        else
            defaultSleepCycle();
        if (timer.elapsed() >= limitMs)
            return;
        if (stopRequested.load())
            return;
    }
}
