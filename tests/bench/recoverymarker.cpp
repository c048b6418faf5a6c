// What the recovery marker costs a command that has nothing else to do: the
// installed `vek -status` with "/usr/local/vek/vek_recovery.dat" present (the
// initialisation runs first: the provider registered again, no file to
// import, the marker removed), wall time from start to exit, against the
// simulator in state 3 on the host channel. Beside it the plain baseline
// doing the same work: `vek -status` without the marker, plus the provider
// registration's REST requests sent through the agent's own REST client
// (the agent's records registered again over the same channel). Target: at most 1.5
// times the baseline. The REST request counts of both runs are printed
// beside, taken in one extra run each with the simulator's journal on.
#include "agentcommandbench.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>

#include <cstdio>

namespace {

const int kRounds = 11;
const QString kMarker = QStringLiteral("/usr/local/vek/vek_recovery.dat");

bool status()
{
    return agentcommandbench::agentRuns({"-status"});
}

bool writeMarker()
{
    return vektest::writeFile(kMarker, "");
}

// The registration the initialisation asks for, from the agent's own local
// records, through the agent's REST client.
bool registration(CVEKMetadataInterface &metadata)
{
    const int rc = metadata.registerProvider(true);
    if (rc != 0)
        std::fprintf(stderr, "the registration ended with %d\n", rc);
    return rc == 0;
}

// The REST requests the simulator saw during `work`.
int restRequests(vektest::ArosimProcess &sim, const std::function<bool()> &work)
{
    sim.act(QStringLiteral("journal"), QJsonObject{{QStringLiteral("on"), true}});
    const int before = sim.journal(QStringLiteral("rest")).size();
    const bool done = work();
    const int after = sim.journal(QStringLiteral("rest")).size();
    sim.act(QStringLiteral("journal"), QJsonObject{{QStringLiteral("on"), false}});
    return done ? after - before : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    vektest::ArosimProcess sim(benchroad::installedAgentController());
    // The first run registers the agent and creates its records.
    if (!agentcommandbench::startInstalledAgent(sim))
        return 1;
    CGlobal::ensureGlobalLogger(QStringLiteral("vekbench"));
    CGlobal::initTempDirectory();
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    CNYRInterface nyr(&adapter, false, false);
    CJsonInterface store(&adapter);
    CVEKMetadataInterface metadata(&nyr, &store, false);

    const double marked = benchroad::medianOf(kRounds, writeMarker, [] {
        return status() && !QFile::exists(kMarker);
    });
    const double plain = benchroad::medianOf(kRounds, [&] { return status() && registration(metadata); });
    const int markedRest = restRequests(sim, [] { return writeMarker() && status(); });
    const int plainRest = restRequests(sim, [&] { return status() && registration(metadata); });
    sim.stop();
    if (marked < 0 || plain < 0 || markedRest < 0 || plainRest < 0) {
        std::fprintf(stderr, "a round failed: %.1f %.1f %d %d\n", marked, plain, markedRest, plainRest);
        return 1;
    }
    const double ratio = plain > 0 ? marked / plain : 0.0;
    std::printf("The recovery marker on a command with nothing else to do, state 3 (plain channel), %d rounds, "
                "median\n",
                kRounds);
    std::printf("  vek -status with the marker:             %8.2f ms, %3d REST requests\n", marked, markedRest);
    std::printf("  baseline (vek -status + registration):   %8.2f ms, %3d REST requests\n", plain, plainRest);
    std::printf("  ratio %.2fx (target <= 1.5x)%s\n", ratio, vektest::missedUnless(ratio <= 1.5));
    return 0;
}
