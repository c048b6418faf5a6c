// The controller namespace cache: a typed read from a loaded cache (target
// under 5 us) beside the bare member lookup of the record it reads; and the
// first read of each of the seven namespaces through a fresh cache against
// the controller simulator in state 3 (target under 20 ms for all seven)
// beside the bare session's GETs of the seven paths. Journal off.
#include "benchroad.h"

#include "adapter/redfishlib.h"
#include "channel/pask.h"
#include "namespaces/nyrinterface.h"

#include <QCoreApplication>

namespace {

const int kRounds = 51;
const int kReadsPerRound = 20000;

double medianOf(const std::function<bool()> &round)
{
    return benchroad::medianOf(kRounds, round);
}

const char *const kSeven[] = {"KIVVEK",           "Settings",       "SystemInventory", "tasksettings",
                              "KivServerSettings", "xetasksettings", "updatetaskqueue"};

const char *const kPaths[] = {
    "/redfish/v1/systems/1/kivvek/",
    "/redfish/v1/systems/1/kivvek/settings/",
    "/redfish/v1/systems/1/kivvek/systeminventory/",
    "/redfish/v1/systems/1/kivvek/tasksettings/",
    "/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/",
    "/redfish/v1/systems/1/kivserversettings/tasksettings/",
    "/redfish/v1/updateService/updatetaskqueue/",
};

void report(const char *what, double value, const char *unit, double target, double bare)
{
    std::printf("  %-44s %9.3f %s (target < %g %s)  bare %9.3f %s  ratio %6.1fx%s\n", what, value, unit, target, unit,
                bare, unit, bare > 0 ? value / bare : 0.0, value < target ? "" : "  MISSED");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!benchroad::prepareAgent())
        return 1;
    benchroad::AgentRoad road;
    if (!road.start())
        return 1;
    CNYRAdapter &adapter = road.adapter();
    QString etag;
    int rc = 1;
    // A typed read from a loaded cache, per read.
    CNYRInterface loaded(&adapter, false, false);
    int sink = 0;
    const double typed = medianOf([&] {
        for (int i = 0; i < kReadsPerRound; ++i)
            sink += loaded.getInt(QStringLiteral("KIVVEK"), QStringLiteral("PollingIntervalInMinutes"), etag);
        return sink > 0;
    }) * 1000.0 / kReadsPerRound;
    // The bare lookup: the same member of the same record, no cache.
    const CHIntent record = loaded.getNamespaceRecord(QStringLiteral("KIVVEK"));
    const double bareTyped = medianOf([&] {
        bool ok = false;
        for (int i = 0; i < kReadsPerRound; ++i)
            sink += int(record.getLongLong(QStringLiteral("PollingIntervalInMinutes"), &ok));
        return ok;
    }) * 1000.0 / kReadsPerRound;

    // The first read of the seven through a fresh cache.
    bool allRead = true;
    const double seven = medianOf([&] {
        CNYRInterface fresh(&adapter, false, false);
        for (const char *ns : kSeven)
            allRead = fresh.readNamespace(QLatin1String(ns), etag, false) == 0 && allRead;
        return allRead;
    });
    CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
    QByteArray out;
    const double bareSeven = medianOf([&] {
        for (const char *path : kPaths)
            if (session.executeRedfishCall(QStringLiteral("rawget"), QLatin1String(path), QString(), out, etag,
                                           0) != 0)
                return false;
        return true;
    });
    if (typed < 0 || bareTyped < 0 || seven < 0 || bareSeven < 0) {
        std::fprintf(stderr, "a round failed: %.3f %.3f %.3f %.3f\n", typed, bareTyped, seven, bareSeven);
    } else {
        std::printf("Namespace cache against the simulator, state 3 (plain channel), %d rounds, median\n",
                    kRounds);
        report("typed read from a loaded cache (getInt)", typed, "us", 5, bareTyped);
        report("first read of the seven namespaces", seven, "ms", 20, bareSeven);
        std::printf("  (the cache's first read also asks whether the controller is cloud-managed, carries the\n"
                    "   product's task list into the agent's, and reads the task queue expanded)\n");
        rc = 0;
    }
    return rc;
}
