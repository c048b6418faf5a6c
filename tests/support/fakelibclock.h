#pragma once
// A replacement for the controller library's clock: sleeps advance a fake
// monotonic time at once (and are recorded), polls wait for real at most the
// poll cap and then count as having waited their whole time-out, and the wall
// clock is fixed. One per process at a time; the destructor restores real time.
#include <cstdint>
#include <ctime>
#include <vector>

namespace vektest {

class FakeLibClock
{
public:
    FakeLibClock();
    ~FakeLibClock();
    FakeLibClock(const FakeLibClock &) = delete;
    FakeLibClock &operator=(const FakeLibClock &) = delete;

    uint64_t nowMs() const;
    void advance(uint64_t ms);
    std::vector<uint32_t> sleeps() const; // every sleep asked for, in order
    void clearSleeps();
    void setWallTime(time_t seconds, long nanoseconds);
    // The most a poll really waits before it counts as timed out: long enough
    // by default (2 s) for a peer that answers, short for tests of silence.
    void setPollCap(int ms);
};

} // namespace vektest
