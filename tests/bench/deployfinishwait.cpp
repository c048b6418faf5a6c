// The CPU time of the installed `vek -deployfinish` while it waits for an
// engine that is still installing: the engine stand-in runs detached for
// 30 s (its install already under way), the agent polls it every 10 s. The
// wait's share is the whole run's CPU time less that of the same run whose
// engine has already gone (median of three). Beside it `sleep 30`, the plain
// tool that waits as long. Target: at most 50 ms of CPU over the 30 s. CPU
// times are those of the waited-for children (the launcher and the agent),
// user and system together.
#include "agentcommandbench.h"
#include "fakeengine.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <sys/resource.h>

namespace {

using agentcommandbench::kRootPath;
using agentcommandbench::kSettingsPath;

const int kHoldMs = 30000;

double childrenCpuMs()
{
    struct rusage usage;
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// An engine whose install ends after `holdMs`, run from the agent's staging
// directory as staging leaves it (the agent waits only for its engine);
// false when it did not start.
bool startEngine(vektest::HeldInstall &engine, int holdMs)
{
    const QString scenario = QStringLiteral("/tmp/bench-hold.json");
    const QString program = vektest::agentStagingDirectory() + QStringLiteral("/x64/kivruk_bin_x64");
    return vektest::writeFile(scenario,
                              QJsonDocument(QJsonObject{{"hold", QJsonObject{{"delayMs", holdMs}}}}).toJson())
        && vektest::placeProgram(vektest::FakeEngine::standInProgram(), program)
        && engine.start(program, scenario, QStringLiteral("/tmp/bench-hold-journal.jsonl"));
}

// One `vek -deployfinish` on a request left at Installing with the engine
// `pid`; its CPU milliseconds, -1 when it could not run.
double deployFinishCpu(vektest::ArosimProcess &sim, qint64 pid, double *wallMs)
{
    if (!vektest::writeFile(QStringLiteral("/usr/local/vek/vek_recovery.dat"), "")
        || !agentcommandbench::change(sim, kRootPath, QStringLiteral("CVEKData"), {{"KIVRUKPID", int(pid)}, {"IsSelfUpdate", false}})
        || !agentcommandbench::change(sim, kSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Installing"}}))
        return -1;
    const double before = childrenCpuMs();
    const vektest::AgentRun run = vektest::runAgent({"-deployfinish"}, QProcessEnvironment(), kHoldMs * 3);
    if (!run.finished) {
        std::fprintf(stderr, "vek -deployfinish did not end\n");
        return -1;
    }
    if (wallMs)
        *wallMs = double(run.ms);
    return childrenCpuMs() - before;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    vektest::ArosimProcess sim(benchroad::installedAgentController());
    if (!agentcommandbench::startInstalledAgent(sim))
        return 1;

    std::vector<double> gone;
    for (int i = 0; i < 3; ++i) {
        vektest::HeldInstall engine;
        // Gone (and reaped) before the agent looks.
        if (!startEngine(engine, 0) || !engine.waitGone(5000))
            return 1;
        gone.push_back(deployFinishCpu(sim, engine.pid(), nullptr));
    }
    const double goneCpu = vektest::median(gone);
    vektest::HeldInstall engine;
    double wall = 0;
    const double waitingCpu = startEngine(engine, kHoldMs) ? deployFinishCpu(sim, engine.pid(), &wall) : -1;
    const double sleepBefore = childrenCpuMs();
    QElapsedTimer t;
    t.start();
    const bool slept = vektest::runProgram(QStringLiteral("sleep"), {QString::number(kHoldMs / 1000)}, nullptr,
                                           nullptr, kHoldMs * 2)
        == 0;
    const double sleepWall = vektest::elapsedMs(t);
    const double sleepCpu = childrenCpuMs() - sleepBefore;
    sim.stop();
    if (goneCpu < 0 || waitingCpu < 0 || !slept) {
        std::fprintf(stderr, "a run failed: %.1f %.1f %d\n", goneCpu, waitingCpu, slept);
        return 1;
    }
    // Below zero when the wait costs less than the runs' own spread.
    const double waitShare = waitingCpu - goneCpu;
    std::printf("vek -deployfinish waiting %d s for a running engine (10 s polls), CPU of user and system\n",
                kHoldMs / 1000);
    std::printf("  the whole run:                 %8.1f ms CPU in %8.0f ms\n", waitingCpu, wall);
    std::printf("  the same run, engine gone:     %8.1f ms CPU (median of 3)\n", goneCpu);
    std::printf("  the wait's share:              %+8.1f ms CPU (target <= 50 ms)%s\n", waitShare,
                vektest::missedUnless(waitShare <= 50));
    std::printf("  sleep %d:                      %8.1f ms CPU in %8.0f ms; the wait's share %.1fx its CPU\n",
                kHoldMs / 1000, sleepCpu, sleepWall, sleepCpu > 0 ? qMax(0.0, waitShare) / sleepCpu : 0.0);
    return 0;
}
