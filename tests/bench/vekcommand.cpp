// The installed vek as an administrator runs it, wall time from start to
// exit, against the controller simulator in state 3 on the host channel
// (plain channel), the agent registered and its records present:
// - `vek -status` (target median <= 300 ms), its REST request count beside
//   it, beside the bare work: a minimal Qt program started plus the packets
//   that one run sent, replayed on a plain socket with no library;
// - `vek -version` (target median <= 100 ms, no controller request), beside
//   starting /bin/true and a minimal Qt program.
// Timed with the journal off; the requests are counted in one extra run with
// it on.
#include "arosimprocess.h"
#include "benchroad.h"
#include "installedagent.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <cstdio>
#include <functional>

namespace {

const int kRounds = 21;

double medianOf(const std::function<bool()> &round)
{
    return benchroad::medianOf(kRounds, round);
}

bool agentRuns(const QStringList &args)
{
    const vektest::AgentRun run = vektest::runAgent(args, QProcessEnvironment(), 60000);
    if (run.status != 0)
        std::fprintf(stderr, "vek %s ended with %d: %s%s\n", qPrintable(args.join(' ')), run.status,
                     run.out.constData(), run.err.constData());
    return run.status == 0;
}

// REST requests and channel connections in the journal so far.
struct Counts
{
    int rest = 0;
    int connections = 0;
    Counts operator-(const Counts &o) const { return {rest - o.rest, connections - o.connections}; }
};

Counts counted(vektest::ArosimProcess &sim)
{
    return {int(sim.journal(QStringLiteral("rest")).size()), int(sim.journal(QStringLiteral("connect")).size())};
}

bool programRuns(const QString &program)
{
    return vektest::runProgram(program, {}, nullptr, nullptr, 10000) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    if (!benchroad::installAgent())
        return 1;
    vektest::ArosimProcess sim(benchroad::installedAgentController());
    if (!benchroad::startSeeded(sim, {{"server_settings", true}, {"task_queue", QJsonArray()}}))
        return 1;
    // The first run registers the agent and creates its records.
    if (!agentRuns({"-status"}))
        return 1;

    const double status = medianOf([] { return agentRuns({"-status"}); });
    const Counts statusCounts = counted(sim);
    const QList<QByteArray> statusPackets = vektest::recordRequests(sim, [] { return agentRuns({"-status"}); });
    const Counts statusRun = counted(sim) - statusCounts;
    const double version = medianOf([] { return agentRuns({"-version"}); });
    const Counts versionCounts = counted(sim);
    vektest::recordRequests(sim, [] { return agentRuns({"-version"}); });
    const Counts versionRun = counted(sim) - versionCounts;

    const double trueStart = medianOf([] { return programRuns(QStringLiteral("/bin/true")); });
    const double qtStart = medianOf([] { return programRuns(QStringLiteral(VEK_QT_BARE_EXECUTABLE)); });
    vektest::PlainChannelSocket plain(sim, 3);
    const double replay = plain.medianReplayMs(statusPackets, kRounds);
    if (status < 0 || version < 0 || trueStart < 0 || qtStart < 0 || replay < 0) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    const double statusBare = qtStart + replay;
    std::printf("The installed vek, start to exit, simulator in state 3 (plain channel), %d rounds, median\n", kRounds);
    std::printf("  %-14s %8.2f ms, %2d REST requests (target <= 300 ms); bare: Qt program %.2f ms + replay of its "
                "%d packets %.2f ms = %.2f ms, ratio %.2fx%s\n",
                "vek -status", status, statusRun.rest, qtStart, int(statusPackets.size()), replay, statusBare,
                status / statusBare, vektest::missedUnless(status <= 300));
    std::printf("  %-14s %8.2f ms, %2d REST requests (target <= 100 ms, none); bare: /bin/true %.2f ms, ratio "
                "%.2fx; Qt program %.2f ms, ratio %.2fx%s\n",
                "vek -version", version, versionRun.rest, trueStart, version / trueStart, qtStart, version / qtStart,
                vektest::missedUnless(version <= 100 && versionRun.rest == 0));
    // Every channel the agent opens costs the channel layer's fixed settle
    // pause of 100 ms before its first packet.
    std::printf("  channel connections per run: vek -status %d, vek -version %d (each opened with a 100 ms settle "
                "pause)\n",
                statusRun.connections, versionRun.connections);
    return 0;
}
