// The update-mode decision over a 50-item task queue (target < 10 ms) and a
// one-member setter with its read-back (target < 5 ms), against the simulator
// in state 3; beside each, the same requests sent bare through the session.
#include "nsbenchroad.h"

#include "agentdocuments.h"
#include "global/constants.h"
#include "namespaces/nyrinterface.h"

#include <QJsonArray>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    nsbench::Road road;
    if (!road.start())
        return 1;
    QJsonArray queue;
    // Items 0 to 48 are "Complete" and only the last, item 49, is "Pending", so a search from the
    // front for open work has to pass the whole queue.
    for (int i = 0; i < 50; ++i)
        queue.append(QJsonObject{{"Name", QStringLiteral("component %1").arg(i)}, {"State", i < 49 ? "Complete" : "Pending"}});
    int rc = 1;
    if (road.act(QStringLiteral("namespaces_seed"), {{"task_queue", queue}})
        && road.act(QStringLiteral("rest_put"),
                    {{"path", "/redfish/v1/systems/1/kivvek/settings/"},
                     {"doc", vektest::agentSettingsDocument({{"EnableAroQueuedUpdates", true}, {"MessageID", ""}})}})) {
        // One interface serves all rounds of both measurements. Settings is read here, before the
        // first round, so this request is not part of the decision's count.
        CNYRInterface nyr(road.adapter(), false, false);
        QString etag;
        nyr.readNamespace(SETTINGS_NAMESPACE, etag, false);
        // Any other result fails the round and turns the figure into -1, so a different decision
        // is never timed as this one.
        const double decision = road.measure(nullptr, [&] { return nyr.shouldUseQueuedUpdate() == 86; });
        const int decisionRequests = road.lastRequestCount();
        const double decisionBare = road.bare();
        int n = 0;
        // The counter gives each round a new value, "Staging0" to "Staging100" over 101 rounds, so
        // no round sets what is already there. The bare replay repeats just the last round's
        // requests.
        const double setter = road.measure(nullptr, [&] {
            return nyr.setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging%1").arg(n++),
                                 etag) == 0;
        });
        const int setterRequests = road.lastRequestCount();
        const double setterBare = road.bare();
        if (decision < 0 || setter < 0) {
            std::fprintf(stderr, "a round failed: %.2f %.2f\n", decision, setter);
        } else {
            std::printf("Update mode and writes against the simulator, state 3 (plain channel), %d rounds, median\n",
                        nsbench::kRounds);
            nsbench::report("decision, 50-item queue (Settings loaded)", decision, 10, decisionRequests, decisionBare);
            nsbench::report("one-member setter with its read-back", setter, 5, setterRequests, setterBare);
            rc = 0;
        }
    }
    // The interface above went out of scope with its block, before the adapter it points to is
    // destroyed here. This also runs when seeding or a round failed.
    road.stop();
    return rc;
}
