// The application object's class-wide wait: one cycle of event processing and
// one whole sleep, a further cycle only after a sleep cut short.
#include "application/kivtoolsapplication.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

struct Sleep
{
    long seconds;
    long nanoseconds;
    bool eventSeen;
};

std::vector<Sleep> g_sleeps;
int g_cutShort = 0; // how many of the next sleeps a signal cuts short
bool g_eventSeen = false;

int recordSleep(const struct timespec *request, struct timespec *remaining)
{
    g_sleeps.push_back({long(request->tv_sec), request->tv_nsec, g_eventSeen});
    if (g_cutShort > 0) {
        --g_cutShort;
        *remaining = *request;
        errno = EINTR;
        return -1;
    }
    return 0;
}

class WaitMilliseconds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_sleeps.clear();
        g_cutShort = 0;
        g_eventSeen = false;
        CKIVTOOLSApplication::setSleepFunction(&recordSleep);
    }
    void TearDown() override { CKIVTOOLSApplication::setSleepFunction(nullptr); }
};

} // namespace

TEST_F(WaitMilliseconds, SleepsTheWholeTimeOnceAfterTheEvents)
{
    const struct
    {
        int ms;
        long seconds;
        long nanoseconds;
    } cases[] = {{1500, 1, 500000000}, {20000, 20, 0}, {999, 0, 999000000}, {0, 0, 0}, {-5, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        g_sleeps.clear();
        g_eventSeen = false;
        QTimer::singleShot(0, [] { g_eventSeen = true; });
        CKIVTOOLSApplication::waitMilliseconds(c.ms);
        ASSERT_EQ(g_sleeps.size(), 1u);
        EXPECT_EQ(g_sleeps[0].seconds, c.seconds);
        EXPECT_EQ(g_sleeps[0].nanoseconds, c.nanoseconds);
        EXPECT_TRUE(g_sleeps[0].eventSeen); // pending events ran before the sleep
    }
}

TEST_F(WaitMilliseconds, SleepCutShortBringsAFurtherCycle)
{
    g_cutShort = 2;
    CKIVTOOLSApplication::waitMilliseconds(60000);
    ASSERT_EQ(g_sleeps.size(), 3u);
    for (const Sleep &sleep : g_sleeps)
        EXPECT_EQ(sleep.seconds, 60); // each cycle sleeps the whole time again
}

TEST_F(WaitMilliseconds, DefaultIsTheSystemSleep)
{
    CKIVTOOLSApplication::setSleepFunction(nullptr);
    EXPECT_EQ(CKIVTOOLSApplication::sleepFunction(), &::nanosleep);
    QElapsedTimer timer;
    timer.start();
    CKIVTOOLSApplication::waitMilliseconds(40);
    EXPECT_GE(timer.elapsed(), 40);
    EXPECT_TRUE(g_sleeps.empty());
}
