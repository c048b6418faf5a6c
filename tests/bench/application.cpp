// The application object's calls on the service's every polling pass, with
// nothing to do: setServiceState with the state already stored (target
// median <= 2 ms), initialiseDatabases with all three records present
// (<= 2 ms) and isSelfUpdateInProgress with SelfUpdateStatus "None" and
// IsSelfUpdate false (<= 1 ms, no controller request). Each figure stands
// beside the bare loop: the same record files read and parsed directly.
#include "benchroad.h"

#include "application/kivtoolsapplication.h"
#include "channel/pask.h"
#include "records/recordfile.h"
#include "security/security.h"

#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

namespace {

// Each figure takes this many rounds of its body and then as many of its bare loop; the odd count
// leaves one middle sample for the median.
const int kRounds = 201;

// One table row: the agent call under test and the plain record reads it is compared with. The
// callables capture locals of main by reference, so a row must not outlive the block that builds
// it.
struct Figure
{
    const char *name;
    double targetMs;
    std::function<void()> body;
    std::function<void()> bare;
};

} // namespace

int main(int argc, char **argv)
{
    // Comes first because it enters the private namespace; the /opt/vek paths made or written
    // below then belong to that namespace.
    if (!benchroad::prepareAgent())
        return 1;
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));

    vektest::ArosimProcess::Options options = vektest::benchSimulatorOptions(3);
    // The request counts below are differences in the length of this journal.
    options.journal = true;
    vektest::ArosimProcess sim(options);
    if (!vektest::startBenchSimulator(sim))
        return 1;
    PaskInitialize(nullptr);
    PaskSetSecurityDisabled();

    int rc = 0;
    {
        // The inner block destroys the application object before the channel module is terminated
        // below.
        CKIVTOOLSApplication app(argc, argv, false, true, false);
        CGlobal::s_appDir = QDir(QStringLiteral("/opt/vek/bin"));
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            app.recordInterface()->ensureRecordInitialised(QLatin1String(name));
        CVEKMetadataInterface *metadata = app.metadata();
        // The chain stops at the first non-zero result. A failure sets rc rather than returning,
        // so the channel clean-up at the end still runs.
        if (metadata->registerProvider(true) != 0 ||
            metadata->setString(QStringLiteral("KIVVEK"), QStringLiteral("ServiceState"), QStringLiteral("Running")) != 0 ||
            metadata->setString(QStringLiteral("KIVVEK"), QStringLiteral("SelfUpdateStatus"), QStringLiteral("None")) != 0 ||
            metadata->setBool(QStringLiteral("KIVVEK"), QStringLiteral("IsSelfUpdate"), false) != 0) {
            std::fprintf(stderr, "set-up failed\n");
            rc = 1;
        } else {
            // One untimed call, so the timed ones find the records already in place.
            app.initialiseDatabases();
            // Volatile, so the compiler cannot drop results that nothing else uses.
            volatile int sink = 0;
            // Loads the whole record on each call, so the bare loop with two CVEKData members
            // reads that file twice.
            const auto readMember = [&](const char *recordClass, const char *key) {
                const HSharedPtr record = CRecordFile::load(QLatin1String(recordClass));
                bool ok = false;
                sink = sink + (record ? record->getString(QLatin1String(key), &ok).size() : 0);
            };
            const Figure figures[] = {
                {"setServiceState, unchanged", 2, [&] { sink = sink + app.setServiceState(QStringLiteral("running")); },
                 [&] { readMember("CVEKData", "ServiceState"); }},
                {"initialiseDatabases, all present", 2, [&] { app.initialiseDatabases(); },
                 [&] {
                     readMember("CVEKData", "Mode");
                     readMember("CVEKSettingsData", "RequestStatus");
                     readMember("CSystemInventory", "NodeStatus");
                 }},
                {"isSelfUpdateInProgress, none", 1, [&] { sink = sink + app.isSelfUpdateInProgress(); },
                 [&] {
                     readMember("CVEKData", "SelfUpdateStatus");
                     readMember("CVEKData", "IsSelfUpdate");
                 }},
            };
            std::printf("Application object, nothing to do, %d rounds, median\n", kRounds);
            for (const Figure &f : figures) {
                const int from = sim.journal(QStringLiteral("rest")).size();
                const double ms = vektest::medianMs(kRounds, f.body);
                // Taken before the bare loop starts, so it counts the requests of all 201 body
                // rounds together, not per round.
                const int requests = sim.journal(QStringLiteral("rest")).size() - from;
                const double bare = vektest::medianMs(kRounds, f.bare);
                // A single request in any round misses the target, however fast the median: 0.4 ms
                // against 2 ms with 1 request is a miss. A miss is only printed; rc stays 0.
                const bool met = ms <= f.targetMs && requests == 0;
                std::printf("  %-34s %7.3f ms, %d controller requests (target <= %.0f ms, none); bare record reads "
                            "%7.3f ms, ratio %.2fx%s\n",
                            f.name, ms, requests, f.targetMs, bare, bare > 0 ? ms / bare : 0.0,
                            vektest::missedUnless(met));
            }
        }
    }
    PaskClearSecurityDisabled();
    PaskTerminate();
    return rc;
}
