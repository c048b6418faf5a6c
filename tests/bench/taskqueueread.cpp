// The task-queue item reader: one item with its repository component,
// against the simulator in state 3 (plain channel); target median <= 2 ms
// in exactly 2 requests, and <= 1.2x two bare getResource calls of the same
// two paths through the same adapter.
#include "nsbenchroad.h"

#include "taskqueue/aroupdatetask.h"

#include <QJsonArray>

// The exit status tells whether the bench could run, not whether it met its targets: 1 when the
// simulator does not start, a seeding call fails or a round fails, otherwise 0.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    nsbench::Road road;
    if (!road.start())
        return 1;
    const QString item = QStringLiteral("/redfish/v1/updateService/updatetaskqueue/1/");
    const QString component = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/1/");
    int rc = 1;
    // The second seeding runs only if the first succeeded, and a failure of either skips the
    // measurements with rc still 1. The queue item's Component holds the same path the bare reads
    // fetch below.
    if (road.act(QStringLiteral("namespaces_seed"),
                 {{"task_queue", QJsonArray{QJsonObject{{"Command", "ApplyUpdate"},
                                                        {"Name", "NIC driver"},
                                                        {"Filename", "nic.zip"},
                                                        {"State", "Pending"},
                                                        {"UpdatableBy", QJsonArray{"RuntimeAgent"}},
                                                        {"ExecutionTimeoutMinutes", 30},
                                                        {"StartAfter", "2026-01-01T00:00:00Z"},
                                                        {"Component", component}}}}})
        && road.act(QStringLiteral("component_repository"),
                    {{"components", QJsonArray{QJsonObject{{"Filename", "nic.zip"},
                                                           {"Name", "NIC driver"},
                                                           {"Version", "2.1"},
                                                           {"Activates", "Immediately"},
                                                           {"Criticality", "Recommended"},
                                                           {"UpdatableBy", "RuntimeAgent"},
                                                           {"SizeBytes", 3221225472.0}}}}})) {
        CAROUpdateTask task(road.adapter());
        // A round counts as good only if the reader returns 0 and the record carries a "component"
        // child; ok is passed but not tested.
        const double read = road.measure(nullptr, [&] {
            HSharedPtr record;
            bool ok = false;
            return task.readTaskQueueItem(item, record) == 0 && record->getHIntent(QStringLiteral("component"), &ok);
        });
        // Read before the next measure call, so the figure belongs to the item reader's rounds.
        const int requests = road.lastRequestCount();
        const double twoReads = road.measure(nullptr, [&] {
            HSharedPtr a, b;
            QString etag;
            return road.adapter()->getResource(item, a, etag) == 0 && road.adapter()->getResource(component, b, etag) == 0;
        });
        // A negative median stands for a failed round, so it is caught before the division.
        if (read < 0 || twoReads < 0) {
            std::fprintf(stderr, "a round failed: %.2f %.2f\n", read, twoReads);
        } else {
            // For example, 1.80 ms against 1.60 ms gives 1.125, within the 1.2 limit.
            const double ratio = read / twoReads;
            std::printf("Task-queue item reader against the simulator, state 3 (plain channel), %d rounds, median\n",
                        nsbench::kRounds);
            // One mark covers all three targets. The test uses unrounded values, so a ratio of
            // 1.204 prints as 1.20x and still counts as missed.
            std::printf("  %-44s %7.2f ms (target <= 2 ms), %d requests (target 2); two bare getResource %7.2f ms, "
                        "ratio %.2fx (target <= 1.2x)%s\n",
                        "one item with its component", read, requests, twoReads, ratio,
                        vektest::missedUnless(read <= 2 && requests == 2 && ratio <= 1.2));
            rc = 0;
        }
    }
    // The task's scope has ended by now, so it is destroyed before the road it got its adapter
    // from stops.
    road.stop();
    return rc;
}
