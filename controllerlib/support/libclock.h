#pragma once
// The one clock of the controller client library: every wait (retry pauses,
// device reads, verify loops) and every time limit goes through here, so tests
// can replace real time with a clock of their own. Limits use the monotonic
// clock: a change of the wall clock neither cuts nor stretches them.
#include <cstdint>
#include <ctime>
#include <poll.h>

namespace kivsrv {

struct LibClock
{
    uint64_t (*monotonicMs)();                                  // for limits
    void (*sleepMs)(uint32_t ms);                               // pauses
    int (*poll)(struct pollfd *fds, nfds_t count, int timeoutMs); // waits for a device
    void (*wallTime)(struct timespec *now);                     // time stamps
};

// Installs a clock (its members must all be set); nullptr restores real time.
// The clock must outlive its use.
void SetLibClock(const LibClock *clock);
const LibClock &SystemLibClock();

uint64_t LibMonotonicMs();
void LibSleepMs(uint32_t ms);
int LibPoll(struct pollfd *fds, nfds_t count, int timeoutMs);
void LibWallTime(struct timespec *now);

// The process's stop request, as its owner sees it (a service told to stop):
// while it answers true, the library's waits end within a slice and no
// further try (a repeated open, reset or read) starts. nullptr (the
// default) means no stop ever comes.
void SetLibStopCheck(bool (*stopRequested)());
bool LibStopRequested();
// A pause of `ms` taken in slices of at most 1 s, ended by a stop request;
// false when it was cut short.
bool LibPauseUnlessStopped(uint32_t ms);
// The longest single wait the library takes while a stop may come.
constexpr uint32_t kLibStopSliceMs = 1000;

} // namespace kivsrv
