// The polling pass on a fake clock over the simulated controller: automode at
// the first pass, then at the first pass after the one that ended with the
// polling interval passed.
#include "appfixture.h"

#include <QDirIterator>

namespace vektest {
bool casesBuildCoreApplication()
{
    return true;
}
} // namespace vektest

namespace {

using apptest::AppTest;

// Automode runs so far: each one logs its update-mode line, in whichever log
// file it reopened.
int automodeRuns()
{
    int n = 0;
    QDirIterator it(QStringLiteral("/opt/vek/tmp"), {QStringLiteral("*.log")}, QDir::Files);
    while (it.hasNext())
        n += QString::fromUtf8(vektest::readFile(it.next())).count(QStringLiteral("Mode of update is detected as"));
    return n;
}

class PollPass : public AppTest
{
};

TEST_F(PollPass, AutomodeAtTheFirstPassAndAfterTheInterval)
{
    registerAgent();
    qint64 now = 1000;
    m_app->pollState().clock = [&now]() { return now; };
    const int interval =
        metadata()->getInt(QStringLiteral("KIVVEK"), QStringLiteral("PollingIntervalInMinutes"));
    ASSERT_GT(interval, 0);
    const qint64 T = qint64(interval) * 60000;
    const int before = automodeRuns();
    const struct
    {
        qint64 at; // since the first pass
        int runs;  // automode runs after this pass
    } passes[] = {
        {0, 1},          // first pass
        {5000, 1},       // well inside the interval
        {T - 2, 1},      // ends with T - 1 on the timer: not yet
        {T + 3000, 1},   // ends past T, compares the stored T - 1: not yet
        {T + 8000, 2},   // the stored reading reached T: automode
        {T + 13000, 2},  // timer restarted
    };
    for (const auto &p : passes) {
        SCOPED_TRACE(p.at);
        now = 1000 + p.at;
        m_app->pollOnce();
        EXPECT_EQ(automodeRuns() - before, p.runs);
    }
}

} // namespace
