// The metadata interface over the whole stack against the controller
// simulator in the Production state (security state 3): one request-state
// write with its mirror into the management product (target <= 14 requests
// and < 100 ms), one granular progress step (target < 30 ms) and one
// synchronisation of every namespace into the local records (target
// < 50 ms). Each figure stands beside the bare loop: the same requests,
// replayed from the simulator's journal through the session alone, so the
// ratio shows what the interface, the cache, the records and the record
// files cost on top of the exchanges. "--requests" lists the requests counted.
#include "adapter/nyradapter.h"
#include "adapter/redfishlib.h"
#include "arosimprocess.h"
#include "channel/pask.h"
#include "commands/commandexecutor.h"
#include "datafiles.h"
#include "global/cglobal.h"
#include "records/namespacerecords.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// An odd count, so one middle sample exists. Rounds alternate by index, which gives 26 even rounds
// and 25 odd ones.
const int kRounds = 51;
const QString kBaseline = QStringLiteral("/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/");


// Lets main call the status writes inherited from CCommandExecutor directly, without a real
// command around them. execute() does no work and is not called here.
class Writer : public CCommandExecutor
{
public:
    explicit Writer(CVEKMetadataInterface *metadata) : CCommandExecutor(true, false, metadata) {}
    int execute() override { return 0; }
    bool isCommandAllowed() override { return true; }
};

// One journaled REST call in the form executeRedfishCall takes, so it can be sent again unchanged.
struct Request
{
    QString operation;
    QString path;
    QString body;
};

// The REST requests journaled from record `from` on, session log-ins left out.
std::vector<Request> journaled(vektest::ArosimProcess &sim, int from)
{
    std::vector<Request> out;
    // The journal only grows between two reads here, so skipping the `from` records taken before a
    // round leaves just that round's requests, in the order they were sent.
    for (const QJsonObject &r : sim.journal(QStringLiteral("rest")).mid(from)) {
        const QString path = r.value("path").toString();
        if (path.contains(QLatin1String("SessionService"), Qt::CaseInsensitive))
            continue;
        const QString query = r.value("query").toString();
        // A GET of /redfish/v1/x with the query a=1 becomes the operation "rawget" and the path
        // "/redfish/v1/x?a=1". Without a query no question mark is added.
        out.push_back({QStringLiteral("raw") + r.value("method").toString().toLower(),
                       query.isEmpty() ? path : path + QLatin1Char('?') + query, r.value("body").toString()});
    }
    return out;
}

// Runs the round kRounds times and returns the median in milliseconds, or -1 as soon as one round
// reports failure. The round gets its index so that it can alternate between two variants.
double medianOf(const std::function<bool(int)> &round)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (!round(i))
            return -1;
        times.push_back(vektest::elapsedMs(t));
    }
    return vektest::median(times);
}

// One line of the result table with its target and the round to run. The times start at -1, so a
// figure that was never timed reads as failed.
struct Figure
{
    const char *name;
    double targetMs;
    int targetRequests; // 0: none
    std::function<bool(int)> round;
    // The larger count of the two counted rounds, so the request target is held against the worse
    // one.
    size_t requests = 0;
    double ms = -1;
    double bareMs = -1;
};

} // namespace

// Takes each figure through three passes: two counted rounds with the journal on, the timed rounds
// with it off, and the replay of the counted requests through a bare session. Exits with 2 when
// the bench namespace cannot be entered, 1 when set-up or a round fails, and 0 once the table is
// printed, even if a target was missed.
int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    // "--requests" lists the requests of the counted rounds.
    const bool listRequests = app.arguments().contains(QStringLiteral("--requests"));
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    CGlobal::initTempDirectory();
    if (!vektest::installDataFiles())
        return 1;

    // The journal counts the requests of one round; it is off while timing.
    vektest::ArosimProcess::Options options = vektest::benchSimulatorOptions(3);
    options.journal = true;
    vektest::ArosimProcess sim(options);
    if (!vektest::startBenchSimulator(sim))
        return 1;
    QString error;
    if (!sim.act(QStringLiteral("namespaces_seed"),
                 {{"server_settings", true},
                  {"baseline", QJsonObject{{"BaselineUri", "https://192.0.2.1/b.iso"},
                                           {"InstallState", QJsonObject{{"State", "Pending"}}}}}},
                 &error)) {
        std::fprintf(stderr, "seed: %s\n", qPrintable(error));
        return 1;
    }

    PaskInitialize(nullptr);
    int rc = 1;
    {
        // The adapter, the interfaces and the session live in this inner scope so that they are
        // destroyed before PaskTerminate() and before the simulator stops.
        CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
        CNYRInterface nyr(&adapter, false, false);
        CJsonInterface store(&adapter);
        CVEKMetadataInterface metadata(&nyr, &store, false);
        // Done once here, so that this set-up stays out of the counted and timed rounds.
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            store.ensureRecordInitialised(QLatin1String(name));
        QString etag;
        // The product requested the operation and follows it.
        if (metadata.registerProvider(true) != 0
            || metadata.setString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor"),
                                  QStringLiteral("KivCendra"))
                   != 0
            || nyr.readNamespace(QStringLiteral("KivServerSettings"), etag, false) != 0) {
            std::fprintf(stderr, "set-up failed\n");
        } else {
            Writer writer(&metadata);
            // Even rounds write "Staging" with 117 and odd ones "Staged" with 122, so consecutive
            // rounds never write the same state. Counting ends on an odd round and timing starts
            // on an even one, which keeps the alternation. The lambdas hold references to writer
            // and metadata, so the list must not outlive them.
            std::vector<Figure> figures = {
                {"setStateAndMessage, mirrored", 100, 14,
                 [&](int i) {
                     QList<int> ids{i % 2 ? 122 : 117};
                     QList<QStringList> args;
                     return writer.setStateAndMessage(i % 2 ? QStringLiteral("Staged") : QStringLiteral("Staging"),
                                                      i % 2 ? 122 : 117, ids, false, args, QString())
                         == 0;
                 }},
                {"setGranularStatus", 30, 0,
                 [&](int i) {
                     writer.setGranularStatus(i % 2 ? 122 : 117, QStringLiteral("a,b"), true);
                     return true;
                 }},
                {"syncFromNyrToDB(all)", 50, 0, [&](int) { return metadata.syncFromNyrToDB(true, true) == 0; }},
            };
            CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
            bool ok = true;
            for (Figure &f : figures) {
                // Rounds 0 and 1 counted (the two states alternate).
                std::vector<Request> replay;
                // After a failure in an earlier figure no round is counted, the replay list stays
                // empty and f.ms keeps its -1.
                for (int i = 0; i < 2 && ok; ++i) {
                    const int from = sim.journal(QStringLiteral("rest")).size();
                    ok = f.round(i);
                    const std::vector<Request> sent = journaled(sim, from);
                    f.requests = std::max(f.requests, sent.size());
                    if (listRequests)
                        for (const Request &r : sent)
                            std::printf("    %s round %d: %s %s\n", f.name, i, qPrintable(r.operation), qPrintable(r.path));
                    replay.insert(replay.end(), sent.begin(), sent.end());
                }
                sim.act(QStringLiteral("journal"), {{"on", false}});
                if (ok)
                    f.ms = medianOf(f.round);
                QByteArray out;
                // Splits the list back into the two counted rounds, which assumes both sent
                // equally many. With 14 each, half is 14: even rounds replay entries 0 to 13 and
                // odd rounds 14 to 27.
                const size_t half = replay.size() / 2;
                f.bareMs = medianOf([&](int i) {
                    const size_t first = (i % 2) ? half : 0;
                    const size_t last = (i % 2) ? replay.size() : half;
                    for (size_t k = first; k < last; ++k) {
                        // A new tag for each request, so none is carried over from the previous
                        // reply.
                        QString tag;
                        const int r = session.executeRedfishCall(replay[k].operation, replay[k].path, replay[k].body,
                                                                 out, tag, 0);
                        // A result of 20 is accepted like 0. Any other ends the round and makes
                        // bareMs -1.
                        if (r != 0 && r != 20)
                            return false;
                    }
                    return true;
                });
                // Must be on again before the next figure, whose requests are counted from the
                // journal.
                sim.act(QStringLiteral("journal"), {{"on", true}});
                // Once false, ok stays false, so a single failed figure suppresses the whole
                // table.
                ok = ok && f.ms >= 0 && f.bareMs >= 0;
                if (!ok)
                    std::fprintf(stderr, "%s: a round failed (%.2f ms, bare %.2f ms)\n", f.name, f.ms, f.bareMs);
            }
            if (ok) {
                std::printf("Metadata interface against the simulator, state 3, %d rounds, median\n", kRounds);
                for (const Figure &f : figures) {
                    // The time limit is exclusive and the request limit inclusive: 100.00 ms
                    // misses a target of 100, while 14 requests meet a target of 14.
                    const bool missed = f.ms >= f.targetMs || (f.targetRequests && int(f.requests) > f.targetRequests);
                    char target[64];
                    if (f.targetRequests)
                        std::snprintf(target, sizeof target, "< %.0f ms, <= %d requests", f.targetMs, f.targetRequests);
                    else
                        std::snprintf(target, sizeof target, "< %.0f ms", f.targetMs);
                    std::printf("  %-30s %7.2f ms, %2zu requests (target %s); bare session %7.2f ms, ratio %.2fx%s\n",
                                f.name, f.ms, f.requests, target, f.bareMs, f.ms / f.bareMs, missed ? "  MISSED" : "");
                }
                rc = 0;
            }
        }
    }
    // The library is shut down while the simulator is still running.
    PaskTerminate();
    sim.stop();
    return rc;
}
