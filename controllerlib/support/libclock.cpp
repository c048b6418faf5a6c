/*
 * Forwards time calls to the function table that g_clock points at, which starts out as the
 * real-time table kSystem. The table and the stop callback sit in two atomics that are loaded anew
 * on each use, so a replacement counts from the next call on. LibPauseUnlessStopped builds on
 * both: it asks the callback, then sleeps one slice through the table.
 */
#include "support/libclock.h"

#include <atomic>
#include <cerrno>

namespace kivsrv {
namespace {

uint64_t systemMonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void systemSleepMs(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    // When a signal interrupts it, nanosleep writes the unslept rest back into ts, so the loop
    // goes on with what is left instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int systemPoll(struct pollfd *fds, nfds_t count, int timeoutMs)
{
    return ::poll(fds, count, timeoutMs);
}

void systemWallTime(struct timespec *now)
{
    clock_gettime(CLOCK_REALTIME, now);
}

const LibClock kSystem = {systemMonotonicMs, systemSleepMs, systemPoll, systemWallTime};
std::atomic<const LibClock *> g_clock{&kSystem};
std::atomic<bool (*)()> g_stopCheck{nullptr};

} // namespace

void SetLibClock(const LibClock *clock)
{
    g_clock.store(clock ? clock : &kSystem);
}

const LibClock &SystemLibClock()
{
    return kSystem;
}

uint64_t LibMonotonicMs()
{
    return g_clock.load()->monotonicMs();
}

void LibSleepMs(uint32_t ms)
{
    g_clock.load()->sleepMs(ms);
}

int LibPoll(struct pollfd *fds, nfds_t count, int timeoutMs)
{
    return g_clock.load()->poll(fds, count, timeoutMs);
}

void LibWallTime(struct timespec *now)
{
    g_clock.load()->wallTime(now);
}

void SetLibStopCheck(bool (*stopRequested)())
{
    g_stopCheck.store(stopRequested);
}

bool LibStopRequested()
{
    bool (*check)() = g_stopCheck.load();
    return check && check();
}

// A pause of 2500 ms sleeps 1000, 1000 and 500, asking before each slice and once more at the end;
// a pause of 0 therefore still reports a stop.
bool LibPauseUnlessStopped(uint32_t ms)
{
    while (ms > 0) {
        if (LibStopRequested())
            return false;
        const uint32_t slice = ms < kLibStopSliceMs ? ms : kLibStopSliceMs;
        LibSleepMs(slice);
        ms -= slice;
    }
    return !LibStopRequested();
}

} // namespace kivsrv
