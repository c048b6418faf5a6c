// The management product's request followed into the agent's Settings
// (syncFromXe) and the agent's state mirrored back (mirrorStateToXe with its
// reads and write), each against the simulator in state 3 (target < 30 ms
// each); beside each, the same requests sent bare through the session.
#include "nsbenchroad.h"

#include "agentdocuments.h"
#include "global/constants.h"
#include "namespaces/nyrinterface.h"

#include <QJsonArray>

namespace {

const QString kRoot = QStringLiteral("/redfish/v1/systems/1/kivvek/");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/kivvek/settings/");
const QString kBaseline = QStringLiteral("/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/");

// The agent's Settings with nothing under way: an idle schedule and no baseline version. The sync
// rounds put it as it is; the mirror rounds add a RequestStatus to it first.
QJsonObject idleSettings()
{
    return vektest::agentSettingsDocument({{"MessageID", "Success"}, {"UriBaselineVersion", ""}, {"IgnoreWarnings", false},
                                           {"EnableAroQueuedUpdates", false}, {"AdditionalMessageIDs", QJsonArray()},
                                           {"Schedule", QJsonObject{{"ScheduleStatus", "Idle"}}}});
}

// The product's request document, alike in both measurements but for the state: "Pending" when
// seeded for the sync, "Staging" when put for the mirror.
QJsonObject product(const char *state)
{
    return QJsonObject{{"InstallState", QJsonObject{{"State", state}, {"MessageID", "Requested"},
                                                    {"AdditionalMessageIDs", QJsonArray()}}},
                       {"InstallType", "FirmwareOnly"}, {"EnableAroQueuedUpdates", false},
                       {"BaselineUri", "http://h/b.iso"},
                       {"InstallSchedule", QJsonObject{{"DateTime", "2026-06-01T11:00:00Z"},
                                                       {"ScheduleOptions", "StageImmediately"}}}};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    nsbench::Road road;
    if (!road.start())
        return 1;
    int rc = 1;
    // Puts go through the simulator's own control action, not the adapter's exchange, so they
    // never enter the request counts or the bare replay.
    const auto place = [&](const QString &path, const QJsonObject &doc) {
        return road.act(QStringLiteral("rest_put"), {{"path", path}, {"doc", doc}});
    };
    // The "Pending" request is seeded once and the sync rounds do not put it again; they reset
    // only the root and Settings documents. The managers' time of 12:00 lies an hour after the
    // request's DateTime of 11:00.
    if (road.act(QStringLiteral("namespaces_seed"), {{"server_settings", true}, {"baseline", product("Pending")}})
        && road.act(QStringLiteral("managers"), {{"datetime", "2026-06-01T12:00:00Z"}})) {
        // Declared outside the lambdas because the preparation builds it and the timed round uses
        // it. It holds the road's adapter, so it has to be gone before road.stop() destroys that
        // adapter; the end of this block sees to it.
        std::unique_ptr<CNYRInterface> nyr;
        QString etag;
        // Each round starts from an idle agent and the product's new request,
        // both already read.
        const double sync = road.measure(
            [&] {
                if (!place(kRoot, vektest::agentRootDocument()) || !place(kSettings, idleSettings()))
                    return false;
                // A new interface each round, made after the documents are put, so that nothing
                // loaded in an earlier round is reused. The two reads below run before the clock
                // and the counter start.
                nyr = std::make_unique<CNYRInterface>(road.adapter(), false, false);
                return nyr->readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false) == 0
                       && nyr->readNamespace(SETTINGS_NAMESPACE, etag, false) == 0;
            },
            [&] { return nyr->syncFromXe(etag, false) == 0; });
        // Count and replay must be taken before the next measure call, which overwrites both.
        const int syncRequests = road.lastRequestCount();
        const double syncBare = road.bare();

        // The product's request is being staged; the agent reports "Staged".
        const double mirror = road.measure(
            [&] {
                QJsonObject settings = idleSettings();
                settings.insert("RequestStatus", "Staged");
                if (!place(kRoot, vektest::agentRootDocument({{"OperationRequestor", "KivCendra"}})) || !place(kSettings, settings)
                    || !place(kBaseline, product("Staging")))
                    return false;
                // Unlike the sync's preparation, this one does not read Settings ahead of the
                // timed part.
                nyr = std::make_unique<CNYRInterface>(road.adapter(), false, false);
                return nyr->readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false) == 0;
            },
            [&] { return nyr->mirrorStateToXe(etag, false, false) == 0; });
        const int mirrorRequests = road.lastRequestCount();
        const double mirrorBare = road.bare();
        // A negative figure means that a preparation or a round failed, as measure gives up at the
        // first failure; rc then stays 1.
        if (sync < 0 || mirror < 0) {
            std::fprintf(stderr, "a round failed: %.2f %.2f\n", sync, mirror);
        } else {
            std::printf("Product synchronisation against the simulator, state 3 (plain channel), %d rounds, median\n",
                        nsbench::kRounds);
            nsbench::report("syncFromXe following a new request", sync, 30, syncRequests, syncBare);
            nsbench::report("mirrorStateToXe with its reads and write", mirror, 30, mirrorRequests, mirrorBare);
            rc = 0;
        }
    }
    road.stop();
    return rc;
}
