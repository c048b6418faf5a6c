// The service's own work between two waits, against the controller simulator
// in state 3 (plain host channel), the agent registered as a provider:
// - an idle polling pass, no automode due (target median <= 20 ms, no
//   controller request), beside the bare loop reading and parsing the same
//   record files;
// - one automode run with update-mode code 85 and nothing to do (target
//   median <= 1 s, its REST request count beside it), beside the bare work
//   of one run apart from our code: the packets it sent, replayed on plain
//   sockets with each channel it opened opened afresh after the channel
//   layer's 100 ms settle pause, and the record files it read and replaced,
//   as often, read and parsed or replaced plainly.
// Timed with the journal off; the requests are counted in one extra run with
// it on.
#include "application/kivtoolsapplication.h"
#include "arosimprocess.h"
#include "benchroad.h"
#include "channel/pask.h"
#include "datafiles.h"
#include "global/cglobal.h"
#include "records/recordfile.h"
#include "security/security.h"
#include "testhelpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <functional>

namespace {

const int kPassRounds = 201;
const int kAutomodeRounds = 21;
const char *const kRecordClasses[] = {"CVEKAroDetails", "CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"};

// REST requests the simulator saw during `work` (journal on around it),
// with the packets and the record traffic of it when asked.
int restRequests(vektest::ArosimProcess &sim, const std::function<void()> &work,
                 QList<vektest::ChannelRequest> *packets = nullptr, benchroad::RecordTraffic *records = nullptr)
{
    const int before = sim.journal(QStringLiteral("rest")).size();
    benchroad::RecordTraffic traffic;
    const QList<vektest::ChannelRequest> sent = vektest::recordChannelRequests(sim, [&] {
        return benchroad::watchRecordTraffic([&] {
            work();
            return true;
        }, traffic);
    });
    if (packets)
        *packets = sent;
    if (records)
        *records = traffic;
    return sim.journal(QStringLiteral("rest")).size() - before;
}

bool logsHold(const QString &text)
{
    QDirIterator it(QStringLiteral("/opt/vek/tmp"), {QStringLiteral("*.log")}, QDir::Files);
    while (it.hasNext())
        if (vektest::readFile(it.next()).contains(text.toUtf8()))
            return true;
    return false;
}

void report(const char *what, double ms, double targetMs, int requests, bool requestsMet, const char *bareWhat,
            double bareMs)
{
    std::printf("  %-40s %9.3f ms, %2d REST requests (target <= %g ms%s); %s %9.3f ms, ratio %.2fx%s\n", what, ms,
                requests, targetMs, requestsMet ? "" : ", none", bareWhat, bareMs, bareMs > 0 ? ms / bareMs : 0.0,
                vektest::missedUnless(ms >= 0 && ms <= targetMs && requestsMet));
}

} // namespace

int main(int argc, char **argv)
{
    if (!benchroad::prepareAgent())
        return 1;
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    // The management product's namespaces and an empty task queue, as on a
    // managed server.
    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!benchroad::startSeeded(sim, {{"server_settings", true}, {"task_queue", QJsonArray()}}))
        return 1;
    PaskInitialize(nullptr);
    PaskSetSecurityDisabled();

    int rc = 1;
    {
        CKIVTOOLSApplication app(argc, argv, false, true, false);
        CGlobal::s_appDir = QDir(QStringLiteral("/opt/vek/bin"));
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            app.recordInterface()->ensureRecordInitialised(QLatin1String(name));
        CVEKMetadataInterface *metadata = app.metadata();
        qint64 now = 1000;
        app.pollState().clock = [&now]() { return now; };
        if (metadata->registerProvider(true) != 0 ||
            metadata->setBool(QStringLiteral("Settings"), QStringLiteral("EnableAroQueuedUpdates"), false) != 0) {
            std::fprintf(stderr, "set-up failed\n");
        } else {
            // The first pass runs automode; the passes after it, on a clock
            // that stays inside the polling interval, run none.
            app.pollOnce();
            if (!logsHold(QStringLiteral("Mode of update is detected as 85.")))
                std::fprintf(stderr, "note: the first automode run did not log update-mode code 85\n");

            const double pass = vektest::medianMs(kPassRounds, [&] {
                now += 5000;
                app.pollOnce();
            });
            const int passRequests = restRequests(sim, [&] {
                now += 5000;
                app.pollOnce();
            });
            volatile qint64 sink = 0;
            const double passBare = vektest::medianMs(kPassRounds, [&] {
                for (const char *name : kRecordClasses) {
                    QFile f(CRecordFile::path(QLatin1String(name)));
                    if (f.open(QIODevice::ReadOnly))
                        sink = sink + QJsonDocument::fromJson(f.readAll()).object().size();
                }
            });

            const double automode = vektest::medianMs(kAutomodeRounds, [&] { app.runAutoMode(); });
            QList<vektest::ChannelRequest> packets;
            benchroad::RecordTraffic records;
            const int automodeRequests = restRequests(sim, [&] { app.runAutoMode(); }, &packets, &records);
            const double automodeBare = benchroad::medianOf(kAutomodeRounds, [&] {
                return vektest::channelReplayMs(sim, packets) >= 0 && benchroad::recordTrafficMs(records) >= 0;
            });

            std::printf("Service work against the simulator, state 3 (plain channel), agent registered, median\n");
            report("polling pass, no automode due", pass, 20, passRequests, passRequests == 0,
                   "bare record-file reads", passBare);
            report("automode run, code 85, nothing to do", automode, 1000, automodeRequests, true,
                   "bare replay and record traffic", automodeBare);
            std::printf("  %-40s bare work: %d channels (each with its 100 ms settle pause), %d packets, %d record "
                        "reads and %d writes\n",
                        "", vektest::channelCount(packets), int(packets.size()), records.readCount(),
                        records.writeCount());
            rc = pass >= 0 && automode >= 0 && automodeBare >= 0 ? 0 : 1;
        }
    }
    PaskClearSecurityDisabled();
    PaskTerminate();
    return rc;
}
