// The data-store adapter over the controller simulator in the Production
// state (plain channel): a one-member PATCH with its read-back (target median
// <= 5 ms) and the seven reads of one synchronisation, root to task queue
// (target <= 30 ms). Beside each, the bare loop of the same requests through
// the session's executeRedfishCall, so the adapter's own cost (lock, JSON,
// records) shows. Journal off.
#include "benchroad.h"

#include "adapter/redfishlib.h"
#include "channel/pask.h"
#include "records/arotaskqueuens.h"

#include <QCoreApplication>

namespace {

const int kRounds = 101;

double medianOf(const std::function<bool()> &round)
{
    return benchroad::medianOf(kRounds, round);
}

const char *const kReads[] = {
    "/redfish/v1/systems/1/kivvek/",
    "/redfish/v1/systems/1/kivvek/settings/",
    "/redfish/v1/systems/1/kivvek/tasksettings/",
    "/redfish/v1/systems/1/kivvek/systeminventory/",
    "/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/",
    "/redfish/v1/systems/1/kivserversettings/tasksettings/",
    "/redfish/v1/updateService/updatetaskqueue/",
};

// Request states the Settings check accepts, each patch another than the last.
QString nextState(int n)
{
    static const char *const kStates[] = {"Staging", "Staged", "Pending", "Idle"};
    return QLatin1String(kStates[n % 4]);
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
    CHIntent source;
    int n = 0;
    const double patch = medianOf([&] {
        source.setString(QStringLiteral("RequestStatus"), nextState(n++));
        return adapter.patchSettingsField(source, QStringLiteral("RequestStatus"), 3, etag) == 0;
    });
    const double reads = medianOf([&] {
        CKIVToolsNS r;
        CKIVToolsSettingsNS s;
        CTaskSettingsNS t;
        CKIVToolsSystemInventoryNS i;
        COperatingSystemSettingsNS b;
        CXETaskSettingsNS x;
        CAROTaskQueueNS q;
        return adapter.getRootNamespace(r, etag) == 0 && adapter.getSettings(s, etag) == 0
            && adapter.getTaskSettings(t, etag) == 0 && adapter.getSystemInventory(i, etag) == 0
            && adapter.getBaselineSettings(b, etag) == 0 && adapter.getXeTaskSettings(x, etag) == 0
            && adapter.getTaskQueue(q, etag) == 0;
    });
    // The bare loop: the same requests through the session alone.
    CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
    QByteArray out;
    const double barePatch = medianOf([&] {
        const QString body = QStringLiteral("{\"RequestStatus\":\"%1\"}").arg(nextState(n++));
        return session.executeRedfishCall(QStringLiteral("rawpatch"), QLatin1String(kReads[1]), body, out, etag, 0) == 0
            && session.executeRedfishCall(QStringLiteral("rawget"), QLatin1String(kReads[1]), QString(), out, etag, 0) == 0;
    });
    const double bareReads = medianOf([&] {
        for (const char *path : kReads)
            if (session.executeRedfishCall(QStringLiteral("rawget"), QLatin1String(path), QString(), out, etag, 0) != 0)
                return false;
        return true;
    });
    if (patch < 0 || reads < 0 || barePatch < 0 || bareReads < 0) {
        std::fprintf(stderr, "a round failed: %.2f %.2f %.2f %.2f\n", patch, reads, barePatch, bareReads);
    } else {
        std::printf("Data-store adapter against the simulator, state 3 (plain channel), %d rounds, median\n",
                    kRounds);
        std::printf("  one-member PATCH + read-back: adapter %6.2f ms (target <= 5 ms)%s, %.2fx the bare "
                    "session's %.2f ms\n",
                    patch, vektest::missedUnless(patch <= 5), patch / barePatch, barePatch);
        std::printf("  seven reads, root to queue:   adapter %6.2f ms (target <= 30 ms)%s, %.2fx the bare "
                    "session's %.2f ms\n",
                    reads, vektest::missedUnless(reads <= 30), reads / bareReads, bareReads);
        std::printf("  nearest plain counterpart: the same requests through the session alone; the channel's\n"
                    "  own share against a plain socket is in bench_sessionrest and bench_restchannel\n");
        rc = 0;
    }
    return rc;
}
