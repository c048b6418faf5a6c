// The installed vek as an administrator runs it, wall time from start to
// exit, against the controller simulator in state 3 on the host channel
// (plain channel), the agent registered as a service and its records
// present:
// - `vek -status` with the service running (the usual case), then with the
//   service stopped by `vek -stop`, each with its REST request count;
// - `vek -version` (no controller request).
// Each beside the bare work of the same run apart from our code (target: at
// most 1.5 times it; the older absolute targets, 300 ms and 100 ms, are
// said beside, though the channels' settle pauses alone can pass them): a minimal Qt program started; the platform
// programs the run starts (the controller's PCI probe pipeline, each
// `vmware -v`), started the same way; the packets the run sent, replayed
// on plain sockets, each channel opened afresh with the channel layer's
// 100 ms settle pause before its first packet; and the record files the
// run read and replaced, as often, read and parsed or replaced plainly.
// The first `vek -status` of the fresh install registers and starts the
// service through daemon control (its stand-in starts the installed agent)
// and sits through the start verb's fixed 20 s wait: said once, beside.
// Timed with the journal off; the requests, channels, programs and record
// traffic are taken in one extra run. The bench runs in a PID namespace of
// its own, so no service it started outlives it.
#include "agentcommandbench.h"
#include "arosimprocess.h"
#include "benchroad.h"
#include "hermetic.h"
#include "installedagent.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

#include <cstdio>
#include <functional>

using namespace agentcommandbench;

namespace {

const int kRounds = 21;
const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");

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
    std::printf("  %-21s %8.2f ms, %2d REST requests%s; bare %8.2f ms, ratio %.2fx (target <= 1.5x)%s\n", what, ms,
                work.rest, noRequests ? " (target none)" : "", bareMs, ratio,
                vektest::missedUnless(bareMs > 0 && ratio <= 1.5 && (!noRequests || work.rest == 0)));
    std::printf("  %-21s absolute target <= %.0f ms: %s\n", "", targetMs,
                ms <= targetMs ? "met" : bareMs > targetMs ? "missed, the bare work alone takes longer" : "missed");
    std::printf("  %-21s bare work: %d channels (each with its 100 ms settle pause), %d packets, %d programs "
                "besides the probe, %d record reads and %d writes\n",
                "", vektest::channelCount(work.requests), int(work.requests.size()), int(work.programs.size()),
                work.records.readCount(), work.records.writeCount());
}

// The pid file names a process of the installed agent.
bool serviceRuns()
{
    const int pid = vektest::readFile(kPidFile).toInt();
    return pid > 0 &&
           QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == vektest::installedAgentPath();
}

// The service's first pass has ended (it then only waits for the next one).
bool firstPassDone()
{
    return vektest::findLogRecord(vektest::agentLogRecords(QStringLiteral("vekservice")),
                                  QStringLiteral("PollingIntervalInMinutes=")) >= 0;
}

bool waitFor(int limitMs, const std::function<bool()> &done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limitMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

struct StatusFigures
{
    double ms = -1, bareMs = -1;
    RunWork work;
};

bool measureStatus(vektest::ArosimProcess &sim, StatusFigures &figures)
{
    figures.ms = medianOf([] { return agentRuns({"-status"}); });
    if (!observe(sim, {"-status"}, figures.work)) {
        std::fprintf(stderr, "an observed -status failed\n");
        return false;
    }
    figures.bareMs = medianOf([&] { return bareRound(sim, figures.work); });
    return figures.ms >= 0 && figures.bareMs >= 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    const std::string pidNamespace = vektest::enterPrivatePidNamespace();
    if (!pidNamespace.empty()) {
        std::fprintf(stderr, "cannot enter a private PID namespace: %s\n", pidNamespace.c_str());
        return 2;
    }
    QCoreApplication app(argc, argv);
    vektest::ArosimProcess sim(benchroad::installedAgentController());
    double firstMs = -1;
    if (!startInstalledAgent(sim, true, &firstMs))
        return 1;
    if (!serviceRuns() || !waitFor(30000, firstPassDone)) {
        std::fprintf(stderr, "the first -status did not leave a running service\n");
        return 1;
    }
    // The rest of the first pass is local and quick.
    QThread::msleep(500);

    StatusFigures running, stopped;
    if (!measureStatus(sim, running))
        return 1;
    const double version = medianOf([] { return agentRuns({"-version"}); });
    RunWork versionWork;
    if (!observe(sim, {"-version"}, versionWork)) {
        std::fprintf(stderr, "an observed -version failed\n");
        return 1;
    }
    const double versionBare = medianOf([&] { return bareRound(sim, versionWork); });

    if (!agentRuns({"-stop"}) || !waitFor(15000, [] { return !serviceRuns(); })) {
        std::fprintf(stderr, "vek -stop did not stop the service\n");
        return 1;
    }
    if (!measureStatus(sim, stopped))
        return 1;
    const double qtStart = medianOf([] { return programRuns(QStringLiteral(VEK_QT_BARE_EXECUTABLE)); });
    const double trueStart = medianOf([] { return programRuns(QStringLiteral("/bin/true")); });
    if (version < 0 || versionBare < 0 || qtStart < 0 || trueStart < 0) {
        std::fprintf(stderr, "a round failed: %.1f %.1f %.1f %.1f\n", version, versionBare, qtStart, trueStart);
        return 1;
    }
    std::printf("The installed vek, start to exit, simulator in state 3 (plain channel), %d rounds, median\n", kRounds);
    reportStatus("vek -status, running", running.ms, 300, running.work, running.bareMs, false);
    reportStatus("vek -status, stopped", stopped.ms, 300, stopped.work, stopped.bareMs, false);
    reportStatus("vek -version", version, 100, versionWork, versionBare, true);
    std::printf("  (the fresh install's first vek -status, which registers and starts the service and sits through "
                "the start verb's fixed 20 s wait: %.0f ms, once)\n",
                firstMs);
    std::printf("  (a minimal Qt program alone starts in %.2f ms, /bin/true in %.2f ms)\n", qtStart, trueStart);
    return 0;
}
