// The installed vek as an administrator runs it, wall time from start to
// exit, against the controller simulator in state 3 on the host channel
// (plain channel), the agent registered and its records present:
// - `vek -status`, its REST request count beside it;
// - `vek -version` (no controller request).
// Each beside the bare work of the same run apart from our code (target: at
// most 1.5 times it; the older absolute targets, 300 ms and 100 ms, are
// said beside, though the channels' settle pauses alone can pass them): a minimal Qt program started; the platform
// programs the run starts (the controller's PCI probe pipeline, each
// `vmware -v`), started the same way; the packets the run sent, replayed
// on plain sockets, each channel opened afresh with the channel layer's
// 100 ms settle pause before its first packet; and the record files the
// run read and replaced, as often, read and parsed or replaced plainly.
// Timed with the journal off; the requests, channels, programs and record
// traffic are taken in one extra run.
#include "agentcommandbench.h"
#include "arosimprocess.h"
#include "benchroad.h"
#include "installedagent.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <cstdio>
#include <functional>

using namespace agentcommandbench;

namespace {

const int kRounds = 21;

double medianOf(const std::function<bool()> &round)
{
    return benchroad::medianOf(kRounds, round);
}

void reportStatus(const char *what, double ms, double targetMs, const RunWork &work, double bareMs, bool noRequests)
{
    // The bare work alone may pass the absolute target (each channel's
    // settle pause is part of it): the ratio is the target, the absolute
    // figure is said beside it.
    const double ratio = bareMs > 0 ? ms / bareMs : 0.0;
    std::printf("  %-13s %8.2f ms, %2d REST requests%s; bare %8.2f ms, ratio %.2fx (target <= 1.5x)%s\n", what, ms,
                work.rest, noRequests ? " (target none)" : "", bareMs, ratio,
                vektest::missedUnless(ratio <= 1.5 && (!noRequests || work.rest == 0)));
    std::printf("  %-13s absolute target <= %.0f ms: %s\n", "", targetMs,
                ms <= targetMs ? "met" : bareMs > targetMs ? "missed, the bare work alone takes longer" : "missed");
    std::printf("  %-13s bare work: %d channels (each with its 100 ms settle pause), %d packets, %d programs "
                "besides the probe, %d record reads and %d writes\n",
                "", vektest::channelCount(work.requests), int(work.requests.size()), int(work.programs.size()),
                work.records.readCount(), work.records.writeCount());
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    vektest::ArosimProcess sim(benchroad::installedAgentController());
    if (!startInstalledAgent(sim))
        return 1;

    const double status = medianOf([] { return agentRuns({"-status"}); });
    const double version = medianOf([] { return agentRuns({"-version"}); });
    RunWork statusWork, versionWork;
    if (!observe(sim, {"-status"}, statusWork) || !observe(sim, {"-version"}, versionWork)) {
        std::fprintf(stderr, "an observed run failed\n");
        return 1;
    }
    const double statusBare = medianOf([&] { return bareRound(sim, statusWork); });
    const double versionBare = medianOf([&] { return bareRound(sim, versionWork); });
    const double qtStart = medianOf([] { return programRuns(QStringLiteral(VEK_QT_BARE_EXECUTABLE)); });
    const double trueStart = medianOf([] { return programRuns(QStringLiteral("/bin/true")); });
    if (status < 0 || version < 0 || statusBare < 0 || versionBare < 0 || qtStart < 0 || trueStart < 0) {
        std::fprintf(stderr, "a round failed: %.1f %.1f %.1f %.1f %.1f %.1f\n", status, version, statusBare, versionBare, qtStart, trueStart);
        return 1;
    }
    std::printf("The installed vek, start to exit, simulator in state 3 (plain channel), %d rounds, median\n", kRounds);
    reportStatus("vek -status", status, 300, statusWork, statusBare, false);
    reportStatus("vek -version", version, 100, versionWork, versionBare, true);
    std::printf("  (a minimal Qt program alone starts in %.2f ms, /bin/true in %.2f ms)\n", qtStart, trueStart);
    return 0;
}
