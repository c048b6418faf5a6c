/*
 * Puts a hand-driven clock behind the kivsrv library: the constructor installs a table of four
 * functions, and these share the mutex-guarded globals below with the object's methods. State
 * lives in the globals because the table holds plain function pointers, so a second live object
 * would share it.
 */
#include "fakelibclock.h"

#include "support/libclock.h"

#include <atomic>
#include <mutex>
#include <poll.h>

namespace vektest {
namespace {

std::mutex g_mutex;
uint64_t g_nowMs = 1000000;
std::vector<uint32_t> g_sleeps;
struct timespec g_wall = {1700000000, 0};
std::atomic<int> g_pollCap{2000};

uint64_t fakeMonotonic()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_nowMs;
}

void fakeSleep(uint32_t ms)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sleeps.push_back(ms);
    g_nowMs += ms;
}

int fakePoll(struct pollfd *fds, nfds_t count, int timeoutMs)
{
    // The real wait is capped while the fake clock gets the full time-out: with a cap of 2000, a
    // 30000 ms poll that stays silent blocks for 2 s and adds 30000. A negative time-out also ends
    // at the cap with 0, but adds nothing. The mutex is not held during the poll, so other threads
    // can still use the clock.
    const int cap = g_pollCap.load();
    const int wait = timeoutMs < 0 || timeoutMs > cap ? cap : timeoutMs;
    const int rc = ::poll(fds, count, wait);
    if (rc == 0 && timeoutMs > 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_nowMs += uint64_t(timeoutMs);
    }
    return rc;
}

void fakeWall(struct timespec *now)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    *now = g_wall;
}

const kivsrv::LibClock kFake = {fakeMonotonic, fakeSleep, fakePoll, fakeWall};

} // namespace

FakeLibClock::FakeLibClock()
{
    {
        // g_nowMs is not reset, so monotonic time never steps back between one object and the
        // next.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sleeps.clear();
        g_wall = {1700000000, 0};
    }
    g_pollCap = 2000;
    kivsrv::SetLibClock(&kFake);
}

FakeLibClock::~FakeLibClock()
{
    kivsrv::SetLibClock(nullptr);
}

uint64_t FakeLibClock::nowMs() const
{
    return fakeMonotonic();
}

void FakeLibClock::advance(uint64_t ms)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_nowMs += ms;
}

std::vector<uint32_t> FakeLibClock::sleeps() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sleeps;
}

void FakeLibClock::clearSleeps()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sleeps.clear();
}

void FakeLibClock::setWallTime(time_t seconds, long nanoseconds)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_wall = {seconds, nanoseconds};
}

void FakeLibClock::setPollCap(int ms)
{
    g_pollCap = ms;
}

} // namespace vektest
