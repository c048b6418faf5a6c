// The installed vek running STATUS in the cloud-managed mode (code 86) over a
// task queue of 50 update items and a repository of 50 components, wall time
// from start to exit against the simulator in state 3 (plain channel):
// target median <= 400 ms. Beside it the REST request count of one run, of
// which the executor's own must be exactly the two expanded reads (the
// update-mode decision's read of the expanded queue comes before them), and
// the bare work: a minimal Qt program started plus that run's packets
// replayed on a plain socket with no library, and `vek -version` for the
// agent's own start and exit.
#include "arosimprocess.h"
#include "benchroad.h"
#include "global/constants.h"
#include "installedagent.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <cstdio>

namespace {

const int kRounds = 21;

bool statusRuns()
{
    const vektest::AgentRun run = vektest::runAgent({"-status"}, QProcessEnvironment(), 60000);
    const bool report = run.out.contains("Component 50)");
    if (run.status != 0 || !report)
        std::fprintf(stderr, "vek -status ended with %d: %s%s\n", run.status, run.out.constData(),
                     run.err.constData());
    return run.status == 0 && report;
}

int countGets(const QList<QJsonObject> &records, int from, const QString &path)
{
    int n = 0;
    for (int i = from; i < records.size(); ++i)
        n += records[i].value(QStringLiteral("method")).toString() == QLatin1String("GET")
            && records[i].value(QStringLiteral("path")).toString().compare(path, Qt::CaseInsensitive) == 0;
    return n;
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
    QJsonArray items;
    QJsonArray components;
    const char *const updaters[] = {"RuntimeAgent", "Uefi", "Bmc"};
    for (int i = 1; i <= 50; ++i) {
        const QString file = QStringLiteral("component%1.zip").arg(i);
        items.append(QJsonObject{{"Command", "ApplyUpdate"},
                                 {"Filename", file},
                                 {"Name", QStringLiteral("Component %1").arg(i)},
                                 {"State", "Pending"},
                                 {"UpdatableBy", QJsonArray{updaters[i % 3]}}});
        components.append(QJsonObject{{"Filename", file},
                                      {"Version", QStringLiteral("1.%1").arg(i)},
                                      {"Criticality", "Recommended"},
                                      {"Activates", i % 2 ? "Immediately" : "AfterReboot"}});
    }
    if (!benchroad::startSeeded(sim, {{"server_settings", true}, {"task_queue", items}}))
        return 1;
    QString error;
    if (!sim.act(QStringLiteral("component_repository"), {{"components", components}}, &error)) {
        std::fprintf(stderr, "repository: %s\n", qPrintable(error));
        return 1;
    }
    // The first run registers the agent and creates its records.
    if (!statusRuns())
        return 1;

    const double status = benchroad::medianOf(kRounds, [] { return statusRuns(); });
    // One more run with the journal on, to count and record its requests.
    const int from = int(sim.journal(QStringLiteral("rest")).size());
    const QList<QByteArray> packets = vektest::recordRequests(sim, [] { return statusRuns(); });
    const QList<QJsonObject> records = sim.journal(QStringLiteral("rest"));
    const int requests = int(records.size()) - from;
    const int queueReads = countGets(records, from, UPDATE_TASK_QUEUE_EXPANDED_PATH);
    const int repositoryReads = countGets(records, from, COMPONENT_REPOSITORY_EXPANDED_PATH);
    // The decision reads the expanded queue once before the executor does.
    const int executorReads = queueReads - 1 + repositoryReads;

    // The agent's own start and exit, without the controller, for scale.
    const double version = benchroad::medianOf(kRounds, [] {
        return vektest::runAgent({"-version"}, QProcessEnvironment(), 60000).status == 0;
    });
    const double qtStart = benchroad::medianOf(
        kRounds, [] { return vektest::runProgram(QStringLiteral(VEK_QT_BARE_EXECUTABLE), {}, nullptr, nullptr, 10000) == 0; });
    vektest::PlainChannelSocket plain(sim, 3);
    const double replay = plain.medianReplayMs(packets, kRounds);
    if (status < 0 || version < 0 || qtStart < 0 || replay < 0) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    const double bare = qtStart + replay;
    std::printf("The installed vek -status in the cloud-managed mode (code 86), 50 queued items, 50 repository "
                "components, simulator in state 3 (plain channel), %d rounds, median\n",
                kRounds);
    std::printf("  %-14s %8.2f ms (target <= 400 ms), %d REST requests, of which the executor's %d (target 2: "
                "expanded queue %d, expanded repository %d); bare: Qt program %.2f ms + replay of its %d packets "
                "%.2f ms = %.2f ms, ratio %.2fx%s\n",
                "vek -status", status, requests, executorReads, queueReads - 1, repositoryReads, qtStart,
                int(packets.size()), replay, bare, status / bare,
                vektest::missedUnless(status <= 400 && executorReads == 2 && queueReads == 2 && repositoryReads == 1));
    std::printf("  %-14s %8.2f ms in the same run: the agent's start and exit alone, no controller request\n",
                "vek -version", version);
    return 0;
}
